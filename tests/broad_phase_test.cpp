// The scenes' dynamic box tree against an all-pairs loop over the same fat boxes, under random
// inserts, moves and removes; and the world box of a posed model against its triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "broad_phase.h"
#include "scenes.h"

using namespace pqp;
using pqp::detail::Aabb;
using pqp::detail::DynamicTree;

namespace {

using PairSet = std::set<std::pair<int, int>>;

Aabb RandomBox(std::mt19937& rng, Real side, Real largest) {
  std::uniform_real_distribution<Real> centre(0, side);
  std::uniform_real_distribution<Real> half(0, largest / 2);
  const Vec3 c{centre(rng), centre(rng), centre(rng)};
  const Vec3 h{half(rng), half(rng), half(rng)};
  return Aabb{c - h, c + h};
}

Aabb Shifted(const Aabb& box, const Vec3& d) { return Aabb{box.lo + d, box.hi + d}; }

std::pair<int, int> Ordered(int a, int b) { return a < b ? std::make_pair(a, b) : std::make_pair(b, a); }

// The tree and, beside it, each live user's leaf: the all-pairs loop reads the tree's fat boxes, so
// it checks the traversals, and a separate check holds the fat box around the tight box.
struct Harness {
  DynamicTree tree;
  std::map<int, int> leaf_of;  // user -> leaf
  std::map<int, Aabb> tight;   // user -> last box given

  PairSet BrutePairs(Real inflate) const {
    PairSet pairs;
    for (auto a = leaf_of.begin(); a != leaf_of.end(); ++a) {
      for (auto b = std::next(a); b != leaf_of.end(); ++b) {
        if (detail::Overlap(tree.FatBox(a->second), tree.FatBox(b->second), inflate))
          pairs.insert({a->first, b->first});
      }
    }
    return pairs;
  }
  PairSet TreePairs(Real inflate) const {
    PairSet pairs;
    int calls = 0;
    tree.SelfPairs(inflate, [&](int a, int b) {
      ++calls;
      EXPECT_NE(a, b);
      pairs.insert(Ordered(a, b));
    });
    EXPECT_EQ(calls, static_cast<int>(pairs.size())) << "a pair was reported twice";
    return pairs;
  }
};

TEST(DynamicTree, PairsAndQueriesMatchAllPairsUnderInsertsMovesAndRemoves) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Harness h;
    int next_user = 0;
    int moves_inside = 0;
    int refits = 0;
    for (int step = 0; step < 1500; ++step) {
      const unsigned action = rng() % 10;
      if (action < 4 || h.leaf_of.size() < 4) {
        const Aabb box = RandomBox(rng, 10, 1.5);
        h.leaf_of[next_user] = h.tree.Insert(box, next_user);
        h.tight[next_user] = box;
        ++next_user;
      } else if (action < 8) {
        auto it = h.leaf_of.begin();
        std::advance(it, rng() % h.leaf_of.size());
        const int user = it->first;
        // Half the moves are small drifts, which should stay inside the fat box; half are jumps.
        std::uniform_real_distribution<Real> drift(-0.01, 0.01);
        const Aabb box =
            rng() % 2 ? Shifted(h.tight[user], Vec3{drift(rng), drift(rng), drift(rng)}) : RandomBox(rng, 10, 1.5);
        const bool inside = detail::Contains(h.tree.FatBox(it->second), box);
        const Aabb fat_before = h.tree.FatBox(it->second);
        const bool moved = h.tree.Move(it->second, box);
        EXPECT_EQ(moved, !inside);
        if (!moved) {
          EXPECT_EQ(std::memcmp(&fat_before, &h.tree.FatBox(it->second), sizeof(Aabb)), 0);
          ++moves_inside;
        } else {
          ++refits;
        }
        h.tight[user] = box;
        EXPECT_EQ(h.tree.User(it->second), user);
      } else {
        auto it = h.leaf_of.begin();
        std::advance(it, rng() % h.leaf_of.size());
        h.tree.Remove(it->second);
        h.tight.erase(it->first);
        h.leaf_of.erase(it);
      }
      ASSERT_EQ(h.tree.Check(), "") << "step " << step;
      ASSERT_EQ(h.tree.LeafCount(), static_cast<int>(h.leaf_of.size()));
      for (const auto& [user, leaf] : h.leaf_of) {
        ASSERT_TRUE(detail::Contains(h.tree.FatBox(leaf), h.tight[user])) << "user " << user;
      }
      if (step % 50 == 0) {
        for (const Real inflate : {0.0, 0.3, std::numeric_limits<Real>::infinity()}) {
          ASSERT_EQ(h.TreePairs(inflate), h.BrutePairs(inflate)) << "step " << step << ", inflate " << inflate;
        }
        const Aabb probe = RandomBox(rng, 10, 3);
        std::set<int> hits;
        h.tree.Query(probe, 0.2, [&](int user) { EXPECT_TRUE(hits.insert(user).second); });
        std::set<int> expected;
        for (const auto& [user, leaf] : h.leaf_of) {
          if (detail::Overlap(h.tree.FatBox(leaf), probe, 0.2)) expected.insert(user);
        }
        ASSERT_EQ(hits, expected) << "step " << step;
      }
    }
    EXPECT_GT(moves_inside, 100) << "small drifts should mostly stay inside the fat boxes";
    EXPECT_GT(refits, 100);
  }
}

TEST(DynamicTree, PairsWithAnotherTreeMatchAllPairs) {
  std::mt19937 rng(11);
  Harness a, b;
  for (int i = 0; i < 300; ++i) a.leaf_of[i] = a.tree.Insert(RandomBox(rng, 10, 1), i);
  for (int i = 0; i < 200; ++i) b.leaf_of[i] = b.tree.Insert(RandomBox(rng, 10, 1), i);
  for (const Real inflate : {0.0, 0.5}) {
    PairSet expected;
    for (const auto& [ua, la] : a.leaf_of) {
      for (const auto& [ub, lb] : b.leaf_of) {
        if (detail::Overlap(a.tree.FatBox(la), b.tree.FatBox(lb), inflate)) expected.insert({ua, ub});
      }
    }
    PairSet found;
    a.tree.PairsWith(b.tree, inflate, [&](int ours, int theirs) { EXPECT_TRUE(found.insert({ours, theirs}).second); });
    EXPECT_EQ(found, expected);
    EXPECT_GT(expected.size(), 50u);
  }
  DynamicTree empty;
  int calls = 0;
  a.tree.PairsWith(empty, 0, [&](int, int) { ++calls; });
  empty.PairsWith(a.tree, 0, [&](int, int) { ++calls; });
  empty.SelfPairs(0, [&](int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

// Height-balanced by rotations: inserting boxes sorted along a line, the worst order for a tree that
// only ever adds, must still give a depth of about log2(n).
TEST(DynamicTree, StaysShallowUnderSortedInsertsAndRemovals) {
  DynamicTree tree;
  std::vector<int> leaves;
  const int n = 4096;
  for (int i = 0; i < n; ++i) {
    const Real x = i;
    leaves.push_back(tree.Insert(Aabb{Vec3{x, 0, 0}, Vec3{x + 0.5, 1, 1}}, i));
  }
  ASSERT_EQ(tree.Check(), "");
  EXPECT_LE(tree.Height(), 17) << "balanced by heights, the depth is below 1.44 log2(n)";
  for (int i = 0; i < n; i += 2) tree.Remove(leaves[i]);
  ASSERT_EQ(tree.Check(), "");
  EXPECT_EQ(tree.LeafCount(), n / 2);
  EXPECT_LE(tree.Height(), 16);
}

// Each box far beyond all the others (x doubling) makes the cheapest place for it beside the whole
// tree, a chain that area rotations cannot shorten: the rotations by height must bound the depth.
TEST(DynamicTree, BoxesEachFarBeyondTheLastStillGiveABoundedDepth) {
  DynamicTree tree;
  const int n = 600;
  std::vector<int> leaves;
  Real x = 1;
  for (int i = 0; i < n; ++i, x *= 1.5) leaves.push_back(tree.Insert(Aabb{Vec3{x, 0, 0}, Vec3{x + 1, 1, 1}}, i));
  ASSERT_EQ(tree.Check(), "");
  EXPECT_LE(tree.Height(), 2 * DynamicTree::kMaxImbalance + 10) << "a chain would be " << n - 1 << " deep";
  PairSet expected, found;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      if (detail::Overlap(tree.FatBox(leaves[a]), tree.FatBox(leaves[b]), 0)) expected.insert({a, b});
    }
  }
  tree.SelfPairs(0, [&](int a, int b) { found.insert(Ordered(a, b)); });
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(expected.empty());
}

// Every corner of every triangle of a posed model lies inside its world box, and the box is not much
// larger than the box of the corners (it comes from the root volume, an oriented box).
TEST(WorldBox, HoldsEveryPlacedCornerAtRandomPoses) {
  std::mt19937 rng(5);
  const std::vector<TriCorners> tris = MeshTriangles(*Shipped().bunny);
  const auto model = ModelFromTriangles(tris);
  std::normal_distribution<Real> normal;
  for (int k = 0; k < 50; ++k) {
    Real q[4];
    Real norm = 0;
    for (Real& c : q) {
      c = normal(rng);
      norm += c * c;
    }
    for (Real& c : q) c /= std::sqrt(norm);
    const Real w = q[0], x = q[1], y = q[2], z = q[3];
    const Mat3 R{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                  {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                  {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
    const Real scale = std::pow(10.0, static_cast<Real>(k % 7) - 3);
    const Vec3 T{normal(rng) * scale, normal(rng) * scale, normal(rng) * scale};
    const Aabb box = detail::WorldBox(*model, R, T);
    Aabb corners{Vec3{1e300, 1e300, 1e300}, Vec3{-1e300, -1e300, -1e300}};
    for (const TriCorners& t : tris) {
      for (const Vec3& p : t.p) {
        const Vec3 w_p = MxV(R, p) + T;
        corners = detail::Union(corners, Aabb{w_p, w_p});
      }
    }
    ASSERT_TRUE(detail::Contains(box, corners)) << "pose " << k;
    const Real size = std::max({corners.hi.x - corners.lo.x, corners.hi.y - corners.lo.y, corners.hi.z - corners.lo.z});
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_LT((box.hi[axis] - box.lo[axis]) - (corners.hi[axis] - corners.lo[axis]), 2 * size) << "pose " << k;
    }
  }
}

TEST(WorldBox, OverlapAndDistanceOfBoxes) {
  const Aabb a{Vec3{0, 0, 0}, Vec3{1, 1, 1}};
  struct Case {
    const char* name;
    Aabb b;
    Real inflate;
    bool overlap;
    Real distance;
  };
  const Case cases[] = {
      {"inside", {{0.2, 0.2, 0.2}, {0.4, 0.4, 0.4}}, 0, true, 0},
      {"touching a face", {{1, 0, 0}, {2, 1, 1}}, 0, true, 0},
      {"apart along x", {{1.5, 0, 0}, {2, 1, 1}}, 0, false, 0.5},
      {"apart along x, inflated to reach", {{1.5, 0, 0}, {2, 1, 1}}, 0.5, true, 0.5},
      {"apart diagonally", {{2, 2, 2}, {3, 3, 3}}, 1.5, true, std::sqrt(3.0)},
      {"apart diagonally, below the reach", {{2, 2, 2}, {3, 3, 3}}, 0.9, false, std::sqrt(3.0)},
      {"apart along -z", {{0, 0, -3}, {1, 1, -1}}, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Overlap(a, c.b, c.inflate), c.overlap);
    EXPECT_EQ(detail::Overlap(c.b, a, c.inflate), c.overlap);
    EXPECT_DOUBLE_EQ(detail::BoxDistance(a, c.b), c.distance);
  }
}

}  // namespace

// A bulk rebuild keeps every leaf's box and user, hands each leaf a new handle exactly once, and
// gives a tree of depth ceil(log2(n)) whose pairs and queries are the all-pairs loop's; inserts,
// moves and removes through the new handles then keep working. A relink that missed a leaf or a
// build that dropped or duplicated one fails here.
TEST(DynamicTree, RebuildKeepsTheLeavesAndTheirPairs) {
  std::mt19937 rng(23);
  for (const Real fat : {0.0, DynamicTree::kMovingFatFraction}) {
    SCOPED_TRACE(fat);
    Harness h;
    h.tree = DynamicTree(fat);
    const int n = 777;
    for (int i = 0; i < n; ++i) {
      h.tight[i] = RandomBox(rng, 10, 1);
      h.leaf_of[i] = h.tree.Insert(h.tight[i], i);
    }
    // Boxes with equal centres, where the split falls back on the users.
    for (int i = n; i < n + 40; ++i) {
      h.tight[i] = Aabb{Vec3{5, 5, 5}, Vec3{5.5, 5.5, 5.5}};
      h.leaf_of[i] = h.tree.Insert(h.tight[i], i);
    }
    EXPECT_EQ(h.tree.ChangesSinceRebuild(), n + 40);
    std::map<int, Aabb> fat_before;
    for (const auto& [user, leaf] : h.leaf_of) fat_before[user] = h.tree.FatBox(leaf);
    const PairSet before = h.BrutePairs(0);
    std::map<int, int> relinked;
    h.tree.Rebuild([&](int user, int leaf) { EXPECT_TRUE(relinked.emplace(user, leaf).second) << user; });
    ASSERT_EQ(relinked.size(), h.leaf_of.size());
    h.leaf_of = relinked;
    ASSERT_EQ(h.tree.Check(), "");
    EXPECT_EQ(h.tree.ChangesSinceRebuild(), 0);
    EXPECT_EQ(h.tree.LeafCount(), n + 40);
    EXPECT_EQ(h.tree.Height(), static_cast<int>(std::ceil(std::log2(n + 40))));
    for (const auto& [user, leaf] : h.leaf_of) {
      ASSERT_EQ(h.tree.User(leaf), user);
      const Aabb& a = h.tree.FatBox(leaf);
      const Aabb& b = fat_before[user];
      ASSERT_TRUE(detail::Contains(a, b) && detail::Contains(b, a)) << "user " << user;
    }
    EXPECT_EQ(h.BrutePairs(0), before);
    for (const Real inflate : {0.0, 0.3}) EXPECT_EQ(h.TreePairs(inflate), h.BrutePairs(inflate)) << inflate;
    // Changes through the new handles.
    for (int i = 0; i < n; i += 3) {
      h.tight[i] = Shifted(h.tight[i], Vec3{2, -1, 0.5});
      h.tree.Move(h.leaf_of[i], h.tight[i]);
    }
    for (int i = 1; i < n; i += 5) {
      h.tree.Remove(h.leaf_of[i]);
      h.leaf_of.erase(i);
      h.tight.erase(i);
    }
    for (int i = n + 40; i < n + 90; ++i) {
      h.tight[i] = RandomBox(rng, 10, 1);
      h.leaf_of[i] = h.tree.Insert(h.tight[i], i);
    }
    ASSERT_EQ(h.tree.Check(), "");
    for (const auto& [user, leaf] : h.leaf_of) ASSERT_TRUE(detail::Contains(h.tree.FatBox(leaf), h.tight[user]));
    EXPECT_EQ(h.TreePairs(0), h.BrutePairs(0));
    DynamicTree empty;
    int calls = 0;
    empty.Rebuild([&](int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(empty.Height(), -1);
  }
}
