#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answer_bytes.h"
#include "brute_distance.h"
#include "distance_internal.h"
#include "pqp/pqp.h"
#include "rect_distance.h"
#include "scenes.h"
#include "test_math.h"
#include "tri_contact.h"
#include "tri_distance.h"
#include "viewer_state.h"

using namespace pqp;
using pqp::detail::DescendDistance;
using pqp::detail::PosedTriangleDistance;
using pqp::detail::RectangleDistance;
using pqp::mesh::ObjModel;

namespace {

// Relative agreement with the all-pairs minimum: both sides take the minimum of the same
// TrianglePairDistance values, so any difference beyond rounding is a pruning fault.
constexpr Real kRelTol = 1e-12;

Vec3 ToWorld(const Mat3& R, const Vec3& T, const Vec3& p) { return MxV(R, p) + T; }

Real Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }

// Checks one answer against the all-pairs oracle: the distance (relative kRelTol), both closest points
// on the triangles that closest_tri names, and, mapped by the poses, `distance` apart.
::testing::AssertionResult AgreesWithAllPairs(const PQP_DistanceReport& report, const PosePair& pose,
                                              const PQP_Model& m1, const PQP_Model& m2, Real minimum, Real scale) {
  if (!(std::fabs(report.distance - minimum) <= kRelTol * std::max(minimum, scale * 1e-3)))
    return ::testing::AssertionFailure() << "distance " << report.distance << ", all pairs " << minimum;
  const Tri& s = *m1.closest_tri;
  const Tri& u = *m2.closest_tri;
  const Real tol = kRelTol * scale;
  if (!(PointTriangleDistanceSq(report.closest1, s.corner[0], s.corner[1], s.corner[2]) <= tol * tol))
    return ::testing::AssertionFailure() << "closest1 is off the first model's closest triangle";
  if (!(PointTriangleDistanceSq(report.closest2, u.corner[0], u.corner[1], u.corner[2]) <= tol * tol))
    return ::testing::AssertionFailure() << "closest2 is off the second model's closest triangle";
  // The remembered pair is the pair that gave the answer.
  Vec3 P, Q;
  const Real d_pair = PosedTriangleDistance(report.R, report.T, s, u, P, Q);
  if (d_pair != report.distance)
    return ::testing::AssertionFailure() << "closest_tri pair is at " << d_pair << ", not " << report.distance;
  if (report.distance > 0) {
    const Real apart = Length(ToWorld(pose.R1, pose.T1, report.closest1) - ToWorld(pose.R2, pose.T2, report.closest2));
    if (!(std::fabs(apart - report.distance) <= tol))
      return ::testing::AssertionFailure() << "closest points are " << apart << " apart, distance " << report.distance;
  }
  return ::testing::AssertionSuccess();
}

Real BoxDiagonal(const PQP_Model& m) {
  Vec3 lo = m.tri_array[0].corner[0], hi = lo;
  for (int i = 0; i < m.tri_count; ++i)
    for (const Vec3& p : m.tri_array[i].corner)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
  return Length(hi - lo);
}

// All-pairs minima for many poses, computed on a few threads (the oracle is a plain double loop).
std::vector<Real> AllPairsMinima(const std::vector<PosePair>& poses, const PQP_Model& m1, const PQP_Model& m2) {
  std::vector<Real> minima(poses.size());
  const unsigned workers = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < poses.size(); i += workers)
        minima[i] = AllPairsDistance(poses[i].R1, poses[i].T1, m1, poses[i].R2, poses[i].T2, m2);
    });
  for (std::thread& t : threads) t.join();
  return minima;
}

// --- Two models of one triangle each --------------------------------------------------------------

TEST(QueryDistance, OneTriangleModelsGoStraightToTheTriangles) {
  const std::vector<TriCorners> first = {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  const std::vector<TriCorners> second = {{{{0.25, 0.25, 0.5}, {0.25, 0.25, 1.5}, {0.3, 0.35, 1.0}}}};
  auto m1 = ModelFromTriangles(first);
  auto m2 = ModelFromTriangles(second);
  Tri* const remembered1 = m1->closest_tri;
  Tri* const remembered2 = m2->closest_tri;

  PQP_DistanceReport report;
  ASSERT_EQ(QueryDistance(report, kIdentity, kZero, *m1, kIdentity, kZero, *m2, 0, 0), ResultCode::Ok);
  EXPECT_EQ(report.tri_tests, 1);
  EXPECT_EQ(report.bv_tests, 0);
  EXPECT_DOUBLE_EQ(report.distance, 0.5);
  // With both poses the identity the two points are directly comparable.
  EXPECT_EQ(report.closest1.x, 0.25);
  EXPECT_EQ(report.closest1.z, 0);
  EXPECT_EQ(report.closest2.x, 0.25);
  EXPECT_EQ(report.closest2.z, 0.5);
  EXPECT_DOUBLE_EQ(Length(report.closest1 - report.closest2), report.distance);
  // The only pair, measured again, equals the initial bound and is not taken over itself.
  EXPECT_EQ(m1->closest_tri, remembered1);
  EXPECT_EQ(m2->closest_tri, remembered2);
}

// Under general poses the report carries the relative pose, closest1 in the first model's frame and
// closest2 in the second's.
TEST(QueryDistance, ReportsPointsInEachModelsOwnFrame) {
  const std::vector<TriCorners> first = {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  const std::vector<TriCorners> second = {{{{2, 0, 0}, {3, 0, 0}, {2, 1, 0}}}};
  auto m1 = ModelFromTriangles(first);
  auto m2 = ModelFromTriangles(second);
  std::mt19937 rng(3);
  const Mat3 G = RandomRotation(rng);
  const Vec3 g = {0.5, -2, 7};
  PQP_DistanceReport report;
  ASSERT_EQ(QueryDistance(report, G, g, *m1, G, g, *m2, 0, 0), ResultCode::Ok);
  EXPECT_NEAR(report.distance, 1, 1e-15);
  EXPECT_NEAR(Length(report.closest1 - Vec3{1, 0, 0}), 0, 1e-14);
  EXPECT_NEAR(Length(report.closest2 - Vec3{2, 0, 0}), 0, 1e-14);
  // Both models under the same motion: the relative pose is the identity up to rounding.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(report.R[i][j], i == j ? 1 : 0, 1e-14);
    EXPECT_NEAR(report.T[i], 0, 1e-14);
  }
  EXPECT_EQ(report.rel_tolerance, 0);
  EXPECT_EQ(report.abs_tolerance, 0);
  EXPECT_GE(report.query_seconds, 0);
}

// --- The descent's rules, driven on small models through DescendDistance ------------------------

// A report ready for a descent from the roots, as QueryDistance prepares it, with `bound` as the best
// distance so far and both poses the identity.
struct Descent {
  PQP_DistanceReport report;
  Mat3 Rr;
  Vec3 Tr;
};

Descent StartDescent(const PQP_Model& m1, const PQP_Model& m2, Real bound) {
  Descent d;
  d.report.R = kIdentity;
  d.report.T = kZero;
  d.report.distance = bound;
  const BV& A = m1.bv_array[0];
  const BV& B = m2.bv_array[0];
  d.Rr = MxM(MTxM(A.R, d.report.R), B.R);
  d.Tr = MTxV(A.R, MxV(d.report.R, B.rect_origin) + d.report.T - A.rect_origin);
  return d;
}

// Lower bound of the root of m2 against child k (0 or 1) of the root of m1, as the descent forms it
// when it splits the first root.
Real ChildBound(const PQP_Model& m1, const PQP_Model& m2, const Descent& d, int k) {
  const BV& K = m1.bv_array[m1.bv_array[0].link + k];
  const BV& B = m2.bv_array[0];
  const Real b = RectangleDistance(MTxM(K.R, d.Rr), MTxV(K.R, d.Tr - K.rect_origin), K.rect_len, B.rect_len) -
                 (K.radius + B.radius);
  return b < 0 ? 0 : b;
}

const Tri* ChildTriangle(const PQP_Model& m, int k) {
  const BV& K = m.bv_array[m.bv_array[0].link + k];
  return &m.tri_array[-K.link - 1];
}

// Two triangles in the plane x = 0 standing on either side of the second model's triangle.
std::vector<TriCorners> TwoUprights(Real near_y, Real far_y) {
  return {{{{0, near_y, -1}, {0, near_y, 1}, {0, near_y + 0.5, 0}}},
          {{{0, far_y, -1}, {0, far_y, 1}, {0, far_y - 0.5, 0}}}};
}

TEST(DescendDistance, VisitsTheCloserChildPairFirstAndPrunesTheOther) {
  // The second model: one small triangle at the origin. The first: one triangle 1 away and one 5 away,
  // in either order in the hierarchy.
  const std::vector<TriCorners> probe = {{{{-0.1, 0, 0}, {0.1, 0, 0}, {0, 0, 0.1}}}};
  for (bool near_first : {true, false}) {
    SCOPED_TRACE(near_first ? "near triangle added first" : "near triangle added second");
    std::vector<TriCorners> tris = {{{{0, 1, -1}, {0, 1, 1}, {0, 1.5, 0}}}, {{{0, -5, -1}, {0, -5, 1}, {0, -5.5, 0}}}};
    if (!near_first) std::swap(tris[0], tris[1]);
    auto m1 = ModelFromTriangles(tris);
    auto m2 = ModelFromTriangles(probe);
    ASSERT_EQ(m1->bv_count, 3);
    Descent d = StartDescent(*m1, *m2, std::numeric_limits<Real>::infinity());
    DescendDistance(d.report, d.Rr, d.Tr, *m1, 0, *m2, 0);
    EXPECT_EQ(d.report.bv_tests, 2);
    // Had the far pair gone first it would have been measured too.
    EXPECT_EQ(d.report.tri_tests, 1);
    EXPECT_DOUBLE_EQ(d.report.distance, 1);
    EXPECT_EQ(m1->closest_tri->corner[0].y, 1);
  }
}

TEST(DescendDistance, EqualLowerBoundsVisitTheFirstChildFirst) {
  // Both triangles of the first model pierce the second model's triangle, so both child bounds are 0;
  // the first child's pair gives 0 and the second pair can then no longer improve.
  const std::vector<TriCorners> plate = {{{{-3, -3, 0}, {3, -3, 0}, {0, 3, 0}}}};
  auto m1 = ModelFromTriangles(TwoUprights(-1, 1));
  auto m2 = ModelFromTriangles(plate);
  Descent d = StartDescent(*m1, *m2, std::numeric_limits<Real>::infinity());
  ASSERT_EQ(ChildBound(*m1, *m2, d, 0), 0);
  ASSERT_EQ(ChildBound(*m1, *m2, d, 1), 0);
  DescendDistance(d.report, d.Rr, d.Tr, *m1, 0, *m2, 0);
  EXPECT_EQ(d.report.tri_tests, 1);
  EXPECT_EQ(d.report.distance, 0);
  EXPECT_EQ(m1->closest_tri, ChildTriangle(*m1, 0));
}

// With tolerances 0 a child pair is visited exactly when its bound is strictly below the best
// distance; a bound equal to it is pruned.
TEST(DescendDistance, BoundEqualToTheBestDistanceIsPruned) {
  const std::vector<TriCorners> probe = {{{{-0.1, 0, 0}, {0.1, 0, 0}, {0, 0, 0.1}}}};
  auto m1 = ModelFromTriangles(TwoUprights(1, -2));
  auto m2 = ModelFromTriangles(probe);
  const Descent probe_descent = StartDescent(*m1, *m2, 0);
  const Real b0 = ChildBound(*m1, *m2, probe_descent, 0);
  const Real b1 = ChildBound(*m1, *m2, probe_descent, 1);
  ASSERT_GT(b0, 0);
  ASSERT_GT(b1, 0);
  const Real lower = std::min(b0, b1), higher = std::max(b0, b1);
  ASSERT_LT(lower, higher);

  struct Case {
    const char* name;
    Real best;
    int tri_tests;
  };
  const Case cases[] = {
      {"best equal to the lower bound", lower, 0},
      {"best just above the lower bound", std::nextafter(lower, Real(10)), 1},
      // The lower pair is visited and the higher one, with a bound not below the best, is not.
      {"best equal to the higher bound", higher, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Descent d = StartDescent(*m1, *m2, c.best);
    DescendDistance(d.report, d.Rr, d.Tr, *m1, 0, *m2, 0);
    EXPECT_EQ(d.report.tri_tests, c.tri_tests);
  }
}

// --- The remembered pair ---------------------------------------------------------------------------

// Two triangles of the first model, mirror images across x = 0, at the same distance from the second
// model's triangle. The probe's rectangle reaches nearer to each than the probe itself, so both child
// pairs are visited and both leaf pairs measured; whichever pair is remembered stays remembered, since
// an equal distance is not an improvement.
TEST(QueryDistance, EqualPairDoesNotReplaceTheRememberedOne) {
  const std::vector<TriCorners> probe = {{{{-0.5, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}}}};
  const std::vector<TriCorners> uprights = {{{{1, 0.5, -1}, {1, 0.5, 1}, {1.5, 0.5, 0}}},
                                            {{{-1, 0.5, -1}, {-1, 0.5, 1}, {-1.5, 0.5, 0}}}};
  auto m1 = ModelFromTriangles(uprights);
  auto m2 = ModelFromTriangles(probe);
  Vec3 P, Q;
  const Real d0 = PosedTriangleDistance(kIdentity, kZero, m1->tri_array[0], m2->tri_array[0], P, Q);
  const Real d1 = PosedTriangleDistance(kIdentity, kZero, m1->tri_array[1], m2->tri_array[0], P, Q);
  ASSERT_EQ(d0, d1) << "the mirror images must tie exactly";
  for (int remembered = 0; remembered < 2; ++remembered) {
    SCOPED_TRACE(remembered);
    m1->closest_tri = &m1->tri_array[remembered];
    ResetClosest(*m2);
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, kIdentity, kZero, *m1, kIdentity, kZero, *m2, 0, 0), ResultCode::Ok);
    EXPECT_EQ(report.distance, d0);
    EXPECT_EQ(report.tri_tests, 2) << "both pairs should be measured";
    EXPECT_EQ(m1->closest_tri, &m1->tri_array[remembered]);
    // The points are those of the remembered pair.
    EXPECT_EQ(report.closest1.x > 0, m1->tri_array[remembered].corner[0].x > 0);
  }
}

TEST(QueryDistance, IntersectingModelsStopAtTheFirstZero) {
  std::mt19937 rng(17);
  auto m1 = ModelFromTriangles(RandomSoup(rng, 60, 2.0));
  auto m2 = ModelFromTriangles(RandomSoup(rng, 60, 2.0, {0.3, 0.2, 0.1}));
  ASSERT_EQ(AllPairsDistance(kIdentity, kZero, *m1, kIdentity, kZero, *m2), 0);

  PQP_DistanceReport report;
  ASSERT_EQ(QueryDistance(report, kIdentity, kZero, *m1, kIdentity, kZero, *m2, 0, 0), ResultCode::Ok);
  EXPECT_EQ(report.distance, 0);
  // The remembered pair intersects, and the points are those TrianglePairDistance left for it.
  Vec3 P, Q;
  EXPECT_EQ(PosedTriangleDistance(report.R, report.T, *m1->closest_tri, *m2->closest_tri, P, Q), 0);
  EXPECT_EQ(Length(P - report.closest1), 0);
  EXPECT_EQ(Length(Q - report.closest2), 0);

  // Asked again, the remembered pair gives 0 at once: the roots are split once and both child pairs
  // are pruned.
  PQP_DistanceReport again;
  ASSERT_EQ(QueryDistance(again, kIdentity, kZero, *m1, kIdentity, kZero, *m2, 0, 0), ResultCode::Ok);
  EXPECT_EQ(again.distance, 0);
  EXPECT_EQ(again.bv_tests, 2);
  EXPECT_EQ(again.tri_tests, 0);
}

// --- Refusal of unbuilt models ---------------------------------------------------------------------

TEST(QueryDistance, UnbuiltModelIsRefusedAndNothingChanges) {
  const std::vector<TriCorners> one = {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
  auto built = ModelFromTriangles(one);
  PQP_Model fresh;
  PQP_Model adding;
  adding.AddTri(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, 0);
  ASSERT_EQ(adding.state, ModelState::Adding);

  PQP_DistanceReport sentinel;
  sentinel.bv_tests = 17;
  sentinel.tri_tests = 23;
  sentinel.query_seconds = 4.5;
  sentinel.R = Mat3{{{2, 3, 4}, {5, 6, 7}, {8, 9, 10}}};
  sentinel.T = {11, 12, 13};
  sentinel.rel_tolerance = 0.25;
  sentinel.abs_tolerance = 0.125;
  sentinel.distance = 99;
  sentinel.closest1 = {14, 15, 16};
  sentinel.closest2 = {17, 18, 19};

  struct Case {
    const char* name;
    PQP_Model* first;
    PQP_Model* second;
  };
  const Case cases[] = {
      {"first fresh", &fresh, built.get()},
      {"second fresh", built.get(), &fresh},
      {"first adding", &adding, built.get()},
      {"second adding", built.get(), &adding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tri* const closest_first = c.first->closest_tri;
    Tri* const closest_second = c.second->closest_tri;
    PQP_DistanceReport report = sentinel;
    EXPECT_EQ(QueryDistance(report, kIdentity, kZero, *c.first, kIdentity, kZero, *c.second, 0, 0),
              ResultCode::ModelNotBuilt);
    EXPECT_EQ(c.first->closest_tri, closest_first);
    EXPECT_EQ(c.second->closest_tri, closest_second);
    EXPECT_EQ(report.bv_tests, sentinel.bv_tests);
    EXPECT_EQ(report.tri_tests, sentinel.tri_tests);
    EXPECT_EQ(report.query_seconds, sentinel.query_seconds);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_EQ(report.R[i][j], sentinel.R[i][j]);
      EXPECT_EQ(report.T[i], sentinel.T[i]);
      EXPECT_EQ(report.closest1[i], sentinel.closest1[i]);
      EXPECT_EQ(report.closest2[i], sentinel.closest2[i]);
    }
    EXPECT_EQ(report.rel_tolerance, sentinel.rel_tolerance);
    EXPECT_EQ(report.abs_tolerance, sentinel.abs_tolerance);
    EXPECT_EQ(report.distance, sentinel.distance);
  }
}

// --- Agreement with all pairs on the shipped meshes ------------------------------------------------

class ShippedMeshes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bunny_ = LoadShippedMesh("bunny.obj").release();
    teapot_ = LoadShippedMesh("wt_teapot.obj").release();
    scale_ = std::max(BoxDiagonal(*bunny_), BoxDiagonal(*teapot_));
  }
  static void TearDownTestSuite() {
    delete bunny_;
    delete teapot_;
  }

  // The viewer's sweep, then random rotations with translations up to about the scene's size, so
  // that the set mixes intersecting, touching-close and far poses.
  static std::vector<PosePair> Poses() {
    std::vector<PosePair> poses = ViewerPoseSweep(50);
    std::mt19937 rng(2024);
    for (const PosePair& p : RandomPoses(rng, 50, 0.6 * scale_)) poses.push_back(p);
    return poses;
  }

  // Held as meshes: PQP_Model has no virtual destructor, so they are deleted as what they are.
  static ObjModel* bunny_;
  static ObjModel* teapot_;
  static Real scale_;
};
ObjModel* ShippedMeshes::bunny_ = nullptr;
ObjModel* ShippedMeshes::teapot_ = nullptr;
Real ShippedMeshes::scale_ = 0;

TEST_F(ShippedMeshes, ColdAndWarmQueriesMatchAllPairs) {
  const std::vector<PosePair> poses = Poses();
  const std::vector<Real> minima = AllPairsMinima(poses, *bunny_, *teapot_);
  int intersecting = 0;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    SCOPED_TRACE(i);
    const PosePair& p = poses[i];
    if (minima[i] == 0) ++intersecting;

    // Warm: seeded by the previous pose's answer (the sweep runs in order, as the viewer does).
    PQP_DistanceReport warm;
    ASSERT_EQ(QueryDistance(warm, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, 0, 0), ResultCode::Ok);
    EXPECT_TRUE(AgreesWithAllPairs(warm, p, *bunny_, *teapot_, minima[i], scale_));

    // Cold: the models as built.
    ResetClosest(*bunny_);
    ResetClosest(*teapot_);
    PQP_DistanceReport cold;
    ASSERT_EQ(QueryDistance(cold, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, 0, 0), ResultCode::Ok);
    EXPECT_TRUE(AgreesWithAllPairs(cold, p, *bunny_, *teapot_, minima[i], scale_));
    EXPECT_EQ(cold.distance, warm.distance);
    EXPECT_GT(cold.tri_tests, 0);
  }
  // The pose set exercises both kinds of answer.
  EXPECT_GT(intersecting, 0);
  EXPECT_LT(intersecting, static_cast<int>(poses.size()));
}

TEST_F(ShippedMeshes, AnswerWithTolerancesIsWithinThemOfTheMinimum) {
  std::vector<PosePair> poses = Poses();
  poses.resize(60);  // the sweep and ten random poses
  const std::vector<Real> minima = AllPairsMinima(poses, *bunny_, *teapot_);
  struct Tolerances {
    Real rel, abs;
  };
  const Tolerances kTolerances[] = {{0.1, 0.01 * scale_}, {0.5, 0.05 * scale_}, {0.02, 0.5 * scale_}, {1.0, 0}};
  for (const Tolerances& tol : kTolerances) {
    SCOPED_TRACE(tol.rel);
    long exact_tests = 0, loose_tests = 0;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      SCOPED_TRACE(i);
      const PosePair& p = poses[i];
      ResetClosest(*bunny_);
      ResetClosest(*teapot_);
      PQP_DistanceReport report;
      ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, tol.rel, tol.abs), ResultCode::Ok);
      EXPECT_EQ(report.rel_tolerance, tol.rel);
      EXPECT_EQ(report.abs_tolerance, tol.abs);
      // Never below the minimum (it is a measured pair), and within both tolerances above it.
      const Real slack = kRelTol * scale_;
      EXPECT_GE(report.distance, minima[i] - slack);
      EXPECT_LE(report.distance, minima[i] + tol.abs + slack);
      EXPECT_LE(report.distance, minima[i] * (1 + tol.rel) + slack);
      EXPECT_TRUE(AgreesWithAllPairs(report, p, *bunny_, *teapot_, report.distance, scale_));
      loose_tests += report.tri_tests;

      ResetClosest(*bunny_);
      ResetClosest(*teapot_);
      PQP_DistanceReport exact;
      ASSERT_EQ(QueryDistance(exact, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, 0, 0), ResultCode::Ok);
      exact_tests += exact.tri_tests;
    }
    // Tolerances can only prune more.
    EXPECT_LE(loose_tests, exact_tests);
  }
}

// The same answer after swapping the models (and their poses) and after one rigid motion of both.
TEST_F(ShippedMeshes, InvariantUnderSwapAndRigidMotion) {
  std::vector<PosePair> poses = Poses();
  std::mt19937 rng(99);
  std::uniform_real_distribution<Real> offset(-5, 5);
  for (std::size_t i = 0; i < poses.size(); i += 5) {
    SCOPED_TRACE(i);
    const PosePair& p = poses[i];
    PQP_DistanceReport forward, swapped, moved;
    ASSERT_EQ(QueryDistance(forward, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, 0, 0), ResultCode::Ok);
    ASSERT_EQ(QueryDistance(swapped, p.R2, p.T2, *teapot_, p.R1, p.T1, *bunny_, 0, 0), ResultCode::Ok);
    EXPECT_NEAR(swapped.distance, forward.distance, kRelTol * scale_);

    const Mat3 G = RandomRotation(rng);
    const Vec3 g = {offset(rng), offset(rng), offset(rng)};
    const PosePair q{MxM(G, p.R1), MxV(G, p.T1) + g, MxM(G, p.R2), MxV(G, p.T2) + g};
    ASSERT_EQ(QueryDistance(moved, q.R1, q.T1, *bunny_, q.R2, q.T2, *teapot_, 0, 0), ResultCode::Ok);
    EXPECT_NEAR(moved.distance, forward.distance, kRelTol * scale_ * 10);
  }
}

// --- Random soups with degenerate triangles --------------------------------------------------------

TEST(QueryDistance, MatchesAllPairsOnRandomSoups) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<Real> offset(-4, 4);
  int intersecting = 0, total = 0;
  for (int n1 : {1, 2, 7, 40, 150}) {
    for (int n2 : {1, 3, 60}) {
      auto m1 = ModelFromTriangles(RandomSoup(rng, n1, 2.0));
      auto m2 = ModelFromTriangles(RandomSoup(rng, n2, 1.0, {0.5, 0, 0}));
      for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(::testing::Message() << n1 << " x " << n2 << ", pose " << k);
        const PosePair p{RandomRotation(rng),
                         {offset(rng), offset(rng), offset(rng)},
                         RandomRotation(rng),
                         {offset(rng), offset(rng), offset(rng)}};
        const Real minimum = AllPairsDistance(p.R1, p.T1, *m1, p.R2, p.T2, *m2);
        PQP_DistanceReport report;
        ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *m1, p.R2, p.T2, *m2, 0, 0), ResultCode::Ok);
        EXPECT_TRUE(AgreesWithAllPairs(report, p, *m1, *m2, minimum, 10));
        ++total;
        if (minimum == 0) ++intersecting;
      }
    }
  }
  EXPECT_GT(intersecting, 0);
  EXPECT_LT(intersecting, total);
}

// --- Rectangle distances the descent leaves out ---------------------------------------------------

// Any probe but the queries' own NoProbe makes the descent form both rectangle distances of every
// split, as the plain rule reads: this one counts them.
struct CountingProbe {
  int rectangles = 0;
  void OnBoxTest(const Mat3&, const Vec3&, const Vec3&, const Vec3&) {}
  void OnContactTest(const Vec3[3], const Vec3[3]) {}
  void OnRectangleDistance(const Mat3&, const Vec3&, const Real[2], const Real[2]) { rectangles += 1; }
  void OnTriangleDistance(const Vec3[3], const Vec3[3]) {}
};

// The query, which leaves out a rectangle distance that no visit depends on, against the same
// descent forming every one: the same distance, points, counts and remembered pair, to the bit,
// from the cache's seed.
void ExpectSameAsEveryRectangleFormed(const PQP_Model& m1, const PQP_Model& m2, const PosePair& p, Real rel, Real abs,
                                      const pqp::DistanceCache& seed) {
  pqp::DistanceCache cache = seed;
  PQP_DistanceReport got;
  EXPECT_EQ(QueryDistance(got, p.R1, p.T1, m1, p.R2, p.T2, m2, rel, abs, cache), ResultCode::Ok);

  PQP_DistanceReport want;
  want.R = MTxM(p.R1, p.R2);
  want.T = MTxV(p.R1, p.T2 - p.T1);
  want.rel_tolerance = rel;
  want.abs_tolerance = abs;
  want.bv_tests = 0;
  want.tri_tests = 0;
  pqp::DistanceCache closest = seed;
  want.distance = PosedTriangleDistance(want.R, want.T, m1.tri_array[closest.first_tri],
                                        m2.tri_array[closest.second_tri], want.closest1, want.closest2);
  const BV& A = m1.bv_array[0];
  const BV& B = m2.bv_array[0];
  const pqp::detail::FramePose root{MxM(MTxM(A.R, want.R), B.R),
                                    MTxV(A.R, MxV(want.R, B.rect_origin) + want.T - A.rect_origin)};
  CountingProbe probe;
  DescendDistance(want, root, m1, 0, m2, 0, closest, probe);
  want.closest2 = MTxV(want.R, want.closest2 - want.T);

  EXPECT_TRUE(SameBits(got.distance, want.distance)) << got.distance << " against " << want.distance;
  EXPECT_TRUE(SameBits(got.closest1, want.closest1));
  EXPECT_TRUE(SameBits(got.closest2, want.closest2));
  EXPECT_EQ(got.bv_tests, want.bv_tests);
  EXPECT_EQ(got.tri_tests, want.tri_tests);
  EXPECT_EQ(cache.first_tri, closest.first_tri);
  EXPECT_EQ(cache.second_tri, closest.second_tri);
  EXPECT_EQ(probe.rectangles, want.bv_tests);
}

struct ToleranceCase {
  const char* name;
  Real rel, abs;  // abs in units of the scene's size
};
// Tolerances that prune more, and negative ones: rel > -1 keeps WorthVisiting falling as d grows;
// below -1 it rises, and the query forms every distance itself (and visits every pair: the last
// case is for small models only).
const ToleranceCase kToleranceCases[] = {
    {"exact", 0, 0},          {"relative", 0.1, 0},       {"absolute", 0, 0.01},
    {"both, loose", 1, 0.05}, {"negative abs", 0, -0.01}, {"relative -0.5", -0.5, 0},
    {"relative -3", -3, 0}};

// Catches a left-out rectangle distance whose pair the plain rule would have visited, or two visits
// taken in the other order, at the shipped meshes' poses (overlapping, close and far), from cold
// and warm seeds, under every kind of tolerance.
TEST_F(ShippedMeshes, LeftOutRectangleDistancesChangeNoBitOfTheAnswer) {
  const std::vector<PosePair> poses = Poses();
  for (const ToleranceCase& tol : kToleranceCases) {
    if (tol.rel < -1) continue;
    SCOPED_TRACE(tol.name);
    pqp::DistanceCache warm;
    // Every other pose; negative tolerances visit far more pairs, so every 25th for them.
    const std::size_t step = tol.rel < 0 || tol.abs < 0 ? 25 : 2;
    for (std::size_t i = 0; i < poses.size(); i += step) {
      SCOPED_TRACE(i);
      ExpectSameAsEveryRectangleFormed(*bunny_, *teapot_, poses[i], tol.rel, tol.abs * scale_, pqp::DistanceCache{});
      // Warm: the cache from the pose before.
      PQP_DistanceReport report;
      const PosePair& p = poses[i];
      ExpectSameAsEveryRectangleFormed(*bunny_, *teapot_, p, tol.rel, tol.abs * scale_, warm);
      ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *bunny_, p.R2, p.T2, *teapot_, tol.rel, tol.abs * scale_, warm),
                ResultCode::Ok);
    }
  }
}

// The same on random soups with degenerate triangles, at scales from 2^-60 to 2^60, with the second
// model overlapping, near and far.
TEST(QueryDistance, LeftOutRectangleDistancesChangeNoBitOnRandomSoups) {
  std::mt19937 rng(20261219);
  std::uniform_real_distribution<Real> offset(-3, 3);
  for (int n1 : {2, 40, 300}) {
    for (int n2 : {1, 60}) {
      for (int k : {-60, 0, 60}) {
        const Vec3 centre = {0.5, 0, 0};
        std::vector<TriCorners> t1 = RandomSoup(rng, n1, 2.0), t2 = RandomSoup(rng, n2, 1.0, centre);
        for (auto* soup : {&t1, &t2})
          for (TriCorners& t : *soup)
            for (Vec3& c : t.p) c = {std::ldexp(c.x, k), std::ldexp(c.y, k), std::ldexp(c.z, k)};
        auto m1 = ModelFromTriangles(t1);
        auto m2 = ModelFromTriangles(t2);
        for (int pose = 0; pose < 6; ++pose) {
          SCOPED_TRACE(::testing::Message() << n1 << " x " << n2 << ", 2^" << k << ", pose " << pose);
          const Vec3 T1 = {offset(rng), offset(rng), offset(rng)}, T2 = {offset(rng), offset(rng), offset(rng)};
          const PosePair p{RandomRotation(rng), T1 * std::ldexp(1.0, k), RandomRotation(rng), T2 * std::ldexp(1.0, k)};
          for (const ToleranceCase& tol : kToleranceCases)
            ExpectSameAsEveryRectangleFormed(*m1, *m2, p, tol.rel, std::ldexp(tol.abs, k), pqp::DistanceCache{});
        }
      }
    }
  }
}

// --- Distance with a caller-held warm start -------------------------------------------------------

AnswerBytes ReportBytes(ResultCode code, const PQP_DistanceReport& r) {
  AnswerBytes out;
  out.Field("result", code);
  WriteDistance(out, r);
  return out;
}

DistanceCache CacheOfModels(const PQP_Model& m1, const PQP_Model& m2) {
  return {static_cast<std::int32_t>(m1.closest_tri - m1.tri_array),
          static_cast<std::int32_t>(m2.closest_tri - m2.tri_array)};
}

// The viewer's whole cycle, tick by tick: the cache query, chaining its cache as the viewer chains
// closest_tri, gives every bit of every report the model-seeded query gives, and keeps the same pair.
TEST(CachedDistance, MatchesTheModelSeededQueryOverTheViewersCycle) {
  ShippedMeshPair& meshes = Shipped();
  PQP_Model& m1 = *meshes.bunny;
  PQP_Model& m2 = *meshes.teapot;
  const PQP_Model& c1 = m1;
  const PQP_Model& c2 = m2;
  ResetClosest(m1, m2);
  DistanceCache cache;
  int moved = 0;
  const std::vector<PosePair> cycle = ViewerPoseSweep(kCycleTicks);
  ASSERT_EQ(cycle.size(), static_cast<std::size_t>(kCycleTicks));
  for (std::size_t t = 0; t < cycle.size(); ++t) {
    SCOPED_TRACE("tick " + std::to_string(t));
    const PosePair& p = cycle[t];
    const DistanceCache before = cache;
    PQP_DistanceReport expected, got;
    const ResultCode expected_code = QueryDistance(expected, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0);
    const ResultCode got_code = QueryDistance(got, p.R1, p.T1, c1, p.R2, p.T2, c2, 0, 0, cache);
    ASSERT_EQ(FirstDifference(ReportBytes(got_code, got), ReportBytes(expected_code, expected)), "");
    const DistanceCache in_models = CacheOfModels(m1, m2);
    ASSERT_EQ(cache.first_tri, in_models.first_tri);
    ASSERT_EQ(cache.second_tri, in_models.second_tri);
    moved += cache.first_tri != before.first_tri || cache.second_tri != before.second_tri;
  }
  ResetClosest(m1, m2);
  EXPECT_GT(moved, 100) << "the closest pair must move along the cycle";
}

TEST(CachedDistance, DefaultCacheIsTheColdStartOfAFreshModel) {
  ShippedMeshPair& meshes = Shipped();
  const std::vector<TriCorners> first = MeshTriangles(*meshes.bunny);
  const std::vector<TriCorners> second = MeshTriangles(*meshes.teapot);
  std::mt19937 rng(3);
  std::vector<PosePair> poses = ViewerPoseSweep(4);
  for (const PosePair& p : RandomPoses(rng, 4, 0.03)) poses.push_back(p);
  for (const PosePair& p : poses) {
    auto fresh1 = ModelFromTriangles(first);
    auto fresh2 = ModelFromTriangles(second);
    PQP_DistanceReport expected, got;
    const ResultCode expected_code = QueryDistance(expected, p.R1, p.T1, *fresh1, p.R2, p.T2, *fresh2, 0, 0);
    // The cache query runs on a second pair of fresh models, so nothing the first query wrote can help.
    auto other1 = ModelFromTriangles(first);
    auto other2 = ModelFromTriangles(second);
    DistanceCache cache;
    const ResultCode got_code = QueryDistance(got, p.R1, p.T1, *other1, p.R2, p.T2, *other2, 0, 0, cache);
    EXPECT_EQ(FirstDifference(ReportBytes(got_code, got), ReportBytes(expected_code, expected)), "");
    const DistanceCache left = CacheOfModels(*fresh1, *fresh2);
    EXPECT_EQ(cache.first_tri, left.first_tri);
    EXPECT_EQ(cache.second_tri, left.second_tri);
    EXPECT_EQ(other1->closest_tri, other1->tri_array) << "the cache query does not write the models";
    EXPECT_EQ(other2->closest_tri, other2->tri_array);
  }
}

TEST(CachedDistance, IndexOutsideItsModelIsTakenAsZero) {
  ShippedMeshPair& meshes = Shipped();
  const PQP_Model& m1 = *meshes.bunny;
  const PQP_Model& m2 = *meshes.teapot;
  // Apart, so the seed decides the work done and a wrong seed shows in the counters too.
  const PosePair p = ViewerPoseAtTick(100);
  DistanceCache cold;
  PQP_DistanceReport expected;
  const ResultCode expected_code = QueryDistance(expected, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0, cold);
  const DistanceCache cases[] = {
      {-1, 0},
      {0, -5},
      {m1.tri_count, 0},
      {0, m2.tri_count},
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const DistanceCache& c : cases) {
    SCOPED_TRACE(std::to_string(c.first_tri) + ", " + std::to_string(c.second_tri));
    DistanceCache cache = c;
    PQP_DistanceReport got;
    const ResultCode got_code = QueryDistance(got, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0, cache);
    EXPECT_EQ(FirstDifference(ReportBytes(got_code, got), ReportBytes(expected_code, expected)), "");
    EXPECT_EQ(cache.first_tri, cold.first_tri);
    EXPECT_EQ(cache.second_tri, cold.second_tri);
  }
  // One index in range is kept while the other is replaced.
  DistanceCache half = {cold.first_tri, -1};
  PQP_DistanceReport got;
  ASSERT_EQ(QueryDistance(got, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0, half), ResultCode::Ok);
  EXPECT_EQ(got.distance, expected.distance);
  EXPECT_GE(half.first_tri, 0);
  EXPECT_GE(half.second_tri, 0);
}

TEST(CachedDistance, RefusedAndNonFiniteQueriesLeaveTheCache) {
  ShippedMeshPair& meshes = Shipped();
  const PQP_Model& m1 = *meshes.bunny;
  PQP_Model unbuilt;
  const DistanceCache start = {5, 7};

  DistanceCache cache = start;
  PQP_DistanceReport report;
  report.distance = -3;
  EXPECT_EQ(QueryDistance(report, kIdentity, kZero, m1, kIdentity, kZero, unbuilt, 0, 0, cache),
            ResultCode::ModelNotBuilt);
  EXPECT_EQ(report.distance, -3);
  EXPECT_EQ(cache.first_tri, start.first_tri);
  EXPECT_EQ(cache.second_tri, start.second_tri);

  const Mat3 nan_rotation = {{{1, 0, 0}, {0, kNaN, 0}, {0, 0, 1}}};
  EXPECT_EQ(QueryDistance(report, kIdentity, kZero, m1, nan_rotation, kZero, *meshes.teapot, 0, 0, cache),
            ResultCode::Ok);
  EXPECT_TRUE(std::isnan(report.distance));
  EXPECT_EQ(report.tri_tests, 0);
  EXPECT_EQ(cache.first_tri, start.first_tri);
  EXPECT_EQ(cache.second_tri, start.second_tri);
}

// --- The contact-first distance --------------------------------------------------------------------

// m built from tris, triangle i with the id ids[i] (which need not be unique).
std::unique_ptr<PQP_Model> ModelWithIds(const std::vector<TriCorners>& tris, const std::vector<std::int32_t>& ids) {
  auto m = std::make_unique<PQP_Model>();
  m->BeginModel();
  for (std::size_t i = 0; i < tris.size(); ++i) m->AddTri(tris[i].p[0], tris[i].p[1], tris[i].p[2], ids[i]);
  m->EndModel();
  return m;
}

// What the contact-first query is checked against at one pose: the first-contact collision test and
// the plain query, both from the same start.
struct ContactFirstCheck {
  bool touching = false;
  Real plain_distance = 0;
};

// The contact-first query under `request` (contact_first set) at pose p from `start`, against the
// first-contact collision test and the plain query from the same start. Apart: every bit of the
// plain query's answer and cache, its counters plus the collision test's. Touching: distance 0, the
// collision's pair (by id, and by index a pair that intersects), the triangle distance's points for
// that pair, each on its triangle within `tol` (they need not coincide: two triangles that cross
// have no nearest points), and the collision's counters.
::testing::AssertionResult ContactFirstAgrees(const PQP_Model& m1, const PQP_Model& m2, const PosePair& p,
                                              DistanceRequest request, const DistanceCache& start, Real tol,
                                              ContactFirstCheck& check) {
  PQP_CollideResult contact;
  if (QueryCollision(contact, p.R1, p.T1, m1, p.R2, p.T2, m2, CollideRequest{1}) != ResultCode::Ok)
    return ::testing::AssertionFailure() << "collision refused";
  request.contact_first = false;
  PQP_DistanceReport plain;
  DistanceCache plain_cache = start;
  if (QueryDistance(plain, p.R1, p.T1, m1, p.R2, p.T2, m2, request, plain_cache) != ResultCode::Ok)
    return ::testing::AssertionFailure() << "plain query refused";
  request.contact_first = true;
  PQP_DistanceReport first;
  DistanceCache cache = start;
  if (QueryDistance(first, p.R1, p.T1, m1, p.R2, p.T2, m2, request, cache) != ResultCode::Ok)
    return ::testing::AssertionFailure() << "contact-first query refused";
  check.touching = contact.num_pairs > 0;
  check.plain_distance = plain.distance;
  if (!SameBits(first.R, plain.R) || !SameBits(first.T, plain.T) || first.rel_tolerance != request.rel_tolerance ||
      first.abs_tolerance != request.abs_tolerance)
    return ::testing::AssertionFailure() << "relative pose or tolerances differ";

  if (!check.touching) {
    if (!SameBits(first.distance, plain.distance) || !SameBits(first.closest1, plain.closest1) ||
        !SameBits(first.closest2, plain.closest2))
      return ::testing::AssertionFailure() << "apart: distance " << first.distance << ", plain " << plain.distance;
    if (cache.first_tri != plain_cache.first_tri || cache.second_tri != plain_cache.second_tri)
      return ::testing::AssertionFailure() << "apart: another cache than the plain query's";
    if (first.bv_tests != plain.bv_tests + contact.bv_tests || first.tri_tests != plain.tri_tests + contact.tri_tests)
      return ::testing::AssertionFailure()
             << "apart: counters " << first.bv_tests << "/" << first.tri_tests << ", plain " << plain.bv_tests << "/"
             << plain.tri_tests << ", collision " << contact.bv_tests << "/" << contact.tri_tests;
    return ::testing::AssertionSuccess();
  }

  if (!SameBits(first.distance, Real(0))) return ::testing::AssertionFailure() << "touching: " << first.distance;
  if (first.bv_tests != contact.bv_tests || first.tri_tests != contact.tri_tests)
    return ::testing::AssertionFailure() << "touching: counters " << first.bv_tests << "/" << first.tri_tests
                                         << ", collision " << contact.bv_tests << "/" << contact.tri_tests;
  if (cache.first_tri < 0 || cache.first_tri >= m1.tri_count || cache.second_tri < 0 ||
      cache.second_tri >= m2.tri_count)
    return ::testing::AssertionFailure() << "touching: cache outside the models";
  const Tri& s = m1.tri_array[cache.first_tri];
  const Tri& u = m2.tri_array[cache.second_tri];
  if (s.id != contact.pairs[0].first_id || u.id != contact.pairs[0].second_id)
    return ::testing::AssertionFailure() << "touching: the cache's ids (" << s.id << ", " << u.id
                                         << ") are not the collision's pair";
  Vec3 q[3];
  pqp::detail::MapCorners(first.R, first.T, u, q);
  if (pqp::detail::TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q[0], q[1], q[2]) != 1)
    return ::testing::AssertionFailure() << "touching: the cached pair does not intersect";
  Vec3 P, Q;
  PosedTriangleDistance(first.R, first.T, s, u, P, Q);
  if (!SameBits(first.closest1, P) || !SameBits(first.closest2, MTxV(first.R, Q - first.T)))
    return ::testing::AssertionFailure() << "touching: the points are not the pair's triangle distance points";
  if (!(PointTriangleDistanceSq(first.closest1, s.corner[0], s.corner[1], s.corner[2]) <= tol * tol) ||
      !(PointTriangleDistanceSq(first.closest2, u.corner[0], u.corner[1], u.corner[2]) <= tol * tol))
    return ::testing::AssertionFailure() << "touching: a point is off its triangle";
  // Where the collision finds a pair, the plain query's minimum is 0 up to rounding as well.
  if (!(plain.distance <= tol))
    return ::testing::AssertionFailure() << "touching: the plain query answers " << plain.distance;
  return ::testing::AssertionSuccess();
}

const DistanceRequest kContactFirstRequests[] = {{0, 0, true}, {0.05, 0, true}, {0, 1e-3, true}};

// The viewer's cycle (cold, and chained as the viewer chains its cache) and random poses around it.
TEST_F(ShippedMeshes, ContactFirstIsTheCollisionPairAtContactAndThePlainQueryApart) {
  std::vector<PosePair> poses = ViewerPoseSweep(kCycleTicks);
  std::mt19937 rng(77);
  for (const PosePair& p : RandomPoses(rng, 100, 0.3 * scale_)) poses.push_back(p);
  for (const DistanceRequest& request : kContactFirstRequests) {
    SCOPED_TRACE(::testing::Message() << "tolerances " << request.rel_tolerance << ", " << request.abs_tolerance);
    int touching = 0, apart = 0;
    DistanceCache chained;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      SCOPED_TRACE("pose " + std::to_string(i));
      ContactFirstCheck check;
      EXPECT_TRUE(ContactFirstAgrees(*bunny_, *teapot_, poses[i], request, DistanceCache{}, kRelTol * scale_, check));
      (check.touching ? touching : apart) += 1;
      // From the last pose's contact-first cache, as a trajectory runs it.
      EXPECT_TRUE(ContactFirstAgrees(*bunny_, *teapot_, poses[i], request, chained, kRelTol * scale_, check));
      PQP_DistanceReport report;
      ASSERT_EQ(QueryDistance(report, poses[i].R1, poses[i].T1, *bunny_, poses[i].R2, poses[i].T2, *teapot_, request,
                              chained),
                ResultCode::Ok);
    }
    EXPECT_GT(touching, 50);
    EXPECT_GT(apart, 50);
  }
}

// Soups that pass through each other, touch and lie apart; the second soup's ids repeat and run
// backwards, so the pair's indices cannot be read back from its ids.
TEST(ContactFirstDistance, AgreesOnRandomSoupsWhoseIdsAreNotTheirIndices) {
  std::mt19937 rng(41);
  std::uniform_real_distribution<Real> offset(-1, 1);
  int touching = 0, apart = 0;
  for (int n1 : {1, 5, 40, 150}) {
    for (int n2 : {1, 9, 80}) {
      auto m1 = ModelFromTriangles(RandomSoup(rng, n1, 2.0));
      std::vector<std::int32_t> ids(n2);
      for (int i = 0; i < n2; ++i) ids[i] = (n2 - i) / 3;
      auto m2 = ModelWithIds(RandomSoup(rng, n2, 1.0, {0.5, 0, 0}), ids);
      for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(::testing::Message() << n1 << " x " << n2 << ", pose " << k);
        const PosePair p{RandomRotation(rng),
                         {offset(rng), offset(rng), offset(rng)},
                         RandomRotation(rng),
                         {offset(rng), offset(rng), offset(rng)}};
        for (const DistanceRequest& request : kContactFirstRequests) {
          ContactFirstCheck check;
          EXPECT_TRUE(ContactFirstAgrees(*m1, *m2, p, request, DistanceCache{}, kRelTol * 10, check));
          (check.touching ? touching : apart) += 1;
        }
      }
    }
  }
  EXPECT_GT(touching, 30);
  EXPECT_GT(apart, 30);
}

// The request's constructor and defaults, and a pose that is not finite: the plain query's NaN answer,
// no collision test, the cache left as it was.
TEST(ContactFirstDistance, DefaultsAndAPoseThatIsNotFinite) {
  const DistanceRequest defaults;
  EXPECT_FALSE(defaults.contact_first);
  const DistanceRequest two{0.5, 0.25};
  EXPECT_EQ(two.rel_tolerance, 0.5);
  EXPECT_EQ(two.abs_tolerance, 0.25);
  EXPECT_FALSE(two.contact_first);
  EXPECT_TRUE((DistanceRequest{0, 0, true}.contact_first));

  ShippedMeshPair& meshes = Shipped();
  const Mat3 nan_rotation = {{{1, 0, 0}, {0, kNaN, 0}, {0, 0, 1}}};
  const Vec3 infinite = {0, kInf, 0};
  struct Case {
    const char* name;
    Mat3 R2;
    Vec3 T2;
  };
  const Case cases[] = {{"NaN in a rotation", nan_rotation, kZero}, {"infinite translation", kIdentity, infinite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistanceCache cache{5, 7};
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, kIdentity, kZero, *meshes.bunny, c.R2, c.T2, *meshes.teapot,
                            DistanceRequest{0, 0, true}, cache),
              ResultCode::Ok);
    EXPECT_TRUE(std::isnan(report.distance));
    EXPECT_TRUE(std::isnan(report.closest1.x));
    EXPECT_TRUE(std::isnan(report.closest2.z));
    EXPECT_EQ(report.bv_tests, 0);
    EXPECT_EQ(report.tri_tests, 0);
    EXPECT_EQ(cache.first_tri, 5);
    EXPECT_EQ(cache.second_tri, 7);
  }
  PQP_Model unbuilt;
  DistanceCache cache{5, 7};
  PQP_DistanceReport report;
  report.distance = -3;
  EXPECT_EQ(QueryDistance(report, kIdentity, kZero, *meshes.bunny, kIdentity, kZero, unbuilt,
                          DistanceRequest{0, 0, true}, cache),
            ResultCode::ModelNotBuilt);
  EXPECT_EQ(report.distance, -3);
  EXPECT_EQ(cache.first_tri, 5);
}

}  // namespace
