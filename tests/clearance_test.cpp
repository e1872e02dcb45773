// Clearance against a threshold: whether the models come closer than a given distance, with a witness
// pair when they do and a lower bound on the distance when they do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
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
      return ::testing::AssertionFailure()
             << "the witness at 0 is (" << r.first_id << ", " << r.second_id << "), the first contact ("
             << contact.first_id << ", " << contact.second_id << ")";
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
  // At clearance 0 as at any other: no contact test either, whose boxes would compare NaNs.
  for (const Real clearance : {1.0, 0.0}) {
    for (const BadPose& c : poses) {
      SCOPED_TRACE(std::string(c.name) + ", clearance " + std::to_string(clearance));
      PQP_ClearanceResult r = MarkedClearanceResult();
      const Vec3 T1 = c.T2.x == 1e308 ? Vec3{-1e308, 0, 0} : kZero;
      const std::string err = StderrOf(
          [&] { EXPECT_EQ(QueryClearance(r, c.R1, T1, *built, kIdentity, c.T2, *far, clearance), ResultCode::Ok); });
      EXPECT_EQ(err, "");
      EXPECT_FALSE(r.below);
      EXPECT_TRUE(std::isnan(r.distance));
      EXPECT_EQ(r.bv_tests, 0);
      EXPECT_EQ(r.tri_tests, 0);
      EXPECT_EQ(r.first_id, -1);
      EXPECT_EQ(r.clearance, clearance);
    }
  }
}

// --- Clearance 0: whether the models touch -----------------------------------------------------------

// Clearance 0 against the first-contact collision test at one pose: below exactly when it finds a
// pair, then its pair at distance 0 and its counters; otherwise the search's lower bound and at least
// the collision's work.
::testing::AssertionResult ZeroClearanceIsFirstContact(const PQP_Model& m1, const PQP_Model& m2, const PosePair& p,
                                                       bool& touching) {
  PQP_CollideResult c;
  PQP_ClearanceResult r;
  if (QueryCollision(c, p.R1, p.T1, m1, p.R2, p.T2, m2, CollideRequest{1}) != ResultCode::Ok ||
      QueryClearance(r, p.R1, p.T1, m1, p.R2, p.T2, m2, 0) != ResultCode::Ok)
    return ::testing::AssertionFailure() << "a query refused";
  touching = c.num_pairs > 0;
  if (r.below != touching) return ::testing::AssertionFailure() << "below " << r.below << ", touching " << touching;
  if (touching) {
    if (r.first_id != c.pairs[0].first_id || r.second_id != c.pairs[0].second_id || !SameBits(r.distance, Real(0)) ||
        r.bv_tests != c.bv_tests || r.tri_tests != c.tri_tests)
      return ::testing::AssertionFailure()
             << "witness (" << r.first_id << ", " << r.second_id << ") at " << r.distance << ", " << r.bv_tests << "/"
             << r.tri_tests << "; the collision's (" << c.pairs[0].first_id << ", " << c.pairs[0].second_id << "), "
             << c.bv_tests << "/" << c.tri_tests;
  } else if (!(r.distance >= 0) || r.first_id != -1 || r.bv_tests < c.bv_tests || r.tri_tests < c.tri_tests) {
    return ::testing::AssertionFailure() << "apart: bound " << r.distance << ", id " << r.first_id << ", " << r.bv_tests
                                         << "/" << r.tri_tests;
  }
  return ::testing::AssertionSuccess();
}

TEST(ZeroClearance, IsTheFirstContactAtTenThousandPosesOfTheShippedMeshes) {
  ShippedMeshPair& meshes = Shipped();
  std::mt19937 rng(10000);
  std::vector<PosePair> poses = ViewerPoseSweep(1600);
  for (const PosePair& p : RandomPoses(rng, 8400, 0.05)) poses.push_back(p);
  ASSERT_EQ(poses.size(), 10000u);
  int touching = 0;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    bool t = false;
    EXPECT_TRUE(ZeroClearanceIsFirstContact(*meshes.bunny, *meshes.teapot, poses[i], t)) << "pose " << i;
    touching += t;
  }
  EXPECT_GT(touching, 1000);
  EXPECT_LT(touching, 9000);

  // The batch at 0 gives the collision batch's first pairs, at every thread count.
  std::vector<pqp::PosePair> batch_poses;
  for (const PosePair& p : poses) batch_poses.push_back(pqp::PosePair{p.R1, p.T1, p.R2, p.T2});
  std::vector<CollideAnswer> contacts(poses.size());
  ASSERT_EQ(CollideBatch(*meshes.bunny, *meshes.teapot, batch_poses.data(), batch_poses.size(), CollideRequest{1},
                         contacts.data()),
            ResultCode::Ok);
  for (const int threads : {1, 4, 0}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::vector<ClearanceAnswer> answers(poses.size());
    ASSERT_EQ(ClearanceBatch(*meshes.bunny, *meshes.teapot, batch_poses.data(), batch_poses.size(), 0, answers.data(),
                             BatchOptions{threads}),
              ResultCode::Ok);
    int disagreeing = 0;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const bool touches = contacts[i].num_pairs > 0;
      disagreeing +=
          answers[i].below != touches || (touches && (answers[i].first_id != contacts[i].first_pair.first_id ||
                                                      answers[i].second_id != contacts[i].first_pair.second_id));
    }
    EXPECT_EQ(disagreeing, 0);
  }
}

TEST(ZeroClearance, IsTheFirstContactOnRandomSoups) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<Real> offset(-1.5, 1.5);
  int touching = 0, total = 0;
  for (int scene = 0; scene < 20; ++scene) {
    auto m1 = ModelFromTriangles(RandomSoupWithSlivers(rng, 10 + 7 * scene, 2.0, {0, 0, 0}));
    auto m2 = ModelFromTriangles(RandomSoup(rng, 5 + 5 * scene, 1.0, {0.3, 0, 0}));
    for (int k = 0; k < 100; ++k) {
      const PosePair p{RandomRotation(rng),
                       {offset(rng), offset(rng), offset(rng)},
                       RandomRotation(rng),
                       {offset(rng), offset(rng), offset(rng)}};
      bool t = false;
      EXPECT_TRUE(ZeroClearanceIsFirstContact(*m1, *m2, p, t)) << "scene " << scene << ", pose " << k;
      touching += t;
      ++total;
    }
  }
  EXPECT_GT(touching, total / 10);
  EXPECT_LT(touching, total - total / 10);
}

// --- Near touching: the band the answers keep -----------------------------------------------------

// A mesh and a square wall beyond its largest x, `gap` away as asked for: the wall's plane is the
// double nearest to max x + gap, so the true gap is that double minus max x, which Sterbenz's lemma
// makes exact. The wall spans the mesh's y and z range with room to spare, so the nearest points are
// the mesh's outermost vertex and its foot on the wall.
struct WallScene {
  std::unique_ptr<PQP_Model> wall;
  Real true_gap;
  Real largest_coordinate;  // of the mesh and the wall, as placed in their own coordinates
};

WallScene WallBeside(const PQP_Model& mesh, Real gap, Real shift = 0) {
  Real max_x = -kInf, largest = 0;
  Vec3 lo = {kInf, kInf, kInf}, hi = {-kInf, -kInf, -kInf};
  for (int i = 0; i < mesh.tri_count; ++i)
    for (const Vec3& c : mesh.tri_array[i].corner) {
      max_x = std::max(max_x, c.x);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
        largest = std::max(largest, std::fabs(c[k]));
      }
    }
  const Real x = max_x + gap;
  const Real y0 = lo.y - (hi.y - lo.y), y1 = hi.y + (hi.y - lo.y);
  const Real z0 = lo.z - (hi.z - lo.z), z1 = hi.z + (hi.z - lo.z);
  WallScene scene;
  scene.wall =
      ModelFromTriangles({{{{x, y0, z0}, {x, y1, z0}, {x, y1, z1}}}, {{{x, y0, z0}, {x, y1, z1}, {x, y0, z1}}}});
  scene.true_gap = static_cast<Real>(static_cast<long double>(x) - static_cast<long double>(max_x) +
                                     static_cast<long double>(shift));
  for (Real c : {x, x + shift, y0, y1, z0, z1}) largest = std::max(largest, std::fabs(c));
  scene.largest_coordinate = largest;
  return scene;
}

Real Ulp(Real x) { return std::nextafter(std::fabs(x), kInf) - std::fabs(x); }

// The band every distance-like answer keeps: a relative 1e-12 of the distance and 8 units in the
// last place of the largest coordinate the two models' triangles hold in their own frames.
Real Band(Real gap, Real largest_coordinate) { return 1e-12 * gap + 8 * Ulp(largest_coordinate); }

// Each shipped mesh beside a wall, at gaps from 1e-10 to 1e-19 of the mesh's size: at the identity,
// under a common rotation and translation (a gap along an arbitrary direction), and with the wall's
// model shifted in x by its pose (the second model's coordinates rounded where they are mapped).
// The distance, plain and contact-first, lies within the band of the true gap; clearances outside
// the band are answered right; and at gaps the band swallows, a distance of 0 or a contact found
// means the true gap is within the band.
TEST(NearTouching, DistanceAndClearanceKeepTheBand) {
  ShippedMeshPair& meshes = Shipped();
  std::mt19937 rng(99);
  constexpr Real kMeshSize = 0.05;
  int asked = 0, inside_band = 0, zero_without_contact = 0;
  for (const PQP_Model* mesh :
       {static_cast<const PQP_Model*>(meshes.bunny.get()), static_cast<const PQP_Model*>(meshes.teapot.get())}) {
    for (int e = 10; e <= 19; ++e) {
      for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE(::testing::Message() << "gap 1e-" << e << " of the size, pose " << k);
        // k odd: the wall's model shifted by s in its pose, rotations the identity; k even: a common
        // pose of both models, k = 0 the identity.
        const Real s = k % 2 == 1 ? 0.125 * (k % 5 + 1) : 0;
        const WallScene scene = WallBeside(*mesh, std::pow(10.0, -e) * kMeshSize - s, s);
        const Mat3 R = k % 2 == 0 && k > 0 ? RandomRotation(rng) : kIdentity;
        const Vec3 T1 = {0.3 * (k % 3), -0.1, 0.05 * k};
        const Vec3 T2 = {T1.x + s, T1.y, T1.z};
        const Real gap = std::max(scene.true_gap, Real(0));
        const Real band = Band(gap, scene.largest_coordinate);
        inside_band += gap <= band;

        PQP_DistanceReport plain, first;
        DistanceCache plain_cache, first_cache;
        ASSERT_EQ(QueryDistance(plain, R, T1, *mesh, R, T2, *scene.wall, DistanceRequest{}, plain_cache),
                  ResultCode::Ok);
        ASSERT_EQ(QueryDistance(first, R, T1, *mesh, R, T2, *scene.wall, DistanceRequest{0, 0, true}, first_cache),
                  ResultCode::Ok);
        PQP_CollideResult contact;
        ASSERT_EQ(QueryCollision(contact, R, T1, *mesh, R, T2, *scene.wall, CollideRequest{1}), ResultCode::Ok);
        EXPECT_LE(std::fabs(plain.distance - gap), band) << "distance " << plain.distance << ", true gap " << gap;
        EXPECT_LE(std::fabs(first.distance - gap), band) << "contact-first " << first.distance << ", gap " << gap;
        // What 0 means at this scale: within the band of touching, not necessarily touching.
        if (plain.distance == 0 || contact.num_pairs > 0) {
          EXPECT_LE(gap, band);
        }
        if (contact.num_pairs > 0) {
          EXPECT_LE(plain.distance, band);
        }
        zero_without_contact += plain.distance == 0 && contact.num_pairs == 0;

        const Real clearances[] = {gap * (1 - 1e-9), gap * (1 + 1e-9), gap - 2 * band,
                                   gap + 2 * band,   gap / 2,          2 * gap};
        for (const Real c : clearances) {
          if (!(c > 0) || std::fabs(c - gap) <= band) continue;
          PQP_ClearanceResult r;
          ASSERT_EQ(QueryClearance(r, R, T1, *mesh, R, T2, *scene.wall, c), ResultCode::Ok);
          EXPECT_EQ(r.below, gap < c) << "clearance " << c << ", true gap " << gap << ", band " << band;
          ++asked;
        }
      }
    }
  }
  EXPECT_GT(asked, 300);
  EXPECT_GT(inside_band, 20) << "gaps below the coordinates' rounding must be among those tried";
  // Among them, poses where the distance is 0 and yet the collision test finds no pair: the gap lies
  // below the coordinates' rounding, and the relation above still holds there.
  EXPECT_GT(zero_without_contact, 0);
}

}  // namespace
