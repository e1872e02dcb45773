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
#include "pqp/scene.h"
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

// The packed trees (single-precision copies of the internal nodes for the queries) run the same
// sequence: Check() compares every packed node with its node after every change, and the queries
// must still give exactly the all-pairs loop's leaves.
TEST(DynamicTree, PairsAndQueriesMatchAllPairsUnderInsertsMovesAndRemoves) {
  for (const bool packed : {false, true})
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + (packed ? ", packed" : ""));
    std::mt19937 rng(seed);
    Harness h;
    h.tree = DynamicTree(DynamicTree::kMovingFatFraction, packed, 0);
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
        // The candidates hold every hit; in a tree that is not packed they are the hits.
        std::set<int> candidates;
        h.tree.QueryCandidates(probe, 0.2, [&](int leaf, int user) {
          EXPECT_EQ(h.tree.User(leaf), user);
          EXPECT_TRUE(candidates.insert(user).second);
        });
        ASSERT_TRUE(std::includes(candidates.begin(), candidates.end(), hits.begin(), hits.end()));
        if (!packed) {
          ASSERT_EQ(candidates, hits);
        }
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
  for (const bool packed : {false, true})
  for (const Real fat : {0.0, DynamicTree::kMovingFatFraction}) {
    SCOPED_TRACE(std::to_string(fat) + (packed ? ", packed" : ""));
    Harness h;
    h.tree = DynamicTree(fat, packed, 0);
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
    // Every leaf's own box finds it, through the packed copy when there is one.
    for (const auto& [user, leaf] : h.leaf_of) {
      bool found = false;
      h.tree.Query(h.tree.FatBox(leaf), 0, [&](int u) { found = found || u == user; });
      ASSERT_TRUE(found) << "user " << user;
    }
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

namespace {

// The float ends of x: the oracle is std::nextafter on the float the cast gives, stepped toward x.
struct FloatCase {
  const char* name;
  Real x;
};
const FloatCase kFloatCases[] = {
    {"one", 1.0},
    {"a tenth, not a float", 0.1},
    {"minus a tenth", -0.1},
    {"just above one", 1.0 + std::ldexp(1.0, -40)},
    {"just below one", 1.0 - std::ldexp(1.0, -40)},
    {"zero", 0.0},
    {"below the smallest subnormal", 1e-50},
    {"minus that", -1e-50},
    {"a subnormal's range", 3e-39},
    {"the largest float", static_cast<Real>(std::numeric_limits<float>::max())},
    {"just above the largest float", static_cast<Real>(std::numeric_limits<float>::max()) * (1 + 1e-12)},
    {"far beyond float", 1e300},
    {"far below float", -1e300},
    {"a large coordinate", 123456.789012345},
};

bool IsFloat(Real x) { return static_cast<Real>(static_cast<float>(x)) == x; }

}  // namespace

// Each end holds x and lies next to it: the lower end is x itself when x is a float, else the float
// below x, the upper end the float above; beyond float's range, the largest float and an infinity.
// A rounding to nearest in place of a rounding outward fails on the cases that are not floats.
TEST(FloatBox, EndsHoldTheDoubleAndAreTheNearestFloats) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<FloatCase> cases(std::begin(kFloatCases), std::end(kFloatCases));
  std::mt19937 rng(31);
  std::uniform_real_distribution<Real> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-140, 130);
  for (int i = 0; i < 2000; ++i) cases.push_back({"random", std::ldexp(mantissa(rng), exponent(rng))});
  for (const FloatCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.x));
    const float lo = detail::FloatAtOrBelow(c.x);
    const float hi = detail::FloatAtOrAbove(c.x);
    ASSERT_LE(static_cast<Real>(lo), c.x);
    ASSERT_GE(static_cast<Real>(hi), c.x);
    if (c.x > kMax) {
      EXPECT_EQ(lo, kMax);
      EXPECT_EQ(hi, kInf);
    } else if (c.x < -kMax) {
      EXPECT_EQ(lo, -kInf);
      EXPECT_EQ(hi, -kMax);
    } else if (IsFloat(c.x)) {
      EXPECT_EQ(static_cast<Real>(lo), c.x);
      EXPECT_EQ(static_cast<Real>(hi), c.x);
    } else {
      EXPECT_EQ(std::nextafter(lo, kInf), hi) << "the ends are adjacent floats";
    }
  }
}

// Boxes whose bounds are not floats, queried by boxes that touch them exactly (the hi of one equal to
// the lo of the other in double) and by boxes one double apart. Touching counts, so the first must
// be found through the rounded copies; the second lie apart, and Query must turn them away on the
// leaves' own boxes though the packed copies, rounded outward to the same float, cannot tell.
TEST(DynamicTree, PackedQueriesFindTouchingBoxesAndTurnAwayThoseJustApart) {
  DynamicTree tree(0, true, 0);
  std::vector<Aabb> boxes;
  for (int i = 0; i < 64; ++i) {
    const Real x = 0.1 * i + 0.1 / 3;
    boxes.push_back(Aabb{Vec3{x, 0.7, -0.3}, Vec3{x + 0.1 / 7, 0.7 + 1.0 / 3, -0.3 + 0.01}});
    tree.Insert(boxes.back(), i);
  }
  tree.Rebuild([](int, int) {});
  ASSERT_EQ(tree.Check(), "");
  int turned_away = 0;
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const Aabb& b = boxes[static_cast<std::size_t>(i)];
    ASSERT_FALSE(IsFloat(b.hi.x));
    for (const bool apart : {false, true}) {
      // A thin box to the right of b along x, its lo at b's hi or one double beyond.
      const Real lo = apart ? std::nextafter(b.hi.x, 1e9) : b.hi.x;
      const Aabb probe{Vec3{lo, b.lo.y, b.lo.z}, Vec3{lo + 1e-9, b.hi.y, b.hi.z}};
      std::set<int> hits, candidates;
      tree.Query(probe, 0, [&](int user) { hits.insert(user); });
      tree.QueryCandidates(probe, 0, [&](int, int user) { candidates.insert(user); });
      EXPECT_EQ(hits.count(i), apart ? 0u : 1u);
      EXPECT_EQ(candidates.count(i), 1u) << "the rounded copies meet in both cases";
      turned_away += apart && candidates.count(i) == 1 && hits.count(i) == 0;
      for (const int user : hits) EXPECT_TRUE(detail::Overlap(boxes[static_cast<std::size_t>(user)], probe, 0));
    }
  }
  EXPECT_EQ(turned_away, 64);
}

// An object stepping there and back by at most half its size leaves its fat box on the first step
// only: the refit box holds the step both ways. Moving on in one direction, it leaves at most every
// other step. A longer step (here 0.7 of the box, then a jump) gets the plain margin. A fat box that
// forgot the step fails the first; one that always added it fails the last.
TEST(DynamicTree, StepsUpToHalfTheBoxStayInsideTheRefitBox) {
  DynamicTree tree;
  const Aabb start{Vec3{0, 0, 0}, Vec3{1, 1, 1}};
  const int leaf = tree.Insert(start, 7);
  const Vec3 step{0.3, 0.2, -0.25};  // beyond the margin of 0.1, within half the box's edge of 1
  int moves = 0;
  for (int k = 0; k < 20; ++k) {
    const Aabb box = k % 2 == 0 ? Shifted(start, step) : start;
    moves += tree.Move(leaf, box);
    ASSERT_TRUE(detail::Contains(tree.FatBox(leaf), box)) << k;
  }
  EXPECT_EQ(moves, 1) << "only the first step leaves the fat box";
  moves = 0;
  Aabb box = start;
  const Vec3 steady{0.2, 0.1, -0.15};  // two steps together still within half the box
  for (int k = 0; k < 20; ++k) {
    box = Shifted(box, steady);
    moves += tree.Move(leaf, box);
    ASSERT_TRUE(detail::Contains(tree.FatBox(leaf), box)) << k;
  }
  EXPECT_LE(moves, 11) << "a steady motion leaves every other step at most";
  EXPECT_GE(moves, 5) << "the refit box grows by one step, not more";
  for (const Vec3& jump : {Vec3{0.7, 0, 0}, Vec3{5, 0, 0}}) {
    SCOPED_TRACE(jump.x);
    // From a refit box centred on the box, so that the step is the jump itself.
    ASSERT_TRUE(tree.Move(leaf, Shifted(box, Vec3{3, 3, 3})));
    box = Shifted(box, Vec3{3, 3, 3});
    const Aabb far = Shifted(box, jump);
    ASSERT_TRUE(tree.Move(leaf, far));
    const Aabb& fat = tree.FatBox(leaf);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(far.lo[axis] - fat.lo[axis], 0.1, 1e-12) << axis;
      EXPECT_NEAR(fat.hi[axis] - far.hi[axis], 0.1, 1e-12) << axis;
    }
    box = far;
  }
  ASSERT_EQ(tree.Check(), "");
}

// The Morton code interleaves the axes' ten bits, x lowest; points outside the bounds, NaN and empty
// bounds fall on a face.
TEST(MortonCode, InterleavesTheAxesAndClampsToTheBounds) {
  const Aabb unit{Vec3{0, 0, 0}, Vec3{1, 1, 1}};
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  struct Case {
    const char* name;
    Vec3 p;
    Aabb bounds;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"the low corner", {0, 0, 0}, unit, 0},
      {"the high corner", {1, 1, 1}, unit, (1u << 30) - 1},
      {"x alone", {1, 0, 0}, unit, 0x09249249u},
      {"y alone", {0, 1, 0}, unit, 0x12492492u},
      {"z alone", {0, 0, 1}, unit, 0x24924924u},
      {"the first step along x", {1.5 / 1023, 0, 0}, unit, 1},
      {"beyond the high corner", {5, 5, 5}, unit, (1u << 30) - 1},
      {"below the low corner, and NaN", {-5, nan, 0}, unit, 0},
      {"flat bounds", {3, 3, 3}, Aabb{Vec3{3, 3, 3}, Vec3{3, 3, 3}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::MortonCode(c.p, c.bounds), c.code);
  }
}

namespace {

// A box of half extents h about the origin, twelve triangles. Unequal extents give it a root volume
// along its own axes (a cube's would lie any way).
std::shared_ptr<const PQP_Model> BoxModel(const Vec3& h) {
  const Vec3 c[8] = {{-h.x, -h.y, -h.z}, {h.x, -h.y, -h.z}, {h.x, h.y, -h.z}, {-h.x, h.y, -h.z},
                     {-h.x, -h.y, h.z},  {h.x, -h.y, h.z},  {h.x, h.y, h.z},  {-h.x, h.y, h.z}};
  const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  std::vector<TriCorners> tris;
  for (const auto& f : faces) tris.push_back(TriCorners{{c[f[0]], c[f[1]], c[f[2]]}});
  return ModelFromTriangles(tris);
}

Pose TurnedAboutZ(Real angle, const Vec3& T) {
  Pose p;
  p.R = Mat3{{{std::cos(angle), -std::sin(angle), 0}, {std::sin(angle), std::cos(angle), 0}, {0, 0, 1}}};
  p.T = T;
  return p;
}

// The box pairs a scene's Collide counts: every two objects, not both static, with finite poses and
// overlapping world boxes, before the filters.
std::int64_t BruteBoxPairs(const Scene& scene) {
  std::vector<std::pair<ObjectId, Aabb>> boxes;
  for (const ObjectId id : scene.Objects()) {
    const Pose& p = scene.GetPose(id);
    if (detail::PoseIsFinite(p.R, p.T)) boxes.emplace_back(id, detail::WorldBox(*scene.Model(id), p.R, p.T));
  }
  std::int64_t count = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      if (scene.IsStatic(boxes[i].first) && scene.IsStatic(boxes[j].first)) continue;
      count += detail::Overlap(boxes[i].second, boxes[j].second, 0);
    }
  }
  return count;
}

// The same objects at the same poses in a scene made anew, which has kept nothing between steps.
Scene Fresh(const Scene& scene) {
  Scene fresh;
  for (const ObjectId id : scene.Objects()) {
    ObjectOptions o;
    o.pose = scene.GetPose(id);
    o.is_static = scene.IsStatic(id);
    o.filter = scene.Filter(id);
    fresh.Add(scene.Name(id), scene.Model(id), o);
  }
  return fresh;
}

}  // namespace

// The moving objects keep their static neighbours, with the neighbours' boxes, between steps, and
// SetPoses finds those it must find again after every pose is set, in an order of its own. Each
// phase compares the box pairs with an all-pairs loop over the world boxes and the colliding pairs
// with a scene made anew: neighbours searched before a later pose in the same call (a repeated id,
// a pose that is not finite), or a neighbour's box kept after a static object turned inside its
// leaf, show up here.
TEST(SceneBroadPhase, KeptNeighboursAndDeferredSearchesMatchAFreshScene) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<Real> coordinate(-1.5, 1.5);
  std::uniform_real_distribution<Real> angle(-3, 3);
  const std::shared_ptr<const PQP_Model> small = BoxModel(Vec3{0.08, 0.06, 0.04});
  const std::shared_ptr<const PQP_Model> large = BoxModel(Vec3{0.2, 0.12, 0.05});
  Scene scene;
  std::vector<ObjectId> moving;
  for (int i = 0; i < 300; ++i) {
    ObjectOptions o;
    o.is_static = i % 5 != 0;
    o.pose = TurnedAboutZ(angle(rng), Vec3{coordinate(rng), coordinate(rng), coordinate(rng) / 4});
    const ObjectId id = scene.Add("object " + std::to_string(i), i % 3 == 0 ? large : small, o);
    if (!o.is_static) moving.push_back(id);
  }
  std::int64_t colliding = 0;
  auto check = [&](const std::string& phase) {
    SCOPED_TRACE(phase);
    const SceneCollideResult result = scene.Collide(CollideMode::Pairs);
    EXPECT_EQ(result.broad_phase_pairs, BruteBoxPairs(scene));
    const SceneCollideResult expected = Fresh(scene).Collide(CollideMode::Pairs);
    ASSERT_EQ(result.pairs.size(), expected.pairs.size());
    for (std::size_t i = 0; i < result.pairs.size(); ++i) {
      EXPECT_EQ(result.pairs[i].objects.first, expected.pairs[i].objects.first) << i;
      EXPECT_EQ(result.pairs[i].objects.second, expected.pairs[i].objects.second) << i;
    }
    colliding += static_cast<std::int64_t>(result.pairs.size());
  };
  check("built");
  std::vector<Pose> there, back;
  for (const ObjectId id : moving) {
    back.push_back(scene.GetPose(id));
    there.push_back(back.back());
    there.back().T = there.back().T + Vec3{0.05, -0.03, 0.04};
  }
  for (int k = 0; k < 6; ++k) {
    scene.SetPoses(moving.data(), (k % 2 == 0 ? there : back).data(), moving.size());
    check("stepped there and back, " + std::to_string(k));
  }
  // Every moving object twice in one call: a jump, then its last pose; every third the second time
  // at a pose that is not finite.
  std::vector<ObjectId> twice = moving;
  twice.insert(twice.end(), moving.begin(), moving.end());
  std::vector<Pose> poses;
  for (std::size_t i = 0; i < moving.size(); ++i) {
    poses.push_back(TurnedAboutZ(angle(rng), Vec3{coordinate(rng), coordinate(rng), coordinate(rng) / 4}));
  }
  for (std::size_t i = 0; i < moving.size(); ++i) {
    Pose p = TurnedAboutZ(angle(rng), Vec3{coordinate(rng), coordinate(rng), coordinate(rng) / 4});
    if (i % 3 == 0) p.T.x = std::numeric_limits<Real>::quiet_NaN();
    poses.push_back(p);
  }
  scene.SetPoses(twice.data(), poses.data(), twice.size());
  check("each id twice, some ending at poses that are not finite");
  scene.SetPoses(moving.data(), back.data(), moving.size());
  check("back to finite poses");
  // Static boxes turned to the axes: some world boxes shrink inside the ones their leaves hold.
  int turned = 0;
  for (const ObjectId id : scene.Objects()) {
    if (!scene.IsStatic(id) || turned >= 60) continue;
    const Pose p = scene.GetPose(id);
    scene.SetPose(id, TurnedAboutZ(0, p.T));
    ++turned;
  }
  check("static boxes turned to the axes");
  // One such turn made certain: two turns of the large box about z whose world boxes lie one inside
  // the other (so the leaf stays), the inner shorter along x, and a moving box whose world box starts
  // between the two along x: it meets the outer and not the inner.
  const Vec3 apart{10, 10, 0};
  auto world_box = [](const PQP_Model& model, const Pose& p) { return detail::WorldBox(model, p.R, p.T); };
  Real outer_angle = 0, inner_angle = 0;
  bool found = false;
  for (int i = 0; i < 36 && !found; ++i) {
    for (int j = 0; j < 36 && !found; ++j) {
      const Aabb outer = world_box(*large, TurnedAboutZ(i * std::atan(1.0) / 9, apart));
      const Aabb inner = world_box(*large, TurnedAboutZ(j * std::atan(1.0) / 9, apart));
      if (detail::Contains(outer, inner) && inner.hi.x + 0.01 < outer.hi.x) {
        outer_angle = i * std::atan(1.0) / 9;
        inner_angle = j * std::atan(1.0) / 9;
        found = true;
      }
    }
  }
  ASSERT_TRUE(found);
  const Real outer_reach = world_box(*large, TurnedAboutZ(outer_angle, apart)).hi.x;
  const Real inner_reach = world_box(*large, TurnedAboutZ(inner_angle, apart)).hi.x;
  const std::shared_ptr<const PQP_Model> tiny = BoxModel(Vec3{0.04, 0.03, 0.02});
  const Real tiny_lo = world_box(*tiny, Pose{}).lo.x;
  ObjectOptions corner;
  corner.is_static = true;
  corner.pose = TurnedAboutZ(outer_angle, apart);
  const ObjectId turning = scene.Add("turning", large, corner);
  ObjectOptions beside;
  beside.pose.T = apart;
  beside.pose.T.x = (outer_reach + inner_reach) / 2 - tiny_lo;
  scene.Add("beside", tiny, beside);
  check("a moving box beside a turned static one");
  const std::int64_t before = scene.Collide(CollideMode::Pairs).broad_phase_pairs;
  scene.SetPose(turning, TurnedAboutZ(inner_angle, apart));
  check("the static one turned inside its box");
  EXPECT_EQ(scene.Collide(CollideMode::Pairs).broad_phase_pairs, before - 1);
  scene.SetPoses(moving.data(), there.data(), moving.size());
  check("stepped after the turns");
  EXPECT_GT(colliding, 30) << "the phases should find colliding pairs, or they compare empty lists";
}
