#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>

#include "brute_distance.h"
#include "descent_lanes.h"
#include "rect_distance.h"
#include "scenes.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::EdgeParams;
using pqp::detail::EdgeRegionTest;
using pqp::detail::RectangleDistance;
using pqp::detail::ScalarRectangleDistance;

namespace {

// --- An independent reference: the distance between two rectangles, feature by feature. ----------

// A rectangle origin + s·u + t·v, 0 <= s <= len[0], 0 <= t <= len[1], with u and v orthonormal.
struct Rect {
  Vec3 origin, u, v;
  Real len[2];

  Vec3 Corner(int k) const {
    const Real s = (k == 1 || k == 2) ? len[0] : 0;
    const Real t = (k >= 2) ? len[1] : 0;
    return origin + s * u + t * v;
  }
  Vec3 Normal() const { return Cross(u, v); }
};

Real PointRectDistanceSq(const Rect& r, const Vec3& p) {
  const Vec3 rel = p - r.origin;
  const Real s = std::min(std::max(Dot(rel, r.u), Real(0)), r.len[0]);
  const Real t = std::min(std::max(Dot(rel, r.v), Real(0)), r.len[1]);
  const Vec3 g = p - (r.origin + s * r.u + t * r.v);
  return Dot(g, g);
}

// Squared distance from segment [p, q] to the rectangle: 0 if it pierces the face, else the nearest of
// its endpoints to the face and of the segment to the rectangle's four edges.
Real SegmentRectDistanceSq(const Rect& r, const Vec3& p, const Vec3& q) {
  const Vec3 n = r.Normal();
  const Real hp = Dot(p - r.origin, n), hq = Dot(q - r.origin, n);
  if ((hp < 0 && hq > 0) || (hp > 0 && hq < 0)) {
    const Vec3 rel = (p + (hp / (hp - hq)) * (q - p)) - r.origin;
    const Real s = Dot(rel, r.u), t = Dot(rel, r.v);
    if (s >= 0 && s <= r.len[0] && t >= 0 && t <= r.len[1]) return 0;
  }
  Real best = std::min(PointRectDistanceSq(r, p), PointRectDistanceSq(r, q));
  for (int k = 0; k < 4; ++k) best = std::min(best, SegmentSegmentDistanceSq(p, q, r.Corner(k), r.Corner((k + 1) % 4)));
  return best;
}

Real ReferenceRectDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  const Rect A{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {a[0], a[1]}};
  const Rect B{T, Column(R, 0), Column(R, 1), {b[0], b[1]}};
  Real best = 1e300;
  for (int k = 0; k < 4; ++k) {
    best = std::min(best, SegmentRectDistanceSq(B, A.Corner(k), A.Corner((k + 1) % 4)));
    best = std::min(best, SegmentRectDistanceSq(A, B.Corner(k), B.Corner((k + 1) % 4)));
  }
  return std::sqrt(best);
}

Mat3 Transpose(const Mat3& M) {
  Mat3 Mt;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) Mt[i][j] = M[j][i];
  return Mt;
}

// Rotation by `angle` radians about the unit vector `axis`.
Mat3 AxisAngle(const Vec3& axis, Real angle) {
  const Real c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  const Vec3& a = axis;
  return Mat3{{{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
               {t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
               {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}}};
}

// --- The worked cases. -------------------------------------------------------------------------

// A quarter turn about x: B's axis 1 runs along A's z axis.
const Mat3 kQuarterTurnX = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}};

struct RectCase {
  const char* name;
  Mat3 R;
  Vec3 T;
  Real a[2], b[2];
  Real expected;
};

const RectCase kRectCases[] = {
    {"parallel, one above the other", kIdentity, {0.2, 0.3, 2}, {1, 1}, {1, 1}, 2},
    {"coplanar, overlapping", kIdentity, {0.5, 0.5, 0}, {1, 1}, {1, 1}, 0},
    {"coplanar, side by side", kIdentity, {3, 0, 0}, {1, 1}, {1, 1}, 2},
    {"coplanar, corner to corner", kIdentity, {3, 4, 0}, {1, 1}, {1, 1}, std::sqrt(13.0)},
    {"perpendicular, passing through", kQuarterTurnX, {0.5, 0.5, -0.5}, {1, 1}, {1, 1}, 0},
    {"perpendicular, standing above", kQuarterTurnX, {0.5, 0.5, 1}, {1, 1}, {1, 1}, 1},
    {"two points", kIdentity, {1, 2, 2}, {0, 0}, {0, 0}, 3},
};

TEST(RectangleDistance, WorkedCases) {
  for (const RectCase& c : kRectCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(RectangleDistance(c.R, c.T, c.a, c.b), c.expected);
    EXPECT_NEAR(ReferenceRectDistance(c.R, c.T, c.a, c.b), c.expected, 1e-15) << "reference disagrees";
  }
}

// Side by side, the edge pair A1 upper / B1 lower gives the exact gap; with the second rectangle
// moved by a rounding-free amount the answer moves by exactly that amount.
TEST(RectangleDistance, EdgePairAnswerIsExactForAxisAlignedGaps) {
  const Real a[2] = {1, 1}, b[2] = {1, 1};
  for (Real gap : {0.5, 1.0, 2.0, 8.0}) {
    SCOPED_TRACE(gap);
    EXPECT_EQ(RectangleDistance(kIdentity, {1 + gap, 0.25, 0}, a, b), gap);
    EXPECT_EQ(RectangleDistance(kIdentity, {-1 - gap, 0.25, 0}, a, b), gap);
    EXPECT_EQ(RectangleDistance(kIdentity, {0.25, 1 + gap, 0}, a, b), gap);
    EXPECT_EQ(RectangleDistance(kIdentity, {0.25, -1 - gap, 0}, a, b), gap);
  }
}

// --- Oracle agreement on random configurations. --------------------------------------------------

// Relative to the configuration's size. In general position the kernel is exact up to rounding
// (measured: below 1e-15). Edges within a small angle of parallel (up to 1e-6 rad here) are handled
// less precisely, by amounts that scale with the angle: the 1e-7 cut-off of the region test can send
// the pair to the plane separation, which is lower (measured: up to 5e-7), and the exact-0 parallel
// test of the edge parameters takes t = 0 for edges whose cosine rounds to 1, which can overshoot the
// true distance slightly (measured: up to 5e-9).
constexpr Real kRoundingTol = 1e-12;
constexpr Real kNearParallelTol = 1e-6;
constexpr Real kNearParallelOverTol = 1e-8;

enum class Kind { General, NearParallel, Coplanar, Degenerate };

struct RandomRectCase {
  Mat3 R;
  Vec3 T;
  Real a[2], b[2];
};

RandomRectCase MakeCase(std::mt19937& rng, Kind kind) {
  std::uniform_real_distribution<Real> len(0, 2), pos(-3, 3), unit(-1, 1), tiny(-1e-6, 1e-6);
  RandomRectCase c{};
  c.a[0] = len(rng);
  c.a[1] = len(rng);
  c.b[0] = len(rng);
  c.b[1] = len(rng);
  c.T = {pos(rng), pos(rng), pos(rng)};
  switch (kind) {
    case Kind::General:
      c.R = RandomRotation(rng);
      break;
    case Kind::NearParallel: {
      // A tiny turn from one of the axis-aligned orientations, so edges run almost parallel.
      Vec3 axis = {unit(rng), unit(rng), unit(rng)};
      axis = axis * (1 / std::sqrt(Dot(axis, axis)));
      const Mat3 base = std::uniform_int_distribution<int>(0, 1)(rng) ? kIdentity : kQuarterTurnX;
      c.R = MxM(base, AxisAngle(axis, tiny(rng)));
      break;
    }
    case Kind::Coplanar: {
      // A turn about z only, and B in A's plane.
      c.R = AxisAngle({0, 0, 1}, 3.14159 * unit(rng));
      c.T.z = 0;
      break;
    }
    case Kind::Degenerate:
      // Segments and points.
      c.R = RandomRotation(rng);
      if (std::uniform_int_distribution<int>(0, 1)(rng)) c.a[std::uniform_int_distribution<int>(0, 1)(rng)] = 0;
      c.b[std::uniform_int_distribution<int>(0, 1)(rng)] = 0;
      break;
  }
  return c;
}

TEST(RectangleDistance, MatchesReferenceOnRandomRectangles) {
  std::mt19937 rng(20240501);
  for (Kind kind : {Kind::General, Kind::NearParallel, Kind::Coplanar, Kind::Degenerate}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const bool near_parallel = kind == Kind::NearParallel;
    const Real tol = near_parallel ? kNearParallelTol : kRoundingTol;
    const Real over_tol = near_parallel ? kNearParallelOverTol : kRoundingTol;
    for (int i = 0; i < 4000; ++i) {
      const RandomRectCase c = MakeCase(rng, kind);
      const Real got = RectangleDistance(c.R, c.T, c.a, c.b);
      const Real want = ReferenceRectDistance(c.R, c.T, c.a, c.b);
      const Real scale = 1 + std::sqrt(Dot(c.T, c.T));
      ASSERT_GE(got, 0);
      // Never above the true distance: the query prunes on it as a lower bound.
      ASSERT_LE(got, want + over_tol * scale) << "case " << i;
      ASSERT_NEAR(got, want, tol * scale) << "case " << i;
    }
  }
}

// The region test's margin is an absolute length. It must only ever lower the bound: at every scale
// from 2^-40 (where the margin dwarfs every rectangle and the plane separations answer) to 2^40 (where
// it vanishes in the rounding), the distance stays at or below the true one and never negative.
TEST(RectangleDistance, StaysALowerBoundAtEveryScale) {
  std::mt19937 rng(99);
  for (Kind kind : {Kind::General, Kind::Coplanar, Kind::Degenerate}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (int i = 0; i < 300; ++i) {
      const RandomRectCase c = MakeCase(rng, kind);
      const Real want = ReferenceRectDistance(c.R, c.T, c.a, c.b);
      const Real scale = 1 + std::sqrt(Dot(c.T, c.T));
      for (int k = -40; k <= 40; k += 4) {
        const Vec3 T = {std::ldexp(c.T.x, k), std::ldexp(c.T.y, k), std::ldexp(c.T.z, k)};
        const Real a[2] = {std::ldexp(c.a[0], k), std::ldexp(c.a[1], k)};
        const Real b[2] = {std::ldexp(c.b[0], k), std::ldexp(c.b[1], k)};
        const Real got = std::ldexp(RectangleDistance(c.R, T, a, b), -k);
        ASSERT_GE(got, 0) << "case " << i << ", k = " << k;
        ASSERT_LE(got, want + kRoundingTol * scale) << "case " << i << ", k = " << k;
      }
    }
  }
}

// The distance does not depend on which rectangle is called first.
TEST(RectangleDistance, SymmetricUnderSwap) {
  std::mt19937 rng(7);
  for (Kind kind : {Kind::General, Kind::Coplanar, Kind::Degenerate}) {
    for (int i = 0; i < 2000; ++i) {
      const RandomRectCase c = MakeCase(rng, kind);
      const Mat3 Rt = Transpose(c.R);
      const Vec3 Tt = MTxV(c.R, c.T) * -1;
      const Real forward = RectangleDistance(c.R, c.T, c.a, c.b);
      const Real backward = RectangleDistance(Rt, Tt, c.b, c.a);
      ASSERT_NEAR(forward, backward, kRoundingTol * (1 + std::sqrt(Dot(c.T, c.T)))) << "case " << i;
    }
  }
}

// --- The two helpers. ----------------------------------------------------------------------------

TEST(EdgeRegionTest, EdgeParallelToTheLevelLineNeverPasses) {
  // F runs (almost) along E's level line, with its nearest point far beyond E; the cut-off rejects it.
  for (Real nE_dF : {0.0, 9.9e-8, -9.9e-8}) {
    SCOPED_TRACE(nE_dF);
    EXPECT_FALSE(EdgeRegionTest(1, 1, nE_dF, -5, 0, 0.5, 0));
  }
  // Just above the cut-off the same F is judged on its geometry.
  EXPECT_TRUE(EdgeRegionTest(1, 1, 1.1e-7, -1e-8, 0, 0.5, -2));
}

struct RegionCase {
  const char* name;
  Real len_E, len_F, nE_dF, nE_delta, dE_dF, dE_delta, dF_delta;
  bool expected;
};

// E runs along x from the origin, length 1, with outward normal +y; F is given by its start, unit
// direction and length in E's plane.
const RegionCase kRegionCases[] = {
    // F from (2, -1) along (-0.6, 0.8) crosses y = 0 at (1.25, 0), past E's end; its point nearest to
    // E's end, (1.16, 0.12), lies beyond the level line.
    {"leaning out past the end", 1, 5, 0.8, -1, -0.6, 2, -2.0, true},
    // The same segment run from its other end, (-1, 3), along (0.6, -0.8): the same answer from the
    // other branch of the sign test.
    {"the same, run backwards", 1, 5, -0.8, 3, 0.6, -1, -3, true},
    // F from (2, -1) along (0.6, 0.8) leans away from E: its point nearest to E's end is below y = 0.
    {"leaning back past the end", 1, 5, 0.8, -1, 0.6, 2, 0.4, false},
    // F starts on E at (0.5, 0) and leaves along +y: its nearest point is on E, not strictly beyond.
    {"touching from outside", 1, 1, 1, 0, 0, 0.5, 0, false},
    // F from (0.5, 1) down to E: its nearest point is on the level line.
    {"arriving at the line", 1, 1, -1, 1, 0, 0.5, -1, false},
};

TEST(EdgeRegionTest, KnownCases) {
  for (const RegionCase& c : kRegionCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EdgeRegionTest(c.len_E, c.len_F, c.nE_dF, c.nE_delta, c.dE_dF, c.dE_delta, c.dF_delta), c.expected);
  }
}

struct ParamsCase {
  const char* name;
  Real len_E, len_F, w, dE_delta, dF_delta;
  Real t, u;
};

const ParamsCase kParamsCases[] = {
    // Perpendicular edges crossing at (0.5, 0.5): E along x from 0, F along y from (0.5, 0.5 − 1).
    {"crossing", 1, 2, 0, 0.5, -0.5, 0.5, 0.5},
    // Exactly parallel and overlapping: t = 0 is taken, and kept when u falls on F.
    {"parallel, F overlapping E's start", 1, 1, 1, -0.5, -0.5, 0, 0.5},
    {"parallel, opposite sense", 1, 1, -1, 0.5, -0.5, 0, 0.5},
    // Parallel with F starting inside E: u would be negative, so u = 0 and t is F's start on E.
    {"parallel, F starting inside E", 1, 1, 1, 0.25, 0.25, 0.25, 0},
    // Parallel, F wholly past E's start behind it: u clamps to F's end and t follows.
    {"parallel, F behind E", 1, 1, 1, -3, -3, 0, 1},
    // Perpendicular, F's foot past E's end: t clamps to E's length, u past F's end clamps too.
    {"both clamped", 1, 1, 0, 3, -4, 1, 1},
    // F's closest point to E's clamped point lies before F's start: u = 0 and t is recomputed.
    {"u below 0", 1, 1, 0, 0.5, 2, 0.5, 0},
};

TEST(EdgeParams, KnownCases) {
  for (const ParamsCase& c : kParamsCases) {
    SCOPED_TRACE(c.name);
    Real t = -1, u = -1;
    EdgeParams(t, u, c.len_E, c.len_F, c.w, c.dE_delta, c.dF_delta);
    EXPECT_DOUBLE_EQ(t, c.t);
    EXPECT_DOUBLE_EQ(u, c.u);
  }
}

// --- The vector lanes against the scalar path ------------------------------------------------------

// Numbers where lanes and scalar code could part: signed zeros, NaN, infinities, subnormals and the
// largest finite number.
const Real kSpecialValues[] = {0.0, -0.0, kNaN, kInf, -kInf, 4.9e-324, -2.2e-308, 1.7976931348623157e308, 1, -1};

// Catches a lane of the corner projections, B's corners or the edges' extents formed with other
// operations, or in another order, than the scalar path (a min or max whose operands are swapped
// shows on ties of signed zeros and on NaN): every kind of random pair, then the same pairs with
// entries replaced by special values, must give the scalar distance to the bit.
TEST(RectangleDistance, LanesGiveTheScalarBitsOnEveryInput) {
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<Real> unit(0, 1);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kSpecialValues)) - 1);
  int edge_answers = 0, nan_answers = 0;
  for (Kind kind : {Kind::General, Kind::NearParallel, Kind::Coplanar, Kind::Degenerate}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (int i = 0; i < 20000; ++i) {
      RandomRectCase c = MakeCase(rng, kind);
      if (i % 2 == 1) {
        // Each of the 17 numbers of the input is special with probability 1/12.
        Real* numbers[17] = {&c.T.x, &c.T.y, &c.T.z, &c.a[0], &c.a[1], &c.b[0], &c.b[1]};
        for (int e = 0; e < 9; ++e) numbers[7 + e] = &c.R[e / 3][e % 3];
        numbers[16] = &c.T.z;
        for (Real* x : numbers)
          if (unit(rng) < 1.0 / 12) *x = kSpecialValues[pick(rng)];
      }
      const Real lanes = RectangleDistance(c.R, c.T, c.a, c.b);
      const Real scalar = ScalarRectangleDistance(c.R, c.T, c.a, c.b);
      ASSERT_TRUE(SameBits(lanes, scalar)) << "case " << i << ": " << lanes << " against " << scalar;
      if (std::isnan(scalar)) nan_answers += 1;
      if (scalar > 0 && std::isfinite(scalar)) edge_answers += 1;
    }
  }
  // Both the ordinary answers and the NaN ones were exercised.
  EXPECT_GT(edge_answers, 20000);
  EXPECT_GT(nan_answers, 100);
}

// Catches a lane of a child's rectangle pose (or size) formed otherwise than PoseInFirstChild and
// PoseOfSecondChild (or BV::Size) form it, or written to the other child.
TEST(ChildPoses, GiveEachChildTheScalarPoseBitForBit) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<Real> unit(0, 1), pos(-3, 3);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kSpecialValues)) - 1);
  auto number = [&](Real x) { return unit(rng) < 0.05 ? kSpecialValues[pick(rng)] : x; };
  auto rotation = [&] {
    Mat3 R = RandomRotation(rng);
    for (int e = 0; e < 9; ++e) R[e / 3][e % 3] = number(R[e / 3][e % 3]);
    return R;
  };
  for (int trial = 0; trial < 20000; ++trial) {
    const pqp::detail::FramePose node = {rotation(), {number(pos(rng)), number(pos(rng)), number(pos(rng))}};
    pqp::BV children[2];
    for (pqp::BV& K : children) {
      K.R = rotation();
      K.rect_origin = {number(pos(rng)), number(pos(rng)), number(pos(rng))};
      K.rect_len[0] = number(unit(rng));
      K.rect_len[1] = number(unit(rng));
      K.radius = number(unit(rng));
    }
    for (const bool split_first : {true, false}) {
      pqp::detail::FramePose child[2];
      Real child_size[2];
      pqp::detail::ChildPoses(node, children, split_first, &pqp::BV::rect_origin, child, child_size);
      for (int k = 0; k < 2; ++k) {
        const Real want_size = children[k].Size();
        ASSERT_TRUE(SameBits(child_size[k], want_size) || (std::isnan(child_size[k]) && std::isnan(want_size)))
            << "trial " << trial << ", child " << k << ": size " << child_size[k] << " against " << want_size;
        const pqp::detail::FramePose want =
            split_first ? pqp::detail::PoseInFirstChild(node, children[k], &pqp::BV::rect_origin)
                        : pqp::detail::PoseOfSecondChild(node, children[k], &pqp::BV::rect_origin);
        // NaN in both counts as the same: which of two NaN operands an add or multiply returns
        // depends on an operand order the compiler picks in the scalar code as well.
        bool same = true;
        for (int e = 0; e < 12; ++e) {
          const Real got = e < 9 ? child[k].R[e / 3][e % 3] : child[k].T[e - 9];
          const Real expected = e < 9 ? want.R[e / 3][e % 3] : want.T[e - 9];
          same = same && (SameBits(got, expected) || (std::isnan(got) && std::isnan(expected)));
        }
        ASSERT_TRUE(same) << "trial " << trial << ", child " << k << (split_first ? ", first split" : ", second split");
      }
    }
  }
}

}  // namespace
