// The broad phase of a scene: a dynamic tree of axis-aligned boxes, one leaf per object.
//
// Each leaf holds a fattened copy of its object's box, so an object that moves a little stays inside
// it and the tree is not touched; only a box that leaves its fat box is taken out and put back in,
// O(log n), its new fat box grown as well by the step that took it out when that step was at most
// half the box (motion that goes on, or comes back, then stays inside for the next step). Insertion
// walks down by the surface-area cost of each choice, and on the walk back up each node swaps a
// child with a grandchild where that shrinks a box (a local rotation that keeps the boxes tight as
// objects come and go). Rotations by height alone would keep the tree shallower but pair boxes from
// far apart, and the queries would then visit far more nodes: they step in only when a node's
// children's heights differ by more than kMaxImbalance, a guard on the depth.
//
// A tree whose leaves seldom move (a scene's obstacles) keeps tight boxes instead, and its owner
// rebuilds it in bulk from time to time (Rebuild): top down at the median, a far tighter tree than the
// one the inserts grow.
//
// The tree only proposes pairs: leaves' fat boxes overlap. The scene then tests its objects' tight
// boxes, so what a query reports never depends on the tree's shape or on when a fat box was refitted.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// An axis-aligned box in the world: lo <= hi on each axis.
struct Aabb {
  Vec3 lo;
  Vec3 hi;
};

/// Whether a and b, b grown by `inflate` on every side, overlap; touching counts. An infinite inflate
/// lets every pair of finite boxes through.
inline bool Overlap(const Aabb& a, const Aabb& b, Real inflate) {
  return a.lo.x <= b.hi.x + inflate && b.lo.x - inflate <= a.hi.x && a.lo.y <= b.hi.y + inflate &&
         b.lo.y - inflate <= a.hi.y && a.lo.z <= b.hi.z + inflate && b.lo.z - inflate <= a.hi.z;
}

/// Whether `inner` lies inside `outer`.
inline bool Contains(const Aabb& outer, const Aabb& inner) {
  return outer.lo.x <= inner.lo.x && outer.lo.y <= inner.lo.y && outer.lo.z <= inner.lo.z && inner.hi.x <= outer.hi.x &&
         inner.hi.y <= outer.hi.y && inner.hi.z <= outer.hi.z;
}

inline Aabb Union(const Aabb& a, const Aabb& b) {
  return Aabb{Vec3{std::min(a.lo.x, b.lo.x), std::min(a.lo.y, b.lo.y), std::min(a.lo.z, b.lo.z)},
              Vec3{std::max(a.hi.x, b.hi.x), std::max(a.hi.y, b.hi.y), std::max(a.hi.z, b.hi.z)}};
}

/// Half the surface area: the cost measure of the tree (a ray or box meets a box about in proportion).
inline Real HalfArea(const Aabb& a) {
  const Real dx = a.hi.x - a.lo.x;
  const Real dy = a.hi.y - a.lo.y;
  const Real dz = a.hi.z - a.lo.z;
  return dx * dy + dy * dz + dz * dx;
}

/// Euclidean distance between two boxes, 0 when they overlap: a lower bound on the distance of
/// anything inside one to anything inside the other.
inline Real BoxDistance(const Aabb& a, const Aabb& b) {
  const Real gx = std::max({Real(0), b.lo.x - a.hi.x, a.lo.x - b.hi.x});
  const Real gy = std::max({Real(0), b.lo.y - a.hi.y, a.lo.y - b.hi.y});
  const Real gz = std::max({Real(0), b.lo.z - a.hi.z, a.lo.z - b.hi.z});
  return std::sqrt(gx * gx + gy * gy + gz * gz);
}

/// A hint that *p will be read soon; changes nothing else.
inline void Prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

/// The next float toward -inf (down) or +inf (up) from a finite f; -0 and +0 step to the smallest
/// subnormal of the sign they step toward.
inline float FloatStep(float f, bool up) {
  if (f == 0) return up ? std::numeric_limits<float>::denorm_min() : -std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // Away from zero is one more in the magnitude's bits, toward zero one less.
  bits = (f > 0) == up ? bits + 1 : bits - 1;
  std::memcpy(&f, &bits, sizeof bits);
  return f;
}

/// The largest float at or below x, and the smallest at or above it (-inf and +inf beyond float's
/// range): the two ends of a single-precision interval that holds x.
inline float FloatAtOrBelow(Real x) {
  constexpr Real kMax = std::numeric_limits<float>::max();
  // Beyond float's range the cast is undefined: the end is then the largest float or an infinity,
  // whichever lies on the right side of x.
  if (x > kMax) return std::numeric_limits<float>::max();
  if (x < -kMax) return -std::numeric_limits<float>::infinity();
  const float f = static_cast<float>(x);
  return static_cast<Real>(f) > x ? FloatStep(f, false) : f;
}
inline float FloatAtOrAbove(Real x) {
  constexpr Real kMax = std::numeric_limits<float>::max();
  if (x > kMax) return std::numeric_limits<float>::infinity();
  if (x < -kMax) return -std::numeric_limits<float>::max();
  const float f = static_cast<float>(x);
  return static_cast<Real>(f) < x ? FloatStep(f, true) : f;
}

/// The point p's place along a Morton (Z-order) curve through `bounds`, 10 bits an axis: points with
/// near codes lie near each other. Points outside the bounds (or NaN) count as on their nearest face.
inline std::uint32_t MortonCode(const Vec3& p, const Aabb& bounds) {
  std::uint32_t code = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const Real extent = bounds.hi[axis] - bounds.lo[axis];
    const Real t = extent > 0 ? (p[axis] - bounds.lo[axis]) / extent : 0;
    const Real scaled = t * 1023;
    const std::uint32_t q = scaled >= 1023 ? 1023u : (scaled > 0 ? static_cast<std::uint32_t>(scaled) : 0u);
    // Spread q's ten bits three apart, this axis's bits at offset `axis`.
    for (int bit = 0; bit < 10; ++bit) code |= ((q >> bit) & 1u) << (3 * bit + axis);
  }
  return code;
}

/// Whether all twelve numbers of a pose (R, T) are finite.
bool PoseIsFinite(const Mat3& R, const Vec3& T);

/// The world box of a Built model at pose (R, T), from its root volume's oriented box alone: centre
/// R·c + T, half extents |R·R_bv|·h, grown by a margin that covers the rounding of the fit and of this
/// product and the box test's own widening, so every triangle lies inside and every pair the pair
/// queries could report has overlapping boxes. The pose must be finite.
Aabb WorldBox(const PQP_Model& model, const Mat3& R, const Vec3& T);

/// A stack of node indices that lives on the call's own stack while it is shallow: the queries run
/// at once on many threads and allocate nothing for trees of ordinary depth.
template <typename Item, std::size_t kInline = 128>
class SmallStack {
 public:
  void Push(const Item& item) {
    if (size_ < kInline) {
      inline_[size_] = item;
    } else {
      overflow_.push_back(item);
    }
    ++size_;
  }
  Item Pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    Item item = overflow_.back();
    overflow_.pop_back();
    return item;
  }
  bool Empty() const { return size_ == 0; }

 private:
  std::array<Item, kInline> inline_;
  std::vector<Item> overflow_;
  std::size_t size_ = 0;
};

class DynamicTree {
 public:
  static constexpr int kNull = -1;
  /// The children's heights may differ by this much before a rotation by heights shortens the taller.
  static constexpr int kMaxImbalance = 16;
  /// Each side of a leaf's fat box lies this fraction of the box's longest edge beyond the tight box:
  /// a tenth lets an object drift or turn by a small fraction of its size before its leaf moves, at
  /// the price of a few more proposed pairs, which the tight boxes then turn away.
  static constexpr Real kMovingFatFraction = 0.1;
  /// A packed tree's queries read the packed copy from this many leaves on, by default.
  static constexpr int kPackedMinLeaves = 1024;

  /// A tree whose fat boxes lie `fat_fraction` of their longest edge beyond the tight boxes; 0 keeps
  /// the tight boxes themselves (for objects that seldom move: fewer nodes met by every query).
  /// `packed` keeps a single-precision copy of the internal nodes for the queries (PackedNode): each
  /// query then reads a third of the cache lines, and each change to the tree writes a few more; for
  /// a large tree that changes seldom. The queries read the copy once the tree has
  /// `packed_min_leaves` leaves.
  explicit DynamicTree(Real fat_fraction = kMovingFatFraction, bool packed = false,
                       int packed_min_leaves = kPackedMinLeaves)
      : fat_fraction_(fat_fraction), packed_enabled_(packed), packed_min_leaves_(packed_min_leaves) {}

  /// Adds a leaf for `box` (finite) that reports `user`; returns the leaf's handle, stable until Remove.
  int Insert(const Aabb& box, std::int32_t user);
  void Remove(int leaf);
  /// The leaf's object now has `box`. Returns false, touching nothing, when it still lies inside the
  /// leaf's fat box; otherwise refits the fat box around it (the margin, and the step from the old fat
  /// box's centre when at most half the box's longest edge) and moves the leaf, and returns true.
  bool Move(int leaf, const Aabb& box);

  const Aabb& FatBox(int leaf) const { return nodes_[leaf].box; }
  std::int32_t User(int leaf) const { return nodes_[leaf].User(); }
  int LeafCount() const { return leaf_count_; }
  /// Edges on the longest root-to-leaf path; 0 for a single leaf, -1 for an empty tree.
  int Height() const { return root_ == kNull ? -1 : nodes_[root_].height; }

  /// Calls f(leaf, user) for every leaf, in the tree's depth-first order.
  template <typename F>
  void ForEachLeaf(const F& f) const;
  /// Calls f(leaf, user) for every leaf, in the order of the leaves' handles: a pass through memory
  /// from one end to the other.
  template <typename F>
  void ForEachStoredLeaf(const F& f) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[i];
      // A free node looks like a leaf but has a height of -1.
      if (node.IsLeaf() && node.height == 0) f(static_cast<int>(i), node.User());
    }
  }
  /// Calls f(user) for every leaf whose fat box overlaps `box` grown by `inflate`.
  template <typename F>
  void Query(const Aabb& box, Real inflate, const F& f) const;
  /// Calls f(leaf, user) for every leaf whose fat box overlaps `box` grown by `inflate`, and, in a
  /// packed tree, perhaps for a few whose fat box misses it by no more than single precision's
  /// rounding of the two boxes: for callers that test their own boxes of what it proposes, and so
  /// spare the reads of the leaves.
  template <typename F>
  void QueryCandidates(const Aabb& box, Real inflate, const F& f) const;
  /// Calls f(user_a, user_b) once for every two leaves whose fat boxes overlap, one grown by `inflate`.
  template <typename F>
  void SelfPairs(Real inflate, const F& f) const;
  /// Calls f(ours, theirs) for every leaf of this tree and leaf of `other` whose fat boxes overlap.
  template <typename F>
  void PairsWith(const DynamicTree& other, Real inflate, const F& f) const;

  /// Re-inserts and removals since the tree was last built in bulk (or since it was made).
  int ChangesSinceRebuild() const { return changes_; }
  /// Builds the tree anew, top down over the same leaves (the same fat boxes and users): far tighter
  /// than a tree grown leaf by leaf, and laid out depth first. Every leaf's handle changes: calls
  /// relink(user, leaf) once for each leaf with its new handle.
  template <typename F>
  void Rebuild(const F& relink);

  /// The tree's invariants (links, heights, every node's box holding its children's, the leaf count);
  /// empty when they hold, else what is wrong. For the tests.
  std::string Check() const;

 private:
  // One cache line a node: a leaf keeps its user where an internal node keeps its second child.
  struct alignas(64) Node {
    Aabb box;
    int parent = kNull;
    int child[2] = {kNull, kNull};  // a leaf: child[0] is kNull and child[1] the user
    int height = 0;
    bool IsLeaf() const { return child[0] == kNull; }
    std::int32_t User() const { return child[1]; }
  };
  static_assert(sizeof(Node) == 64, "a node fills one cache line");

  // What a query reads of an internal node, beside it in packed_ at the same index: both children's
  // boxes in single precision, rounded outward so that each holds its child's double box, and the
  // children's handles. One cache line a visit tests both children, where the nodes themselves take
  // three, and half the bytes of two double boxes keep more of a large tree in the caches.
  struct alignas(64) PackedNode {
    float lo[2][3];
    float hi[2][3];
    int child[2];
    std::int32_t user[2];  // a leaf child's user; kNull for an internal child
  };
  static_assert(sizeof(PackedNode) == 64, "a packed node fills one cache line");
  struct FloatBox {
    float lo[3];
    float hi[3];
  };
  static FloatBox OutwardFloatBox(const Aabb& box) {
    return FloatBox{{FloatAtOrBelow(box.lo.x), FloatAtOrBelow(box.lo.y), FloatAtOrBelow(box.lo.z)},
                    {FloatAtOrAbove(box.hi.x), FloatAtOrAbove(box.hi.y), FloatAtOrAbove(box.hi.z)}};
  }
  static bool FloatOverlap(const PackedNode& node, int k, const FloatBox& q) {
    return node.lo[k][0] <= q.hi[0] && q.lo[0] <= node.hi[k][0] && node.lo[k][1] <= q.hi[1] &&
           q.lo[1] <= node.hi[k][1] && node.lo[k][2] <= q.hi[2] && q.lo[2] <= node.hi[k][2];
  }
  // Brings packed_[node] up to date with the node's children; nothing for a leaf.
  void Pack(int node);

  // The fat box around `box`; `previous`, the leaf's fat box before a move, adds the step between
  // them when it is shorter than the box.
  Aabb Fatten(const Aabb& box, const Aabb* previous = nullptr) const;
  int Allocate();
  void Free(int node);
  void InsertLeaf(int leaf);
  void DetachLeaf(int leaf);
  // Refits and rebalances the nodes from `node` up, up to the first that comes out unchanged; the
  // rotations by area only when by_area.
  void FixUpwards(int node, bool by_area = true);
  // Rotates the subtree at `node`: by heights when its children's differ by more than
  // kMaxImbalance, else (when by_area) by area when a swap shrinks a child's box; returns the
  // subtree's root.
  int Balance(int node, bool by_area, bool& rotated);
  bool RotateByArea(int node);
  int RotateByHeight(int node, int up);
  void Refit(int node);
  // The bulk build behind Rebuild.
  struct BuildItem {
    Aabb box;
    Vec3 centre;  // twice the box's centre: only compared
    std::int32_t user;
  };
  void RebuildNodes();
  // Builds the subtree of items [begin, end): its internal nodes from next_internal on, in pre-order,
  // its leaves from next_leaf on; returns its root.
  int BuildSubtree(std::vector<BuildItem>& items, std::size_t begin, std::size_t end, int parent, int& next_internal,
                   int& next_leaf);

  std::vector<Node> nodes_;
  std::vector<PackedNode> packed_;  // when packed_enabled_, as long as nodes_; meaningful at the internal nodes
  int root_ = kNull;
  int free_ = kNull;  // free nodes, chained through parent
  int leaf_count_ = 0;
  int changes_ = 0;
  Real fat_fraction_;
  bool packed_enabled_;
  int packed_min_leaves_;
};

template <typename F>
void DynamicTree::Rebuild(const F& relink) {
  RebuildNodes();
  // The build leaves no free nodes: every leaf of nodes_ is one of the tree's.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].IsLeaf()) relink(nodes_[i].User(), static_cast<int>(i));
  }
}

template <typename F>
void DynamicTree::ForEachLeaf(const F& f) const {
  if (root_ == kNull) return;
  SmallStack<int> stack;
  stack.Push(root_);
  while (!stack.Empty()) {
    const int i = stack.Pop();
    const Node& node = nodes_[i];
    if (node.IsLeaf()) {
      f(i, node.User());
    } else {
      stack.Push(node.child[1]);
      stack.Push(node.child[0]);
    }
  }
}

template <typename F>
void DynamicTree::Query(const Aabb& box, Real inflate, const F& f) const {
  if (packed_enabled_ && leaf_count_ >= packed_min_leaves_) {
    // The single-precision walk proposes a few leaves more than the fat boxes themselves would; each
    // is tried on its own box before it is reported.
    QueryCandidates(box, inflate, [&](int leaf, std::int32_t user) {
      if (Overlap(nodes_[leaf].box, box, inflate)) f(user);
    });
    return;
  }
  QueryCandidates(box, inflate, [&](int, std::int32_t user) { f(user); });
}

template <typename F>
void DynamicTree::QueryCandidates(const Aabb& box, Real inflate, const F& f) const {
  if (root_ == kNull) return;
  // A small tree stays in the caches, where the walk over the nodes themselves costs less than
  // rounding the query box and testing two children a visit.
  if (!packed_enabled_ || leaf_count_ < packed_min_leaves_) {
    SmallStack<int> stack;
    stack.Push(root_);
    while (!stack.Empty()) {
      const int i = stack.Pop();
      const Node& node = nodes_[i];
      if (!Overlap(node.box, box, inflate)) continue;
      if (node.IsLeaf()) {
        f(i, node.User());
      } else {
        // The second child waits on the stack while the first's subtree is searched: fetching it now
        // overlaps its load, from memory in a large tree, with that search.
        Prefetch(&nodes_[node.child[1]]);
        stack.Push(node.child[1]);
        stack.Push(node.child[0]);
      }
    }
    return;
  }
  if (nodes_[root_].IsLeaf()) {
    if (Overlap(nodes_[root_].box, box, inflate)) f(root_, nodes_[root_].User());
    return;
  }
  // The query box grown by inflate, rounded outward once: a node box overlaps it whenever the double
  // box inside overlaps the query's, so no leaf is lost.
  const FloatBox q = OutwardFloatBox(Aabb{Vec3{box.lo.x - inflate, box.lo.y - inflate, box.lo.z - inflate},
                                          Vec3{box.hi.x + inflate, box.hi.y + inflate, box.hi.z + inflate}});
  SmallStack<int> stack;
  stack.Push(root_);
  while (!stack.Empty()) {
    const PackedNode& node = packed_[stack.Pop()];
    const bool hit[2] = {FloatOverlap(node, 0, q), FloatOverlap(node, 1, q)};
    // The second child first onto the stack, so the first child's subtree is searched first; the
    // child waiting on the stack is fetched now, its load from memory overlapping that search.
    for (int k = 1; k >= 0; --k) {
      if (!hit[k]) continue;
      if (node.user[k] != kNull) {
        f(node.child[k], node.user[k]);
      } else {
        Prefetch(&packed_[node.child[k]]);
        stack.Push(node.child[k]);
      }
    }
  }
}

template <typename F>
void DynamicTree::SelfPairs(Real inflate, const F& f) const {
  if (root_ == kNull) return;
  // A pair (a, a) stands for every pair within a's subtree; (a, b) with a != b for every pair of a
  // leaf under a with a leaf under b, two disjoint subtrees.
  SmallStack<std::array<int, 2>> stack;
  stack.Push({root_, root_});
  while (!stack.Empty()) {
    const std::array<int, 2> pair = stack.Pop();
    const Node& a = nodes_[pair[0]];
    if (pair[0] == pair[1]) {
      if (a.IsLeaf()) continue;
      stack.Push({a.child[0], a.child[1]});
      stack.Push({a.child[1], a.child[1]});
      stack.Push({a.child[0], a.child[0]});
      continue;
    }
    const Node& b = nodes_[pair[1]];
    if (!Overlap(a.box, b.box, inflate)) continue;
    if (a.IsLeaf() && b.IsLeaf()) {
      f(a.User(), b.User());
    } else if (a.IsLeaf() || (!b.IsLeaf() && HalfArea(b.box) > HalfArea(a.box))) {
      stack.Push({pair[0], b.child[1]});
      stack.Push({pair[0], b.child[0]});
    } else {
      stack.Push({a.child[1], pair[1]});
      stack.Push({a.child[0], pair[1]});
    }
  }
}

template <typename F>
void DynamicTree::PairsWith(const DynamicTree& other, Real inflate, const F& f) const {
  if (root_ == kNull || other.root_ == kNull) return;
  // Each leaf of the smaller tree against the larger one: O(m log n) for m leaves against n. A joint
  // descent of the two trees costs more when a few leaves spread over the whole of many: their
  // common ancestors' boxes are large and overlap most of the other tree.
  const bool ours_smaller = leaf_count_ <= other.leaf_count_;
  const DynamicTree& small = ours_smaller ? *this : other;
  const DynamicTree& large = ours_smaller ? other : *this;
  SmallStack<int> stack;
  stack.Push(small.root_);
  while (!stack.Empty()) {
    const Node& node = small.nodes_[stack.Pop()];
    if (!node.IsLeaf()) {
      stack.Push(node.child[1]);
      stack.Push(node.child[0]);
      continue;
    }
    const std::int32_t user = node.User();
    if (ours_smaller) {
      large.Query(node.box, inflate, [&](std::int32_t theirs) { f(user, theirs); });
    } else {
      large.Query(node.box, inflate, [&](std::int32_t ours) { f(ours, user); });
    }
  }
}

}  // namespace pqp::detail
