// Scenes: named objects at poses, a broad phase over their world boxes, and the pair queries on the
// object pairs it cannot rule out.
//
// Every query collects its candidate pairs first (the trees propose, the tight boxes and the filters
// decide), sorts them in the fixed pair order and only then runs the pair queries, in that order: the
// answer is then the same whatever the trees look like, whatever order the objects came in, and on
// whichever thread it runs.

#include "pqp/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "broad_phase.h"
#include "collide_internal.h"
#include "distance_internal.h"
#include "parallel.h"

namespace pqp {

// Warm starts by object pair, apart for the three kinds of pair (within a scene, an outside model
// against a scene, two scenes), whose ids mean different things.
struct SceneDistanceCache::Impl {
  std::unordered_map<std::uint64_t, DistanceCache> pairs[3];
};

SceneDistanceCache::SceneDistanceCache() : impl(std::make_unique<Impl>()) {}
SceneDistanceCache::~SceneDistanceCache() = default;
SceneDistanceCache::SceneDistanceCache(const SceneDistanceCache& other)
    : impl(std::make_unique<Impl>(other.impl ? *other.impl : Impl{})) {}
SceneDistanceCache& SceneDistanceCache::operator=(const SceneDistanceCache& other) {
  if (this != &other) impl = std::make_unique<Impl>(other.impl ? *other.impl : Impl{});
  return *this;
}
SceneDistanceCache::SceneDistanceCache(SceneDistanceCache&&) noexcept = default;
SceneDistanceCache& SceneDistanceCache::operator=(SceneDistanceCache&&) noexcept = default;
void SceneDistanceCache::Clear() {
  if (!impl) {
    impl = std::make_unique<Impl>();
    return;
  }
  for (auto& pairs : impl->pairs) pairs.clear();
}

namespace {

using detail::Aabb;
using detail::DynamicTree;

enum PairKind { kWithin = 0, kOutsideModel = 1, kAcross = 2 };

constexpr Real kHuge = std::numeric_limits<Real>::max();

// A static object near a moving one, with its tight box: a collision query checks the pair on this
// copy, and reads the static object itself only for a pair whose boxes meet.
struct StaticNeighbour {
  Aabb box;
  ObjectId id;
};

struct Object {
  std::string name;
  std::shared_ptr<const PQP_Model> model;
  Pose pose;
  CollisionFilter filter;
  bool is_static = false;
  bool alive = false;
  bool finite = false;  // the pose is finite: the object has a box and a leaf
  Aabb box{};
  int leaf = DynamicTree::kNull;
  // A moving object's static neighbours: the static objects whose boxes meet its fat box, found when
  // that box or the static tree or a static box last changed (near_epoch: Impl::static_epoch then).
  // Until one of them changes again, a collision query reads them here instead of searching the
  // static tree.
  std::vector<StaticNeighbour> near_static;
  std::uint64_t near_epoch = 0;
};

// A model at a pose, one side of a pair query.
struct Posed {
  const Pose* pose;
  const PQP_Model* model;
};

std::uint64_t PairKey(ObjectId a, ObjectId b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

bool FiltersMeet(const CollisionFilter& a, const CollisionFilter& b) {
  return (a.group & b.mask) != 0 && (b.group & a.mask) != 0;
}

bool PairLess(const ObjectPair& a, const ObjectPair& b) {
  return a.first != b.first ? a.first < b.first : a.second < b.second;
}

ObjectPair Ordered(ObjectId a, ObjectId b) { return a < b ? ObjectPair{a, b} : ObjectPair{b, a}; }

void SortPairs(std::vector<ObjectPair>& pairs) { std::sort(pairs.begin(), pairs.end(), PairLess); }

bool SameBox(const Aabb& a, const Aabb& b) {
  return a.lo.x == b.lo.x && a.lo.y == b.lo.y && a.lo.z == b.lo.z && a.hi.x == b.hi.x && a.hi.y == b.hi.y &&
         a.hi.z == b.hi.z;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

void CheckModel(const PQP_Model* model, const char* operation, const std::string& what) {
  if (model == nullptr) throw std::invalid_argument(std::string(operation) + ": " + what + ": the model is null");
  if (model->state != ModelState::Built) {
    throw std::invalid_argument(std::string(operation) + ": " + what + ": the model is not built");
  }
}

void CheckClearance(Real clearance) {
  if (!(clearance >= 0)) {
    throw std::invalid_argument("Scene::Clearance: clearance " + std::to_string(clearance) + " is negative or NaN");
  }
}

void CheckMaxDistance(Real max_distance) {
  if (!(max_distance >= 0)) {
    throw std::invalid_argument("Scene::MinDistance: max_distance " + std::to_string(max_distance) +
                                " is negative or NaN");
  }
}

Vec3 ToWorld(const Pose& pose, const Vec3& p) { return MxV(pose.R, p) + pose.T; }

// The collision query on each candidate pair in order; mode Any stops at the first that collides.
template <typename Sides>
SceneCollideResult RunCollide(std::vector<ObjectPair>& pairs, std::int64_t broad, CollideMode mode,
                              const Sides& sides) {
  SortPairs(pairs);
  SceneCollideResult result;
  result.broad_phase_pairs = broad;
  PQP_CollideResult contact;
  CollideRequest request;
  request.max_pairs = mode == CollideMode::Triangles ? 0 : 1;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const ObjectPair& pair = pairs[i];
    const std::pair<Posed, Posed> s = sides(pair);
    if (i + 1 < pairs.size()) {
      // The next pair's poses, from objects anywhere in a large scene, load while this pair's query
      // runs.
      const std::pair<Posed, Posed> next = sides(pairs[i + 1]);
      for (const Posed* side : {&next.first, &next.second}) {
        detail::Prefetch(side->pose);
        detail::Prefetch(reinterpret_cast<const char*>(side->pose) + sizeof(Pose) - 1);
      }
    }
    ++result.pairs_tested;
    detail::QueryCollisionUntimed(contact, s.first.pose->R, s.first.pose->T, *s.first.model, s.second.pose->R,
                                  s.second.pose->T, *s.second.model, request);
    if (contact.num_pairs == 0) continue;
    PairContacts found;
    found.objects = pair;
    found.triangles.assign(contact.pairs, contact.pairs + contact.num_pairs);
    result.pairs.push_back(std::move(found));
    result.colliding = true;
    if (mode == CollideMode::Any) break;
  }
  return result;
}

// The clearance query on each candidate pair in order; first_only stops at the first below it.
template <typename Sides>
SceneClearanceResult RunClearance(std::vector<ObjectPair>& pairs, std::int64_t broad, Real clearance, bool first_only,
                                  const Sides& sides) {
  SortPairs(pairs);
  SceneClearanceResult result;
  result.broad_phase_pairs = broad;
  ClearanceResult answer;
  for (const ObjectPair& pair : pairs) {
    const std::pair<Posed, Posed> s = sides(pair);
    ++result.pairs_tested;
    QueryClearance(answer, s.first.pose->R, s.first.pose->T, *s.first.model, s.second.pose->R, s.second.pose->T,
                   *s.second.model, clearance);
    if (!answer.below) continue;
    PairClearance found;
    found.objects = pair;
    found.distance = answer.distance;
    found.closest_first = ToWorld(*s.first.pose, answer.closest1);
    found.closest_second = ToWorld(*s.second.pose, answer.closest2);
    found.first_id = answer.first_id;
    found.second_id = answer.second_id;
    result.pairs.push_back(found);
    result.below = true;
    if (first_only) break;
  }
  return result;
}

// A candidate of a distance query: the pair and a lower bound on its distance (NaN when a pose is
// not finite).
struct DistanceCandidate {
  ObjectPair pair;
  Real bound;
};

// The distance query on the candidates. every_pair measures each and keeps those within
// max_distance; otherwise the candidates are visited by increasing bound and the search stops once
// a bound exceeds the best distance found, which no later pair can then beat or tie.
template <typename Sides>
SceneDistanceResult RunDistance(std::vector<DistanceCandidate>& candidates, std::int64_t broad, Real max_distance,
                                bool every_pair, std::unordered_map<std::uint64_t, DistanceCache>& cache,
                                const Sides& sides) {
  SceneDistanceResult result;
  result.broad_phase_pairs = broad;
  const DistanceRequest request(0, 0);
  PQP_DistanceReport report;
  auto measure = [&](const ObjectPair& pair) {
    const std::pair<Posed, Posed> s = sides(pair);
    ++result.pairs_tested;
    DistanceCache& start = cache[PairKey(pair.first, pair.second)];
    detail::QueryDistanceUntimed(report, s.first.pose->R, s.first.pose->T, *s.first.model, s.second.pose->R,
                                 s.second.pose->T, *s.second.model, request, start);
    PairDistance d;
    d.objects = pair;
    d.distance = report.distance;
    d.closest_first = ToWorld(*s.first.pose, report.closest1);
    d.closest_second = ToWorld(*s.second.pose, report.closest2);
    // A pose that is not finite leaves the cache as it was, naming no triangles of this answer.
    if (!std::isnan(report.distance)) {
      d.first_id = s.first.model->tri_array[start.first_tri].id;
      d.second_id = s.second.model->tri_array[start.second_tri].id;
    }
    return d;
  };
  // Whether d beats the best so far: a smaller distance, or the same one on a smaller pair.
  auto improves = [&](const PairDistance& d) {
    if (!(d.distance <= max_distance)) return false;
    if (!result.found) return true;
    if (d.distance != result.closest.distance) return d.distance < result.closest.distance;
    return PairLess(d.objects, result.closest.objects);
  };
  if (every_pair) {
    std::sort(candidates.begin(), candidates.end(),
              [](const DistanceCandidate& a, const DistanceCandidate& b) { return PairLess(a.pair, b.pair); });
    const bool every_distance = std::isinf(max_distance);
    for (const DistanceCandidate& c : candidates) {
      const PairDistance d = measure(c.pair);
      if (improves(d)) {
        result.found = true;
        result.closest = d;
      }
      if (d.distance <= max_distance || (every_distance && std::isnan(d.distance))) result.pairs.push_back(d);
    }
    return result;
  }
  // Pairs without a bound (a pose that is not finite) have NaN distances and are never the closest.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [](const DistanceCandidate& c) { return std::isnan(c.bound); }),
                   candidates.end());
  std::sort(candidates.begin(), candidates.end(), [](const DistanceCandidate& a, const DistanceCandidate& b) {
    return a.bound != b.bound ? a.bound < b.bound : PairLess(a.pair, b.pair);
  });
  for (const DistanceCandidate& c : candidates) {
    if (result.found && c.bound > result.closest.distance) break;
    const PairDistance d = measure(c.pair);
    if (improves(d)) {
      result.found = true;
      result.closest = d;
    }
  }
  return result;
}

}  // namespace

struct Scene::Impl {
  std::vector<Object> objects;  // by id; removed objects stay, not alive
  std::unordered_map<std::string, ObjectId> names;
  std::unordered_set<std::uint64_t> allowed;  // PairKey(smaller, larger)
  // Static objects move seldom, if at all: their leaves hold their tight boxes, and the queries of
  // every moving object and state read the tree's packed copy.
  DynamicTree static_tree{0, true};
  DynamicTree moving_tree;
  std::size_t count = 0;
  // Counts the static tree's changes: every moving object's near_static older than this is stale.
  std::uint64_t static_epoch = 1;

  const Object* Find(ObjectId id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= objects.size() || !objects[id].alive) return nullptr;
    return &objects[id];
  }
  const Object& Get(ObjectId id, const char* operation) const {
    const Object* object = Find(id);
    if (object == nullptr) {
      throw std::invalid_argument(std::string(operation) + ": object " + std::to_string(id) + " is not in the scene");
    }
    return *object;
  }
  Object& Get(ObjectId id, const char* operation) {
    return const_cast<Object&>(static_cast<const Impl*>(this)->Get(id, operation));
  }

  bool Tested(ObjectId a, ObjectId b) const {
    return FiltersMeet(objects[a].filter, objects[b].filter) &&
           allowed.count(PairKey(std::min(a, b), std::max(a, b))) == 0;
  }

  DynamicTree& TreeOf(const Object& object) { return object.is_static ? static_tree : moving_tree; }

  // The obstacles' tree, grown leaf by leaf as they come, is rebuilt in bulk once the leaves that came,
  // went or moved since its last build reach a quarter of its leaves: the queries of every state and
  // step run against it, and a built tree is far tighter. Geometric growth keeps the builds' cost
  // amortised O(log n) an obstacle. The moving tree changes with every step and is left to its
  // incremental updates.
  void KeepStaticTreeTight() {
    const int changes = static_tree.ChangesSinceRebuild();
    if (changes < kMinRebuildChanges || changes < static_tree.LeafCount() / 4) return;
    static_tree.Rebuild([&](std::int32_t user, int leaf) { objects[static_cast<std::size_t>(user)].leaf = leaf; });
  }
  static constexpr int kMinRebuildChanges = 32;

  // Sets the pose and brings the object's box and leaf up to date: a pose that is not finite takes the
  // object out of the trees. A moving object's static neighbours are found at once, or, when
  // defer_neighbours, marked stale and left to FindPendingNeighbours.
  void Place(ObjectId id, const Pose& pose, bool defer_neighbours = false) {
    Object& object = objects[id];
    object.pose = pose;
    object.finite = detail::PoseIsFinite(pose.R, pose.T);
    DynamicTree& tree = TreeOf(object);
    bool leaf_moved = false;
    bool box_changed = false;
    if (object.finite) {
      const Aabb box = detail::WorldBox(*object.model, pose.R, pose.T);
      box_changed = !SameBox(box, object.box);
      object.box = box;
      if (object.leaf == DynamicTree::kNull) {
        object.leaf = tree.Insert(object.box, id);
        leaf_moved = true;
      } else {
        leaf_moved = tree.Move(object.leaf, object.box);
      }
    } else if (object.leaf != DynamicTree::kNull) {
      tree.Remove(object.leaf);
      object.leaf = DynamicTree::kNull;
      leaf_moved = true;
    }
    if (object.is_static) {
      // The moving objects' neighbour lists hold the static boxes: a box that changed inside its leaf
      // makes them stale too.
      if (leaf_moved || box_changed) ++static_epoch;
      KeepStaticTreeTight();
    } else if (object.leaf != DynamicTree::kNull && (leaf_moved || object.near_epoch != static_epoch)) {
      if (defer_neighbours) {
        object.near_epoch = 0;  // never a current epoch: static_epoch starts at 1 and only grows
        pending.push_back(id);
      } else {
        FindStaticNeighbours(object);
      }
    }
  }

  // Finds the static neighbours of the objects Place marked stale, in the order of their fat boxes'
  // centres along a Morton curve: queries one after another then walk down nearby paths of the
  // static tree, and a large tree's nodes are read from memory once for several of them. The order
  // changes no list, only how soon the nodes it reads are read again.
  void FindPendingNeighbours() {
    // An id whose last pose in the call was not finite has left the tree: it has no leaf, and no box.
    pending.erase(
        std::remove_if(pending.begin(), pending.end(),
                       [&](ObjectId id) { return objects[static_cast<std::size_t>(id)].leaf == DynamicTree::kNull; }),
        pending.end());
    if (pending.empty()) return;
    Aabb bounds{Vec3{kHuge, kHuge, kHuge}, Vec3{-kHuge, -kHuge, -kHuge}};
    for (const ObjectId id : pending) {
      const Aabb& box = moving_tree.FatBox(objects[static_cast<std::size_t>(id)].leaf);
      const Vec3 c = box.lo + box.hi;
      bounds = detail::Union(bounds, Aabb{c, c});
    }
    keyed.clear();
    for (const ObjectId id : pending) {
      const Aabb& box = moving_tree.FatBox(objects[static_cast<std::size_t>(id)].leaf);
      keyed.push_back({detail::MortonCode(box.lo + box.hi, bounds), id});
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [code, id] : keyed) {
      Object& object = objects[static_cast<std::size_t>(id)];
      // An id given twice has its neighbours already.
      if (object.near_epoch != static_epoch) FindStaticNeighbours(object);
    }
    pending.clear();
  }
  // Scratch of FindPendingNeighbours, kept to spare the allocations.
  std::vector<ObjectId> pending;
  std::vector<std::pair<std::uint32_t, ObjectId>> keyed;

  void FindStaticNeighbours(Object& object) {
    object.near_static.clear();
    // The candidates are enough: every use of these neighbours tests the tight boxes.
    static_tree.QueryCandidates(moving_tree.FatBox(object.leaf), 0, [&](int, ObjectId id) {
      object.near_static.push_back({objects[id].box, id});
    });
    object.near_epoch = static_epoch;
  }

  // Calls f(a, b) for every pair of this scene's objects, not both static, whose tight boxes come
  // within `inflate`, each pair once; counts them in `broad`.
  template <typename F>
  void BoxPairs(Real inflate, std::int64_t& broad, const F& f) const {
    auto consider = [&](ObjectId a, ObjectId b) {
      if (!detail::Overlap(objects[a].box, objects[b].box, inflate)) return;
      ++broad;
      f(a, b);
    };
    moving_tree.SelfPairs(inflate, consider);
    if (inflate != 0) {
      moving_tree.PairsWith(static_tree, inflate, consider);
      return;
    }
    // Without inflation the moving objects' static neighbours are what the static tree would give.
    // The leaves in the order they are stored, then each object a few ahead of its turn and its
    // neighbour list a few less: in a large scene the objects lie far apart in memory, and without
    // the fetches ahead each would wait for its loads in turn.
    std::vector<std::pair<int, ObjectId>> leaves;
    leaves.reserve(static_cast<std::size_t>(moving_tree.LeafCount()));
    moving_tree.ForEachStoredLeaf([&](int leaf, ObjectId id) { leaves.emplace_back(leaf, id); });
    constexpr std::size_t kObjectAhead = 8;
    constexpr std::size_t kListAhead = 4;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (i + kObjectAhead < leaves.size()) {
        const Object& ahead = objects[static_cast<std::size_t>(leaves[i + kObjectAhead].second)];
        detail::Prefetch(&ahead.box);
        detail::Prefetch(&ahead.near_epoch);
      }
      if (i + kListAhead < leaves.size()) {
        detail::Prefetch(objects[static_cast<std::size_t>(leaves[i + kListAhead].second)].near_static.data());
      }
      // Named apart, not bound: the lambda below captures id, which C++17 does not allow of a binding.
      const auto leaf = leaves[i].first;
      const ObjectId id = leaves[i].second;
      const Object& object = objects[static_cast<std::size_t>(id)];
      if (object.near_epoch == static_epoch) {
        for (const StaticNeighbour& other : object.near_static) {
          if (!detail::Overlap(object.box, other.box, 0)) continue;
          ++broad;
          f(id, other.id);
        }
      } else {
        static_tree.QueryCandidates(moving_tree.FatBox(leaf), 0, [&](int, ObjectId other) { consider(id, other); });
      }
    }
  }

  // Calls f(id) for every object whose tight box comes within `inflate` of `box`; counts them.
  template <typename F>
  void BoxHits(const Aabb& box, Real inflate, std::int64_t& broad, const F& f) const {
    auto consider = [&](ObjectId id) {
      if (!detail::Overlap(objects[id].box, box, inflate)) return;
      ++broad;
      f(id);
    };
    auto candidate = [&](int, ObjectId id) { consider(id); };
    static_tree.QueryCandidates(box, inflate, candidate);
    moving_tree.QueryCandidates(box, inflate, candidate);
  }

  // Calls f(ours, theirs) for every object of this scene and of `other` whose tight boxes come within
  // `inflate`; counts them.
  template <typename F>
  void BoxPairsWith(const Impl& other, Real inflate, std::int64_t& broad, const F& f) const {
    auto consider = [&](ObjectId a, ObjectId b) {
      if (!detail::Overlap(objects[a].box, other.objects[b].box, inflate)) return;
      ++broad;
      f(a, b);
    };
    for (const DynamicTree* ours : {&static_tree, &moving_tree}) {
      for (const DynamicTree* theirs : {&other.static_tree, &other.moving_tree})
        ours->PairsWith(*theirs, inflate, consider);
    }
  }

  // The box around every object's box (an empty box, lo above hi, for a scene without one).
  Aabb Bounds() const {
    Aabb bounds{Vec3{kHuge, kHuge, kHuge}, Vec3{-kHuge, -kHuge, -kHuge}};
    for (const Object& object : objects) {
      if (object.alive && object.finite) bounds = detail::Union(bounds, object.box);
    }
    return bounds;
  }

  std::pair<Posed, Posed> Sides(const ObjectPair& pair) const {
    const Object& a = objects[pair.first];
    const Object& b = objects[pair.second];
    return {Posed{&a.pose, a.model.get()}, Posed{&b.pose, b.model.get()}};
  }
};

Scene::Scene() : impl_(std::make_unique<Impl>()) {}
Scene::~Scene() = default;
Scene::Scene(const Scene& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Scene& Scene::operator=(const Scene& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

ObjectId Scene::Add(const std::string& name, std::shared_ptr<const PQP_Model> model, const ObjectOptions& options) {
  CheckModel(model.get(), "Scene::Add", "object " + Quoted(name));
  if (impl_->names.count(name) != 0) {
    throw std::invalid_argument("Scene::Add: an object named " + Quoted(name) + " is already in the scene");
  }
  if (impl_->objects.size() >= static_cast<std::size_t>(std::numeric_limits<ObjectId>::max())) {
    throw std::invalid_argument("Scene::Add: object " + Quoted(name) + ": the scene has handed out every id");
  }
  const ObjectId id = static_cast<ObjectId>(impl_->objects.size());
  Object object;
  object.name = name;
  object.model = std::move(model);
  object.filter = options.filter;
  object.is_static = options.is_static;
  object.alive = true;
  impl_->objects.push_back(std::move(object));
  impl_->names.emplace(name, id);
  ++impl_->count;
  impl_->Place(id, options.pose);
  return id;
}

void Scene::Remove(ObjectId id) {
  Object& object = impl_->Get(id, "Scene::Remove");
  const bool was_static = object.is_static;
  if (was_static && object.leaf != DynamicTree::kNull) ++impl_->static_epoch;
  if (object.leaf != DynamicTree::kNull) impl_->TreeOf(object).Remove(object.leaf);
  impl_->names.erase(object.name);
  for (auto it = impl_->allowed.begin(); it != impl_->allowed.end();) {
    const auto first = static_cast<ObjectId>(*it >> 32);
    const auto second = static_cast<ObjectId>(*it & 0xFFFFFFFFu);
    it = (first == id || second == id) ? impl_->allowed.erase(it) : std::next(it);
  }
  object = Object{};
  --impl_->count;
  if (was_static) impl_->KeepStaticTreeTight();
}

void Scene::SetPose(ObjectId id, const Pose& pose) {
  impl_->Get(id, "Scene::SetPose");
  impl_->Place(id, pose);
}

void Scene::SetPoses(const ObjectId* ids, const Pose* poses, std::size_t n) {
  if (n > 0 && (ids == nullptr || poses == nullptr)) {
    throw std::invalid_argument("Scene::SetPoses: " + std::to_string(n) + " poses but a null " +
                                (ids == nullptr ? "id" : "pose") + " array");
  }
  for (std::size_t i = 0; i < n; ++i) impl_->Get(ids[i], "Scene::SetPoses");
  for (std::size_t i = 0; i < n; ++i) impl_->Place(ids[i], poses[i], true);
  impl_->FindPendingNeighbours();
}

void Scene::SetFilter(ObjectId id, const CollisionFilter& filter) {
  impl_->Get(id, "Scene::SetFilter").filter = filter;
}

void Scene::Allow(ObjectId a, ObjectId b) {
  impl_->Get(a, "Scene::Allow");
  impl_->Get(b, "Scene::Allow");
  impl_->allowed.insert(PairKey(std::min(a, b), std::max(a, b)));
}

void Scene::Disallow(ObjectId a, ObjectId b) {
  impl_->Get(a, "Scene::Disallow");
  impl_->Get(b, "Scene::Disallow");
  impl_->allowed.erase(PairKey(std::min(a, b), std::max(a, b)));
}

bool Scene::IsAllowed(ObjectId a, ObjectId b) const {
  impl_->Get(a, "Scene::IsAllowed");
  impl_->Get(b, "Scene::IsAllowed");
  return impl_->allowed.count(PairKey(std::min(a, b), std::max(a, b))) != 0;
}

ObjectId Scene::Find(const std::string& name) const {
  const auto it = impl_->names.find(name);
  return it == impl_->names.end() ? kOutside : it->second;
}

bool Scene::Contains(ObjectId id) const { return impl_->Find(id) != nullptr; }
const std::string& Scene::Name(ObjectId id) const { return impl_->Get(id, "Scene::Name").name; }
const std::shared_ptr<const PQP_Model>& Scene::Model(ObjectId id) const { return impl_->Get(id, "Scene::Model").model; }
const Pose& Scene::GetPose(ObjectId id) const { return impl_->Get(id, "Scene::GetPose").pose; }
const CollisionFilter& Scene::Filter(ObjectId id) const { return impl_->Get(id, "Scene::Filter").filter; }
bool Scene::IsStatic(ObjectId id) const { return impl_->Get(id, "Scene::IsStatic").is_static; }
std::size_t Scene::Size() const { return impl_->count; }

std::vector<ObjectId> Scene::Objects() const {
  std::vector<ObjectId> ids;
  ids.reserve(impl_->count);
  for (std::size_t i = 0; i < impl_->objects.size(); ++i) {
    if (impl_->objects[i].alive) ids.push_back(static_cast<ObjectId>(i));
  }
  return ids;
}

std::vector<ObjectId> Scene::MovingObjects() const {
  std::vector<ObjectId> ids;
  for (std::size_t i = 0; i < impl_->objects.size(); ++i) {
    if (impl_->objects[i].alive && !impl_->objects[i].is_static) ids.push_back(static_cast<ObjectId>(i));
  }
  return ids;
}

// --- collision ---

SceneCollideResult Scene::Collide(CollideMode mode) const {
  const Impl& s = *impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  s.BoxPairs(0, broad, [&](ObjectId a, ObjectId b) {
    if (s.Tested(a, b)) pairs.push_back(Ordered(a, b));
  });
  return RunCollide(pairs, broad, mode, [&](const ObjectPair& p) { return s.Sides(p); });
}

SceneCollideResult Scene::Collide(const PQP_Model& model, const Pose& pose, CollideMode mode,
                                  const CollisionFilter& filter) const {
  CheckModel(&model, "Scene::Collide", "the outside model");
  const Impl& s = *impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  if (detail::PoseIsFinite(pose.R, pose.T)) {
    s.BoxHits(detail::WorldBox(model, pose.R, pose.T), 0, broad, [&](ObjectId id) {
      if (FiltersMeet(filter, s.objects[id].filter)) pairs.push_back(ObjectPair{kOutside, id});
    });
  }
  const Posed outside{&pose, &model};
  return RunCollide(pairs, broad, mode, [&](const ObjectPair& p) {
    const Object& b = s.objects[p.second];
    return std::make_pair(outside, Posed{&b.pose, b.model.get()});
  });
}

SceneCollideResult Scene::Collide(const Scene& other, CollideMode mode) const {
  const Impl& s = *impl_;
  const Impl& t = *other.impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  s.BoxPairsWith(t, 0, broad, [&](ObjectId a, ObjectId b) {
    if (FiltersMeet(s.objects[a].filter, t.objects[b].filter)) pairs.push_back(ObjectPair{a, b});
  });
  return RunCollide(pairs, broad, mode, [&](const ObjectPair& p) {
    const Object& a = s.objects[p.first];
    const Object& b = t.objects[p.second];
    return std::make_pair(Posed{&a.pose, a.model.get()}, Posed{&b.pose, b.model.get()});
  });
}

// --- clearance ---

SceneClearanceResult Scene::Clearance(Real clearance, bool first_only) const {
  CheckClearance(clearance);
  const Impl& s = *impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  s.BoxPairs(clearance, broad, [&](ObjectId a, ObjectId b) {
    if (s.Tested(a, b)) pairs.push_back(Ordered(a, b));
  });
  return RunClearance(pairs, broad, clearance, first_only, [&](const ObjectPair& p) { return s.Sides(p); });
}

SceneClearanceResult Scene::Clearance(const PQP_Model& model, const Pose& pose, Real clearance, bool first_only,
                                      const CollisionFilter& filter) const {
  CheckClearance(clearance);
  CheckModel(&model, "Scene::Clearance", "the outside model");
  const Impl& s = *impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  if (detail::PoseIsFinite(pose.R, pose.T)) {
    s.BoxHits(detail::WorldBox(model, pose.R, pose.T), clearance, broad, [&](ObjectId id) {
      if (FiltersMeet(filter, s.objects[id].filter)) pairs.push_back(ObjectPair{kOutside, id});
    });
  }
  const Posed outside{&pose, &model};
  return RunClearance(pairs, broad, clearance, first_only, [&](const ObjectPair& p) {
    const Object& b = s.objects[p.second];
    return std::make_pair(outside, Posed{&b.pose, b.model.get()});
  });
}

SceneClearanceResult Scene::Clearance(const Scene& other, Real clearance, bool first_only) const {
  CheckClearance(clearance);
  const Impl& s = *impl_;
  const Impl& t = *other.impl_;
  std::vector<ObjectPair> pairs;
  std::int64_t broad = 0;
  s.BoxPairsWith(t, clearance, broad, [&](ObjectId a, ObjectId b) {
    if (FiltersMeet(s.objects[a].filter, t.objects[b].filter)) pairs.push_back(ObjectPair{a, b});
  });
  return RunClearance(pairs, broad, clearance, first_only, [&](const ObjectPair& p) {
    const Object& a = s.objects[p.first];
    const Object& b = t.objects[p.second];
    return std::make_pair(Posed{&a.pose, a.model.get()}, Posed{&b.pose, b.model.get()});
  });
}

// --- distance ---
//
// The broad phase proposes the pairs whose boxes come within a reach, with the boxes' distance as a
// lower bound on each pair's distance. The reach is max_distance, except for the closest pair alone
// with no max_distance: then it is the far-corner distance of some allowed pair (an upper bound on
// that pair's distance, so the closest pair lies within it), found by a search whose reach doubles,
// so that a large scene is not enumerated pair by pair. With every_pair and no max_distance, the pairs
// with a pose that is not finite join too, without a bound: every pair is listed, theirs with NaN.

namespace {

std::unordered_map<std::uint64_t, DistanceCache>& CacheFor(SceneDistanceCache& cache, PairKind kind) {
  if (!cache.impl) cache.impl = std::make_unique<SceneDistanceCache::Impl>();
  return cache.impl->pairs[kind];
}

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
constexpr Real kInfinity = std::numeric_limits<Real>::infinity();

// The largest distance between a point of a and a point of b: an upper bound on the distance of
// anything inside one to anything inside the other.
Real FarCornerDistance(const Aabb& a, const Aabb& b) {
  const Real gx = std::max(a.hi.x - b.lo.x, b.hi.x - a.lo.x);
  const Real gy = std::max(a.hi.y - b.lo.y, b.hi.y - a.lo.y);
  const Real gz = std::max(a.hi.z - b.lo.z, b.hi.z - a.lo.z);
  return std::sqrt(gx * gx + gy * gy + gz * gz);
}

Real Diagonal(const Aabb& box) {
  const Vec3 d = box.hi - box.lo;
  return std::sqrt(Dot(d, d));
}

// The reach of a distance query. pairs(reach, f) calls f(pair, box_a, box_b) for every allowed pair
// whose boxes come within reach (in the broad phase's sense: a superset); extent bounds every box
// distance of the query.
template <typename Pairs>
Real SearchReach(Real max_distance, bool every_pair, Real extent, const Pairs& pairs) {
  if (every_pair || !std::isinf(max_distance)) return max_distance;
  Real reach = 0;
  for (;;) {
    Real upper = kInfinity;
    pairs(reach,
          [&](const ObjectPair&, const Aabb& a, const Aabb& b) { upper = std::min(upper, FarCornerDistance(a, b)); });
    // The relative margin keeps a pair whose measured distance lands a rounding above `upper`.
    if (upper < kInfinity) return upper * (1 + 1e-9);
    if (!(reach < extent)) return kInfinity;
    reach = reach == 0 ? extent / 1024 : 2 * reach;
  }
}

}  // namespace

SceneDistanceResult Scene::MinDistance(Real max_distance, bool every_pair, SceneDistanceCache& cache) const {
  CheckMaxDistance(max_distance);
  const Impl& s = *impl_;
  std::int64_t broad = 0;
  // Every pair within reach, counted before the filters, given to f when they allow it.
  auto pairs = [&](Real reach, const auto& f) {
    std::int64_t ignored = 0;
    s.BoxPairs(reach, ignored, [&](ObjectId a, ObjectId b) {
      if (detail::BoxDistance(s.objects[a].box, s.objects[b].box) > reach) return;
      ++broad;
      if (s.Tested(a, b)) f(Ordered(a, b), s.objects[a].box, s.objects[b].box);
    });
  };
  const Real reach = SearchReach(max_distance, every_pair, Diagonal(s.Bounds()), pairs);
  broad = 0;
  std::vector<DistanceCandidate> candidates;
  pairs(reach, [&](const ObjectPair& pair, const Aabb& a, const Aabb& b) {
    candidates.push_back({pair, detail::BoxDistance(a, b)});
  });
  if (std::isinf(max_distance) && every_pair) {
    for (std::size_t i = 0; i < s.objects.size(); ++i) {
      const Object& a = s.objects[i];
      if (!a.alive || a.finite) continue;
      for (std::size_t j = 0; j < s.objects.size(); ++j) {
        const Object& b = s.objects[j];
        if (!b.alive || j == i || (a.is_static && b.is_static) || (!b.finite && j < i)) continue;
        const auto ia = static_cast<ObjectId>(i);
        const auto ib = static_cast<ObjectId>(j);
        if (s.Tested(ia, ib)) candidates.push_back({Ordered(ia, ib), kNaN});
      }
    }
  }
  return RunDistance(candidates, broad, max_distance, every_pair, CacheFor(cache, kWithin),
                     [&](const ObjectPair& p) { return s.Sides(p); });
}

SceneDistanceResult Scene::MinDistance(const PQP_Model& model, const Pose& pose, Real max_distance, bool every_pair,
                                       SceneDistanceCache& cache, const CollisionFilter& filter) const {
  CheckMaxDistance(max_distance);
  CheckModel(&model, "Scene::MinDistance", "the outside model");
  const Impl& s = *impl_;
  const bool finite = detail::PoseIsFinite(pose.R, pose.T);
  std::int64_t broad = 0;
  std::vector<DistanceCandidate> candidates;
  if (finite) {
    const Aabb box = detail::WorldBox(model, pose.R, pose.T);
    auto pairs = [&](Real reach, const auto& f) {
      std::int64_t ignored = 0;
      s.BoxHits(box, reach, ignored, [&](ObjectId id) {
        if (detail::BoxDistance(box, s.objects[id].box) > reach) return;
        ++broad;
        if (FiltersMeet(filter, s.objects[id].filter)) f(ObjectPair{kOutside, id}, box, s.objects[id].box);
      });
    };
    const Real reach = SearchReach(max_distance, every_pair, Diagonal(detail::Union(s.Bounds(), box)), pairs);
    broad = 0;
    pairs(reach, [&](const ObjectPair& pair, const Aabb& a, const Aabb& b) {
      candidates.push_back({pair, detail::BoxDistance(a, b)});
    });
  }
  if (std::isinf(max_distance) && every_pair) {
    for (std::size_t i = 0; i < s.objects.size(); ++i) {
      const Object& b = s.objects[i];
      if (!b.alive || (finite && b.finite)) continue;
      if (FiltersMeet(filter, b.filter)) candidates.push_back({ObjectPair{kOutside, static_cast<ObjectId>(i)}, kNaN});
    }
  }
  const Posed outside{&pose, &model};
  return RunDistance(candidates, broad, max_distance, every_pair, CacheFor(cache, kOutsideModel),
                     [&](const ObjectPair& p) {
                       const Object& b = s.objects[p.second];
                       return std::make_pair(outside, Posed{&b.pose, b.model.get()});
                     });
}

SceneDistanceResult Scene::MinDistance(const Scene& other, Real max_distance, bool every_pair,
                                       SceneDistanceCache& cache) const {
  CheckMaxDistance(max_distance);
  const Impl& s = *impl_;
  const Impl& t = *other.impl_;
  std::int64_t broad = 0;
  auto pairs = [&](Real reach, const auto& f) {
    std::int64_t ignored = 0;
    s.BoxPairsWith(t, reach, ignored, [&](ObjectId a, ObjectId b) {
      if (detail::BoxDistance(s.objects[a].box, t.objects[b].box) > reach) return;
      ++broad;
      if (FiltersMeet(s.objects[a].filter, t.objects[b].filter)) {
        f(ObjectPair{a, b}, s.objects[a].box, t.objects[b].box);
      }
    });
  };
  const Real reach = SearchReach(max_distance, every_pair, Diagonal(detail::Union(s.Bounds(), t.Bounds())), pairs);
  broad = 0;
  std::vector<DistanceCandidate> candidates;
  pairs(reach, [&](const ObjectPair& pair, const Aabb& a, const Aabb& b) {
    candidates.push_back({pair, detail::BoxDistance(a, b)});
  });
  if (std::isinf(max_distance) && every_pair) {
    for (std::size_t i = 0; i < s.objects.size(); ++i) {
      const Object& a = s.objects[i];
      if (!a.alive) continue;
      for (std::size_t j = 0; j < t.objects.size(); ++j) {
        const Object& b = t.objects[j];
        if (!b.alive || (a.finite && b.finite)) continue;
        if (FiltersMeet(a.filter, b.filter)) {
          candidates.push_back({ObjectPair{static_cast<ObjectId>(i), static_cast<ObjectId>(j)}, kNaN});
        }
      }
    }
  }
  return RunDistance(candidates, broad, max_distance, every_pair, CacheFor(cache, kAcross), [&](const ObjectPair& p) {
    const Object& a = s.objects[p.first];
    const Object& b = t.objects[p.second];
    return std::make_pair(Posed{&a.pose, a.model.get()}, Posed{&b.pose, b.model.get()});
  });
}

// --- batches of states ---

ResultCode Scene::CollideStates(const Pose* states, std::size_t n, SceneStateAnswer* answers,
                                const BatchOptions& options) const {
  const std::vector<ObjectId> moving = MovingObjects();
  if (options.threads < 0) {
    std::fprintf(stderr, "PQP Error! CollideStates(): threads = %d is negative (0 means every core)\n",
                 options.threads);
    return ResultCode::InvalidArgument;
  }
  if (n > 0 && ((states == nullptr && !moving.empty()) || answers == nullptr)) {
    std::fprintf(stderr, "PQP Error! CollideStates(): %zu states but a null %s array\n", n,
                 answers == nullptr ? "answer" : "state");
    return ResultCode::InvalidArgument;
  }
  const Impl& s = *impl_;
  const std::size_t m = moving.size();
  auto run = [&](std::size_t begin, std::size_t end) {
    // Scratch kept across the range's states: after the first few nothing is allocated.
    std::vector<Aabb> boxes(m);
    std::vector<char> finite(m);
    std::vector<std::size_t> order(m);
    std::vector<ObjectPair> pairs;
    PQP_CollideResult contact;
    CollideRequest first_contact;
    first_contact.max_pairs = 1;
    for (std::size_t i = begin; i < end; ++i) {
      const Pose* poses = states + i * m;
      pairs.clear();
      for (std::size_t k = 0; k < m; ++k) {
        const Object& object = s.objects[moving[k]];
        finite[k] = detail::PoseIsFinite(poses[k].R, poses[k].T);
        if (!finite[k]) continue;
        boxes[k] = detail::WorldBox(*object.model, poses[k].R, poses[k].T);
        s.static_tree.QueryCandidates(boxes[k], 0, [&](int, ObjectId id) {
          if (detail::Overlap(s.objects[id].box, boxes[k], 0) && s.Tested(moving[k], id)) {
            pairs.push_back(Ordered(moving[k], id));
          }
        });
      }
      // The moving objects among themselves: a sweep along x over their boxes.
      order.clear();
      for (std::size_t k = 0; k < m; ++k) {
        if (finite[k]) order.push_back(k);
      }
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return boxes[a].lo.x != boxes[b].lo.x ? boxes[a].lo.x < boxes[b].lo.x : a < b;
      });
      for (std::size_t u = 0; u < order.size(); ++u) {
        const Aabb& a = boxes[order[u]];
        for (std::size_t v = u + 1; v < order.size() && boxes[order[v]].lo.x <= a.hi.x; ++v) {
          if (detail::Overlap(a, boxes[order[v]], 0) && s.Tested(moving[order[u]], moving[order[v]])) {
            pairs.push_back(Ordered(moving[order[u]], moving[order[v]]));
          }
        }
      }
      SortPairs(pairs);
      SceneStateAnswer answer;
      answer.first_pair = ObjectPair{kOutside, kOutside};
      for (const ObjectPair& pair : pairs) {
        // A moving object's pose comes from the state, a static one's from the scene.
        auto pose_of = [&](ObjectId id) -> const Pose& {
          const Object& object = s.objects[id];
          if (object.is_static) return object.pose;
          const auto k = static_cast<std::size_t>(std::lower_bound(moving.begin(), moving.end(), id) - moving.begin());
          return poses[k];
        };
        const Pose& a = pose_of(pair.first);
        const Pose& b = pose_of(pair.second);
        detail::QueryCollisionUntimed(contact, a.R, a.T, *s.objects[pair.first].model, b.R, b.T,
                                      *s.objects[pair.second].model, first_contact);
        if (contact.num_pairs > 0) {
          answer.colliding = true;
          answer.first_pair = pair;
          break;
        }
      }
      answers[i] = answer;
    }
  };
  // Ranges of at least kStateGrain states: a range's scratch is set up once for all of them, and the
  // ranges' answers lie apart in memory (a few threads writing one cache line slow each other down).
  constexpr std::size_t kStateGrain = 32;
  if (n > kStateGrain && options.threads != 1 && detail::UsableThreads(options.threads) > 1) {
    detail::WithThreads(options.threads, [&] { detail::ParallelFor(n, kStateGrain, run); });
  } else if (n > 0) {
    run(0, n);
  }
  return ResultCode::Ok;
}

}  // namespace pqp
