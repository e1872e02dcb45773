/*
 * Turns one seed into a fixed set of scaled meshes, posed obstacles and a jointed chain, then
 * answers collision questions about it. The constructor picks a mesh pool and draws everything
 * else from a single generator, so the order of draws is part of the result. After that the
 * workload is only read: joint values become link poses, which feed either a Scene or a
 * brute-force loop over pairs. MakeStates ties these together by drawing joint values and keeping
 * the states whose brute-force answer fits the requested kind.
 */
#include "scene_workload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "mesh/load_mesh.h"
#include "scenes.h"

using namespace pqp;

namespace {

constexpr Real kPi = 3.14159265358979323846;

// A mesh as read, before scaling.
struct PoolMesh {
  std::string name;
  std::vector<Real> vertices;
  std::vector<std::int32_t> triangles;
};

// Reads the .off files directly inside the folder, without descending into subfolders, and keeps
// those whose report passes the limits in options. The result may be empty, which makes the
// constructor fall back to the shipped meshes.
std::vector<PoolMesh> LoadCgalPool(const std::string& folder, const SceneWorkloadOptions& options) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".off") files.push_back(entry.path().string());
  // Directory order is the file system's; the pool's order must be the seed's alone.
  std::sort(files.begin(), files.end());
  std::vector<PoolMesh> pool;
  for (const std::string& file : files) {
    mesh::LoadedMesh loaded;
    try {
      loaded = mesh::LoadMesh(file);
    } catch (const mesh::MeshError&) {
      continue;  // the folder holds a few files on purpose broken or in other dialects; not for us
    }
    const mesh::MeshReport& r = loaded.report;
    if (!r.closed || r.degenerate_faces != 0 || r.triangles < options.min_triangles ||
        r.triangles > options.max_triangles)
      continue;
    pool.push_back({std::filesystem::path(file).filename().string(), std::move(loaded.vertices),
                    std::move(loaded.triangles)});
  }
  return pool;
}

// No filter on closedness or triangle count applies here, and a load error is passed on to the
// caller instead of skipping the file. The order of the list is the pool order that seeded draws
// index into.
std::vector<PoolMesh> LoadShippedPool() {
  std::vector<PoolMesh> pool;
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    mesh::LoadedMesh loaded = mesh::LoadMesh(DataPath(name));
    pool.push_back({name, std::move(loaded.vertices), std::move(loaded.triangles)});
  }
  return pool;
}

// The mesh centred on its bounding box's centre, its largest extent scaled to `extent`, and built.
WorkloadMesh ScaledMesh(const PoolMesh& source, Real extent) {
  // Starts the bounds at the first vertex, so the source needs at least one.
  Vec3 lo = {source.vertices[0], source.vertices[1], source.vertices[2]};
  Vec3 hi = lo;
  for (std::size_t i = 0; i < source.vertices.size(); i += 3)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], source.vertices[i + k]);
      hi[k] = std::max(hi[k], source.vertices[i + k]);
    }
  const Vec3 centre = (lo + hi) * 0.5;
  // One factor for all three axes keeps the shape. A mesh with sides 4, 2 and 1 and extent 0.2
  // gets scale 0.05 and ends up 0.2 by 0.1 by 0.05.
  const Real largest = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  const Real scale = extent / largest;
  WorkloadMesh out;
  char label[64];
  std::snprintf(label, sizeof label, " %.3f m", extent);
  out.name = source.name + label;
  out.vertices.resize(source.vertices.size());
  for (std::size_t i = 0; i < source.vertices.size(); i += 3)
    for (int k = 0; k < 3; ++k) out.vertices[i + k] = (source.vertices[i + k] - centre[k]) * scale;
  out.triangles = source.triangles;
  auto model = std::make_shared<PQP_Model>();
  // The model is built from the scaled vertices, so later poses need only a rotation and a
  // translation.
  const ResultCode code = BuildModel(*model, out.vertices.data(), out.vertices.size() / 3, out.triangles.data(),
                                     out.triangles.size() / 3);
  if (code != ResultCode::Ok) throw std::runtime_error("scene workload: cannot build " + out.name);
  out.model = std::move(model);
  return out;
}

// Radius of the ball about the origin that holds every vertex.
Real BoundingRadius(const WorkloadMesh& m) {
  // Compares squared lengths and takes one root at the end. The origin is the centre of the mesh's
  // bounding box after ScaledMesh, so this radius holds for every orientation.
  Real r_sq = 0;
  for (std::size_t i = 0; i < m.vertices.size(); i += 3)
    r_sq = std::max(r_sq, m.vertices[i] * m.vertices[i] + m.vertices[i + 1] * m.vertices[i + 1] +
                              m.vertices[i + 2] * m.vertices[i + 2]);
  return std::sqrt(r_sq);
}

// Maps a draw in [0, 1) to 0 .. n - 1; with n = 20, a draw of 0.37 gives 7.4 and so index 7. The
// min guards against the product rounding up to n. n must be at least 1.
std::size_t UniformIndex(std::mt19937_64& rng, std::size_t n) {
  return std::min(n - 1, static_cast<std::size_t>(UniformReal(rng) * static_cast<Real>(n)));
}

bool PairCollides(const PQP_Model& a, const Pose& pa, const PQP_Model& b, const Pose& pb) {
  PQP_CollideResult result;
  CollideRequest request;
  // One contact is enough to answer yes, so the query need not collect more.
  request.max_pairs = 1;
  QueryCollision(result, pa.R, pa.T, a, pb.R, pb.T, b, request);
  return result.num_pairs > 0;
}

}  // namespace

// Dropping 11 of 64 bits leaves an integer below 2^53, which a double holds exactly. The largest
// result is then 1 - 2^-53, so 1 itself is not reached.
Real UniformReal(std::mt19937_64& rng) { return static_cast<Real>(rng() >> 11) * 0x1.0p-53; }

Mat3 UniformRotation(std::mt19937_64& rng) {
  // Shoemake, "Uniform random rotations", Graphics Gems III: a unit quaternion from three uniforms.
  const Real u1 = UniformReal(rng), u2 = UniformReal(rng), u3 = UniformReal(rng);
  // The squares of a and b sum to 1, which makes (x, y, z, w) a unit quaternion. With u1 = 0.36, a
  // is 0.8 and b is 0.6: x and y share 0.64 of the squared length, z and w the other 0.36.
  const Real a = std::sqrt(1 - u1), b = std::sqrt(u1);
  const Real x = a * std::sin(2 * kPi * u2), y = a * std::cos(2 * kPi * u2);
  const Real z = b * std::sin(2 * kPi * u3), w = b * std::cos(2 * kPi * u3);
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
               {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
               {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}}};
}

// The axis must have unit length, or the matrix is no rotation. A quarter turn about z has c = 0
// and s = 1 and takes the x axis to the y axis.
Mat3 AxisRotation(const Vec3& axis, Real angle) {
  const Real c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const Real x = axis.x, y = axis.y, z = axis.z;
  return Mat3{{{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
               {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
               {t * x * z - s * y, t * y * z + s * x, t * z * z + c}}};
}

Pose ComposePoses(const Pose& a, const Pose& b) {
  Pose out;
  out.R = MxM(a.R, b.R);
  // The inner translation is turned by the outer rotation before the outer translation is added,
  // so swapping the arguments gives a different pose.
  out.T = MxV(a.R, b.T) + a.T;
  return out;
}

std::vector<Pose> ScatteredPoses(std::size_t n, Real half_side, std::mt19937_64& rng) {
  std::vector<Pose> poses(n);
  for (Pose& p : poses) {
    p.R = UniformRotation(rng);
    // 2u - 1 stretches [0, 1) to [-1, 1): a draw of 0.25 with half_side 2 gives -1. Each pose
    // takes its rotation draws first, then x, y and z.
    for (int k = 0; k < 3; ++k) p.T[k] = (2 * UniformReal(rng) - 1) * half_side;
  }
  return poses;
}

const char* StateKindName(StateKind kind) {
  switch (kind) {
    case StateKind::Free:
      return "free";
    case StateKind::Colliding:
      return "colliding";
    case StateKind::Random:
      return "random";
  }
  return "unknown";
}

SceneWorkload::SceneWorkload(const SceneWorkloadOptions& options) : options_(options) {
  const std::string cgal_folder = PQP_CGAL_MESHES;
  std::vector<PoolMesh> pool;
  // A folder that exists but yields no acceptable mesh is treated like a missing one.
  if (!cgal_folder.empty() && std::filesystem::is_directory(cgal_folder)) pool = LoadCgalPool(cgal_folder, options);
  if (!pool.empty()) {
    from_cgal_ = true;
    source_ = "CGAL's demo meshes (" + cgal_folder + ")";
  } else {
    pool = LoadShippedPool();
    source_ = "the shipped meshes of data/ (CGAL's demo meshes not found: libcgal-demo not installed)";
  }
  for (const PoolMesh& m : pool) pool_names_.push_back(m.name);

  // Every draw below comes from this generator in sequence: obstacle kinds, then obstacles, then
  // links. Adding or reordering a draw changes everything after it for the same seed.
  std::mt19937_64 rng(options.seed);
  for (int k = 0; k < options.obstacle_kinds; ++k) {
    const PoolMesh& source = pool[UniformIndex(rng, pool.size())];
    const Real extent = options.min_obstacle_extent +
                        (options.max_obstacle_extent - options.min_obstacle_extent) * UniformReal(rng);
    meshes_.push_back(ScaledMesh(source, extent));
  }
  std::vector<Real> radius;
  for (const WorkloadMesh& m : meshes_) radius.push_back(BoundingRadius(m));
  for (int i = 0; i < options.obstacles; ++i) {
    // The kind is fixed before the rejection loop, so a retry redraws the pose but not the mesh,
    // and large meshes are not drawn less often.
    const int kind = static_cast<int>(UniformIndex(rng, static_cast<std::size_t>(options.obstacle_kinds)));
    Pose pose;
    // Rejection keeps the base's ball clear; the cube is far larger than the ball, so it ends soon.
    for (;;) {
      pose.R = UniformRotation(rng);
      for (int k = 0; k < 3; ++k) pose.T[k] = (2 * UniformReal(rng) - 1) * options.cube_half_side;
      // Measures centre distance against clearance plus radius: with a clearance of 0.40 and a
      // radius of 0.10, the centre must be at least 0.50 from the origin.
      if (std::sqrt(Dot(pose.T, pose.T)) >= options.base_clearance + radius[kind]) break;
    }
    // The kind doubles as an index into meshes_, because the obstacle meshes are its first entries
    // and the link meshes are appended after them.
    obstacle_mesh_.push_back(kind);
    obstacle_poses_.push_back(pose);
  }
  // z, y, x, y, z, y, x, ...: a turn about the chain's previous axis, a bend, a twist, a bend.
  const Vec3 kAxes[4] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}};
  for (int i = 0; i < options.links; ++i) {
    const PoolMesh& source = pool[UniformIndex(rng, pool.size())];
    // Taken before the push, so it is the index the new mesh is about to get.
    link_mesh_.push_back(static_cast<int>(meshes_.size()));
    meshes_.push_back(ScaledMesh(source, options.link_extent));
    joint_axes_.push_back(kAxes[i % 4]);
    if (i > 0) allowed_.emplace_back(i - 1, i);
  }
}

// Holds in either argument order and agrees with the pairs in allowed_, so the all-pairs loops
// skip the same pairs that BuildScene allows.
bool SceneWorkload::IsAllowed(int link_a, int link_b) const { return std::abs(link_a - link_b) == 1; }

std::vector<Pose> SceneWorkload::LinkPoses(const Real* q) const {
  std::vector<Pose> poses(link_mesh_.size());
  Pose parent;  // the base, at the origin
  Pose offset;
  offset.T = {options_.link_spacing, 0, 0};
  for (std::size_t i = 0; i < link_mesh_.size(); ++i) {
    Pose joint;
    joint.R = AxisRotation(joint_axes_[i], q[i]);
    // The joint turns first and the offset follows in the turned frame, so a joint swings its own
    // link and all later ones. With all joints at zero and a spacing of 0.22, links 0, 1 and 2 sit
    // at x = 0.22, 0.44 and 0.66.
    poses[i] = ComposePoses(ComposePoses(parent, joint), offset);
    parent = poses[i];
  }
  return poses;
}

Scene SceneWorkload::BuildScene(const Pose* link_poses) const {
  Scene scene;
  char name[32];
  // Obstacles go in before links because LinkId and ObstacleId compute ids from this order. With
  // 100 obstacles, link 0 is id 100.
  for (int i = 0; i < ObstacleCount(); ++i) {
    std::snprintf(name, sizeof name, "obstacle_%02d", i);
    ObjectOptions o;
    o.pose = obstacle_poses_[i];
    o.is_static = true;
    scene.Add(name, ObstacleMesh(i).model, o);
  }
  for (int i = 0; i < LinkCount(); ++i) {
    std::snprintf(name, sizeof name, "link_%d", i);
    ObjectOptions o;
    o.pose = link_poses[i];
    scene.Add(name, LinkMesh(i).model, o);
  }
  for (const auto& [a, b] : allowed_) scene.Allow(LinkId(a), LinkId(b));
  return scene;
}

bool SceneWorkload::CollidesAllPairs(const Pose* link_poses) const {
  for (int i = 0; i < LinkCount(); ++i) {
    const PQP_Model& link = *LinkMesh(i).model;
    // Starting at i + 1 tests each pair of links once and never a link against itself.
    for (int j = i + 1; j < LinkCount(); ++j)
      if (!IsAllowed(i, j) && PairCollides(link, link_poses[i], *LinkMesh(j).model, link_poses[j])) return true;
    for (int k = 0; k < ObstacleCount(); ++k)
      if (PairCollides(*ObstacleMesh(k).model, obstacle_poses_[k], link, link_poses[i])) return true;
  }
  return false;
}

std::vector<ObjectPair> SceneWorkload::CollidingPairsAllPairs(const Pose* link_poses) const {
  std::vector<ObjectPair> pairs;
  for (int i = 0; i < LinkCount(); ++i) {
    const PQP_Model& link = *LinkMesh(i).model;
    for (int j = i + 1; j < LinkCount(); ++j)
      if (!IsAllowed(i, j) && PairCollides(link, link_poses[i], *LinkMesh(j).model, link_poses[j]))
        pairs.push_back({LinkId(i), LinkId(j)});
    for (int k = 0; k < ObstacleCount(); ++k)
      if (PairCollides(*ObstacleMesh(k).model, obstacle_poses_[k], link, link_poses[i]))
        pairs.push_back({ObstacleId(k), LinkId(i)});
  }
  // Orders by first id, then second, so (3, 104) comes before (100, 102). The loops find pairs
  // link by link, which is a different order.
  std::sort(pairs.begin(), pairs.end(), [](const ObjectPair& a, const ObjectPair& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return pairs;
}

StateSet SceneWorkload::MakeStates(StateKind kind, std::size_t count, std::uint64_t seed) const {
  StateSet set;
  set.kind = kind;
  set.links = link_mesh_.size();
  std::mt19937_64 rng(seed);
  std::vector<Real> q(set.links);
  // The budget covers the whole set, not each state: 50 states may use 100,000 draws in total,
  // however unevenly they are spent.
  const std::size_t max_tries = 2000 * std::max<std::size_t>(count, 1);
  std::size_t tries = 0;
  while (set.Size() < count) {
    if (++tries > max_tries)
      throw std::runtime_error(std::string("scene workload: too few ") + StateKindName(kind) + " states found");
    for (Real& v : q) v = (2 * UniformReal(rng) - 1) * kPi;
    const std::vector<Pose> poses = LinkPoses(q.data());
    const bool colliding = CollidesAllPairs(poses.data());
    // A rejected state has still used up its draws, so the next try continues the sequence. Random
    // passes both tests but keeps the answer computed above.
    if ((kind == StateKind::Free && colliding) || (kind == StateKind::Colliding && !colliding)) continue;
    // The three arrays grow together, by links poses, links joint values and one flag, which is
    // what lets State(s) find its poses at s * links and Size() count the flags.
    set.poses.insert(set.poses.end(), poses.begin(), poses.end());
    set.joints.insert(set.joints.end(), q.begin(), q.end());
    set.colliding.push_back(colliding ? 1 : 0);
  }
  return set;
}
