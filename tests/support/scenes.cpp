/*
 * Builds test scenes: lists of bare triangles, models made from them, rotations and poses. A
 * list's order matters, since a triangle's position becomes its id when it enters a model. Random
 * scenes draw from an engine the caller passes or seeds, so they repeat only with the same seed
 * and order of calls. Viewer poses come from stepping the viewer's global state, which is reset
 * before and after, so those calls must not overlap.
 */
#include "scenes.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"
#include "viewer_state.h"

using namespace pqp;
using pqp::mesh::ObjModel;

std::string DataPath(const std::string& name) { return std::string(PQP_DATA_DIR) + "/" + name; }

namespace {

Vec3 Mid(const Vec3& a, const Vec3& b) { return (a + b) * 0.5; }

}  // namespace

std::unique_ptr<ObjModel> LoadShippedMesh(const std::string& name) {
  // The viewer's default scale depends on the bare file name "bunny.obj", so the mesh is opened by
  // that name, from the folder that holds it.
  const WorkingDirectory in_data(PQP_DATA_DIR);
  // The mesh is constructed before in_data is destroyed, so its file is opened from the data
  // folder. The working directory belongs to the whole process: no other thread may be resolving
  // relative paths meanwhile.
  return std::make_unique<ObjModel>(name.c_str());
}

std::vector<TriCorners> MeshTriangles(const ObjModel& mesh) {
  std::vector<TriCorners> tris;
  tris.reserve(mesh.face_vertices.size());
  // Face indices count from 1 and the vertex array from 0, hence the - 1.
  for (const auto& f : mesh.face_vertices)
    tris.push_back({{mesh.vertices[f[0] - 1], mesh.vertices[f[1] - 1], mesh.vertices[f[2] - 1]}});
  return tris;
}

std::vector<TriCorners> Subdivide(const std::vector<TriCorners>& tris, int levels) {
  std::vector<TriCorners> current = tris;
  for (int level = 0; level < levels; ++level) {
    std::vector<TriCorners> next;
    // Each level multiplies the count by 4: 10 triangles at levels = 3 become 640. With levels = 0
    // the input comes back as a copy.
    next.reserve(current.size() * 4);
    for (const TriCorners& t : current) {
      const Vec3 m01 = Mid(t.p[0], t.p[1]);
      const Vec3 m12 = Mid(t.p[1], t.p[2]);
      const Vec3 m20 = Mid(t.p[2], t.p[0]);
      // All four pieces list their corners in the parent's turning order, so their normals keep
      // its side.
      next.push_back({{t.p[0], m01, m20}});
      next.push_back({{m01, t.p[1], m12}});
      next.push_back({{m20, m12, t.p[2]}});
      next.push_back({{m01, m12, m20}});
    }
    current.swap(next);
  }
  return current;
}

ResultCode AddTriangles(PQP_Model& model, const std::vector<TriCorners>& tris) {
  ResultCode first_failure = ResultCode::Ok;
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const ResultCode rc = model.AddTri(tris[i].p[0], tris[i].p[1], tris[i].p[2], static_cast<std::int32_t>(i));
    if (first_failure == ResultCode::Ok) first_failure = rc;
  }
  return first_failure;
}

std::vector<Tri> NumberedTris(const std::vector<TriCorners>& tris) {
  std::vector<Tri> numbered;
  numbered.reserve(tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i)
    numbered.push_back(Tri{{tris[i].p[0], tris[i].p[1], tris[i].p[2]}, static_cast<std::int32_t>(i)});
  return numbered;
}

TriCorners SomeTriangle(int i) {
  const Real s = static_cast<Real>(i);
  return {{{s, 0.5 * s, 1}, {s + 1, -s, 2}, {0.25 * s, 3, s - 2}}};
}

std::unique_ptr<PQP_Model> ModelFromTriangles(const std::vector<TriCorners>& tris) {
  auto model = std::make_unique<PQP_Model>();
  model->BeginModel();
  AddTriangles(*model, tris);
  model->EndModel();
  return model;
}

void ResetClosest(PQP_Model& model) { model.closest_tri = model.tri_array; }

void ResetClosest(PQP_Model& first, PQP_Model& second) {
  ResetClosest(first);
  ResetClosest(second);
}

ShippedMeshPair& Shipped() {
  // Initialised once even if threads race to the first call; if loading throws, the next call
  // tries again.
  static ShippedMeshPair meshes;
  return meshes;
}

std::vector<TriCorners> GridSoup(unsigned seed, int n, int cells) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> cell(-cells, cells);
  // Halves and quarters of small integers are exact in binary, so ties stay exact. The braces fix
  // the draw order as x, y, z.
  auto point = [&] { return Vec3{Real(cell(rng)), Real(cell(rng)) * 0.5, Real(cell(rng)) * 0.25}; };
  std::vector<TriCorners> tris;
  tris.reserve(n);
  for (int i = 0; i < n; ++i) tris.push_back({{point(), point(), point()}});
  return tris;
}

std::vector<TriCorners> RandomSoup(std::mt19937& rng, int n, Real extent, Vec3 center) {
  std::uniform_real_distribution<Real> coord(-0.5 * extent, 0.5 * extent);
  std::uniform_int_distribution<int> kind(0, 15);
  auto point = [&] { return Vec3{center.x + coord(rng), center.y + coord(rng), center.z + coord(rng)}; };
  std::vector<TriCorners> tris;
  tris.reserve(n);
  for (int i = 0; i < n; ++i) {
    TriCorners t{{point(), point(), point()}};
    switch (kind(rng)) {
      case 0:  // two equal corners
        t.p[2] = t.p[0];
        break;
      case 1:  // a point
        t.p[1] = t.p[0];
        t.p[2] = t.p[0];
        break;
      default:
        break;
    }
    // This second draw is made for every triangle and can override the first: two equal corners
    // are parted again, while a point stays a point because its first edge is zero.
    if (kind(rng) == 0) t.p[2] = t.p[0] + (t.p[1] - t.p[0]) * 0.375;  // collinear corners
    tris.push_back(t);
  }
  return tris;
}

std::vector<TriCorners> RandomSoupWithSlivers(std::mt19937& rng, int n, Real extent, Vec3 center) {
  std::vector<TriCorners> tris = RandomSoup(rng, n, extent, center);
  for (std::size_t i = 0; i < tris.size(); i += 5) {
    TriCorners& t = tris[i];
    // With a first edge from (0, 0, 0) to (8, 0, 0) and extent 10, the corner lands at about (5 +
    // 1e-8, -1e-8, 1e-8).
    t.p[2] = t.p[0] + (t.p[1] - t.p[0]) * 0.625 + Vec3{1e-9, -1e-9, 1e-9} * extent;
  }
  return tris;
}

Mat3 RotationFromQuaternion(Real w, Real x, Real y, Real z) {
  // The input need not have unit length: (1, 0, 0, 1) becomes w = z = 0.707, which gives a first
  // row of (0, -1, 0), a quarter turn about z.
  const Real len = std::sqrt(w * w + x * x + y * y + z * z);
  w /= len, x /= len, y /= len, z /= len;
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
               {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
               {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Mat3 RandomRotation(std::mt19937& rng) {
  // A normal distribution may keep a spare value between draws; a new one per call makes the
  // result depend on rng alone.
  std::normal_distribution<Real> normal(0.0, 1.0);
  // A normally distributed quaternion points in a uniformly random direction; the rare one too short
  // to normalise well is drawn again.
  Real w, x, y, z;
  do {
    w = normal(rng);
    x = normal(rng);
    y = normal(rng);
    z = normal(rng);
  } while (std::sqrt(w * w + x * x + y * y + z * z) < 1e-6);
  return RotationFromQuaternion(w, x, y, z);
}

std::vector<PosePair> RandomPoses(std::mt19937& rng, int count, Real reach) {
  std::uniform_real_distribution<Real> offset(-reach, reach);
  std::vector<PosePair> poses;
  poses.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // One statement per draw, so that the order of the draws is fixed: recorded hashes depend on it.
    PosePair p;
    p.R1 = RandomRotation(rng);
    p.T1 = {offset(rng), offset(rng), offset(rng)};
    p.R2 = RandomRotation(rng);
    p.T2 = {offset(rng), offset(rng), offset(rng)};
    poses.push_back(p);
  }
  return poses;
}

namespace {

PosePair CurrentViewerPose() {
  return PosePair{FirstRotation(first_spin), first_pos, SecondRotation(second_spin), second_pos};
}

}  // namespace

PosePair ViewerPoseAtTick(int tick) {
  ResetViewerState();
  animating = true;
  for (int t = 0; t < tick; ++t) OnIdle();
  const PosePair pose = CurrentViewerPose();
  ResetViewerState();
  return pose;
}

std::vector<PosePair> ViewerPoseSweep(int count) {
  std::vector<PosePair> poses;
  poses.reserve(count);
  ResetViewerState();
  animating = true;
  int tick = 0;
  for (int i = 0; i < count; ++i) {
    // Targets never decrease, so one forward replay serves all the poses. With 1600 ticks and
    // count = 48 they are 0, 33, 66, 100 and so on up to 1566, short of the cycle's end. The
    // product is taken in 64 bits before the division, so it neither overflows int nor loses the
    // fraction early.
    const int target = static_cast<int>(static_cast<long long>(i) * kCycleTicks / count);
    for (; tick < target; ++tick) OnIdle();
    poses.push_back(CurrentViewerPose());
  }
  ResetViewerState();
  return poses;
}
