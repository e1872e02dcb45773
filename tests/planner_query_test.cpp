// The single queries a motion planner asks many times: collision under a pair limit, clearance
// against a threshold, distance with a caller-held warm start, and models built from arrays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "brute_distance.h"
#include "distance_internal.h"
#include "expect.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"
#include "test_math.h"
#include "viewer_state.h"

using pqp::CollideRequest;
using pqp::ContactPair;
using pqp::DistanceCache;
using pqp::Mat3;
using pqp::MTxV;
using pqp::PQP_ClearanceResult;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryClearance;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Tri;
using pqp::Vec3;
using pqp::detail::PosedTriangleDistance;
using pqp::mesh::ObjModel;

namespace {

constexpr Vec3 kZero = {0, 0, 0};

// Owns the two meshes for as long as the binary runs. Scenes and tests borrow raw pointers or
// references to them, so nothing may replace these pointers while a test is running.
struct Shipped {
  std::unique_ptr<ObjModel> bunny = LoadShippedMesh("bunny.obj");
  std::unique_ptr<ObjModel> teapot = LoadShippedMesh("wt_teapot.obj");
};

// Read once for the whole binary; the tests that run the distance query on them put closest_tri back.
Shipped& ShippedMeshes() {
  // The function-local static loads the meshes on the first call and hands the same mutable
  // objects to each later caller. Whatever a test writes into them is therefore visible to the
  // tests that run after it.
  static Shipped meshes;
  return meshes;
}

// The distance query without a cache starts from closest_tri and writes it, so an earlier query
// would otherwise decide the seed and the work counters of a later one. Pointing it at tri_array
// again means index 0, the first triangle. Both models must already be built.
void ResetClosest(PQP_Model& m1, PQP_Model& m2) {
  m1.closest_tri = m1.tri_array;
  m2.closest_tri = m2.tri_array;
}

// Random rigid poses of both models about the origin, translations within `reach` of it.
std::vector<PosePair> RandomPoses(std::mt19937& rng, int count, Real reach) {
  // Each coordinate is drawn on its own, so the translations fill a cube and not a ball: with
  // reach 0.4 a translation can be almost 0.69 long. A reach of 0, as scene 0 of the soup test
  // passes, gives zero translations with random rotations.
  std::uniform_real_distribution<Real> offset(-reach, reach);
  std::vector<PosePair> poses;
  // The elements of a braced list are evaluated from left to right, so the draws come in the fixed
  // order R1, T1, R2, T2. A given seed therefore yields the same poses on each run; drawing inside
  // ordinary function arguments would lose that order.
  for (int i = 0; i < count; ++i)
    poses.push_back({RandomRotation(rng),
                     {offset(rng), offset(rng), offset(rng)},
                     RandomRotation(rng),
                     {offset(rng), offset(rng), offset(rng)}});
  return poses;
}

// A random soup with slivers (one corner a hair off the opposite edge) added to the points and
// segments RandomSoup already mixes in.
std::vector<TriCorners> SoupWithSlivers(std::mt19937& rng, int n, Real extent, Vec3 center) {
  std::vector<TriCorners> tris = RandomSoup(rng, n, extent, center);
  // Every fifth triangle is rewritten, starting with index 0, and the others stay as RandomSoup
  // made them. In a soup of 120 triangles that is 24 slivers, at 0, 5, up to 115.
  for (std::size_t i = 0; i < tris.size(); i += 5) {
    TriCorners& t = tris[i];
    // The third corner goes five eighths of the way along the edge from corner 0 to corner 1 and
    // is then pushed off by 1e-9 of the extent on each axis. With extent 2 the push is 2e-9 per
    // axis, so the area is nearly zero but usually not exactly zero.
    t.p[2] = t.p[0] + (t.p[1] - t.p[0]) * 0.625 + Vec3{1e-9, -1e-9, 1e-9} * extent;
  }
  return tris;
}

// The triangle of m whose id is `id`.
const Tri& TriangleWithId(const PQP_Model& m, std::int32_t id) {
  // Searches by id and not by index, so it does not rely on the order in which the built model
  // keeps its triangles.
  for (int i = 0; i < m.tri_count; ++i)
    if (m.tri_array[i].id == id) return m.tri_array[i];
  // ADD_FAILURE marks the test as failed without leaving the function, which still owes its caller
  // a reference. The first triangle serves for that, so the model must hold at least one.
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
  // The combination is one no answer can have: below is set while the distance is negative. The
  // ids 80 and 81 also differ from the -1 of a result without a witness. R and the closest points
  // are left as constructed.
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

// --- Collision under a pair limit -----------------------------------------------------------------

struct CollideScene {
  // The model pointers are borrowed, so the models must outlive the scene list. The name is used
  // only for the trace printed with a failure.
  std::string name;
  const PQP_Model* first;
  const PQP_Model* second;
  PosePair pose;
};

// The limits asked at each scene, for a full answer of `full` pairs: 0 (all), 1, 2, the full count,
// and more than it.
std::vector<std::int32_t> LimitsFor(std::int32_t full) { return {0, 1, 2, full, full + 1, full + 40}; }

// The unlimited query on the same scene is the reference, and the limited answer must repeat its
// first pairs in the same order, not just hold some valid subset. The counters are compared too,
// since a limit that merely trimmed a complete answer would save no work.
TEST(PairLimitedCollision, PairsAreThePrefixOfTheFullAnswerAndTheWorkNoMore) {
  Shipped& meshes = ShippedMeshes();
  std::mt19937 rng(41);
  auto soup1 = BuildModel(SoupWithSlivers(rng, 120, 2.0, {0, 0, 0}));
  auto soup2 = BuildModel(SoupWithSlivers(rng, 120, 2.0, {0.3, 0.2, 0.1}));
  const std::vector<TriCorners> teapot_tris = MeshTriangles(*meshes.teapot);
  // A second model built from the teapot's own triangles gives two distinct objects with equal
  // geometry. At the same pose each triangle lies exactly on its twin.
  auto teapot_copy = BuildModel(teapot_tris);

  std::vector<CollideScene> scenes = {
      {"shipped, overlapping (tick 400)", meshes.bunny.get(), meshes.teapot.get(), ViewerPoseAtTick(400)},
      {"shipped, far apart (tick 0)", meshes.bunny.get(), meshes.teapot.get(), ViewerPoseAtTick(0)},
      {"teapot on its copy, same pose", meshes.teapot.get(), teapot_copy.get(),
       PosePair{kIdentity, kZero, kIdentity, kZero}},
  };
  for (const PosePair& pose : ViewerPoseSweep(40))
    scenes.push_back({"viewer sweep", meshes.bunny.get(), meshes.teapot.get(), pose});
  // The reach follows the size of the models: 0.02 for the small shipped meshes, 0.4 for the soups
  // of extent 2 below. Much larger offsets would leave most random poses without contact and so
  // with no pairs to cut.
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
    // Counts the scenes in which the limits 1 and 2 both cut the answer short. The total is
    // checked after the loop, because scenes with few pairs would pass the prefix checks without
    // testing a cut.
    with_many_pairs += full.num_pairs > 2;

    // For short answers the list repeats itself or falls below its own fixed entries, which does
    // no harm. A full count of 0 gives the limits 0, 1, 2, 0, 1 and 40, and all of them must
    // return no pairs.
    for (std::int32_t k : LimitsFor(full.num_pairs)) {
      SCOPED_TRACE("max_pairs " + std::to_string(k));
      PQP_CollideResult limited;
      ASSERT_EQ(QueryCollision(limited, p.R1, p.T1, *s.first, p.R2, p.T2, *s.second, CollideRequest{k}),
                ResultCode::Ok);
      // A limit of 0 means no limit, so it needs its own case: std::min would turn it into an
      // expected count of 0. With 5 pairs in full, limit 0 expects 5, limit 2 expects 2 and limit
      // 45 expects 5.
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
      // A limit equal to the full count falls into neither branch. The query may stop as soon as
      // it has the last pair, so its counters may be lower than those of the full query or equal
      // to them, and only the two bounds above apply.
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
  auto a = BuildModel(tri);
  auto b = BuildModel(tri);
  PQP_CollideResult result;
  // No measured duration is negative, so the check for a value of at least 0 at the end proves
  // that the query wrote this field.
  result.query_seconds = -1;
  result.SizeTo(100);
  ContactPair* const array = result.pairs;
  // Each model has a single triangle, so one volume test and one triangle test are all the work
  // there is. The limit of 1 is reached by the only pair, and the array made by SizeTo has far
  // more room than that.
  ASSERT_EQ(QueryCollision(result, kIdentity, kZero, *a, kIdentity, kZero, *b, CollideRequest{1}), ResultCode::Ok);
  EXPECT_EQ(result.num_pairs, 1);
  EXPECT_EQ(result.bv_tests, 1);
  EXPECT_EQ(result.tri_tests, 1);
  EXPECT_EQ(result.pairs, array) << "a result with room keeps its array";
  EXPECT_EQ(result.pair_capacity, 100);
  EXPECT_GE(result.query_seconds, 0) << "the duration is filled as by the full query";
}

// The third case combines a negative limit with an unbuilt model. It must answer InvalidArgument
// and not ModelNotBuilt, which fixes the order of the two checks. The last case has a valid limit,
// so the model check is reached, and that one prints nothing.
TEST(PairLimitedCollision, RefusesANegativeLimitBeforeLookingAtTheModels) {
  const std::vector<TriCorners> tri = {SomeTriangle(0)};
  auto built = BuildModel(tri);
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
    // The result first receives a real answer, so a refused call that cleared it would show up as
    // a difference. An empty result would hide this.
    ASSERT_EQ(QueryCollision(result, kIdentity, kZero, *built, kIdentity, kZero, *built), ResultCode::Ok);
    result.query_seconds = -7;
    AnswerBytes before;
    WriteCollision(before, result, ResultFields::Everything);
    ResultCode code = ResultCode::Ok;
    // The lambda returns nothing, so the result code leaves it through a captured variable. That
    // variable starts as Ok, a value none of the cases expects, so it has to be overwritten for
    // the test to pass.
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

// --- Clearance ------------------------------------------------------------------------------------

// Clearances within this relative distance of the true minimum may go either way (the volume bounds
// are lower bounds up to their rounding); the tests keep out of this band.
constexpr Real kBand = 1e-12;

// Checks one clearance answer against `exact`, the minimum distance at the pose it was asked at.
::testing::AssertionResult ClearanceAgrees(const PQP_ClearanceResult& r, const PQP_Model& m1, const PQP_Model& m2,
                                           Real clearance, Real exact) {
  if (r.clearance != clearance) return ::testing::AssertionFailure() << "clearance field " << r.clearance;
  // The comparison is strict: a minimum equal to the clearance is not below it. At contact, where
  // the minimum is 0, a clearance of 0 must therefore answer false.
  if (r.below != (exact < clearance))
    return ::testing::AssertionFailure() << "below " << r.below << " at clearance " << clearance << ", minimum "
                                         << exact;
  if (r.below) {
    // The witness may be any pair closer than the clearance, not necessarily the closest one. With
    // a minimum of 1 and a clearance of 3, a witness at 2 is right. The condition is written as a
    // negated conjunction so that a NaN distance, for which both comparisons are false, is a
    // failure.
    if (!(r.distance < clearance && r.distance >= exact))
      return ::testing::AssertionFailure()
             << "witness at " << r.distance << ", clearance " << clearance << ", minimum " << exact;
    const Tri& s = TriangleWithId(m1, r.first_id);
    const Tri& u = TriangleWithId(m2, r.second_id);
    Vec3 P, Q;
    // Measures the named pair again with the relative pose stored in the result, so the distance
    // must match to the last bit and not just within a tolerance. It also ties the two ids to the
    // reported number.
    const Real d = PosedTriangleDistance(r.R, r.T, s, u, P, Q);
    if (!SameBits(d, r.distance))
      return ::testing::AssertionFailure() << "the witness pair is " << d << " apart, reported " << r.distance;
    // Both P and Q come back in the first model's frame, while closest2 is given in the second
    // model's own coordinates. Subtracting T and multiplying by the transpose of R takes Q back
    // there, in the same operations the query must use for the bits to agree.
    if (!SameBits(P, r.closest1) || !SameBits(MTxV(r.R, Q - r.T), r.closest2))
      return ::testing::AssertionFailure() << "the witness points are not the pair's closest points";
  } else {
    // Without a witness, distance is a lower bound on the minimum that is still large enough to
    // prove the clearance. With clearance 2 and minimum 5, any value from 2 to 5 is right. A NaN
    // fails here as well.
    if (!(r.distance >= clearance && r.distance <= exact))
      return ::testing::AssertionFailure()
             << "lower bound " << r.distance << " outside [" << clearance << ", " << exact << "]";
    if (r.first_id != -1 || r.second_id != -1 || !std::isnan(r.closest1.x) || !std::isnan(r.closest2.z))
      return ::testing::AssertionFailure() << "a result without a witness names one";
  }
  return ::testing::AssertionSuccess();
}

// The clearances asked at a pose whose minimum is `exact`, in a scene of size `size`: none can be
// below 0, a tiny one catches only contact, the two just outside the band around the minimum, and
// one larger than the scene.
std::vector<Real> ClearancesAround(Real exact, Real size) {
  // The factors leave a relative gap of 1e-9, a thousand times the width of kBand, so the expected
  // answer on either side is certain. When the minimum is 0 both products are 0 too, and the zero
  // clearance is simply asked three times.
  return {0, 1e-300, exact * (1 - 1e-9), exact * (1 + 1e-9), 0.01 * size, 10 * size};
}

TEST(Clearance, AgreesWithTheExactDistanceOnTheShippedMeshes) {
  Shipped& meshes = ShippedMeshes();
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
    // The exact query writes closest_tri into the shared meshes. Resetting before each pose keeps
    // its starting seed independent of the pose before.
    ResetClosest(m1, m2);
    ASSERT_EQ(QueryDistance(exact, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0), ResultCode::Ok);
    touching += exact.distance == 0;
    for (Real d : ClearancesAround(exact.distance, kSceneSize)) {
      // A clearance within rounding of the minimum has no certain answer and is skipped, which can
      // happen when 0.01 or 10 times the scene size lands on the minimum. Zero is exempt: at
      // contact it lies in the band, yet its answer is certain, since no distance is negative.
      if (std::fabs(d - exact.distance) <= kBand * exact.distance && d != 0) continue;
      PQP_ClearanceResult r;
      ASSERT_EQ(QueryClearance(r, p.R1, p.T1, m1, p.R2, p.T2, m2, d), ResultCode::Ok);
      EXPECT_TRUE(ClearanceAgrees(r, m1, m2, d, exact.distance)) << "clearance " << d;
      EXPECT_TRUE(ExpectSameBits(r.R, exact.R));
      EXPECT_TRUE(ExpectSameBits(r.T, exact.T));
      (r.below ? below : above) += 1;
    }
  }
  ResetClosest(m1, m2);
  // These totals keep the agreement checks from passing on one-sided data. Contact, separation and
  // both answers must each turn up often enough.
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
    // The offset between the soups grows from 0 to 3.5 over the eight scenes, and the reach of the
    // random translations grows with it from 0 to 1.4.
    const Real gap = 0.5 * scene;  // from interpenetrating soups to soups well apart
    auto m1 = BuildModel(SoupWithSlivers(rng, 60, 2.0, {0, 0, 0}));
    auto m2 = BuildModel(SoupWithSlivers(rng, 45, 1.5, {gap, 0.1, 0}));
    for (const PosePair& p : RandomPoses(rng, 6, 0.2 * scene)) {
      const Real exact = AllPairsDistance(p.R1, p.T1, *m1, p.R2, p.T2, *m2);
      std::vector<Real> clearances = ClearancesAround(exact, 4.0);
      // At this value the allowed range for the bound shrinks to a single number: it must be at
      // least the clearance and at most the minimum, so the query has to report the minimum
      // itself.
      clearances.push_back(exact);  // nothing is strictly closer than the minimum
      for (Real d : clearances) {
        PQP_ClearanceResult r;
        ASSERT_EQ(QueryClearance(r, p.R1, p.T1, *m1, p.R2, p.T2, *m2, d), ResultCode::Ok);
        EXPECT_TRUE(ClearanceAgrees(r, *m1, *m2, d, exact)) << "clearance " << d;
        (r.below ? below : above) += 1;
      }
    }
  }
  EXPECT_GT(below, 60);
  EXPECT_GT(above, 60);
}

// Two one-triangle models exactly 1 apart: both roots are leaves, so the query measures the one pair.
TEST(Clearance, OneTrianglePairAtItsOwnDistance) {
  // The second triangle is the first one lifted by 1 along z. All coordinates are 0 or 1, so the
  // distance carries no rounding and the test can compare with exact equality, even one
  // representable step above 1.
  auto a = BuildModel({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}});
  auto b = BuildModel({{{{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}}});
  struct Case {
    const char* name;
    Real clearance;
    bool below;
  };
  const Case cases[] = {
      {"equal to the distance", 1, false},
      {"just above it", std::nextafter(Real(1), Real(2)), true},
      {"zero", 0, false},
      {"infinite", kInf, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_ClearanceResult r;
    ASSERT_EQ(QueryClearance(r, kIdentity, kZero, *a, kIdentity, kZero, *b, c.clearance), ResultCode::Ok);
    EXPECT_EQ(r.below, c.below);
    EXPECT_EQ(r.distance, 1) << "the one measured pair is both the witness and the bound";
    EXPECT_EQ(r.tri_tests, 1);
    EXPECT_EQ(r.bv_tests, 0);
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
  Shipped& meshes = ShippedMeshes();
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
  auto built = BuildModel(tri);
  PQP_Model unbuilt;
  struct Refused {
    const char* name;
    Real clearance;
    const PQP_Model* second;
    ResultCode code;
    const char* message;
  };
  // The fourth case has both faults, a NaN clearance and an unbuilt model, and must be refused for
  // the clearance, so that check comes first. NaN needs a case of its own because it compares
  // false with everything, so a plain test for less than 0 would let it through.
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

  // -0 is a number >= 0: asked like 0.
  PQP_ClearanceResult zero;
  // The model is asked against itself at the same pose, so the minimum is 0. Since 0 is not less
  // than -0, the answer is false, and the call must not be refused for the sign bit.
  EXPECT_EQ(QueryClearance(zero, kIdentity, kZero, *built, kIdentity, kZero, *built, -0.0), ResultCode::Ok);
  EXPECT_FALSE(zero.below);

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
  // Non-finite poses are not refused: the query returns Ok and prints nothing, but answers with a
  // NaN distance, no witness and no tests counted. A caller has to look at the distance, because
  // below is false here just as it is for a proven clearance.
  auto far = BuildModel(tri);
  for (const BadPose& c : poses) {
    SCOPED_TRACE(c.name);
    PQP_ClearanceResult r = MarkedClearanceResult();
    // Only the overflow case has 1e308 in T2.x, and it gets the opposite translation for the first
    // model. Both inputs are finite, but their difference is 2e308, beyond the largest double of
    // about 1.8e308, so the relative translation becomes infinite.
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

// --- Distance with a caller-held warm start -------------------------------------------------------

AnswerBytes ReportBytes(ResultCode code, const PQP_DistanceReport& r) {
  // The result code goes into the bytes with the report, so two queries that differ only in their
  // code do not compare equal.
  AnswerBytes out;
  out.Field("result", code);
  WriteDistance(out, r);
  return out;
}

// Turns the models' closest_tri pointers into the indices a DistanceCache holds. Each pointer must
// point into its own model's tri_array, otherwise the subtraction has no meaning.
DistanceCache CacheOfModels(const PQP_Model& m1, const PQP_Model& m2) {
  return {static_cast<std::int32_t>(m1.closest_tri - m1.tri_array),
          static_cast<std::int32_t>(m2.closest_tri - m2.tri_array)};
}

// The viewer's whole cycle, tick by tick: the cache query, chaining its cache as the viewer chains
// closest_tri, gives every bit of every report the model-seeded query gives, and keeps the same pair.
TEST(CachedDistance, MatchesTheModelSeededQueryOverTheViewersCycle) {
  Shipped& meshes = ShippedMeshes();
  PQP_Model& m1 = *meshes.bunny;
  PQP_Model& m2 = *meshes.teapot;
  // The same objects seen as const. The cached query can then take its seed only from the cache,
  // and has no write access through these names to the closest_tri that the other query chains
  // from tick to tick.
  const PQP_Model& c1 = m1;
  const PQP_Model& c2 = m2;
  // The reset models and the default cache put both chains at the same starting seed. Without the
  // reset, a seed left by an earlier test would make the counters differ at tick 0.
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
    // ASSERT ends the test at the first mismatch. Each tick is seeded by the one before, so after
    // the chains part, later differences would only be consequences.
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
  Shipped& meshes = ShippedMeshes();
  const std::vector<TriCorners> first = MeshTriangles(*meshes.bunny);
  const std::vector<TriCorners> second = MeshTriangles(*meshes.teapot);
  std::mt19937 rng(3);
  std::vector<PosePair> poses = ViewerPoseSweep(4);
  for (const PosePair& p : RandomPoses(rng, 4, 0.03)) poses.push_back(p);
  for (const PosePair& p : poses) {
    // New models are built for each pose because the query without a cache leaves its closest pair
    // in them, and the next pose would then no longer be a cold start.
    auto fresh1 = BuildModel(first);
    auto fresh2 = BuildModel(second);
    PQP_DistanceReport expected, got;
    const ResultCode expected_code = QueryDistance(expected, p.R1, p.T1, *fresh1, p.R2, p.T2, *fresh2, 0, 0);
    // The cache query runs on a second pair of fresh models, so nothing the first query wrote can help.
    auto other1 = BuildModel(first);
    auto other2 = BuildModel(second);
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
  Shipped& meshes = ShippedMeshes();
  const PQP_Model& m1 = *meshes.bunny;
  const PQP_Model& m2 = *meshes.teapot;
  // Apart, so the seed decides the work done and a wrong seed shows in the counters too.
  const PosePair p = ViewerPoseAtTick(100);
  DistanceCache cold;
  PQP_DistanceReport expected;
  const ResultCode expected_code = QueryDistance(expected, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0, cold);
  // tri_count is the first index past the end, so it must be replaced just as a negative one is.
  // The last case puts both indices out of range at once, at the two ends of the 32-bit range.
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
  // Only the distance is compared, not the whole report. This seed differs from the cold one, so
  // the counters may differ, and where several pairs are equally close another of them may be
  // found.
  EXPECT_EQ(got.distance, expected.distance);
  EXPECT_GE(half.first_tri, 0);
  EXPECT_GE(half.second_tri, 0);
}

TEST(CachedDistance, RefusedAndNonFiniteQueriesLeaveTheCache) {
  Shipped& meshes = ShippedMeshes();
  const PQP_Model& m1 = *meshes.bunny;
  PQP_Model unbuilt;
  // Neither index is 0, so a query that reset the cache to the cold start would be noticed, as
  // would one that swapped the two.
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
  // The report left untouched by the refused call is used again here. This call is not refused: it
  // returns Ok and replaces the -3 with NaN, yet there is no closest pair to store, so the cache
  // keeps its indices.
  EXPECT_EQ(QueryDistance(report, kIdentity, kZero, m1, nan_rotation, kZero, *meshes.teapot, 0, 0, cache),
            ResultCode::Ok);
  EXPECT_TRUE(std::isnan(report.distance));
  EXPECT_EQ(report.tri_tests, 0);
  EXPECT_EQ(cache.first_tri, start.first_tri);
  EXPECT_EQ(cache.second_tri, start.second_tri);
}

// --- Models built from arrays ---------------------------------------------------------------------

// An indexed mesh as BuildModel takes it: three Reals per vertex, three 0-based indices per face.
struct IndexedMesh {
  // Both arrays are flat and must have lengths that are multiples of three, since the counts are
  // plain integer divisions and would silently drop a remainder.
  std::vector<Real> vertices;
  std::vector<std::int32_t> faces;
  std::size_t n_vertices() const { return vertices.size() / 3; }
  std::size_t n_faces() const { return faces.size() / 3; }
};

// Flattens the vertices in their order and subtracts 1 from each face index, because the OBJ model
// counts its vertices from 1 and the arrays count from 0. Face order is kept, so face k here is
// face k there.
IndexedMesh IndexedOf(const ObjModel& mesh) {
  IndexedMesh out;
  for (const Vec3& v : mesh.vertices) out.vertices.insert(out.vertices.end(), {v.x, v.y, v.z});
  for (const auto& f : mesh.face_vertices)
    for (int c = 0; c < 3; ++c) out.faces.push_back(f[c] - 1);
  return out;
}

// A grid of n × n squares in a wavy sheet, two triangles a square sharing their vertices.
IndexedMesh WavyGrid(int n) {
  // The sheet has (n + 1) squared vertices and 2 n squared faces. For n = 3 these are 16 and 18,
  // the numbers the messages of the bad-index test rely on.
  IndexedMesh out;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) out.vertices.insert(out.vertices.end(), {Real(i), Real(j), std::sin(0.7 * i * j)});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Vertex (i, j) has index i * (n + 1) + j, so c and d lie one row further than a and b. For
      // n = 3, square (1, 2) has a = 6, b = 7, c = 10 and d = 11, giving the faces 6, 7, 11 and 6,
      // 11, 10, which share the diagonal from a to d.
      const std::int32_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
      out.faces.insert(out.faces.end(), {a, b, d, a, d, c});
    }
  return out;
}

AnswerBytes ModelBytes(const PQP_Model& m) {
  AnswerBytes out;
  WriteModel(out, m);
  return out;
}

// The same model, bit for bit, as adding each face's corners by hand with its index as id.
std::unique_ptr<PQP_Model> ByHand(const IndexedMesh& mesh) {
  auto m = std::make_unique<PQP_Model>();
  for (std::size_t k = 0; k < mesh.n_faces(); ++k) {
    const Real* v[3];
    // A vertex index counts triples, so it is multiplied by 3 to reach its first Real, and AddTri
    // gets a pointer to three Reals in a row. No index is checked here, so the mesh must be valid.
    for (int c = 0; c < 3; ++c) v[c] = &mesh.vertices[3 * static_cast<std::size_t>(mesh.faces[3 * k + c])];
    m->AddTri(v[0], v[1], v[2], static_cast<std::int32_t>(k));
  }
  m->EndModel();
  return m;
}

TEST(BuildModelFromArrays, EqualsAddingEveryFaceByHand) {
  Shipped& meshes = ShippedMeshes();
  struct Case {
    const char* name;
    IndexedMesh mesh;
  };
  // The last case is a triangle shrunk to a single point. It is in range and must be accepted,
  // since only indices outside the vertices are refused.
  const Case cases[] = {
      {"bunny", IndexedOf(*meshes.bunny)},
      {"teapot", IndexedOf(*meshes.teapot)},
      {"wavy grid", WavyGrid(9)},
      {"one face", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}},
      {"a face of one vertex thrice", {{1, 2, 3}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    std::string err = StderrOf([&] {
      EXPECT_EQ(
          pqp::BuildModel(model, c.mesh.vertices.data(), c.mesh.n_vertices(), c.mesh.faces.data(), c.mesh.n_faces()),
          ResultCode::Ok);
    });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(CheckModelInvariants(model));
    EXPECT_EQ(FirstDifference(ModelBytes(model), ModelBytes(*ByHand(c.mesh))), "");

    // Refilled once built, it is the same model again, without BeginModel's warning.
    err = StderrOf([&] {
      EXPECT_EQ(
          pqp::BuildModel(model, c.mesh.vertices.data(), c.mesh.n_vertices(), c.mesh.faces.data(), c.mesh.n_faces()),
          ResultCode::Ok);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(FirstDifference(ModelBytes(model), ModelBytes(*ByHand(c.mesh))), "");
  }
  // The shipped meshes are built from their faces this way by the OBJ model too.
  PQP_Model bunny;
  const IndexedMesh indexed = IndexedOf(*meshes.bunny);
  ASSERT_EQ(
      pqp::BuildModel(bunny, indexed.vertices.data(), indexed.n_vertices(), indexed.faces.data(), indexed.n_faces()),
      ResultCode::Ok);
  PQP_Model& shipped = *meshes.bunny;
  // Earlier tests may have left closest_tri anywhere in the shared bunny, while the newly built
  // model has it at its start. It is set to the start for the comparison and then put back. The
  // comparison is an EXPECT, so the restoring line runs even when it fails.
  Tri* const closest = shipped.closest_tri;
  shipped.closest_tri = shipped.tri_array;
  EXPECT_EQ(FirstDifference(ModelBytes(bunny), ModelBytes(shipped)), "");
  shipped.closest_tri = closest;
}

TEST(BuildModelFromArrays, RefusesBadIndicesNamingTheFaceAndLeavesTheModel) {
  const IndexedMesh grid = WavyGrid(3);  // 16 vertices, 18 faces
  struct Case {
    const char* name;
    std::size_t face;
    int corner;
    std::int32_t index;
    const char* message;
  };
  const Case cases[] = {
      {"negative, first face", 0, 0, -1,
       "PQP Error! BuildModel(): face 0 has vertex index -1, outside the 16 vertices\n"},
      {"n_vertices, a middle face", 7, 1, 16,
       "PQP Error! BuildModel(): face 7 has vertex index 16, outside the 16 vertices\n"},
      {"the largest, last face", 17, 2, std::numeric_limits<std::int32_t>::max(),
       "PQP Error! BuildModel(): face 17 has vertex index 2147483647, outside the 16 vertices\n"},
      {"the most negative", 3, 0, std::numeric_limits<std::int32_t>::min(),
       "PQP Error! BuildModel(): face 3 has vertex index -2147483648, outside the 16 vertices\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedMesh bad = grid;
    // Each case spoils one entry in its own copy of the grid. Face 7, corner 1 is entry 22 of the
    // flat array, and face 17, corner 2 is entry 53, the last of the 54.
    bad.faces[3 * c.face + static_cast<std::size_t>(c.corner)] = c.index;
    // Each bad index is tried on a fresh model and on a built one, because a refusal must keep an
    // existing model whole. That means the indices have to be checked before the old triangles are
    // given up.
    for (bool built_before : {false, true}) {
      SCOPED_TRACE(built_before ? "on a built model" : "on a fresh model");
      auto model = built_before ? BuildModel({SomeTriangle(1), SomeTriangle(2)}) : std::make_unique<PQP_Model>();
      const AnswerBytes before = ModelBytes(*model);
      ResultCode code = ResultCode::Ok;
      const std::string err = StderrOf([&] {
        code = pqp::BuildModel(*model, bad.vertices.data(), bad.n_vertices(), bad.faces.data(), bad.n_faces());
      });
      EXPECT_EQ(code, ResultCode::InvalidArgument);
      EXPECT_EQ(err, c.message);
      EXPECT_EQ(FirstDifference(ModelBytes(*model), before), "");
    }
  }
}

TEST(BuildModelFromArrays, CountsAndMissingArrays) {
  const IndexedMesh grid = WavyGrid(2);
  // Gives one case a vertex pointer that is not null together with a count of 0, so that case is
  // refused for its index and not for a missing array.
  const Real one_vertex[3] = {0, 0, 0};
  struct Case {
    const char* name;
    const Real* vertices;
    std::size_t n_vertices;
    const std::int32_t* faces;
    std::size_t n_faces;
    ResultCode code;
    const char* message;
  };
  // The third case claims 2147483648 faces while the array holds only 8, so the count must be
  // refused before any face is read. In the last case the vertex count is 9 and the indices fit,
  // which leaves the null array as the only reason for refusal.
  const Case cases[] = {
      {"no faces", grid.vertices.data(), grid.n_vertices(), grid.faces.data(), 0, ResultCode::NoTriangles,
       "PQP Error! EndModel() called on model with no triangles\n"},
      {"no faces and no arrays", nullptr, 0, nullptr, 0, ResultCode::NoTriangles,
       "PQP Error! EndModel() called on model with no triangles\n"},
      {"more faces than 32-bit ids", grid.vertices.data(), grid.n_vertices(), grid.faces.data(), std::size_t{1} << 31,
       ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): 2147483648 faces, more than the 2147483647 a model can count\n"},
      {"faces without a face array", grid.vertices.data(), grid.n_vertices(), nullptr, 2, ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): 2 faces, but no face array\n"},
      {"faces without vertices", one_vertex, 0, grid.faces.data(), 1, ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): face 0 has vertex index 0, outside the 0 vertices\n"},
      {"faces with a null vertex array", nullptr, grid.n_vertices(), grid.faces.data(), grid.n_faces(),
       ResultCode::InvalidArgument, "PQP Error! BuildModel(): 9 vertices, but no vertex array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    ResultCode code = ResultCode::Ok;
    const std::string err =
        StderrOf([&] { code = pqp::BuildModel(model, c.vertices, c.n_vertices, c.faces, c.n_faces); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.message);
    EXPECT_NE(model.state, pqp::ModelState::Built);
  }
}

}  // namespace
