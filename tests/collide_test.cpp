#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "answer_bytes.h"
#include "box_overlap.h"
#include "brute_collide.h"
#include "collide_internal.h"
#include "descent.h"
#include "expect.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::BoxSeparatingAxis;
using pqp::detail::FramePose;
using pqp::detail::RelativePose;
using pqp::detail::RootPose;
using pqp::mesh::ObjModel;

// Array allocations of this binary go through these replacements so that a test can make the pair
// array's growth fail on demand and can see whether an allocation was attempted at all. Everything
// else they serve just as the standard ones do.
namespace {
std::size_t fail_array_bytes = 0;  // a request of exactly this many bytes fails; 0 fails none
int array_requests = 0;
}  // namespace

void* operator new[](std::size_t bytes) {
  ++array_requests;
  if (fail_array_bytes != 0 && bytes == fail_array_bytes) throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new[](bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using PairList = std::vector<std::pair<int, int>>;

// The reported pairs, in the order found.
PairList Reported(const PQP_CollideResult& result) {
  PairList pairs;
  for (int i = 0; i < result.num_pairs; ++i) pairs.emplace_back(result.pairs[i].first_id, result.pairs[i].second_id);
  return pairs;
}

// Runs the query and checks it against the all-pairs oracle: every reported pair is one the oracle
// finds, none is reported twice, and every pair the oracle finds is reported. The box test must never
// prune a pair the triangle test calls touching, so this holds exactly, points and segments included.
::testing::AssertionResult MatchesAllPairs(const PosePair& pose, const PQP_Model& m1, const PQP_Model& m2,
                                           std::size_t* count = nullptr) {
  PQP_CollideResult result;
  if (QueryCollision(result, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2) != ResultCode::Ok)
    return ::testing::AssertionFailure() << "query refused";
  PairList got = Reported(result);
  std::sort(got.begin(), got.end());
  if (std::adjacent_find(got.begin(), got.end()) != got.end())
    return ::testing::AssertionFailure() << "a pair is reported twice";
  const PairList expected = AllPairsCollide(pose.R1, pose.T1, m1, pose.R2, pose.T2, m2);
  if (count != nullptr) *count = got.size();
  PairList missing, extra;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  if (!extra.empty())
    return ::testing::AssertionFailure() << extra.size() << " pairs reported that do not intersect; first ("
                                         << extra[0].first << ", " << extra[0].second << ")";
  if (!missing.empty())
    return ::testing::AssertionFailure() << missing.size() << " intersecting pairs missing; first (" << missing[0].first
                                         << ", " << missing[0].second << ")";
  return ::testing::AssertionSuccess();
}

PairList Swapped(PairList pairs) {
  for (auto& p : pairs) std::swap(p.first, p.second);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

PairList SortedPairs(const PosePair& pose, const PQP_Model& m1, const PQP_Model& m2) {
  PQP_CollideResult result;
  EXPECT_EQ(QueryCollision(result, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2), ResultCode::Ok);
  PairList pairs = Reported(result);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

Mat3 RotationZ(Real radians) {
  const Real c = std::cos(radians), s = std::sin(radians);
  return Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

const Vec3 kOrigin = {0, 0, 0};

std::string CaptureSizeTo(PQP_CollideResult& result, std::int32_t n) {
  return StderrOf([&] { result.SizeTo(n); });
}

// ---------------------------------------------------------------------------------------------------
// The result record

TEST(CollideResult, GrowsByDoublingPlusEight) {
  PQP_CollideResult result;
  EXPECT_EQ(result.pair_capacity, 0);
  EXPECT_EQ(result.pairs, nullptr);
  // Capacity after the k-th pair: 8 from the 1st, 24 from the 9th, 56 from the 25th, 120 from the 57th.
  struct Step {
    int pairs_added;
    int capacity;
  };
  const Step steps[] = {{1, 8}, {8, 8}, {9, 24}, {24, 24}, {25, 56}, {56, 56}, {57, 120}};
  int added = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pairs_added);
    for (; added < step.pairs_added; ++added) result.AddPair(added, 1000 - added);
    EXPECT_EQ(result.num_pairs, step.pairs_added);
    EXPECT_EQ(result.pair_capacity, step.capacity);
  }
  for (int i = 0; i < result.num_pairs; ++i) {
    EXPECT_EQ(result.pairs[i].first_id, i);
    EXPECT_EQ(result.pairs[i].second_id, 1000 - i);
  }
}

TEST(CollideResult, SizeToRefusesToDropPairsAndShrinksToFit) {
  PQP_CollideResult result;
  for (int i = 0; i < 5; ++i) result.AddPair(i, -i);
  const ContactPair* before = result.pairs;

  EXPECT_EQ(CaptureSizeTo(result, 3),
            "PQP Error: Internal error in 'PQP_CollideResult::SizeTo(int n)'\n"
            "       n = 3, but num_pairs = 5\n");
  EXPECT_EQ(result.pairs, before);
  EXPECT_EQ(result.pair_capacity, 8);
  EXPECT_EQ(result.num_pairs, 5);

  EXPECT_EQ(CaptureSizeTo(result, -1),
            "PQP Error: Internal error in 'PQP_CollideResult::SizeTo(int n)'\n"
            "       n = -1, but num_pairs = 5\n");
  EXPECT_EQ(result.pair_capacity, 8);

  EXPECT_EQ(CaptureSizeTo(result, 5), "");
  EXPECT_EQ(result.pair_capacity, 5);
  EXPECT_EQ(result.num_pairs, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(result.pairs[i].first_id, i);
    EXPECT_EQ(result.pairs[i].second_id, -i);
  }
  // Full at 5 slots: the next pair grows the array to 5 * 2 + 8.
  result.AddPair(5, -5);
  EXPECT_EQ(result.pair_capacity, 18);
  EXPECT_EQ(result.pairs[5].first_id, 5);
}

// Catches a byte count computed in a type that wraps: an array of 2^29 or more pairs does not fit in
// 32 bits of bytes, and must fail as out of memory before any allocation, leaving the result as it was.
TEST(CollideResult, OversizedPairArrayFailsAsOutOfMemory) {
  PQP_CollideResult result;
  for (int i = 0; i < 3; ++i) result.AddPair(i, i);
  const ContactPair* before = result.pairs;
  const std::int32_t sizes[] = {std::int32_t{1} << 29, (std::int32_t{1} << 30) + 1,
                                std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t n : sizes) {
    SCOPED_TRACE(n);
    const int requests = array_requests;
    EXPECT_THROW(result.SizeTo(n), std::bad_alloc);
    EXPECT_EQ(array_requests, requests);
    EXPECT_EQ(result.pairs, before);
    EXPECT_EQ(result.pair_capacity, 8);
    EXPECT_EQ(result.num_pairs, 3);
    EXPECT_EQ(result.pairs[2].first_id, 2);
  }
}

// Catches capacity * 2 + 8 wrapping past the int32 range: the wrapped, negative request would be
// refused by SizeTo with a message, and the pair then stored past the end of the array.
TEST(CollideResult, GrowthPastTheInt32RangeFailsAsOutOfMemory) {
  PQP_CollideResult result;
  result.AddPair(7, 7);
  ContactPair* const real_pairs = result.pairs;
  // Pretend the array is full at a capacity whose doubling plus 8 exceeds the int32 range. The real
  // array is never touched, because the growth must fail first.
  const std::int32_t huge = (std::numeric_limits<std::int32_t>::max() - 8) / 2 + 1;
  result.pair_capacity = huge;
  result.num_pairs = huge;
  StderrCapture capture;
  EXPECT_THROW(result.AddPair(1, 2), std::bad_alloc);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_EQ(result.pairs, real_pairs);
  EXPECT_EQ(result.num_pairs, huge);
  result.pair_capacity = 8;
  result.num_pairs = 1;
  EXPECT_EQ(result.pairs[0].first_id, 7);
}

// ---------------------------------------------------------------------------------------------------
// Small hand-built scenes

const std::vector<TriCorners> kUnitTri = {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};

TEST(QueryCollision, RefusesUnbuiltModelsAndLeavesTheResultUntouched) {
  auto built = ModelFromTriangles(kUnitTri);
  PQP_Model fresh;
  PQP_Model adding;
  adding.BeginModel();
  adding.AddTri(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, 0);

  PQP_CollideResult result;
  ASSERT_EQ(QueryCollision(result, kIdentity, kOrigin, *built, kIdentity, kOrigin, *built), ResultCode::Ok);
  ASSERT_EQ(result.num_pairs, 1);
  // Sentinels in the fields that a successful query would overwrite.
  result.query_seconds = 123.5;
  result.R = RotationZ(0.5);
  result.T = {7, 8, 9};
  result.bv_tests = 41;
  result.tri_tests = 42;
  const ContactPair* pairs = result.pairs;

  struct RefusedCase {
    const char* name;
    const PQP_Model* m1;
    const PQP_Model* m2;
  };
  const RefusedCase cases[] = {{"first fresh", &fresh, built.get()},
                               {"second fresh", built.get(), &fresh},
                               {"first still adding", &adding, built.get()},
                               {"second still adding", built.get(), &adding},
                               {"both unbuilt", &adding, &fresh}};
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    EXPECT_EQ(QueryCollision(result, kIdentity, kOrigin, *c.m1, kIdentity, kOrigin, *c.m2), ResultCode::ModelNotBuilt);
    EXPECT_EQ(capture.Take(), "");
    EXPECT_EQ(result.query_seconds, 123.5);
    EXPECT_EQ(result.bv_tests, 41);
    EXPECT_EQ(result.tri_tests, 42);
    EXPECT_EQ(result.num_pairs, 1);
    EXPECT_EQ(result.pair_capacity, 8);
    EXPECT_EQ(result.pairs, pairs);
    EXPECT_EQ(result.R[0][1], RotationZ(0.5)[0][1]);
    EXPECT_EQ(result.T.z, 9);
  }
}

TEST(QueryCollision, CountersOfSmallScenes) {
  auto unit = ModelFromTriangles(kUnitTri);
  // The unit triangle's box lies on its principal axes, the diagonals: it is the square with corners
  // (1, 0), (0, 1), (-0.5, 0.5), (0.5, -0.5), which holds this small triangle beside the unit one.
  const TriCorners beside = {{{-0.22, 0.38, 0}, {-0.18, 0.38, 0}, {-0.2, 0.42, 0}}};
  auto small = ModelFromTriangles({beside});
  auto unit_and_beside = ModelFromTriangles({kUnitTri[0], beside});
  // Two triangles 3 apart along x: the root is internal with leaves 1 and 2.
  auto two = ModelFromTriangles({kUnitTri[0], {{{3, 0, 0}, {4, 0, 0}, {3, 1, 0}}}});
  ASSERT_EQ(two->bv_count, 3);
  ASSERT_EQ(unit_and_beside->bv_count, 3);

  struct CounterCase {
    const char* name;
    const PQP_Model* m1;
    const PQP_Model* m2;
    Vec3 T2;
    int bv_tests, tri_tests, num_pairs;
  };
  const CounterCase cases[] = {
      {"far apart", two.get(), two.get(), {100, 0, 0}, 1, 0, 0},
      {"two leaves, same place", unit.get(), unit.get(), {0, 0, 0}, 1, 1, 1},
      {"two leaves, boxes overlap, triangles apart", unit.get(), small.get(), {0, 0, 0}, 1, 1, 0},
      {"two leaves, apart", unit.get(), unit.get(), {0, 0, 5}, 1, 0, 0},
      // A leaf against an internal root: the root is split and each child box tested once.
      {"leaf against a tree, one branch", unit.get(), two.get(), {0, 0, 0}, 3, 1, 1},
      {"tree against a leaf, one branch", two.get(), unit.get(), {0, 0, 0}, 3, 1, 1},
      {"leaf against a tree, both branches", unit.get(), unit_and_beside.get(), {0, 0, 0}, 3, 2, 1},
      {"tree against a leaf, both branches", unit_and_beside.get(), unit.get(), {0, 0, 0}, 3, 2, 1},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult result;
    ASSERT_EQ(QueryCollision(result, kIdentity, kOrigin, *c.m1, kIdentity, c.T2, *c.m2), ResultCode::Ok);
    EXPECT_EQ(result.bv_tests, c.bv_tests);
    EXPECT_EQ(result.tri_tests, c.tri_tests);
    EXPECT_EQ(result.num_pairs, c.num_pairs);
    EXPECT_GE(result.query_seconds, 0);
  }
}

// The first axis along which the roots' boxes are apart at a pose (0: none), as the full box test
// finds it on the root pose formed in full.
int RootSeparatingAxis(const PosePair& pose, const PQP_Model& m1, const PQP_Model& m2) {
  const BV& A = m1.bv_array[0];
  const BV& B = m2.bv_array[0];
  const FramePose relative = RelativePose(pose.R1, pose.T1, pose.R2, pose.T2);
  const FramePose root = RootPose(relative.R, relative.T, A, B, &BV::box_center);
  return BoxSeparatingAxis(root.R, root.T, A.box_half, B.box_half);
}

// The collision query's answer as the descent gives it from the root pose formed in full, whatever the
// roots: the relative pose, the root pair's full box test, and all below it.
void FullDescent(PQP_CollideResult& result, const PosePair& pose, const PQP_Model& m1, const PQP_Model& m2,
                 std::int32_t max_pairs) {
  const FramePose relative = RelativePose(pose.R1, pose.T1, pose.R2, pose.T2);
  result.R = relative.R;
  result.T = relative.T;
  result.bv_tests = 0;
  result.tri_tests = 0;
  result.num_pairs = 0;
  const FramePose root = RootPose(relative.R, relative.T, m1.bv_array[0], m2.bv_array[0], &BV::box_center);
  pqp::detail::NoProbe probe;
  pqp::detail::DescendCollision(result, root, m1, 0, m2, 0, max_pairs, probe);
}

// Counters, pairs in their order and the relative pose, to the bit.
::testing::AssertionResult SameAnswer(const PQP_CollideResult& got, const PQP_CollideResult& expected) {
  if (got.bv_tests != expected.bv_tests || got.tri_tests != expected.tri_tests)
    return ::testing::AssertionFailure() << "bv_tests " << got.bv_tests << ", tri_tests " << got.tri_tests
                                         << " against " << expected.bv_tests << ", " << expected.tri_tests;
  if (Reported(got) != Reported(expected)) return ::testing::AssertionFailure() << "other pairs";
  if (!SameBits(got.R, expected.R) || !SameBits(got.T, expected.T))
    return ::testing::AssertionFailure() << "another relative pose";
  return ::testing::AssertionSuccess();
}

// Catches a root pair box test that forms its part of the root pose, or its reaches, with other
// operations or in another order than RootPose and BoxSeparatingAxis. The second model is moved out
// along a line until the roots' boxes are apart, then back in by bisection to the last pose where they
// still overlap and the first where they are apart: one rounding off there flips the verdict, and the
// query then stops at the root where the full test lets the descent go on, or goes on where it stops.
// The roots come apart along A0, along B0 and along later axes; both queries are asked at both poses.
TEST(QueryCollision, RootBoxTestAgreesWithTheFullTestWhereTheRootsComeApart) {
  // Moving along one of a box's axes tends to bring the boxes apart first along that axis, or along
  // one of the edge axes, when the other box is the smaller.
  struct LineCase {
    const char* name;
    Real extent1, extent2;  // of the two soups
    int model;              // the line runs along axis `axis` of this model's root box (1 or 2), or at random (0)
    int axis;
  };
  const LineCase cases[] = {
      {"along the first root's axis 0", 2.0, 1.0, 1, 0}, {"along the second root's axis 0", 1.0, 2.0, 2, 0},
      {"along the first root's axis 1", 2.0, 1.0, 1, 1}, {"along the second root's axis 2", 1.0, 2.0, 2, 2},
      {"in a random direction", 1.0, 1.0, 0, 0},
  };
  std::mt19937 rng(20261219);
  std::normal_distribution<Real> normal(0, 1);
  int seen[16] = {};
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 400; ++trial) {
      SCOPED_TRACE(trial);
      auto m1 = ModelFromTriangles(RandomSoup(rng, 12, c.extent1));
      auto m2 = ModelFromTriangles(RandomSoup(rng, 8, c.extent2));
      PosePair pose = {RandomRotation(rng), {normal(rng), normal(rng), normal(rng)}, RandomRotation(rng), {}};
      const Vec3 start = pose.T1;
      Vec3 line = {normal(rng), normal(rng), normal(rng)};
      if (c.model == 1) line = MxV(pose.R1, Column(m1->bv_array[0].R, c.axis));
      if (c.model == 2) line = MxV(pose.R2, Column(m2->bv_array[0].R, c.axis));
      auto axis_at = [&](Real t) {
        pose.T2 = start + line * t;
        return RootSeparatingAxis(pose, *m1, *m2);
      };
      Real in = 0, out = 1;
      while (axis_at(out) == 0) out *= 2;
      ASSERT_EQ(axis_at(in), 0) << "both soups lie around their model's origin, so the roots overlap there";
      for (;;) {
        const Real mid = in + (out - in) / 2;
        if (mid <= in || mid >= out) break;
        (axis_at(mid) == 0 ? in : out) = mid;
      }
      seen[axis_at(out)] += 1;

      for (const Real t : {in, out}) {
        pose.T2 = start + line * t;
        for (const std::int32_t max_pairs : {0, 1}) {
          SCOPED_TRACE(max_pairs);
          PQP_CollideResult got, expected;
          const ResultCode code = max_pairs == 0 ? QueryCollision(got, pose.R1, pose.T1, *m1, pose.R2, pose.T2, *m2)
                                                 : QueryCollision(got, pose.R1, pose.T1, *m1, pose.R2, pose.T2, *m2,
                                                                  pqp::CollideRequest{max_pairs});
          ASSERT_EQ(code, ResultCode::Ok);
          FullDescent(expected, pose, *m1, *m2, max_pairs);
          EXPECT_TRUE(SameAnswer(got, expected)) << (t == in ? "still overlapping" : "just apart");
        }
      }
    }
  }
  // A0 and B0, which the query's root test decides alone, and the axes after them, which it leaves to
  // the full test, must each be where the roots came apart often.
  EXPECT_GT(seen[1], 200);
  EXPECT_GT(seen[2], 200);
  int later = 0;
  for (int axis = 3; axis <= 15; ++axis) later += seen[axis];
  EXPECT_GT(later, 200);
}

// The leaf id reached through child k (0 or 1) of a model whose root has two leaf children.
int ChildLeafId(const PQP_Model& m, int k) {
  const BV& leaf = m.bv_array[m.bv_array[0].link + k];
  EXPECT_TRUE(leaf.IsLeaf());
  return m.tri_array[-leaf.link - 1].id;
}

// Four leaf pairs that all intersect show the descent's order: which node is split first, and that the
// first child always comes before the second.
TEST(QueryCollision, SplitsTheLargerNodeAndTheSecondOnATie) {
  // Two big crossing triangles, and two small ones that each cross both big ones near the origin.
  auto big =
      ModelFromTriangles({{{{-10, -10, 0}, {10, -10, 0}, {0, 10, 0}}}, {{{-10, 0, -10}, {10, 0, -10}, {0, 0, 10}}}});
  auto small =
      ModelFromTriangles({{{{-1, -1, -1}, {1, 1, 1}, {1, -1, 0.5}}}, {{{-1, 1, -1}, {1, -1, 1}, {-1, -1, 1}}}});
  ASSERT_GT(big->bv_array[0].Size(), small->bv_array[0].Size());
  const int a0 = ChildLeafId(*big, 0), a1 = ChildLeafId(*big, 1);
  const int b0 = ChildLeafId(*small, 0), b1 = ChildLeafId(*small, 1);

  struct OrderCase {
    const char* name;
    const PQP_Model* m1;
    const PQP_Model* m2;
    PairList expected;
  };
  const OrderCase cases[] = {
      // The first model's root is larger: it is split first, so its first child pairs with both.
      {"first larger", big.get(), small.get(), {{a0, b0}, {a0, b1}, {a1, b0}, {a1, b1}}},
      // The second model's root is larger: it is split first.
      {"second larger", small.get(), big.get(), {{b0, a0}, {b1, a0}, {b0, a1}, {b1, a1}}},
      // Equal sizes (the same model twice): the second model's node is split.
      {"equal sizes", big.get(), big.get(), {{a0, a0}, {a1, a0}, {a0, a1}, {a1, a1}}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult result;
    ASSERT_EQ(QueryCollision(result, kIdentity, kOrigin, *c.m1, kIdentity, kOrigin, *c.m2), ResultCode::Ok);
    EXPECT_EQ(Reported(result), c.expected);
    EXPECT_EQ(result.bv_tests, 7);
    EXPECT_EQ(result.tri_tests, 4);
  }
}

TEST(QueryCollision, ReusedResultKeepsItsArray) {
  auto bunny = LoadShippedMesh("bunny.obj");
  PQP_CollideResult result;
  ASSERT_EQ(QueryCollision(result, kIdentity, kOrigin, *bunny, kIdentity, kOrigin, *bunny), ResultCode::Ok);
  const int first_count = result.num_pairs;
  const int capacity = result.pair_capacity;
  const ContactPair* pairs = result.pairs;
  ASSERT_GT(first_count, 100);

  // Shifted a little, far fewer triangles meet.
  const Vec3 shift = {0, 0, 0.004};
  ASSERT_EQ(QueryCollision(result, kIdentity, kOrigin, *bunny, kIdentity, shift, *bunny), ResultCode::Ok);
  EXPECT_LT(result.num_pairs, first_count);
  EXPECT_EQ(result.pair_capacity, capacity);
  EXPECT_EQ(result.pairs, pairs);
  EXPECT_TRUE(MatchesAllPairs({kIdentity, kOrigin, kIdentity, shift}, *bunny, *bunny));
}

// When the pair array cannot grow, the exception leaves the query; the result keeps the pairs found up
// to then, in the order found, and the duration is not written.
TEST(QueryCollision, FailedGrowthKeepsThePairsFoundSoFar) {
  auto bunny = LoadShippedMesh("bunny.obj");
  PQP_CollideResult full;
  ASSERT_EQ(QueryCollision(full, kIdentity, kOrigin, *bunny, kIdentity, kOrigin, *bunny), ResultCode::Ok);
  ASSERT_GT(full.num_pairs, 24);

  PQP_CollideResult result;
  result.query_seconds = -7;
  fail_array_bytes = 24 * sizeof(ContactPair);  // the growth at the ninth pair
  EXPECT_THROW(QueryCollision(result, kIdentity, kOrigin, *bunny, kIdentity, kOrigin, *bunny), std::bad_alloc);
  fail_array_bytes = 0;
  EXPECT_EQ(result.pair_capacity, 8);
  ASSERT_EQ(result.num_pairs, 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(result.pairs[i].first_id, full.pairs[i].first_id);
    EXPECT_EQ(result.pairs[i].second_id, full.pairs[i].second_id);
  }
  EXPECT_EQ(result.query_seconds, -7);
}

// ---------------------------------------------------------------------------------------------------
// Agreement with the all-pairs oracle

// Two copies at the identity and one translation: the relative pose is exact, every triangle meets its
// own copy, and neighbours that share a corner meet too.
TEST(QueryCollision, TwoCopiesAtTheSamePose) {
  const ObjModel& teapot = *Shipped().teapot;
  const Vec3 T = {0.25, -0.5, 3};
  PQP_CollideResult result;
  ASSERT_EQ(QueryCollision(result, kIdentity, T, teapot, kIdentity, T, teapot), ResultCode::Ok);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(result.R[i][j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(result.T.x, 0);
  EXPECT_EQ(result.T.y, 0);
  EXPECT_EQ(result.T.z, 0);

  PairList got = Reported(result);
  std::sort(got.begin(), got.end());
  for (int i = 0; i < teapot.tri_count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::binary_search(got.begin(), got.end(), std::make_pair(i, i)));
  }
  // Pairs sharing a face corner (by vertex index) must be reported as well.
  const auto& faces = teapot.face_vertices;
  int sharing = 0;
  for (std::size_t f = 0; f + 1 < faces.size(); ++f) {
    const std::size_t g = f + 1;
    bool share = false;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) share = share || faces[f][a] == faces[g][b];
    if (!share) continue;
    ++sharing;
    EXPECT_TRUE(std::binary_search(got.begin(), got.end(), std::make_pair(int(f), int(g))));
    EXPECT_TRUE(std::binary_search(got.begin(), got.end(), std::make_pair(int(g), int(f))));
  }
  EXPECT_GT(sharing, 100);
  EXPECT_TRUE(MatchesAllPairs({kIdentity, T, kIdentity, T}, teapot, teapot));
}

TEST(QueryCollision, MatchesAllPairsOverTheViewerSweep) {
  const ShippedMeshPair& scene = Shipped();
  int poses_with_contact = 0;
  const std::vector<PosePair> sweep = ViewerPoseSweep(50);
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t count = 0;
    EXPECT_TRUE(MatchesAllPairs(sweep[i], *scene.bunny, *scene.teapot, &count));
    if (count > 0) ++poses_with_contact;
  }
  // The sweep passes the meshes through each other: many poses must have contact, and some none.
  EXPECT_GT(poses_with_contact, 10);
  EXPECT_LT(poses_with_contact, 50);
}

TEST(QueryCollision, MatchesAllPairsAtRandomPoses) {
  const ShippedMeshPair& scene = Shipped();
  std::mt19937 rng(1234);
  std::uniform_real_distribution<Real> offset(-0.02, 0.02);
  int poses_with_contact = 0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    const PosePair pose = {RandomRotation(rng),
                           {offset(rng), offset(rng), offset(rng)},
                           RandomRotation(rng),
                           {offset(rng), offset(rng), offset(rng)}};
    std::size_t count = 0;
    EXPECT_TRUE(MatchesAllPairs(pose, *scene.bunny, *scene.teapot, &count));
    if (count > 0) ++poses_with_contact;
  }
  EXPECT_GT(poses_with_contact, 10);
}

// The soups mix in points and segments. A triangle test that called two far-apart points or segments
// touching would show here as pairs the all-pairs oracle reports and the box test prunes.
TEST(QueryCollision, MatchesAllPairsOnRandomSoups) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<Real> offset(-1.5, 1.5);
  int total_pairs = 0;
  struct SoupCase {
    const char* name;
    int n1, n2;
    Vec3 center2;  // the second soup's centre; the first is at the origin
  };
  const SoupCase cases[] = {
      {"interpenetrating", 60, 80, {0, 0, 0}},
      {"partly overlapping", 100, 40, {0.7, 0.2, 0}},
      {"apart", 50, 50, {5, 0, 0}},
      {"one triangle against many", 1, 90, {0, 0, 0}},
  };
  for (const SoupCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 10; ++trial) {
      SCOPED_TRACE(trial);
      auto m1 = ModelFromTriangles(RandomSoup(rng, c.n1, 2.0));
      auto m2 = ModelFromTriangles(RandomSoup(rng, c.n2, 2.0, c.center2));
      const PosePair poses[] = {
          {kIdentity, kOrigin, kIdentity, kOrigin},
          {RandomRotation(rng),
           {offset(rng), offset(rng), offset(rng)},
           RandomRotation(rng),
           {offset(rng), offset(rng), offset(rng)}},
      };
      for (const PosePair& pose : poses) {
        std::size_t count = 0;
        EXPECT_TRUE(MatchesAllPairs(pose, *m1, *m2, &count));
        total_pairs += static_cast<int>(count);
      }
    }
  }
  EXPECT_GT(total_pairs, 500);
}

// One triangle against the other model's hierarchy says "crosses" exactly for the triangles that
// some all-pairs contact holds, for either model's triangles: on the shipped meshes along the viewer's
// sweep, and on soups with points, segments, slivers and grid-aligned ties, and on boxes face to face
// (every pair only touching). It prunes too: on the shipped meshes it runs a small fraction of the
// leaf tests that testing every triangle of the other model would.
TEST(TriangleCrossesModel, CrossesExactlyTheTrianglesOfTheAllPairsContacts) {
  struct Scene {
    std::string name;
    std::unique_ptr<PQP_Model> m1, m2;
    std::vector<PosePair> poses;
  };
  std::vector<Scene> scenes;
  const ShippedMeshPair& shipped = Shipped();
  {
    Scene s{"shipped meshes", ModelFromTriangles(MeshTriangles(*shipped.bunny)),
            ModelFromTriangles(MeshTriangles(*shipped.teapot)), ViewerPoseSweep(24)};
    scenes.push_back(std::move(s));
  }
  std::mt19937 rng(31);
  std::uniform_real_distribution<Real> offset(-1, 1);
  for (int trial = 0; trial < 4; ++trial) {
    Scene s{"soups with slivers",
            ModelFromTriangles(RandomSoupWithSlivers(rng, 80, 2.0, {0, 0, 0})),
            ModelFromTriangles(RandomSoupWithSlivers(rng, 60, 2.0, {0.3, 0.2, 0.1})),
            {}};
    s.poses.push_back({kIdentity, kOrigin, kIdentity, kOrigin});
    s.poses.push_back({RandomRotation(rng), {offset(rng), offset(rng), offset(rng)}, RandomRotation(rng), kOrigin});
    scenes.push_back(std::move(s));
    Scene g{"grid soups",
            ModelFromTriangles(GridSoup(7 + trial, 70, 3)),
            ModelFromTriangles(GridSoup(20 + trial, 50, 3)),
            {{kIdentity, kOrigin, kIdentity, kOrigin}, {kIdentity, {0.5, 0, 0}, kIdentity, kOrigin}}};
    scenes.push_back(std::move(g));
  }
  {
    // Unit cubes as twelve triangles each, the second one unit along each axis: faces lie on faces,
    // edges on edges, and every contact only touches.
    auto cube = [] {
      std::vector<TriCorners> tris;
      auto v = [](int i) { return Vec3{Real(i & 1), Real(i >> 1 & 1), Real(i >> 2 & 1)}; };
      const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
      for (const auto& f : faces) {
        tris.push_back({{v(f[0]), v(f[1]), v(f[2])}});
        tris.push_back({{v(f[0]), v(f[2]), v(f[3])}});
      }
      return tris;
    };
    Scene s{"touching cubes", ModelFromTriangles(cube()), ModelFromTriangles(cube()), {}};
    for (const Vec3& t : {Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{1, 1, 0}, Vec3{0.5, 0.25, 1}})
      s.poses.push_back({kIdentity, kOrigin, kIdentity, t});
    scenes.push_back(std::move(s));
  }
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    std::int64_t crossing = 0, leaf_tests = 0, all_pairs_tests = 0;
    for (std::size_t i = 0; i < scene.poses.size(); ++i) {
      SCOPED_TRACE(i);
      const PosePair& pose = scene.poses[i];
      const PairList pairs = AllPairsCollide(pose.R1, pose.T1, *scene.m1, pose.R2, pose.T2, *scene.m2);
      std::vector<int> ids[2];
      for (const auto& p : pairs) {
        ids[0].push_back(p.first);
        ids[1].push_back(p.second);
      }
      const FramePose relative = RelativePose(pose.R1, pose.T1, pose.R2, pose.T2);
      for (int holder = 0; holder < 2; ++holder) {
        const PQP_Model& model = holder == 0 ? *scene.m1 : *scene.m2;
        const PQP_Model& other = holder == 0 ? *scene.m2 : *scene.m1;
        std::sort(ids[holder].begin(), ids[holder].end());
        for (std::int32_t t = 0; t < model.tri_count; ++t) {
          const bool expected = std::binary_search(ids[holder].begin(), ids[holder].end(), model.tri_array[t].id);
          const bool got =
              detail::TriangleCrossesModel(relative.R, relative.T, *scene.m1, *scene.m2, holder, t, leaf_tests);
          EXPECT_EQ(got, expected) << "holder " << holder << ", triangle " << t;
          crossing += got ? 1 : 0;
          all_pairs_tests += other.tri_count;
        }
      }
    }
    EXPECT_GT(crossing, 0);
    if (scene.name == "shipped meshes") {
      EXPECT_LT(leaf_tests * 50, all_pairs_tests);
    }
  }
}

// Swapping the models, or moving both by one rigid motion, changes the arithmetic but not the answer
// for triangles in general position.
TEST(QueryCollision, InvariantUnderSwapAndCommonRigidMotion) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<Real> offset(-1, 1);
  const ShippedMeshPair& scene = Shipped();
  auto soup1 = ModelFromTriangles(RandomSoup(rng, 120, 2.0));
  auto soup2 = ModelFromTriangles(RandomSoup(rng, 120, 2.0, {0.5, 0, 0}));
  struct Scene {
    const char* name;
    const PQP_Model* m1;
    const PQP_Model* m2;
    Real scale;  // of the translations
  };
  const Scene scenes[] = {{"soups", soup1.get(), soup2.get(), 1.0},
                          {"shipped meshes", scene.bunny.get(), scene.teapot.get(), 0.02}};
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.name);
    int total_pairs = 0;
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE(trial);
      const PosePair pose = {RandomRotation(rng), Vec3{offset(rng), offset(rng), offset(rng)} * s.scale,
                             RandomRotation(rng), Vec3{offset(rng), offset(rng), offset(rng)} * s.scale};
      const PairList base = SortedPairs(pose, *s.m1, *s.m2);
      total_pairs += static_cast<int>(base.size());

      const PosePair swapped = {pose.R2, pose.T2, pose.R1, pose.T1};
      EXPECT_EQ(Swapped(SortedPairs(swapped, *s.m2, *s.m1)), base);

      const Mat3 M = RandomRotation(rng);
      const Vec3 c = Vec3{offset(rng), offset(rng), offset(rng)} * s.scale;
      const PosePair moved = {MxM(M, pose.R1), MxV(M, pose.T1) + c, MxM(M, pose.R2), MxV(M, pose.T2) + c};
      EXPECT_EQ(SortedPairs(moved, *s.m1, *s.m2), base);
    }
    EXPECT_GT(total_pairs, 0);
  }
}

// --- Collision under a pair limit -----------------------------------------------------------------

struct CollideScene {
  std::string name;
  const PQP_Model* first;
  const PQP_Model* second;
  PosePair pose;
};

// The limits asked at each scene, for a full answer of `full` pairs: 0 (all), 1, 2, the full count,
// and more than it.
std::vector<std::int32_t> LimitsFor(std::int32_t full) { return {0, 1, 2, full, full + 1, full + 40}; }

TEST(PairLimitedCollision, PairsAreThePrefixOfTheFullAnswerAndTheWorkNoMore) {
  const ShippedMeshPair& meshes = Shipped();
  std::mt19937 rng(41);
  auto soup1 = ModelFromTriangles(RandomSoupWithSlivers(rng, 120, 2.0, {0, 0, 0}));
  auto soup2 = ModelFromTriangles(RandomSoupWithSlivers(rng, 120, 2.0, {0.3, 0.2, 0.1}));
  const std::vector<TriCorners> teapot_tris = MeshTriangles(*meshes.teapot);
  auto teapot_copy = ModelFromTriangles(teapot_tris);

  std::vector<CollideScene> scenes = {
      {"shipped, overlapping (tick 400)", meshes.bunny.get(), meshes.teapot.get(), ViewerPoseAtTick(400)},
      {"shipped, far apart (tick 0)", meshes.bunny.get(), meshes.teapot.get(), ViewerPoseAtTick(0)},
      {"teapot on its copy, same pose", meshes.teapot.get(), teapot_copy.get(),
       PosePair{kIdentity, kZero, kIdentity, kZero}},
  };
  for (const PosePair& pose : ViewerPoseSweep(40))
    scenes.push_back({"viewer sweep", meshes.bunny.get(), meshes.teapot.get(), pose});
  for (const PosePair& pose : RandomPoses(rng, 12, 0.02))
    scenes.push_back({"shipped, random pose", meshes.bunny.get(), meshes.teapot.get(), pose});
  for (const PosePair& pose : RandomPoses(rng, 12, 0.4))
    scenes.push_back({"random soups", soup1.get(), soup2.get(), pose});

  int with_many_pairs = 0;
  for (const CollideScene& s : scenes) {
    SCOPED_TRACE(s.name);
    const PosePair& p = s.pose;
    PQP_CollideResult full;
    ASSERT_EQ(QueryCollision(full, p.R1, p.T1, *s.first, p.R2, p.T2, *s.second), ResultCode::Ok);
    AnswerBytes full_bytes;
    WriteCollision(full_bytes, full);
    with_many_pairs += full.num_pairs > 2;

    for (std::int32_t k : LimitsFor(full.num_pairs)) {
      SCOPED_TRACE("max_pairs " + std::to_string(k));
      PQP_CollideResult limited;
      ASSERT_EQ(QueryCollision(limited, p.R1, p.T1, *s.first, p.R2, p.T2, *s.second, CollideRequest{k}),
                ResultCode::Ok);
      const std::int32_t expected = k == 0 ? full.num_pairs : std::min(k, full.num_pairs);
      ASSERT_EQ(limited.num_pairs, expected);
      for (std::int32_t i = 0; i < expected; ++i) {
        EXPECT_EQ(limited.pairs[i].first_id, full.pairs[i].first_id) << "pair " << i;
        EXPECT_EQ(limited.pairs[i].second_id, full.pairs[i].second_id) << "pair " << i;
      }
      EXPECT_TRUE(ExpectSameBits(limited.R, full.R));
      EXPECT_TRUE(ExpectSameBits(limited.T, full.T));
      EXPECT_LE(limited.bv_tests, full.bv_tests);
      EXPECT_LE(limited.tri_tests, full.tri_tests);
      if (expected < full.num_pairs) {
        // Stopping at pair k leaves the leaf test that found the last pair undone, at least.
        EXPECT_LT(limited.tri_tests, full.tri_tests);
      } else if (k == 0 || k > full.num_pairs) {
        AnswerBytes limited_bytes;
        WriteCollision(limited_bytes, limited);
        EXPECT_EQ(FirstDifference(limited_bytes, full_bytes), "") << "a limit never reached changes nothing";
      }
    }
  }
  EXPECT_GT(with_many_pairs, 10) << "the scenes must have answers long enough to cut";
}

// A result reused from an earlier query keeps an array with room, as the full query keeps it, and the
// limited query fills the duration the record carries.
TEST(PairLimitedCollision, ReusedResultKeepsItsArrayAndItsDuration) {
  const std::vector<TriCorners> tri = {SomeTriangle(0)};
  auto a = ModelFromTriangles(tri);
  auto b = ModelFromTriangles(tri);
  PQP_CollideResult result;
  result.query_seconds = -1;
  result.SizeTo(100);
  ContactPair* const array = result.pairs;
  ASSERT_EQ(QueryCollision(result, kIdentity, kZero, *a, kIdentity, kZero, *b, CollideRequest{1}), ResultCode::Ok);
  EXPECT_EQ(result.num_pairs, 1);
  EXPECT_EQ(result.bv_tests, 1);
  EXPECT_EQ(result.tri_tests, 1);
  EXPECT_EQ(result.pairs, array) << "a result with room keeps its array";
  EXPECT_EQ(result.pair_capacity, 100);
  EXPECT_GE(result.query_seconds, 0) << "the duration is filled as by the full query";
}

TEST(PairLimitedCollision, RefusesANegativeLimitBeforeLookingAtTheModels) {
  const std::vector<TriCorners> tri = {SomeTriangle(0)};
  auto built = ModelFromTriangles(tri);
  PQP_Model unbuilt;
  struct Case {
    const char* name;
    const PQP_Model* second;
    std::int32_t max_pairs;
    ResultCode code;
    const char* message;
  };
  const Case cases[] = {
      {"-1", built.get(), -1, ResultCode::InvalidArgument,
       "PQP Error! QueryCollision(): max_pairs must be >= 0, got -1\n"},
      {"the most negative", built.get(), std::numeric_limits<std::int32_t>::min(), ResultCode::InvalidArgument,
       "PQP Error! QueryCollision(): max_pairs must be >= 0, got -2147483648\n"},
      {"-1 and an unbuilt model", &unbuilt, -1, ResultCode::InvalidArgument,
       "PQP Error! QueryCollision(): max_pairs must be >= 0, got -1\n"},
      {"an unbuilt model", &unbuilt, 1, ResultCode::ModelNotBuilt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult result;
    ASSERT_EQ(QueryCollision(result, kIdentity, kZero, *built, kIdentity, kZero, *built), ResultCode::Ok);
    result.query_seconds = -7;
    AnswerBytes before;
    WriteCollision(before, result, ResultFields::Everything);
    ResultCode code = ResultCode::Ok;
    const std::string err = StderrOf([&] {
      code = QueryCollision(result, kIdentity, kZero, *built, kIdentity, kZero, *c.second, CollideRequest{c.max_pairs});
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.message);
    AnswerBytes after;
    WriteCollision(after, result, ResultFields::Everything);
    EXPECT_EQ(FirstDifference(after, before), "") << "a refused query leaves the result as it was";
  }
}

}  // namespace
