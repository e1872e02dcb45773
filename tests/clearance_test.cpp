// Clearance against a threshold: whether the models come closer than a given distance, with a witness
// pair when they do and a lower bound on the distance when they do not.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "brute_distance.h"
#include "distance_internal.h"
#include "expect.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::PosedTriangleDistance;

namespace {

// The triangle of m whose id is `id`.
const Tri& TriangleWithId(const PQP_Model& m, std::int32_t id) {
  for (int i = 0; i < m.tri_count; ++i)
    if (m.tri_array[i].id == id) return m.tri_array[i];
  ADD_FAILURE() << "no triangle with id " << id;
  return m.tri_array[0];
}

AnswerBytes ClearanceBytes(const PQP_ClearanceResult& r) {
  AnswerBytes out;
  WriteClearance(out, r);
  return out;
}

// A result that no query would leave, to show that a refused call left it as it was.
PQP_ClearanceResult MarkedClearanceResult() {
  PQP_ClearanceResult r;
  r.bv_tests = 77;
  r.tri_tests = 78;
  r.T = {5, 6, 7};
  r.clearance = 79;
  r.below = true;
  r.distance = -3;
  r.first_id = 80;
  r.second_id = 81;
  return r;
}

// Clearances within this relative distance of the true minimum may go either way (the volume bounds
// are lower bounds up to their rounding); the tests keep out of this band.
constexpr Real kBand = 1e-12;

// The first pair the first-contact collision test reports at a pose, {-1, -1} when nothing touches.
ContactPair FirstContactAt(const PosePair& p, const PQP_Model& m1, const PQP_Model& m2) {
  PQP_CollideResult c;
  EXPECT_EQ(QueryCollision(c, p.R1, p.T1, m1, p.R2, p.T2, m2, CollideRequest{1}), ResultCode::Ok);
  return c.num_pairs > 0 ? c.pairs[0] : ContactPair{-1, -1};
}

// Checks one clearance answer against `exact`, the minimum distance at the pose it was asked at, and
// `contact`, the first-contact collision test's pair there: at clearance 0 the answer is whether the
// models touch, its witness that pair at distance 0.
::testing::AssertionResult ClearanceAgrees(const PQP_ClearanceResult& r, const PQP_Model& m1, const PQP_Model& m2,
                                           Real clearance, Real exact, const ContactPair& contact) {
  if (r.clearance != clearance) return ::testing::AssertionFailure() << "clearance field " << r.clearance;
  const bool touching = contact.first_id != -1;
  if (r.below != (clearance == 0 ? touching : exact < clearance))
    return ::testing::AssertionFailure() << "below " << r.below << " at clearance " << clearance << ", minimum "
                                         << exact << ", touching " << touching;
  if (r.below) {
    if (!(r.distance < clearance || (clearance == 0 && r.distance == 0)) || !(r.distance >= exact))
      return ::testing::AssertionFailure()
             << "witness at " << r.distance << ", clearance " << clearance << ", minimum " << exact;
    if (clearance == 0 && (r.first_id != contact.first_id || r.second_id != contact.second_id))
      return ::testing::AssertionFailure() << "the witness at 0 is (" << r.first_id << ", " << r.second_id
                                           << "), the first contact (" << contact.first_id << ", "
                                           << contact.second_id << ")";
    const Tri& s = TriangleWithId(m1, r.first_id);
    const Tri& u = TriangleWithId(m2, r.second_id);
    Vec3 P, Q;
    const Real d = PosedTriangleDistance(r.R, r.T, s, u, P, Q);
    if (clearance != 0 && !SameBits(d, r.distance))
      return ::testing::AssertionFailure() << "the witness pair is " << d << " apart, reported " << r.distance;
    if (!SameBits(P, r.closest1) || !SameBits(MTxV(r.R, Q - r.T), r.closest2))
      return ::testing::AssertionFailure() << "the witness points are not the pair's closest points";
  } else {
    if (!(r.distance >= clearance && r.distance <= exact))
      return ::testing::AssertionFailure()
             << "lower bound " << r.distance << " outside [" << clearance << ", " << exact << "]";
    if (r.first_id != -1 || r.second_id != -1 || !std::isnan(r.closest1.x) || !std::isnan(r.closest2.z))
      return ::testing::AssertionFailure() << "a result without a witness names one";
  }
  return ::testing::AssertionSuccess();
}

// The clearances asked at a pose whose minimum is `exact`, in a scene of size `size`: 0 asks for
// contact, a tiny one catches little more, the two just outside the band around the minimum, and
// one larger than the scene.
std::vector<Real> ClearancesAround(Real exact, Real size) {
  return {0, 1e-300, exact * (1 - 1e-9), exact * (1 + 1e-9), 0.01 * size, 10 * size};
}

TEST(Clearance, AgreesWithTheExactDistanceOnTheShippedMeshes) {
  ShippedMeshPair& meshes = Shipped();
  PQP_Model& m1 = *meshes.bunny;
  PQP_Model& m2 = *meshes.teapot;
  std::mt19937 rng(5);
  std::vector<PosePair> poses = ViewerPoseSweep(100);
  for (const PosePair& p : RandomPoses(rng, 100, 0.04)) poses.push_back(p);
  constexpr Real kSceneSize = 0.079;

  int below = 0, above = 0, touching = 0;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    SCOPED_TRACE("pose " + std::to_string(i));
    const PosePair& p = poses[i];
    PQP_DistanceReport exact;
    ResetClosest(m1, m2);
    ASSERT_EQ(QueryDistance(exact, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0), ResultCode::Ok);
    touching += exact.distance == 0;
    for (Real d : ClearancesAround(exact.distance, kSceneSize)) {
      if (std::fabs(d - exact.distance) <= kBand * exact.distance && d != 0) continue;
      PQP_ClearanceResult r;
      ASSERT_EQ(QueryClearance(r, p.R1, p.T1, m1, p.R2, p.T2, m2, d), ResultCode::Ok);
      EXPECT_TRUE(ClearanceAgrees(r, m1, m2, d, exact.distance, FirstContactAt(p, m1, m2))) << "clearance " << d;
      EXPECT_TRUE(ExpectSameBits(r.R, exact.R));
      EXPECT_TRUE(ExpectSameBits(r.T, exact.T));
      (r.below ? below : above) += 1;
    }
  }
  ResetClosest(m1, m2);
  EXPECT_GT(touching, 20);
  EXPECT_LT(touching, 180) << "the poses must hold apart ones as well";
  EXPECT_GT(below, 300);
  EXPECT_GT(above, 300);
}

TEST(Clearance, AgreesWithAllPairsOnRandomSoupsWithDegenerateTriangles) {
  std::mt19937 rng(23);
  int below = 0, above = 0;
  for (int scene = 0; scene < 8; ++scene) {
    SCOPED_TRACE("scene " + std::to_string(scene));
    const Real gap = 0.5 * scene;  // from interpenetrating soups to soups well apart
    auto m1 = ModelFromTriangles(RandomSoupWithSlivers(rng, 60, 2.0, {0, 0, 0}));
    auto m2 = ModelFromTriangles(RandomSoupWithSlivers(rng, 45, 1.5, {gap, 0.1, 0}));
    for (const PosePair& p : RandomPoses(rng, 6, 0.2 * scene)) {
      const Real exact = AllPairsDistance(p.R1, p.T1, *m1, p.R2, p.T2, *m2);
      std::vector<Real> clearances = ClearancesAround(exact, 4.0);
      clearances.push_back(exact);  // nothing is strictly closer than the minimum
      for (Real d : clearances) {
        PQP_ClearanceResult r;
        ASSERT_EQ(QueryClearance(r, p.R1, p.T1, *m1, p.R2, p.T2, *m2, d), ResultCode::Ok);
        EXPECT_TRUE(ClearanceAgrees(r, *m1, *m2, d, exact, FirstContactAt(p, *m1, *m2))) << "clearance " << d;
        (r.below ? below : above) += 1;
      }
    }
  }
  EXPECT_GT(below, 60);
  EXPECT_GT(above, 60);
}

// Two one-triangle models exactly 1 apart: both roots are leaves, so the query measures the one pair.
TEST(Clearance, OneTrianglePairAtItsOwnDistance) {
  auto a = ModelFromTriangles({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
  auto b = ModelFromTriangles({{{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}}});
  struct Case {
    const char* name;
    Real clearance;
    bool below;
    std::int32_t bv_tests;  // at 0, the contact test's root box test comes first
  };
  const Case cases[] = {
      {"equal to the distance", 1, false, 0},
      {"just above it", std::nextafter(Real(1), Real(2)), true, 0},
      {"zero", 0, false, 1},
      {"infinite", kInf, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_ClearanceResult r;
    ASSERT_EQ(QueryClearance(r, kIdentity, kZero, *a, kIdentity, kZero, *b, c.clearance), ResultCode::Ok);
    EXPECT_EQ(r.below, c.below);
    EXPECT_EQ(r.distance, 1) << "the one measured pair is both the witness and the bound";
    EXPECT_EQ(r.tri_tests, 1);
    EXPECT_EQ(r.bv_tests, c.bv_tests);
    if (c.below) {
      // One point straight above the other, each on its own triangle, in its own model's coordinates.
      EXPECT_EQ(r.closest1.z, 0);
      EXPECT_EQ(r.closest2.z, 1);
      EXPECT_TRUE(ExpectVecNear(r.closest2 - r.closest1, Vec3{0, 0, 1}, 1e-15));
      EXPECT_EQ(r.first_id, 0);
      EXPECT_EQ(r.second_id, 0);
    }
  }
}

// Stopping at the first closer pair: with an infinite clearance every bound is below it, so the
// search goes straight down the nearer-first path to one leaf pair and stops there.
TEST(Clearance, StopsAtTheFirstCloserPair) {
  ShippedMeshPair& meshes = Shipped();
  for (const PosePair& p : ViewerPoseSweep(16)) {
    PQP_ClearanceResult r;
    ASSERT_EQ(QueryClearance(r, p.R1, p.T1, *meshes.bunny, p.R2, p.T2, *meshes.teapot, kInf), ResultCode::Ok);
    EXPECT_TRUE(r.below);
    EXPECT_EQ(r.tri_tests, 1);
    EXPECT_GT(r.bv_tests, 2);
  }
}

TEST(Clearance, RefusesBadClearancesAndUnbuiltModelsAndAnswersNaNAtBadPoses) {
  const std::vector<TriCorners> tri = {SomeTriangle(0)};
  auto built = ModelFromTriangles(tri);
  PQP_Model unbuilt;
  struct Refused {
    const char* name;
    Real clearance;
    const PQP_Model* second;
    ResultCode code;
    const char* message;
  };
  const Refused refused[] = {
      {"negative", -1, built.get(), ResultCode::InvalidArgument,
       "PQP Error! QueryClearance(): clearance must be a number >= 0, got -1\n"},
      {"NaN", kNaN, built.get(), ResultCode::InvalidArgument,
       "PQP Error! QueryClearance(): clearance must be a number >= 0, got nan\n"},
      {"minus infinity", -kInf, built.get(), ResultCode::InvalidArgument,
       "PQP Error! QueryClearance(): clearance must be a number >= 0, got -inf\n"},
      {"NaN and an unbuilt model", kNaN, &unbuilt, ResultCode::InvalidArgument,
       "PQP Error! QueryClearance(): clearance must be a number >= 0, got nan\n"},
      {"an unbuilt model", 1, &unbuilt, ResultCode::ModelNotBuilt, ""},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    PQP_ClearanceResult r = MarkedClearanceResult();
    const AnswerBytes before = ClearanceBytes(r);
    ResultCode code = ResultCode::Ok;
    const std::string err =
        StderrOf([&] { code = QueryClearance(r, kIdentity, kZero, *built, kIdentity, kZero, *c.second, c.clearance); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(FirstDifference(ClearanceBytes(r), before), "");
  }

  // -0 is a number >= 0: asked like 0, whether the models touch. A triangle touches itself.
  PQP_ClearanceResult zero;
  EXPECT_EQ(QueryClearance(zero, kIdentity, kZero, *built, kIdentity, kZero, *built, -0.0), ResultCode::Ok);
  EXPECT_TRUE(zero.below);
  EXPECT_EQ(zero.distance, 0);
  EXPECT_EQ(zero.first_id, 0);
  EXPECT_EQ(zero.second_id, 0);

  const Mat3 nan_rotation = {{{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  struct BadPose {
    const char* name;
    Mat3 R1;
    Vec3 T2;
  };
  const BadPose poses[] = {
      {"NaN in a rotation", nan_rotation, kZero},
      {"infinity in a translation", kIdentity, {0, kInf, 0}},
      {"overflowing relative pose", kIdentity, {1e308, 0, 0}},
  };
  auto far = ModelFromTriangles(tri);
  for (const BadPose& c : poses) {
    SCOPED_TRACE(c.name);
    PQP_ClearanceResult r = MarkedClearanceResult();
    const Vec3 T1 = c.T2.x == 1e308 ? Vec3{-1e308, 0, 0} : kZero;
    const std::string err =
        StderrOf([&] { EXPECT_EQ(QueryClearance(r, c.R1, T1, *built, kIdentity, c.T2, *far, 1), ResultCode::Ok); });
    EXPECT_EQ(err, "");
    EXPECT_FALSE(r.below);
    EXPECT_TRUE(std::isnan(r.distance));
    EXPECT_EQ(r.bv_tests, 0);
    EXPECT_EQ(r.tri_tests, 0);
    EXPECT_EQ(r.first_id, -1);
    EXPECT_EQ(r.clearance, 1);
  }
}

}  // namespace
