// Scenes of many posed objects: a broad phase over their world boxes, filters and allowed pairs, and
// the pair queries run on the object pairs the broad phase cannot rule out.
//
// Determinism. Every answer names object pairs in one fixed order: the pair's smaller id first
// (for a model outside the scene, kOutside, which is smaller than every id; for two scenes, this
// scene's object first), pairs sorted by (first, second). An answer never depends on insertion order
// beyond the ids it hands out, on the broad phase's tree shape, or on the thread count: each pair's
// answer is the pair query's, and "the first" pair is always the smallest pair in that order that
// qualifies.
//
// Threads. Add, Remove, SetPose, SetPoses, SetFilter, Allow and Disallow rewrite the scene; the
// queries and batches only read it (const), so any number of them may run at once on one scene while
// nothing rewrites it, each with its own result and its own SceneDistanceCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pqp/batch.h"
#include "pqp/clearance.h"
#include "pqp/collide.h"
#include "pqp/distance.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

/// An object's handle: handed out by Scene::Add in increasing order from 0, never reused in a scene.
using ObjectId = std::int32_t;

/// The id that stands for the one model of Scene::Collide(model, pose, ...) and the like.
constexpr ObjectId kOutside = -1;

/// A rigid pose: a model point x lies at R·x + T in the world.
struct Pose {
  Mat3 R = Identity3();
  Vec3 T = {0, 0, 0};
};
static_assert(sizeof(Pose) == 12 * sizeof(Real), "Pose must be 12 contiguous Reals: R row by row, then T");

/// Which objects are tested against which: a and b are tested only when (a.group & b.mask) != 0 and
/// (b.group & a.mask) != 0. A mask of 0 tests the object against nothing.
struct CollisionFilter {
  std::uint32_t group = 1;
  std::uint32_t mask = 0xFFFFFFFFu;
};

/// What Scene::Add is given besides the name and the model.
struct ObjectOptions {
  Pose pose;
  CollisionFilter filter;
  /// A static object sits in the broad phase's static tree, which moving objects' updates never touch
  /// (a planner's obstacles). Static objects are never tested against each other. SetPose on a static
  /// object is allowed and updates its tree.
  bool is_static = false;
};

/// How far a scene collision query goes.
enum class CollideMode {
  Any,        ///< stop at the first colliding object pair (a state is free or not); that pair is reported
  Pairs,      ///< every colliding object pair, each with its first contact (one triangle pair)
  Triangles,  ///< every colliding object pair with every triangle pair (the full pair query)
};

/// An ordered pair of objects (see the order above).
struct ObjectPair {
  ObjectId first = kOutside;
  ObjectId second = kOutside;
};

/// One colliding object pair: the triangle pairs found (ids as given to AddTri; first_id is the
/// `first` object's model's, second_id the `second`'s). One pair in modes Any and Pairs.
struct PairContacts {
  ObjectPair objects;
  std::vector<ContactPair> triangles;
};

/// Answer of a scene collision query.
struct SceneCollideResult {
  bool colliding = false;
  std::vector<PairContacts> pairs;        ///< sorted; in mode Any at most one, the smallest colliding pair
  std::int64_t broad_phase_pairs = 0;     ///< object pairs whose world boxes overlap, before the filters
  std::int64_t pairs_tested = 0;          ///< object pairs given to the pair query
};

/// One object pair closer than a clearance: the pair query's witness.
struct PairClearance {
  ObjectPair objects;
  Real distance = 0;             ///< the witness pair's distance (0 when touching)
  Vec3 closest_first = {0, 0, 0};   ///< on `first`, in the world
  Vec3 closest_second = {0, 0, 0};  ///< on `second`, in the world
  std::int32_t first_id = -1;
  std::int32_t second_id = -1;
};

/// Answer of Scene::Clearance.
struct SceneClearanceResult {
  bool below = false;
  std::vector<PairClearance> pairs;  ///< sorted; only the smallest such pair when asked for the first
  std::int64_t broad_phase_pairs = 0;
  std::int64_t pairs_tested = 0;
};

/// One object pair's distance.
struct PairDistance {
  ObjectPair objects;
  Real distance = 0;                ///< NaN when either object's pose is not finite
  Vec3 closest_first = {0, 0, 0};   ///< on `first`, in the world
  Vec3 closest_second = {0, 0, 0};  ///< on `second`, in the world
  std::int32_t first_id = -1;       ///< the closest triangles' ids, as given to AddTri
  std::int32_t second_id = -1;
};

/// Answer of Scene::MinDistance.
struct SceneDistanceResult {
  /// Whether some pair lies within max_distance (every pair counts when it is infinite).
  bool found = false;
  /// found: the closest pair (ties: the smallest pair); its distance is the exact pair distance.
  PairDistance closest;
  /// With every_pair: each pair within max_distance, sorted, each measured exactly.
  std::vector<PairDistance> pairs;
  std::int64_t broad_phase_pairs = 0;
  std::int64_t pairs_tested = 0;
};

/// The warm starts of a scene's distance queries, one DistanceCache per object pair, held by the
/// caller (one per thread) and passed to MinDistance. Answers never depend on it, only the work does,
/// with one exception: where two triangle pairs of one object pair lie at the same least distance, the
/// warm start may decide which of them is reported. A fresh or cleared cache gives the cold start's
/// answer, the same every time.
class SceneDistanceCache {
 public:
  SceneDistanceCache();
  ~SceneDistanceCache();
  SceneDistanceCache(const SceneDistanceCache&);
  SceneDistanceCache& operator=(const SceneDistanceCache&);
  SceneDistanceCache(SceneDistanceCache&&) noexcept;
  SceneDistanceCache& operator=(SceneDistanceCache&&) noexcept;
  void Clear();

  struct Impl;
  std::unique_ptr<Impl> impl;
};

/// One state's answer in a batch of scene states.
struct SceneStateAnswer {
  bool colliding = false;
  ObjectPair first_pair;  ///< the smallest colliding object pair; {kOutside, kOutside} when free
};

/// Named objects at poses, with a broad phase over their world boxes. Errors in arguments (an unknown
/// id or name, a duplicate name, a null or unbuilt model) throw std::invalid_argument with a message
/// naming the object; nothing is changed then.
class Scene {
 public:
  Scene();
  ~Scene();
  Scene(const Scene&);  ///< an independent copy, sharing the models
  Scene& operator=(const Scene&);
  /// A moved-from scene may only be assigned to or destroyed.
  Scene(Scene&&) noexcept;
  Scene& operator=(Scene&&) noexcept;

  /// Adds an object. Names are unique among the scene's objects; a removed object's name may be used
  /// again (for a new id). The model must be Built and stay unchanged while the scene holds it; many
  /// objects may share one model. A pose that is not finite is accepted: that object collides with
  /// nothing and its distances are NaN, until a finite pose is set.
  ObjectId Add(const std::string& name, std::shared_ptr<const PQP_Model> model, const ObjectOptions& options = {});

  void Remove(ObjectId id);
  /// Amortised O(log n): the object's fattened box is refitted only when the new box leaves it.
  void SetPose(ObjectId id, const Pose& pose);
  /// SetPose for ids[i], poses[i], i < n.
  void SetPoses(const ObjectId* ids, const Pose* poses, std::size_t n);
  void SetFilter(ObjectId id, const CollisionFilter& filter);

  /// Allowed pairs are never tested (adjacent links). Allow on an allowed pair, and Disallow on a pair
  /// that is not allowed, change nothing.
  void Allow(ObjectId a, ObjectId b);
  void Disallow(ObjectId a, ObjectId b);
  bool IsAllowed(ObjectId a, ObjectId b) const;

  /// The id of the object named `name`, or kOutside when there is none.
  ObjectId Find(const std::string& name) const;
  bool Contains(ObjectId id) const;
  const std::string& Name(ObjectId id) const;
  const std::shared_ptr<const PQP_Model>& Model(ObjectId id) const;
  const Pose& GetPose(ObjectId id) const;
  const CollisionFilter& Filter(ObjectId id) const;
  bool IsStatic(ObjectId id) const;
  std::size_t Size() const;
  /// Every object's id, increasing.
  std::vector<ObjectId> Objects() const;
  /// The moving (not static) objects' ids, increasing: the order of a state's poses in CollideStates.
  std::vector<ObjectId> MovingObjects() const;

  /// Collisions among the scene's objects (self-collision), through the collision query.
  SceneCollideResult Collide(CollideMode mode) const;
  /// One model at `pose` against the scene's objects; pairs are {kOutside, object}. The filter is the
  /// outside model's.
  SceneCollideResult Collide(const PQP_Model& model, const Pose& pose, CollideMode mode,
                             const CollisionFilter& filter = {}) const;
  /// This scene's objects against `other`'s (a robot against a world); pairs are {ours, theirs}, and
  /// neither scene's allowed pairs apply across the two. Every pair across is tested, static or not.
  SceneCollideResult Collide(const Scene& other, CollideMode mode) const;

  /// Object pairs closer than `clearance` (>= 0; 0 asks which touch), through the clearance query,
  /// on the pairs whose boxes come within `clearance`. first_only stops at the smallest such pair.
  /// A negative or NaN clearance throws std::invalid_argument.
  SceneClearanceResult Clearance(Real clearance, bool first_only = false) const;
  SceneClearanceResult Clearance(const PQP_Model& model, const Pose& pose, Real clearance, bool first_only = false,
                                 const CollisionFilter& filter = {}) const;
  SceneClearanceResult Clearance(const Scene& other, Real clearance, bool first_only = false) const;

  /// The closest object pair among the pairs within max_distance (infinity: every pair the filters
  /// allow), with its exact distance and points; every_pair also lists every such pair's distance
  /// (with an infinite max_distance, the pairs of an object whose pose is not finite too, at NaN).
  /// A negative or NaN max_distance throws std::invalid_argument.
  SceneDistanceResult MinDistance(Real max_distance, bool every_pair, SceneDistanceCache& cache) const;
  SceneDistanceResult MinDistance(const PQP_Model& model, const Pose& pose, Real max_distance, bool every_pair,
                                  SceneDistanceCache& cache, const CollisionFilter& filter = {}) const;
  SceneDistanceResult MinDistance(const Scene& other, Real max_distance, bool every_pair,
                                  SceneDistanceCache& cache) const;

  /// For each of n states (a pose for every moving object, in MovingObjects() order: n ·
  /// MovingObjects().size() poses in `states`), whether the scene at that state collides and its
  /// smallest colliding pair, in answers[0 .. n − 1]; the scene itself is not changed. On
  /// options.threads threads (oneTBB), the same answers at every count. InvalidArgument for a negative
  /// thread count or null arrays with n > 0.
  ResultCode CollideStates(const Pose* states, std::size_t n, SceneStateAnswer* answers,
                           const BatchOptions& options = {}) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pqp
