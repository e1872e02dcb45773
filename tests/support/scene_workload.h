// The seeded robot-among-obstacles workload shared by the scene tests and the scene benchmark: closed
// meshes no one here wrote (CGAL's demo meshes), scaled to 5 to 30 cm and scattered as static
// obstacles in a 2 m cube, a chain of seven links from the same meshes, and sets of robot states
// that are free, colliding or drawn at random, each checked by an all-pairs loop of the exact pair
// query.
//
// Meshes. The pool is every closed OFF mesh of PQP_CGAL_MESHES without degenerate faces and with
// min_triangles to max_triangles triangles, in file-name order. When that folder is empty (libcgal-demo
// not installed) the pool is the two shipped meshes of data/ instead, and SceneWorkload::source says
// so. Each mesh is centred on its bounding box's centre and scaled so that the box's largest extent
// is the size asked for; vertices are in metres.
//
// Obstacles. obstacle_kinds scaled meshes are drawn (a mesh of the pool and a largest extent in
// [5 cm, 30 cm] each), and every obstacle is one of them, so that a hundred obstacles share a few
// dozen models as a real scene does. Obstacle centres are uniform in the cube [-1, 1]^3 m with a
// uniform orientation, except that an obstacle's bounding sphere keeps clear of the ball of
// base_clearance around the robot's base (the origin), so that free states exist.
//
// Robot. Link i's pose is its parent's pose (the base, at the origin, for link 0) times a rotation of
// joint value q_i about the fixed axis of joint i times the link offset, a translation of
// link_spacing along x. Each link is a mesh of the pool scaled to link_extent, centred at its frame's
// origin. Adjacent links (i, i + 1) are the allowed pairs: never tested. Joint values are uniform in
// [-pi, pi).
//
// Random numbers. std::mt19937_64 only, turned into reals by this file's own arithmetic (the
// standard library's distributions differ between implementations), so a seed gives the same draws
// with every standard library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pqp/pqp.h"
#include "pqp/scene.h"

struct SceneWorkloadOptions {
  std::uint64_t seed = 23;
  int obstacles = 100;
  /// Distinct scaled meshes the obstacles are drawn from.
  int obstacle_kinds = 20;
  int links = 7;
  pqp::Real min_obstacle_extent = 0.05;
  pqp::Real max_obstacle_extent = 0.30;
  pqp::Real cube_half_side = 1.0;
  pqp::Real link_extent = 0.20;
  pqp::Real link_spacing = 0.22;
  pqp::Real base_clearance = 0.40;
  /// Pool of CGAL's meshes: closed, no degenerate face, a triangle count in this range.
  std::size_t min_triangles = 1000;
  std::size_t max_triangles = 90000;
};

/// One mesh of the workload as scaled: vertices (3 Reals each, metres), triangles (3 indices each,
/// 0-based; triangle k has id k in the model) and its built model.
struct WorkloadMesh {
  std::string name;  ///< the file's name and the largest extent, e.g. "bunny00.off 0.127 m"
  std::vector<pqp::Real> vertices;
  std::vector<std::int32_t> triangles;
  std::shared_ptr<const pqp::PQP_Model> model;
};

/// What a state set holds: `Free` states collide nowhere (no link touches an obstacle or a
/// non-adjacent link), `Colliding` ones somewhere, `Random` ones are drawn without a condition.
enum class StateKind { Free, Colliding, Random };
const char* StateKindName(StateKind kind);  ///< "free", "colliding", "random"

/// States of the robot: state s is the links' poses poses[s · links .. s · links + links − 1], in link
/// order (the order of Scene::MovingObjects() in BuildScene's scene), drawn from joint values
/// joints[s · links ..]; colliding[s] is the all-pairs oracle's answer for it.
struct StateSet {
  StateKind kind = StateKind::Random;
  std::size_t links = 0;
  std::vector<pqp::Pose> poses;
  std::vector<pqp::Real> joints;
  std::vector<std::uint8_t> colliding;
  std::size_t Size() const { return colliding.size(); }
  const pqp::Pose* State(std::size_t s) const { return poses.data() + s * links; }
};

class SceneWorkload {
 public:
  /// Loads and builds everything; throws std::runtime_error when no mesh qualifies.
  explicit SceneWorkload(const SceneWorkloadOptions& options = {});

  const SceneWorkloadOptions& Options() const { return options_; }
  /// Where the meshes came from: "CGAL's demo meshes (FOLDER)" or the fallback's note.
  const std::string& Source() const { return source_; }
  bool FromCgal() const { return from_cgal_; }
  /// The pool's file names, in the order they are drawn from.
  const std::vector<std::string>& PoolNames() const { return pool_names_; }

  /// Obstacle kinds first (obstacle_kinds of them), then one mesh per link.
  const std::vector<WorkloadMesh>& Meshes() const { return meshes_; }
  int ObstacleCount() const { return static_cast<int>(obstacle_mesh_.size()); }
  int LinkCount() const { return static_cast<int>(link_mesh_.size()); }
  const WorkloadMesh& ObstacleMesh(int i) const { return meshes_[obstacle_mesh_[i]]; }
  const pqp::Pose& ObstaclePose(int i) const { return obstacle_poses_[i]; }
  const WorkloadMesh& LinkMesh(int i) const { return meshes_[link_mesh_[i]]; }
  /// The unit axis of joint i, in its parent's frame.
  const pqp::Vec3& JointAxis(int i) const { return joint_axes_[i]; }
  /// The pairs of links never tested, as link indices (i, i + 1).
  const std::vector<std::pair<int, int>>& AllowedPairs() const { return allowed_; }
  bool IsAllowed(int link_a, int link_b) const;

  /// The links' poses for joint values q[0 .. links − 1].
  std::vector<pqp::Pose> LinkPoses(const pqp::Real* q) const;

  /// The scene of every obstacle (static, ids 0 .. obstacles − 1, named "obstacle_NN") and every
  /// link (moving, ids obstacles .. obstacles + links − 1, named "link_N", at link_poses[i]), with
  /// the adjacent links allowed.
  pqp::Scene BuildScene(const pqp::Pose* link_poses) const;
  /// The scene's id of link i and of obstacle i.
  pqp::ObjectId LinkId(int i) const { return ObstacleCount() + i; }
  pqp::ObjectId ObstacleId(int i) const { return i; }

  /// The all-pairs oracle: whether any link touches any obstacle or a non-adjacent link, by the exact
  /// pair query (first contact) on every such pair in turn.
  bool CollidesAllPairs(const pqp::Pose* link_poses) const;
  /// Every colliding pair the oracle finds, as scene ids (smaller first), sorted.
  std::vector<pqp::ObjectPair> CollidingPairsAllPairs(const pqp::Pose* link_poses) const;

  /// count states of the kind, drawn from their own seed (rejection over random joint values for
  /// Free and Colliding). Throws std::runtime_error when a kind is not found in 2,000 tries a state.
  StateSet MakeStates(StateKind kind, std::size_t count, std::uint64_t seed) const;

 private:
  SceneWorkloadOptions options_;
  std::string source_;
  bool from_cgal_ = false;
  std::vector<std::string> pool_names_;
  std::vector<WorkloadMesh> meshes_;
  std::vector<int> obstacle_mesh_;
  std::vector<pqp::Pose> obstacle_poses_;
  std::vector<int> link_mesh_;
  std::vector<pqp::Vec3> joint_axes_;
  std::vector<std::pair<int, int>> allowed_;
};

/// A uniform real in [0, 1) from the top 53 bits of one draw.
pqp::Real UniformReal(std::mt19937_64& rng);
/// A uniform rotation (Shoemake's quaternion from three uniforms).
pqp::Mat3 UniformRotation(std::mt19937_64& rng);
/// The rotation by `angle` about the unit `axis` (Rodrigues).
pqp::Mat3 AxisRotation(const pqp::Vec3& axis, pqp::Real angle);
/// a then b: the pose of a frame placed by b inside a frame placed by a.
pqp::Pose ComposePoses(const pqp::Pose& a, const pqp::Pose& b);

/// n poses of uniform orientation with centres uniform in the cube [-half_side, half_side]^3, for
/// scenes of many objects (the broad phase's scaling); one draw sequence per call.
std::vector<pqp::Pose> ScatteredPoses(std::size_t n, pqp::Real half_side, std::mt19937_64& rng);
