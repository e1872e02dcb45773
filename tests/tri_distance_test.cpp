#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "brute_distance.h"
#include "expect.h"
#include "scenes.h"
#include "tri_distance.h"

using namespace pqp;
using pqp::detail::SegmentClosestPoints;
using pqp::detail::TrianglePairDistance;

namespace {

// --- SegmentClosestPoints ------------------------------------------------------------------------

struct SegmentCase {
  const char* name;
  Vec3 P, A, Q, B;
  Vec3 X, Y, dir;
};

const SegmentCase kSegmentCases[] = {
    // The line parameter is 0/0: the NaN sends t and then u to the starts.
    {"parallel, side by side", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 1, 0}},
    // u = 2 picks the second segment's end; its projection t = -1 picks the first's start.
    {"parallel, second behind", {0, 0, 0}, {1, 0, 0}, {-2, 1, 0}, {1, 0, 0}, {0, 0, 0}, {-1, 1, 0}, {-1, 1, 0}},
    {"crossing at right angles", {0, 0, 0}, {2, 0, 0}, {1, -1, 1}, {0, 2, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 4}},
    // The same with the first segment reversed in direction: A × B points down, so it is negated.
    {"crossing, normal turned", {2, 0, 0}, {-2, 0, 0}, {1, -1, 1}, {0, 2, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 4}},
    // A zero-length first segment: every division by AA gives a NaN or an infinity; X stays at P.
    {"first segment a point", {0, 0, 0}, {0, 0, 0}, {-1, 2, 0}, {2, 0, 0}, {0, 0, 0}, {0, 2, 0}, {0, 8, 0}},
    // A zero-length second segment: u is a NaN, Y = Q, and Q's foot lies inside the first segment.
    {"second segment a point", {0, 0, 0}, {2, 0, 0}, {1, 3, 0}, {0, 0, 0}, {1, 0, 0}, {1, 3, 0}, {0, 12, 0}},
    // Skew, the second segment's end nearest and its foot inside the first: dir = A × ((Y − P) × A).
    {"end of the second nearest", {0, 0, 0}, {4, 0, 0}, {1, 5, 1}, {0, -2, 0}, {1, 0, 0}, {1, 3, 1}, {0, 48, 16}},
    // Interior of the second, past the end of the first: dir = B × ((Q − X) × B).
    {"past the end of the first", {0, 0, 0}, {1, 0, 0}, {3, -1, 1}, {0, 2, 0}, {1, 0, 0}, {3, 0, 1}, {8, 0, 4}},
};

TEST(SegmentClosestPoints, KnownCases) {
  for (const SegmentCase& c : kSegmentCases) {
    SCOPED_TRACE(c.name);
    Vec3 dir, X, Y;
    SegmentClosestPoints(dir, X, Y, c.P, c.A, c.Q, c.B);
    EXPECT_TRUE(ExpectVecNear(X, c.X, 1e-15));
    EXPECT_TRUE(ExpectVecNear(Y, c.Y, 1e-15));
    EXPECT_TRUE(ExpectVecNear(dir, c.dir, 1e-15));
  }
}

// The points found are the closest points of the two segments, for random and degenerate segments.
TEST(SegmentClosestPoints, PointsAreClosestOnRandomSegments) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<Real> pos(-2, 2);
  for (int i = 0; i < 20000; ++i) {
    const Vec3 P = {pos(rng), pos(rng), pos(rng)}, Q = {pos(rng), pos(rng), pos(rng)};
    Vec3 A = {pos(rng), pos(rng), pos(rng)}, B = {pos(rng), pos(rng), pos(rng)};
    switch (i % 5) {
      case 1:
        A = {0, 0, 0};
        break;
      case 2:
        B = {0, 0, 0};
        break;
      case 3:
        B = A * pos(rng);
        break;  // parallel
      default:
        break;
    }
    Vec3 dir, X, Y;
    SegmentClosestPoints(dir, X, Y, P, A, Q, B);
    const Vec3 g = Y - X;
    const Real want = SegmentSegmentDistanceSq(P, P + A, Q, Q + B);
    ASSERT_NEAR(Dot(g, g), want, 1e-12) << "case " << i;
    // X and Y lie on their segments.
    ASSERT_LE(SegmentSegmentDistanceSq(X, X, P, P + A), 1e-24) << "case " << i;
    ASSERT_LE(SegmentSegmentDistanceSq(Y, Y, Q, Q + B), 1e-24) << "case " << i;
  }
}

// --- TrianglePairDistance: the worked cases --------------------------------------------------------

struct TriangleCase {
  const char* name;
  Vec3 T[3];
  Real distance;
  Vec3 P, Q;
};

const Vec3 kS[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

const TriangleCase kTriangleCases[] = {
    {"coplanar, apart", {{2, 0, 0}, {3, 0, 0}, {2, 1, 0}}, 1, {1, 0, 0}, {2, 0, 0}},
    {"vertex over the face",
     {{0.25, 0.25, 0.5}, {0.25, 0.25, 1.5}, {0.3, 0.35, 1.0}},
     0.5,
     {0.25, 0.25, 0},
     {0.25, 0.25, 0.5}},
    // All three corners equally far below (heights positive): the tie between corners 0 and 1 goes to 1, and corner 2
    // is not strictly nearer.
    {"parallel below, three-way tie",
     {{0.2, 0.2, -1}, {0.3, 0.3, -1}, {0.1, 0.1, -1}},
     1,
     {0.3, 0.3, 0},
     {0.3, 0.3, -1}},
    // Above S the heights are negative and the nearest corner is the largest: the 0-1 tie again goes
    // to corner 1.
    {"above, corners 0 and 1 tie", {{0.2, 0.2, 1}, {0.3, 0.3, 1}, {0.1, 0.1, 2}}, 1, {0.3, 0.3, 0}, {0.3, 0.3, 1}},
    // hT[0] = hT[2]: corner 2 does not replace corner 0.
    {"corners 0 and 2 tie", {{0.2, 0.2, 1}, {0.3, 0.3, 2}, {0.1, 0.1, 1}}, 1, {0.2, 0.2, 0}, {0.2, 0.2, 1}},
};

TEST(TrianglePairDistance, WorkedCases) {
  for (const TriangleCase& c : kTriangleCases) {
    SCOPED_TRACE(c.name);
    Vec3 P, Q;
    EXPECT_DOUBLE_EQ(TrianglePairDistance(P, Q, kS, c.T), c.distance);
    EXPECT_TRUE(ExpectVecNear(P, c.P, 1e-15));
    EXPECT_TRUE(ExpectVecNear(Q, c.Q, 1e-15));
  }
}

TEST(TrianglePairDistance, PiercingTrianglesGiveZeroWithTheLastEdgePairsPoints) {
  const Vec3 T[3] = {{0.25, 0.25, -0.5}, {0.25, 0.25, 0.5}, {0.5, 0.9, 0.5}};
  Vec3 P, Q;
  EXPECT_EQ(TrianglePairDistance(P, Q, kS, T), 0);
  // The points left behind are those of the two edges 2 (S[2] to S[0], T[2] to T[0]).
  Vec3 dir, X, Y;
  SegmentClosestPoints(dir, X, Y, kS[2], kS[0] - kS[2], T[2], T[0] - T[2]);
  EXPECT_TRUE(ExpectVecNear(P, X, 0));
  EXPECT_TRUE(ExpectVecNear(Q, Y, 0));
}

TEST(TrianglePairDistance, CoplanarOverlapIsZeroUpToRounding) {
  const Vec3 T[3] = {{0.2, 0.2, 0}, {2, 0.2, 0}, {0.2, 2, 0}};
  Vec3 P, Q;
  const Real d = TrianglePairDistance(P, Q, kS, T);
  EXPECT_GE(d, 0);
  EXPECT_LE(d, 1e-15);
}

// A triangle with collinear or repeated corners has a normal too short for its face step; the answer
// then comes from the edges and is still the true distance.
TEST(TrianglePairDistance, DegenerateTrianglesSkipTheirFaceStep) {
  struct DegenerateCase {
    const char* name;
    Vec3 T[3];
    Real distance;
  };
  const DegenerateCase cases[] = {
      {"collinear corners above the face", {{0.2, 0.2, 1}, {0.3, 0.3, 1}, {0.4, 0.4, 1}}, 1},
      {"a point above the face", {{0.2, 0.2, 2}, {0.2, 0.2, 2}, {0.2, 0.2, 2}}, 2},
      {"a segment beside the triangle", {{2, 0, 0}, {2, 1, 0}, {2, 1, 0}}, 1},
      {"a segment through the face", {{0.2, 0.2, -1}, {0.2, 0.2, 1}, {0.2, 0.2, 1}}, 0},
  };
  for (const DegenerateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Vec3 P, Q;
    EXPECT_NEAR(TrianglePairDistance(P, Q, kS, c.T), c.distance, 1e-15);
    EXPECT_NEAR(TrianglePairDistance(P, Q, c.T, kS), c.distance, 1e-15);
  }
}

// --- TrianglePairDistance against the reference on random triangles ------------------------------

struct TrianglePair {
  Vec3 S[3], T[3];
};

// A random triangle in a cube of side 2 around `center`; one in six is degenerate.
void RandomTriangle(std::mt19937& rng, const Vec3& center, Vec3 out[3]) {
  std::uniform_real_distribution<Real> pos(-1, 1);
  for (int k = 0; k < 3; ++k) out[k] = center + Vec3{pos(rng), pos(rng), pos(rng)};
  switch (std::uniform_int_distribution<int>(0, 11)(rng)) {
    case 0:
      out[2] = out[1];
      break;  // two corners repeated
    case 1:
      out[2] = out[0] + 0.5 * (out[1] - out[0]);
      break;  // collinear
    default:
      break;
  }
}

TrianglePair RandomPair(std::mt19937& rng, Real spread) {
  std::uniform_real_distribution<Real> pos(-spread, spread);
  TrianglePair pair;
  RandomTriangle(rng, {0, 0, 0}, pair.S);
  RandomTriangle(rng, {pos(rng), pos(rng), pos(rng)}, pair.T);
  return pair;
}

// Rounding tolerance for triangles of unit size: the kernel and the reference take different routes.
constexpr Real kTol = 1e-12;

::testing::AssertionResult ConsistentAnswer(const Vec3 S[3], const Vec3 T[3], Real* distance = nullptr) {
  Vec3 P, Q;
  const Real d = TrianglePairDistance(P, Q, S, T);
  if (distance != nullptr) *distance = d;
  const Real want = ReferenceTriangleDistance(S, T);
  if (!(std::fabs(d - want) <= kTol))
    return ::testing::AssertionFailure() << "distance " << d << ", reference " << want;
  // The points lie on their triangles and, unless the triangles intersect, are `d` apart.
  if (!(PointTriangleDistanceSq(P, S[0], S[1], S[2]) <= kTol * kTol))
    return ::testing::AssertionFailure() << "P is off S";
  if (!(PointTriangleDistanceSq(Q, T[0], T[1], T[2]) <= kTol * kTol))
    return ::testing::AssertionFailure() << "Q is off T";
  const Vec3 g = Q - P;
  if (d > 0 && !(std::fabs(std::sqrt(Dot(g, g)) - d) <= kTol))
    return ::testing::AssertionFailure() << "|P - Q| = " << std::sqrt(Dot(g, g)) << " but distance " << d;
  return ::testing::AssertionSuccess();
}

TEST(TrianglePairDistance, MatchesReferenceOnRandomPairs) {
  std::mt19937 rng(5);
  // Spread 0.5: mostly intersecting; 2: a mix; 6: mostly apart.
  for (Real spread : {0.5, 2.0, 6.0}) {
    SCOPED_TRACE(spread);
    for (int i = 0; i < 20000; ++i) {
      const TrianglePair pair = RandomPair(rng, spread);
      ASSERT_TRUE(ConsistentAnswer(pair.S, pair.T)) << "case " << i;
    }
  }
}

// Parallel faces, shared corners and edges, and coplanar pairs, where the edge step and the face steps
// meet their ties.
TEST(TrianglePairDistance, MatchesReferenceOnSpecialPositions) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<Real> pos(-1, 1), gap(0.1, 1);
  for (int i = 0; i < 5000; ++i) {
    TrianglePair pair;
    RandomTriangle(rng, {0, 0, 0}, pair.S);
    const Vec3 n = Cross(pair.S[1] - pair.S[0], pair.S[2] - pair.S[0]);
    const Real n_len = std::sqrt(Dot(n, n));
    if (n_len < 1e-3) continue;
    const Vec3 unit_n = n * (1 / n_len);
    const Vec3 shift = {pos(rng), pos(rng), pos(rng)};
    switch (i % 4) {
      case 0:  // a parallel copy, shifted off the plane
        for (int k = 0; k < 3; ++k) pair.T[k] = pair.S[k] + shift - Dot(shift, unit_n) * unit_n + gap(rng) * unit_n;
        break;
      case 1:  // a coplanar triangle
        for (int k = 0; k < 3; ++k) {
          const Vec3 p = {pos(rng), pos(rng), pos(rng)};
          pair.T[k] = p - Dot(p - pair.S[0], unit_n) * unit_n;
        }
        break;
      case 2:  // sharing a corner
        pair.T[0] = pair.S[1];
        pair.T[1] = pair.S[1] + Vec3{pos(rng), pos(rng), pos(rng)};
        pair.T[2] = pair.S[1] + Vec3{pos(rng), pos(rng), pos(rng)};
        break;
      default:  // sharing an edge, folded
        pair.T[0] = pair.S[1];
        pair.T[1] = pair.S[0];
        pair.T[2] = pair.S[0] + Vec3{pos(rng), pos(rng), pos(rng)};
        break;
    }
    Real d = 0;
    ASSERT_TRUE(ConsistentAnswer(pair.S, pair.T, &d)) << "case " << i;
    if (i % 4 >= 2) {
      EXPECT_LE(d, kTol) << "case " << i << ": touching triangles";
    }
  }
}

// Scaling both triangles by 2^k scales every quantity the kernel forms by an exact power of two, so
// the distance and both points must come out exactly 2^k times the unscaled ones: a tolerance with a
// unit (on a normal's squared length, or added to a squared distance) breaks this. Slivers whose
// corner angles straddle the face step's degeneracy threshold, and nearly parallel pairs, are mixed
// in.
TEST(TrianglePairDistance, ScalesExactlyByPowersOfTwo) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<Real> exponent(-10, -5), along(0.1, 0.9), gap(0.01, 1);
  auto scaled = [](const Vec3& v, int k) { return Vec3{std::ldexp(v.x, k), std::ldexp(v.y, k), std::ldexp(v.z, k)}; };
  auto same = [](const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
  for (int i = 0; i < 600; ++i) {
    TrianglePair pair = RandomPair(rng, 2.0);
    if (i % 3 == 1) {
      // S a sliver: its third corner off the segment by 1e-10..1e-5 of its length.
      const Vec3 e = pair.S[1] - pair.S[0];
      Vec3 side = Cross(e, pair.T[0] - pair.S[0]);
      side = side * (std::sqrt(Dot(e, e)) / std::sqrt(Dot(side, side)));
      pair.S[2] = pair.S[0] + along(rng) * e + std::pow(10.0, exponent(rng)) * side;
    } else if (i % 3 == 2) {
      // T a copy of S, a little turned and lifted off its plane.
      const Mat3 R = RotationFromQuaternion(1, 1e-4 * gap(rng), 1e-4 * gap(rng), 1e-4 * gap(rng));
      const Vec3 n = Cross(pair.S[1] - pair.S[0], pair.S[2] - pair.S[0]);
      for (int k = 0; k < 3; ++k) pair.T[k] = MxV(R, pair.S[k]) + gap(rng) * 1e-3 * n;
    }
    Vec3 P, Q;
    const Real d = TrianglePairDistance(P, Q, pair.S, pair.T);
    for (int k = -40; k <= 40; ++k) {
      const Vec3 S2[3] = {scaled(pair.S[0], k), scaled(pair.S[1], k), scaled(pair.S[2], k)};
      const Vec3 T2[3] = {scaled(pair.T[0], k), scaled(pair.T[1], k), scaled(pair.T[2], k)};
      Vec3 P2, Q2;
      const Real d2 = TrianglePairDistance(P2, Q2, S2, T2);
      ASSERT_EQ(d2, std::ldexp(d, k)) << "case " << i << ", k = " << k;
      ASSERT_TRUE(same(P2, scaled(P, k)) && same(Q2, scaled(Q, k))) << "case " << i << ", k = " << k;
    }
  }
}

// The same distance whichever triangle comes first, in whatever corner order, and after one rigid
// motion of both.
TEST(TrianglePairDistance, InvariantUnderSwapCornerOrderAndRigidMotion) {
  std::mt19937 rng(13);
  const int orders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
  std::uniform_real_distribution<Real> pos(-3, 3);
  for (int i = 0; i < 400; ++i) {
    const TrianglePair pair = RandomPair(rng, 2.0);
    Vec3 P, Q;
    const Real d = TrianglePairDistance(P, Q, pair.S, pair.T);
    EXPECT_NEAR(TrianglePairDistance(P, Q, pair.T, pair.S), d, kTol) << "swapped, case " << i;
    for (const auto& os : orders) {
      for (const auto& ot : orders) {
        const Vec3 S2[3] = {pair.S[os[0]], pair.S[os[1]], pair.S[os[2]]};
        const Vec3 T2[3] = {pair.T[ot[0]], pair.T[ot[1]], pair.T[ot[2]]};
        ASSERT_NEAR(TrianglePairDistance(P, Q, S2, T2), d, kTol) << "reordered, case " << i;
      }
    }
    const Mat3 R = RandomRotation(rng);
    const Vec3 t = {pos(rng), pos(rng), pos(rng)};
    Vec3 S3[3], T3[3];
    for (int k = 0; k < 3; ++k) {
      S3[k] = MxV(R, pair.S[k]) + t;
      T3[k] = MxV(R, pair.T[k]) + t;
    }
    EXPECT_NEAR(TrianglePairDistance(P, Q, S3, T3), d, kTol) << "moved, case " << i;
  }
}

}  // namespace
