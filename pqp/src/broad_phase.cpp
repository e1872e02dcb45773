// The dynamic box tree of the scenes' broad phase.

#include "broad_phase.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace pqp::detail {
namespace {

// The world box's widening. The root box of the hierarchy comes from projections of the corners
// rounded once each, and the box test of the pair queries widens each reach by 1e-6 of the boxes'
// half extents (kReachInflation): 2e-6 of the half extents covers both, scale-free. The relative
// 1e-12 of the coordinates covers the rounding of R·c + T far from the origin.
constexpr Real kHalfMargin = 2e-6;
constexpr Real kCoordinateMargin = 1e-12;

bool SameBox(const Aabb& a, const Aabb& b) {
  return a.lo.x == b.lo.x && a.lo.y == b.lo.y && a.lo.z == b.lo.z && a.hi.x == b.hi.x && a.hi.y == b.hi.y &&
         a.hi.z == b.hi.z;
}

}  // namespace

Aabb DynamicTree::Fatten(const Aabb& box, const Aabb* previous) const {
  if (fat_fraction_ == 0) return box;
  const Real longest = std::max({box.hi.x - box.lo.x, box.hi.y - box.lo.y, box.hi.z - box.lo.z});
  const Real m = fat_fraction_ * longest;
  Vec3 grow{m, m, m};
  if (previous != nullptr) {
    // The step since the last fit: from the centre of the previous fat box (grown alike on both
    // sides, so centred where the box then was) to this box's centre. A step of at most half the
    // box is motion that goes on, forward or back (a planner's path, a simulation's steps, a sweep
    // there and back): growing each side by it as well keeps the next such step, and the way back,
    // inside. A longer step is a jump (states drawn apart from each other, a teleport), and the box
    // gets the plain margin: a box grown by a jump would only meet more boxes.
    const Vec3 step{((box.lo.x + box.hi.x) - (previous->lo.x + previous->hi.x)) / 2,
                    ((box.lo.y + box.hi.y) - (previous->lo.y + previous->hi.y)) / 2,
                    ((box.lo.z + box.hi.z) - (previous->lo.z + previous->hi.z)) / 2};
    const Vec3 size{std::fabs(step.x), std::fabs(step.y), std::fabs(step.z)};
    if (2 * std::max({size.x, size.y, size.z}) <= longest) grow = grow + size;
  }
  return Aabb{box.lo - grow, box.hi + grow};
}

void DynamicTree::Pack(int node) {
  const Node& n = nodes_[node];
  if (!packed_enabled_ || n.IsLeaf()) return;
  PackedNode& p = packed_[node];
  for (int k = 0; k < 2; ++k) {
    const Node& c = nodes_[n.child[k]];
    const FloatBox b = OutwardFloatBox(c.box);
    for (int axis = 0; axis < 3; ++axis) {
      p.lo[k][axis] = b.lo[axis];
      p.hi[k][axis] = b.hi[axis];
    }
    p.child[k] = n.child[k];
    p.user[k] = c.IsLeaf() ? c.User() : kNull;
  }
}

bool PoseIsFinite(const Mat3& R, const Vec3& T) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(R[i][j])) return false;
    }
    if (!std::isfinite(T[i])) return false;
  }
  return true;
}

Aabb WorldBox(const PQP_Model& model, const Mat3& R, const Vec3& T) {
  const BV& root = model.bv_array[0];
  const Mat3 M = MxM(R, root.R);
  const Vec3 c = MxV(R, root.box_center) + T;
  const Vec3& h = root.box_half;
  Vec3 half;
  for (int i = 0; i < 3; ++i) {
    half[i] = std::fabs(M[i][0]) * h.x + std::fabs(M[i][1]) * h.y + std::fabs(M[i][2]) * h.z;
  }
  const Real largest_half = std::max({half.x, half.y, half.z});
  const Real largest_coordinate = std::max({std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)}) + largest_half;
  const Real m = kHalfMargin * largest_half + kCoordinateMargin * largest_coordinate;
  return Aabb{Vec3{c.x - half.x - m, c.y - half.y - m, c.z - half.z - m},
              Vec3{c.x + half.x + m, c.y + half.y + m, c.z + half.z + m}};
}

int DynamicTree::Allocate() {
  if (free_ != kNull) {
    const int node = free_;
    free_ = nodes_[node].parent;
    nodes_[node] = Node{};
    return node;
  }
  nodes_.emplace_back();
  if (packed_enabled_) packed_.emplace_back();
  return static_cast<int>(nodes_.size()) - 1;
}

void DynamicTree::Free(int node) {
  nodes_[node] = Node{};
  nodes_[node].parent = free_;
  nodes_[node].height = -1;
  free_ = node;
}

int DynamicTree::Insert(const Aabb& box, std::int32_t user) {
  const int leaf = Allocate();
  nodes_[leaf].box = Fatten(box);
  nodes_[leaf].child[1] = user;
  InsertLeaf(leaf);
  ++leaf_count_;
  ++changes_;
  return leaf;
}

void DynamicTree::Remove(int leaf) {
  assert(leaf >= 0 && leaf < static_cast<int>(nodes_.size()) && nodes_[leaf].IsLeaf());
  DetachLeaf(leaf);
  Free(leaf);
  --leaf_count_;
  ++changes_;
}

bool DynamicTree::Move(int leaf, const Aabb& box) {
  if (Contains(nodes_[leaf].box, box)) return false;
  const Aabb previous = nodes_[leaf].box;
  DetachLeaf(leaf);
  nodes_[leaf].box = Fatten(box, &previous);
  InsertLeaf(leaf);
  ++changes_;
  return true;
}

void DynamicTree::RebuildNodes() {
  std::vector<BuildItem> items;
  items.reserve(static_cast<std::size_t>(leaf_count_));
  SmallStack<int> stack;
  if (root_ != kNull) stack.Push(root_);
  while (!stack.Empty()) {
    const Node& n = nodes_[stack.Pop()];
    if (n.IsLeaf()) {
      items.push_back(BuildItem{n.box, n.box.lo + n.box.hi, n.User()});
    } else {
      stack.Push(n.child[1]);
      stack.Push(n.child[0]);
    }
  }
  // The internal nodes first, then the leaves: a query reads the packed copies of the internal nodes
  // alone, which then lie together, a node's first child right after it.
  const int n = static_cast<int>(items.size());
  nodes_.assign(items.empty() ? 0 : 2 * items.size() - 1, Node{});
  packed_.assign(packed_enabled_ ? nodes_.size() : 0, PackedNode{});
  free_ = kNull;
  int next_internal = 0;
  int next_leaf = n - 1;
  root_ = items.empty() ? kNull : BuildSubtree(items, 0, items.size(), kNull, next_internal, next_leaf);
  changes_ = 0;
}

int DynamicTree::BuildSubtree(std::vector<BuildItem>& items, std::size_t begin, std::size_t end, int parent,
                              int& next_internal, int& next_leaf) {
  if (end - begin == 1) {
    const int index = next_leaf++;
    nodes_[index].parent = parent;
    nodes_[index].box = items[begin].box;
    nodes_[index].child[1] = items[begin].user;
    return index;
  }
  // Pre-order: a node, then all of its first child's subtree, then its second's, so a query's path
  // down stays within a few nearby stretches of memory.
  const int index = next_internal++;
  nodes_[index].parent = parent;
  // Half the leaves on each side of the median centre along the axis where the centres spread
  // furthest (the object median: a depth of log2(n) whatever the boxes). Ties go by user, so the tree
  // depends on the leaves alone, not on the order they are met in.
  Aabb spread{items[begin].centre, items[begin].centre};
  for (std::size_t i = begin + 1; i < end; ++i) spread = Union(spread, Aabb{items[i].centre, items[i].centre});
  const Vec3 extent = spread.hi - spread.lo;
  const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : (extent.y >= extent.z ? 1 : 2);
  const std::size_t mid = begin + (end - begin) / 2;
  std::nth_element(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(mid),
                   items.begin() + static_cast<std::ptrdiff_t>(end), [axis](const BuildItem& a, const BuildItem& b) {
                     const Real ca = a.centre[axis];
                     const Real cb = b.centre[axis];
                     return ca != cb ? ca < cb : a.user < b.user;
                   });
  const int first = BuildSubtree(items, begin, mid, index, next_internal, next_leaf);
  const int second = BuildSubtree(items, mid, end, index, next_internal, next_leaf);
  nodes_[index].child[0] = first;
  nodes_[index].child[1] = second;
  Refit(index);
  Pack(index);
  return index;
}

void DynamicTree::InsertLeaf(int leaf) {
  if (root_ == kNull) {
    root_ = leaf;
    nodes_[leaf].parent = kNull;
    return;
  }
  // Walk down to the sibling that grows the tree's total area least: a new parent over node i costs
  // the joined box's area (twice, for the parent and its share in every ancestor's growth), while
  // going on into a child costs the growth of that child and of i, and is chosen only when cheaper.
  const Aabb box = nodes_[leaf].box;
  int i = root_;
  while (!nodes_[i].IsLeaf()) {
    const Node& node = nodes_[i];
    const Real joined = HalfArea(Union(node.box, box));
    const Real here = 2 * joined;
    const Real inherited = 2 * (joined - HalfArea(node.box));
    Real cost[2];
    for (int k = 0; k < 2; ++k) {
      const Node& c = nodes_[node.child[k]];
      // The walk goes on into one of these grandchildren's parents: fetching all four now overlaps
      // their loads with this level's arithmetic.
      if (!c.IsLeaf()) {
        Prefetch(&nodes_[c.child[0]]);
        Prefetch(&nodes_[c.child[1]]);
      }
      const Real grown = HalfArea(Union(c.box, box));
      cost[k] = (c.IsLeaf() ? grown : grown - HalfArea(c.box)) + inherited;
    }
    if (here < cost[0] && here < cost[1]) break;
    i = cost[0] <= cost[1] ? node.child[0] : node.child[1];
  }
  const int sibling = i;
  const int parent = Allocate();  // may move nodes_: no references held across it
  const int grandparent = nodes_[sibling].parent;
  Node& p = nodes_[parent];
  p.parent = grandparent;
  p.child[0] = sibling;
  p.child[1] = leaf;
  p.box = Union(nodes_[sibling].box, box);
  p.height = nodes_[sibling].height + 1;
  if (grandparent == kNull) {
    root_ = parent;
  } else {
    Node& g = nodes_[grandparent];
    g.child[g.child[0] == sibling ? 0 : 1] = parent;
  }
  nodes_[sibling].parent = parent;
  nodes_[leaf].parent = parent;
  Pack(parent);
  FixUpwards(grandparent);
}

void DynamicTree::DetachLeaf(int leaf) {
  if (leaf == root_) {
    root_ = kNull;
    return;
  }
  const int parent = nodes_[leaf].parent;
  const int grandparent = nodes_[parent].parent;
  const int sibling = nodes_[parent].child[nodes_[parent].child[0] == leaf ? 1 : 0];
  if (grandparent == kNull) {
    root_ = sibling;
    nodes_[sibling].parent = kNull;
  } else {
    Node& g = nodes_[grandparent];
    g.child[g.child[0] == parent ? 0 : 1] = sibling;
    nodes_[sibling].parent = grandparent;
  }
  Free(parent);
  nodes_[leaf].parent = kNull;
  // Taking a leaf out only shrinks boxes: the area rotations, which undo the growth an insert brings,
  // would seldom find a gain here, and each looks at four grandchildren a level.
  FixUpwards(grandparent, false);
}

void DynamicTree::Refit(int node) {
  Node& n = nodes_[node];
  const Node& a = nodes_[n.child[0]];
  const Node& b = nodes_[n.child[1]];
  n.box = Union(a.box, b.box);
  n.height = 1 + std::max(a.height, b.height);
}

void DynamicTree::FixUpwards(int node, bool by_area) {
  while (node != kNull) {
    const Aabb box_before = nodes_[node].box;
    const int height_before = nodes_[node].height;
    bool rotated = false;
    node = Balance(node, by_area, rotated);
    Refit(node);
    // A rotation gave the node's children new children: their packed copies change too.
    Pack(node);
    if (rotated) {
      Pack(nodes_[node].child[0]);
      Pack(nodes_[node].child[1]);
    }
    // A node whose box and height come out as they were leaves everything above it as it was.
    const Node& n = nodes_[node];
    if (!rotated && n.height == height_before && SameBox(n.box, box_before)) return;
    node = n.parent;
  }
}

int DynamicTree::Balance(int a, bool by_area, bool& rotated) {
  const Node& A = nodes_[a];
  if (A.IsLeaf()) return a;
  const int balance = nodes_[A.child[1]].height - nodes_[A.child[0]].height;
  if (balance > kMaxImbalance || balance < -kMaxImbalance) {
    rotated = true;
    return RotateByHeight(a, balance > 0 ? 1 : 0);
  }
  rotated = by_area && RotateByArea(a);
  return a;
}

bool DynamicTree::RotateByArea(int a) {
  // Swapping a child x of a with a grandchild g under a's other child p changes one box only, p's,
  // which then holds x and g's sibling: worth it when that box is smaller than p's is now.
  const Node& A = nodes_[a];
  Real best_gain = 0;
  int best_x_slot = -1;
  int best_g_slot = -1;
  for (int x_slot = 0; x_slot < 2; ++x_slot) {
    const Node& x = nodes_[A.child[x_slot]];
    const Node& p = nodes_[A.child[1 - x_slot]];
    if (p.IsLeaf()) continue;
    const Real area_now = HalfArea(p.box);
    for (int g_slot = 0; g_slot < 2; ++g_slot) {
      const Node& kept = nodes_[p.child[1 - g_slot]];
      const Real gain = area_now - HalfArea(Union(x.box, kept.box));
      if (gain > best_gain) {
        best_gain = gain;
        best_x_slot = x_slot;
        best_g_slot = g_slot;
      }
    }
  }
  if (best_x_slot < 0) return false;
  Node& a_node = nodes_[a];
  const int x = a_node.child[best_x_slot];
  const int p = a_node.child[1 - best_x_slot];
  const int g = nodes_[p].child[best_g_slot];
  a_node.child[best_x_slot] = g;
  nodes_[g].parent = a;
  nodes_[p].child[best_g_slot] = x;
  nodes_[x].parent = p;
  Refit(p);
  return true;
}

int DynamicTree::RotateByHeight(int a, int up) {
  Node& A = nodes_[a];
  const int p = A.child[up];
  Node& P = nodes_[p];
  const int f = P.child[0];
  const int g = P.child[1];
  // The taller grandchild stays under p beside a; the shorter one goes down to a, in p's old place.
  const bool f_taller = nodes_[f].height >= nodes_[g].height;
  const int tall = f_taller ? f : g;
  const int small = f_taller ? g : f;

  P.parent = A.parent;
  if (A.parent == kNull) {
    root_ = p;
  } else {
    Node& parent = nodes_[A.parent];
    parent.child[parent.child[0] == a ? 0 : 1] = p;
  }
  P.child[0] = a;
  P.child[1] = tall;
  A.parent = p;
  nodes_[tall].parent = p;
  A.child[up] = small;
  nodes_[small].parent = a;
  Refit(a);
  Refit(p);
  return p;
}

std::string DynamicTree::Check() const {
  std::ostringstream problems;
  int leaves = 0;
  if (root_ != kNull && nodes_[root_].parent != kNull) problems << "the root has a parent; ";
  SmallStack<int> stack;
  if (root_ != kNull) stack.Push(root_);
  while (!stack.Empty()) {
    const int i = stack.Pop();
    const Node& n = nodes_[i];
    if (n.IsLeaf()) {
      ++leaves;
      if (n.height != 0) problems << "leaf " << i << " has height " << n.height << "; ";
      continue;
    }
    const Node& a = nodes_[n.child[0]];
    const Node& b = nodes_[n.child[1]];
    if (a.parent != i || b.parent != i) problems << "node " << i << ": a child's parent is wrong; ";
    if (n.height != 1 + std::max(a.height, b.height)) problems << "node " << i << ": wrong height; ";
    if (!Contains(n.box, a.box) || !Contains(n.box, b.box)) problems << "node " << i << ": box misses a child; ";
    for (int k = 0; k < 2 && packed_enabled_; ++k) {
      const PackedNode& p = packed_[i];
      const Node& c = nodes_[n.child[k]];
      const FloatBox f = OutwardFloatBox(c.box);
      bool same = p.child[k] == n.child[k] && p.user[k] == (c.IsLeaf() ? c.User() : kNull);
      for (int axis = 0; axis < 3; ++axis) same = same && p.lo[k][axis] == f.lo[axis] && p.hi[k][axis] == f.hi[axis];
      if (!same) problems << "node " << i << ": packed child " << k << " is not the child; ";
    }
    stack.Push(n.child[0]);
    stack.Push(n.child[1]);
  }
  if (leaves != leaf_count_) problems << leaves << " leaves reached, " << leaf_count_ << " counted; ";
  return problems.str();
}

}  // namespace pqp::detail
