// info and build: one mesh, described as read and as built.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "mesh/polygons.h"
#include "meshes.h"
#include "output.h"
#include "timing.h"

using namespace pqp;
using namespace pqp::mesh;

namespace proximity {

namespace {

// Levels of the tree below bv_array[0], the root counting as 1; walked without recursion, since a
// hierarchy over unlucky input can be as deep as it has triangles.
int Depth(const PQP_Model& model) {
  if (model.bv_count <= 0) return 0;
  int depth = 0;
  std::vector<std::pair<std::int32_t, int>> stack = {{0, 1}};
  while (!stack.empty()) {
    const auto [b, level] = stack.back();
    stack.pop_back();
    depth = std::max(depth, level);
    const BV& bv = model.bv_array[b];
    if (!bv.IsLeaf()) {
      stack.push_back({bv.link, level + 1});
      stack.push_back({bv.link + 1, level + 1});
    }
  }
  return depth;
}

}  // namespace

int RunInfo(const Options& o) {
  const std::unique_ptr<LoadedMesh> mesh = Load(o.files[0], o);
  // The box of the placed vertices. A NaN coordinate fails every comparison and so is passed over.
  constexpr Real kInf = std::numeric_limits<Real>::infinity();
  Vec3 lo = {kInf, kInf, kInf}, hi = {-kInf, -kInf, -kInf};
  for (const Vec3& v : mesh->vertices) {
    for (int i = 0; i < 3; ++i) {
      if (v[i] < lo[i]) lo[i] = v[i];
      if (v[i] > hi[i]) hi[i] = v[i];
    }
  }
  Record r(StyleFor(o.json));
  r.Text("file", o.files[0])
      .Int("vertices", static_cast<long long>(mesh->vertices.size()))
      .Int("faces", static_cast<long long>(mesh->face_vertices.size()));
  // Only a file with polygons, or a run that asks to fan them, has these, so that the description of a
  // mesh of triangles reads as it always has.
  if (mesh->polygons > 0 || o.triangulate) {
    r.Int("polygons", static_cast<long long>(mesh->polygons))
        .Note("faces of more than three corners")
        .Int("triangles", mesh->tri_count)
        .Note(o.triangulate ? "--triangulate: every face fanned, triangle ids count these"
                            : "the viewer's reading: one a face, its first three corners");
  }
  r.Real1("scale", mesh->scale)
      .Note(ScaleNote(mesh->scale_source))
      .Vec("translation", mesh->translation)
      .Note("the file's translation minus the centre")
      .Matrix("rotation", mesh->rotation)
      .Note("row-major")
      .Text("scale_from", ScaleSourceName(mesh->scale_source))
      .Vec("centre", mesh->centroid)
      .Note(o.raw ? "--raw: not recentred" : "the centroid of the scaled, rotated vertices, taken off")
      .Vec("extent_min", lo)
      .Vec("extent_max", hi)
      .Note("the placed mesh's bounding box");
  r.Print();
  return kExitOk;
}

int RunBuild(const Options& o) {
  const std::unique_ptr<LoadedMesh> mesh = Load(o.files[0], o);
  // The mesh's constructor has built it already. The timed build hands the same faces to a fresh
  // model through the same function, so it builds the same hierarchy. A mesh without faces is not
  // built again: its build has already reported its one message.
  ResultCode code = ResultCode::NoTriangles;
  Real build_seconds = 0;
  if (!mesh->face_vertices.empty()) {
    PQP_Model timed;
    if (mesh->face_of_triangle.empty()) {
      const Clock::time_point start = Clock::now();
      code = BuildFromFaces(timed, mesh->vertices, mesh->face_vertices);
      build_seconds = SecondsSince(start);
    } else {
      // The fanned triangles, handed over as the load did; the fan itself is not timed.
      const FannedFaces fanned = FanFaces(mesh->face_vertices);
      std::vector<Real> coordinates;
      for (const Vec3& v : mesh->vertices) coordinates.insert(coordinates.end(), {v.x, v.y, v.z});
      const Clock::time_point start = Clock::now();
      code = BuildModel(timed, coordinates.data(), mesh->vertices.size(), fanned.corners.data(),
                        fanned.face_of_triangle.size());
      build_seconds = SecondsSince(start);
    }
  }
  const bool built = mesh->state == ModelState::Built && code == ResultCode::Ok;
  Record r(StyleFor(o.json));
  r.Text("file", o.files[0])
      .Code("result", code)
      .Int("tri_count", mesh->tri_count)
      .Int("bv_count", built ? mesh->bv_count : 0)
      .Int("depth", built ? Depth(*mesh) : 0)
      .Real1("build_seconds", build_seconds);
  if (built) {
    const BV& root = mesh->bv_array[0];
    Record bv(StyleFor(o.json));
    bv.Matrix("R", root.R)
        .Vec("rect_origin", root.rect_origin)
        .Reals("rect_len", root.rect_len, 2)
        .Real1("radius", root.radius)
        .Vec("box_center", root.box_center)
        .Vec("box_half", root.box_half)
        .Int("link", root.link);
    r.Object("root", bv);
  } else {
    r.Raw("root", o.json ? "null" : "none");
  }
  r.Print();
  return built ? kExitOk : kExitQueryFailed;
}

}  // namespace proximity
