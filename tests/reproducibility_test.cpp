// The answers of both queries and of their four kernels, bit for bit: a hash over every answer of a
// fixed set of scenes, poses and inputs, compared with values recorded once.
//
// The recorded values come from the straightforward queries and kernels that the all-pairs oracle
// tests (collide_test, distance_test) and the worked cases of the kernel tests verify. A change meant
// only to make the queries faster must reproduce them exactly: a reordered sum, a fused product, a
// bound compared one step too early, a different split or visiting order moves at least one bit of a
// distance or a closest point, one pair of the pair list, or one counter, and the hash no longer
// matches. A hash that differs here is a changed answer, not a tolerance to widen: find the change in
// the arithmetic instead of re-recording.
//
// The test runs in every build (optimised, sanitized, unoptimised), so a match also shows that the
// answers do not depend on how the library was compiled.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "bench_scenes.h"
#include "bit_hash.h"
#include "box_overlap.h"
#include "pqp/pqp.h"
#include "rect_distance.h"
#include "scenes.h"
#include "test_math.h"
#include "tri_contact.h"
#include "tri_distance.h"

using namespace pqp;
using pqp::detail::BoxSeparatingAxis;
using pqp::detail::RectangleDistance;
using pqp::detail::TrianglePairDistance;
using pqp::detail::TrianglesIntersect;

namespace {

// Compares with the recorded value and shows both in the form the tables below hold.
::testing::AssertionResult MatchesRecorded(std::uint64_t actual, std::uint64_t recorded) {
  if (actual == recorded) return ::testing::AssertionSuccess();
  char text[96];
  std::snprintf(text, sizeof text, "hash 0x%016" PRIx64 "ULL, recorded 0x%016" PRIx64 "ULL", actual, recorded);
  return ::testing::AssertionFailure() << text;
}

// The three hashes of one scene over a list of poses.
struct QueryHashes {
  std::uint64_t collision;
  std::uint64_t distance_cold;  // every query from the models as built
  std::uint64_t distance_warm;  // each pose queried again, seeded by its own cold answer
};

QueryHashes HashQueries(PQP_Model& m1, PQP_Model& m2, const std::vector<PosePair>& poses, Real rel_tolerance = 0,
                        Real abs_tolerance = 0) {
  BitHash collision, cold, warm;
  // One result for all poses, so the reuse of its pair array is part of the answer too.
  PQP_CollideResult contacts;
  for (const PosePair& p : poses) {
    EXPECT_EQ(QueryCollision(contacts, p.R1, p.T1, m1, p.R2, p.T2, m2), ResultCode::Ok);
    WriteCollision(collision, contacts);

    PQP_DistanceReport report;
    ResetClosest(m1, m2);
    EXPECT_EQ(QueryDistance(report, p.R1, p.T1, m1, p.R2, p.T2, m2, rel_tolerance, abs_tolerance), ResultCode::Ok);
    WriteDistance(cold, report, m1, m2);
    EXPECT_EQ(QueryDistance(report, p.R1, p.T1, m1, p.R2, p.T2, m2, rel_tolerance, abs_tolerance), ResultCode::Ok);
    WriteDistance(warm, report, m1, m2);
  }
  ResetClosest(m1, m2);
  return {collision.value(), cold.value(), warm.value()};
}

// The distance queries as the viewer runs them: each pose seeded by the previous pose's answer.
std::uint64_t HashViewerChain(PQP_Model& m1, PQP_Model& m2, const std::vector<PosePair>& poses) {
  BitHash h;
  ResetClosest(m1, m2);
  for (const PosePair& p : poses) {
    PQP_DistanceReport report;
    EXPECT_EQ(QueryDistance(report, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0), ResultCode::Ok);
    WriteDistance(h, report, m1, m2);
  }
  ResetClosest(m1, m2);
  return h.value();
}

void ExpectQueryHashes(const QueryHashes& actual, const QueryHashes& recorded) {
  EXPECT_TRUE(MatchesRecorded(actual.collision, recorded.collision)) << "collision";
  EXPECT_TRUE(MatchesRecorded(actual.distance_cold, recorded.distance_cold)) << "distance, cold";
  EXPECT_TRUE(MatchesRecorded(actual.distance_warm, recorded.distance_warm)) << "distance, warm";
}

TEST(Reproducibility, ShippedMeshesAtViewerPoses) {
  BenchScene& scene = GetBenchScene(0);
  const std::vector<PosePair> poses = ViewerPoseSweep(200);
  ExpectQueryHashes(HashQueries(*scene.first, *scene.second, poses),
                    {0x7ba628dc12f3c257ULL, 0x73c06a8ead765bbfULL, 0x1f26d61a38d772e9ULL});
  EXPECT_TRUE(MatchesRecorded(HashViewerChain(*scene.first, *scene.second, poses), 0xb423ef140f6991d0ULL))
      << "distance, seeded pose to pose";
}

TEST(Reproducibility, ShippedMeshesAtRandomPoses) {
  BenchScene& scene = GetBenchScene(0);
  std::mt19937 rng(20260108);
  // The meshes are about 0.08 across: translations up to 0.025 from the origin give every kind of pose.
  const std::vector<PosePair> poses = RandomPoses(rng, 100, 0.025);
  ExpectQueryHashes(HashQueries(*scene.first, *scene.second, poses),
                    {0x5381de3a2b7323d5ULL, 0xc90ab8450094d57cULL, 0x44460c3e6e61c7fcULL});
}

TEST(Reproducibility, RefinedMeshes) {
  struct RefinedCase {
    int scene_index;  // GetBenchScene: 2 is Refined1, 3 is Refined2
    QueryHashes recorded;
  };
  const RefinedCase cases[] = {
      {2, {0x73b685906b0e816bULL, 0x3433f836cb7ac073ULL, 0xa0f7c0f3e8e6f27dULL}},
      {3, {0x3df78f8f574e16b1ULL, 0x46153880169c9e9aULL, 0x19bf4f5783df07c8ULL}},
  };
  for (const RefinedCase& c : cases) {
    BenchScene& scene = GetBenchScene(c.scene_index);
    SCOPED_TRACE(scene.name);
    std::vector<PosePair> poses(std::begin(scene.poses), std::end(scene.poses));
    poses.push_back(ViewerPoseAtTick(kShippedOverlapTick));
    poses.push_back(ViewerPoseAtTick(kShippedCloseTick));
    ExpectQueryHashes(HashQueries(*scene.first, *scene.second, poses), c.recorded);
  }
}

TEST(Reproducibility, RandomSoupsWithDegenerateTriangles) {
  struct SoupCase {
    const char* name;
    unsigned seed;
    int first_count, second_count;
    Real rel_tolerance, abs_tolerance;
    QueryHashes recorded;
  };
  // Unit-cube soups, posed within 0.6 of each other: most poses interpenetrate, some are apart.
  const SoupCase cases[] = {
      {"small", 11, 40, 30, 0, 0, {0x1a60b6c186dbdc98ULL, 0x61209f697558256dULL, 0x81f1a9d248c0fa3eULL}},
      {"medium", 12, 300, 200, 0, 0, {0x1a9dbf357181897fULL, 0xd91ffdb3f90da9b4ULL, 0x4410a77d28b56431ULL}},
      {"one triangle against many",
       13,
       1,
       200,
       0,
       0,
       {0x1555624b32818937ULL, 0x4a07b4a3455f9e7dULL, 0x75ccdb8b5bd8fa29ULL}},
      {"relative tolerance",
       14,
       200,
       150,
       0.1,
       0,
       {0xe5868921b35b1c06ULL, 0x578635b086b5ca75ULL, 0xd7148b4e14f54016ULL}},
      {"absolute tolerance",
       15,
       200,
       150,
       0,
       0.01,
       {0x1739fc19c3d7cb06ULL, 0x298ff113b86d155eULL, 0x58723e4e1983c552ULL}},
  };
  for (const SoupCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    const auto m1 = ModelFromTriangles(RandomSoup(rng, c.first_count, 1.0));
    const auto m2 = ModelFromTriangles(RandomSoup(rng, c.second_count, 1.0));
    const std::vector<PosePair> poses = RandomPoses(rng, 40, 0.6);
    ExpectQueryHashes(HashQueries(*m1, *m2, poses, c.rel_tolerance, c.abs_tolerance), c.recorded);
  }
}

// ---------------------------------------------------------------------------------------------
// The kernels on seeded random inputs, with the special values that take their rare branches:
// exactly axis-aligned rotations (zero and unit entries, parallel edges), zero extents and lengths,
// shared corners, collinear and coincident corners, coplanar triangles.

constexpr int kKernelInputs = 4000;

// A rotation that is often special: a signed permutation of the axes (entries exactly 0 and ±1),
// a turn about one coordinate axis (four entries exact), or a general rotation.
Mat3 KernelRotation(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> pick(0, 5);
  std::uniform_int_distribution<int> sign(0, 1);
  switch (kind(rng)) {
    case 0: {
      static const int kPerm[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
      const int* perm = kPerm[pick(rng)];
      Mat3 M = {{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
      for (int i = 0; i < 3; ++i) M[i][perm[i]] = sign(rng) ? 1 : -1;
      return M;
    }
    case 1: {
      std::uniform_real_distribution<Real> angle(0, 6.283185307179586);
      const Real a = angle(rng), c = std::cos(a), s = std::sin(a);
      const int axis = pick(rng) % 3;
      Mat3 M = kIdentity;
      const int i = (axis + 1) % 3, j = (axis + 2) % 3;
      M[i][i] = c;
      M[i][j] = -s;
      M[j][i] = s;
      M[j][j] = c;
      return M;
    }
    default:
      return RandomRotation(rng);
  }
}

Vec3 RandomPoint(std::mt19937& rng, Real extent) {
  std::uniform_real_distribution<Real> coord(-extent, extent);
  return {coord(rng), coord(rng), coord(rng)};
}

// A length that is zero one time in eight.
Real RandomLength(std::mt19937& rng, Real max) {
  std::uniform_int_distribution<int> kind(0, 7);
  std::uniform_real_distribution<Real> len(0, max);
  return kind(rng) == 0 ? 0 : len(rng);
}

// Two triangles near each other: random, or sharing a corner or an edge, or coplanar, with one of
// them now and then collinear or shrunk to a point.
void RandomTrianglePair(std::mt19937& rng, Vec3 P[3], Vec3 Q[3]) {
  std::uniform_int_distribution<int> kind(0, 9);
  for (int k = 0; k < 3; ++k) {
    P[k] = RandomPoint(rng, 1);
    Q[k] = RandomPoint(rng, 1) + Vec3{0.5, 0.25, 0};
  }
  switch (kind(rng)) {
    case 0:  // a shared corner
      Q[1] = P[2];
      break;
    case 1:  // a shared edge, reversed
      Q[0] = P[1];
      Q[2] = P[0];
      break;
    case 2:  // both in the plane z = 0.25
      for (int k = 0; k < 3; ++k) P[k].z = Q[k].z = 0.25;
      break;
    case 3:  // both in one general plane
      for (int k = 0; k < 3; ++k) {
        P[k].z = 0.3 * P[k].x - 0.7 * P[k].y;
        Q[k].z = 0.3 * Q[k].x - 0.7 * Q[k].y;
      }
      break;
    case 4:  // collinear first triangle
      P[2] = P[0] + (P[1] - P[0]) * 0.625;
      break;
    case 5:  // second triangle a point
      Q[1] = Q[2] = Q[0];
      break;
    case 6:  // two equal corners in the first
      P[1] = P[0];
      break;
    default:
      break;
  }
}

// One input in four gets one or two of its n values replaced by a value that takes the IEEE paths:
// a NaN, an infinity of either sign, a number whose square overflows, or a negative zero.
void SpoilSome(std::mt19937& rng, Real* values, int n) {
  constexpr Real kSpecial[] = {std::numeric_limits<Real>::quiet_NaN(),
                               std::numeric_limits<Real>::infinity(),
                               -std::numeric_limits<Real>::infinity(),
                               1e200,
                               -1e200,
                               -0.0};
  std::uniform_int_distribution<int> chance(0, 3);
  std::uniform_int_distribution<int> count(1, 2);
  std::uniform_int_distribution<int> index(0, n - 1);
  std::uniform_int_distribution<int> special(0, static_cast<int>(std::size(kSpecial)) - 1);
  if (chance(rng) != 0) return;
  for (int k = count(rng); k > 0; --k) values[index(rng)] = kSpecial[special(rng)];
}

TEST(Reproducibility, BoxSeparatingAxisOnRandomInputs) {
  std::mt19937 rng(21);
  BitHash h;
  for (int i = 0; i < kKernelInputs; ++i) {
    const Mat3 R = KernelRotation(rng);
    const Vec3 T = RandomPoint(rng, 3);
    const Vec3 a = {RandomLength(rng, 2), RandomLength(rng, 2), RandomLength(rng, 2)};
    const Vec3 b = {RandomLength(rng, 2), RandomLength(rng, 2), RandomLength(rng, 2)};
    h.Add(static_cast<std::int32_t>(BoxSeparatingAxis(R, T, a, b)));
  }
  EXPECT_TRUE(MatchesRecorded(h.value(), 0x7be720f33363a8cbULL));
}

TEST(Reproducibility, TrianglesIntersectOnRandomInputs) {
  std::mt19937 rng(22);
  BitHash h;
  for (int i = 0; i < kKernelInputs; ++i) {
    Vec3 P[3], Q[3];
    RandomTrianglePair(rng, P, Q);
    h.Add(static_cast<std::int32_t>(TrianglesIntersect(P[0], P[1], P[2], Q[0], Q[1], Q[2])));
  }
  EXPECT_TRUE(MatchesRecorded(h.value(), 0xd72fb60e04f38b74ULL));
}

TEST(Reproducibility, RectangleDistanceOnRandomInputs) {
  std::mt19937 rng(23);
  BitHash h;
  for (int i = 0; i < kKernelInputs; ++i) {
    const Mat3 R = KernelRotation(rng);
    const Vec3 T = RandomPoint(rng, 2);
    const Real a[2] = {RandomLength(rng, 2), RandomLength(rng, 2)};
    const Real b[2] = {RandomLength(rng, 2), RandomLength(rng, 2)};
    h.Add(RectangleDistance(R, T, a, b));
  }
  EXPECT_TRUE(MatchesRecorded(h.value(), 0xd14afb7e15925ddaULL));
}

TEST(Reproducibility, TrianglePairDistanceOnRandomInputs) {
  std::mt19937 rng(24);
  BitHash h;
  for (int i = 0; i < kKernelInputs; ++i) {
    Vec3 S[3], T[3];
    RandomTrianglePair(rng, S, T);
    Vec3 P, Q;
    h.Add(TrianglePairDistance(P, Q, S, T));
    h.Add(P);
    h.Add(Q);
  }
  EXPECT_TRUE(MatchesRecorded(h.value(), 0xa5538789703ec4c1ULL));
}

// ---------------------------------------------------------------------------------------------
// The same kernels and both queries on inputs with non-finite and extreme values. Hostile poses
// and files reach the kernels this way, and their answers (NaN or not, contact or not, which pairs
// are pruned) must not move either.

TEST(Reproducibility, KernelsOnNonFiniteInputs) {
  std::mt19937 rng(25);
  BitHash box, contact, rect, tri;
  for (int i = 0; i < kKernelInputs; ++i) {
    struct {
      Mat3 R;
      Vec3 T, a, b;
    } box_in = {KernelRotation(rng),
                RandomPoint(rng, 3),
                {RandomLength(rng, 2), RandomLength(rng, 2), 1},
                {1, RandomLength(rng, 2), RandomLength(rng, 2)}};
    SpoilSome(rng, &box_in.R[0][0], 9);
    SpoilSome(rng, box_in.T.data(), 3);
    SpoilSome(rng, box_in.a.data(), 3);
    box.Add(static_cast<std::int32_t>(BoxSeparatingAxis(box_in.R, box_in.T, box_in.a, box_in.b)));

    Vec3 P[3], Q[3];
    RandomTrianglePair(rng, P, Q);
    SpoilSome(rng, P[0].data(), 9);
    SpoilSome(rng, Q[0].data(), 9);
    contact.Add(static_cast<std::int32_t>(TrianglesIntersect(P[0], P[1], P[2], Q[0], Q[1], Q[2])));
    Vec3 X, Y;
    tri.Add(TrianglePairDistance(X, Y, P, Q));
    tri.Add(X);
    tri.Add(Y);

    Mat3 R = KernelRotation(rng);
    Vec3 T = RandomPoint(rng, 2);
    Real ab[4] = {RandomLength(rng, 2), RandomLength(rng, 2), RandomLength(rng, 2), RandomLength(rng, 2)};
    SpoilSome(rng, &R[0][0], 9);
    SpoilSome(rng, T.data(), 3);
    SpoilSome(rng, ab, 4);
    rect.Add(RectangleDistance(R, T, ab, ab + 2));
  }
  EXPECT_TRUE(MatchesRecorded(box.value(), 0xfa56e040ab5812b2ULL)) << "BoxSeparatingAxis";
  EXPECT_TRUE(MatchesRecorded(contact.value(), 0x674871f033e1d2d5ULL)) << "TrianglesIntersect";
  EXPECT_TRUE(MatchesRecorded(rect.value(), 0x5aff5f31757f59b7ULL)) << "RectangleDistance";
  EXPECT_TRUE(MatchesRecorded(tri.value(), 0x7680856c713f4210ULL)) << "TrianglePairDistance";
}

TEST(Reproducibility, QueriesAtNonFinitePoses) {
  std::mt19937 rng(26);
  const auto m1 = ModelFromTriangles(RandomSoup(rng, 100, 1.0));
  const auto m2 = ModelFromTriangles(RandomSoup(rng, 100, 1.0));
  std::vector<PosePair> poses = RandomPoses(rng, 200, 0.6);
  for (PosePair& p : poses) {
    SpoilSome(rng, &p.R1[0][0], 9);
    SpoilSome(rng, p.T1.data(), 3);
    SpoilSome(rng, &p.R2[0][0], 9);
    SpoilSome(rng, p.T2.data(), 3);
  }
  // The distance hashes were recorded again when a non-finite pose came to answer a NaN distance
  // instead of a false contact; the collision hash is the original one.
  ExpectQueryHashes(HashQueries(*m1, *m2, poses),
                    {0xc771b0031a2b1796ULL, 0x1afd23b6afe399bbULL, 0xeffd845ac31ae1cfULL});
}

}  // namespace
