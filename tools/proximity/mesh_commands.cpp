// info and build: one mesh, described as read and as built.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "mesh/load_mesh.h"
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

// info of an OBJ file: the viewer's model, placed.
int InfoOfObj(const Options& o, const LoadedMesh& loaded) {
  const ObjModel* mesh = loaded.obj.get();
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
  if (loaded.polygons > 0 || o.triangulate) {
    r.Int("polygons", static_cast<long long>(loaded.polygons))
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

// info of any other file: as written, so its placement is the identity and its scale 1 or --scale's;
// then what LoadMesh reports of the mesh.
int InfoOfOther(const Options& o, const LoadedMesh& loaded) {
  const pqp::mesh::LoadedMesh& mesh = *loaded.file;
  const MeshReport& report = mesh.report;
  constexpr Real kInf = std::numeric_limits<Real>::infinity();
  Vec3 lo = {kInf, kInf, kInf}, hi = {-kInf, -kInf, -kInf};
  for (std::size_t k = 0; k < mesh.vertices.size(); k += 3) {
    for (std::size_t i = 0; i < 3; ++i) {
      lo[static_cast<int>(i)] = std::min(lo[static_cast<int>(i)], mesh.vertices[k + i]);
      hi[static_cast<int>(i)] = std::max(hi[static_cast<int>(i)], mesh.vertices[k + i]);
    }
  }
  // Faces of the file: the last triangle's face is the last face, since the faces are fanned in order.
  const long long faces = mesh.face_of_triangle.empty() ? 0 : mesh.face_of_triangle.back() + 1LL;
  Record r(StyleFor(o.json));
  r.Text("file", o.files[0])
      .Text("format", report.format)
      .Int("vertices", static_cast<long long>(report.vertices))
      .Note("after welding")
      .Int("faces", faces)
      .Int("polygons", static_cast<long long>(report.polygons))
      .Note("faces of more than three corners")
      .Int("triangles", static_cast<long long>(report.triangles))
      .Note("every face fanned, triangle ids count these")
      .Real1("scale", o.scale.value_or(1))
      .Note(o.scale ? "from --scale" : "not an OBJ file: coordinates as written")
      .Vec("translation", Vec3{0, 0, 0})
      .Matrix("rotation", Identity3())
      .Note("row-major")
      .Text("scale_from", o.scale ? "option" : "raw")
      .Vec("centre", Vec3{0, 0, 0})
      .Note("not an OBJ file: not recentred")
      .Vec("extent_min", lo)
      .Vec("extent_max", hi)
      .Note("the mesh's bounding box")
      .Int("vertices_merged", static_cast<long long>(report.vertices_merged))
      .Note("bit-identical coordinates welded")
      .Int("degenerate_faces", static_cast<long long>(report.degenerate_faces))
      .Note("a repeated vertex, or zero area")
      .Int("duplicate_faces", static_cast<long long>(report.duplicate_faces))
      .Note("the same three vertices as an earlier triangle")
      .Int("boundary_edges", static_cast<long long>(report.boundary_edges))
      .Note("used by one triangle")
      .Int("non_manifold_edges", static_cast<long long>(report.non_manifold_edges))
      .Note("used by three or more")
      .Int("inconsistent_edges", static_cast<long long>(report.inconsistent_edges))
      .Note("two triangles traverse it the same way")
      .Int("components", static_cast<long long>(report.components))
      .Note("connected through shared vertices")
      .Raw("closed", report.closed ? "true" : "false")
      .Note("every edge used by exactly two triangles, oppositely")
      .Real1("volume", report.volume)
      .Note(!report.closed          ? "open: no volume"
            : report.volume > 0     ? "enclosed, normals outward"
            : report.volume < 0     ? "enclosed, normals inward"
                                    : "enclosed, but of no volume");
  r.Print();
  return kExitOk;
}

}  // namespace

int RunInfo(const Options& o) {
  const std::unique_ptr<LoadedMesh> mesh = Load(o.files[0], o);
  return mesh->obj != nullptr ? InfoOfObj(o, *mesh) : InfoOfOther(o, *mesh);
}

int RunBuild(const Options& o) {
  const std::unique_ptr<LoadedMesh> loaded = Load(o.files[0], o);
  const PQP_Model* mesh = &loaded->Model();
  // The mesh's constructor has built it already. The timed build hands the same faces to a fresh
  // model through the same function, so it builds the same hierarchy. A mesh without faces is not
  // built again: its build has already reported its one message.
  ResultCode code = ResultCode::NoTriangles;
  Real build_seconds = 0;
  if (loaded->obj == nullptr) {
    // Read by LoadMesh, which refuses a file without triangles; built over them as the load built it.
    const pqp::mesh::LoadedMesh& read = *loaded->file;
    PQP_Model timed;
    const Clock::time_point start = Clock::now();
    code = BuildModel(timed, read.vertices.data(), read.vertices.size() / 3, read.triangles.data(),
                      read.triangles.size() / 3);
    build_seconds = SecondsSince(start);
  } else if (const ObjModel& obj = *loaded->obj; !obj.face_vertices.empty()) {
    PQP_Model timed;
    if (loaded->face_of_triangle.empty()) {
      const Clock::time_point start = Clock::now();
      code = BuildFromFaces(timed, obj.vertices, obj.face_vertices);
      build_seconds = SecondsSince(start);
    } else {
      // The fanned triangles, handed over as the load did; the fan itself is not timed.
      const FannedFaces fanned = FanFaces(obj.face_vertices);
      std::vector<Real> coordinates;
      for (const Vec3& v : obj.vertices) coordinates.insert(coordinates.end(), {v.x, v.y, v.z});
      const Clock::time_point start = Clock::now();
      code = BuildModel(timed, coordinates.data(), obj.vertices.size(), fanned.corners.data(),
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
