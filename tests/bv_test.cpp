/*
 * Fits bounding volumes to small triangle runs and compares each result with a reference computed
 * here in plain steps. The cases give triangles and an orientation; the corners are turned into
 * that orientation's local frame, the expected box, radius and rectangle are worked out there, and
 * the expected centre and origin are turned back for comparison with what FitBV stored.
 * Containment is checked separately with a tolerance, since it must hold even where the exact
 * reference does not apply. The last tests cover the size measure and the link of a new node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "expect.h"
#include "pqp/model.h"
#include "test_math.h"

using namespace pqp;

namespace {

Tri MakeTri(Vec3 a, Vec3 b, Vec3 c, int id = 0) { return Tri{{a, b, c}, id}; }

// The orientations the tests fit with: exact ones (the identity and signed axis permutations, whose
// products carry no rounding) and a general rotation.
Mat3 AxisPermutation() { return Mat3{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}}; }
// Turns about x first, then y, then z, with angles in radians. Sines and cosines are rounded, so
// the product is orthonormal only up to rounding, unlike the axis permutations.
Mat3 Rotation(Real ax, Real ay, Real az) {
  const Real cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay), cz = std::cos(az),
             sz = std::sin(az);
  const Mat3 X{{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
  const Mat3 Y{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const Mat3 Z{{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
  return MxM(MxM(Z, Y), X);
}

// Multiplying by the transpose of O takes a model point to coordinates along O's columns. The
// frame keeps the model's origin, so MxV with the same O is enough to bring a result back. Corners
// shared by triangles are repeated, which does no harm to minima and maxima.
std::vector<Vec3> LocalPoints(const Mat3& O, const std::vector<Tri>& tris) {
  std::vector<Vec3> q;
  for (const Tri& t : tris)
    for (const Vec3& p : t.corner) q.push_back(MTxV(O, p));
  return q;
}

// Rounding in the local coordinates and the sphere's square roots stays far below this fraction of
// the points' magnitude.
constexpr Real kContainTolerance = 1e-12;

// Largest absolute coordinate of the run, so that the tolerance grows with the data: a largest
// coordinate of 3 allows an error of 3e-12. The tiny starting value keeps the result above zero
// when every corner is at the origin.
Real Scale(const std::vector<Tri>& tris) {
  Real s = 1e-300;
  for (const Tri& t : tris)
    for (const Vec3& p : t.corner) s = std::max({s, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
  return s;
}

// Every corner lies inside the fitted box and within radius of the fitted rectangle (model frame).
::testing::AssertionResult Contains(const BV& bv, const std::vector<Tri>& tris) {
  const Real tol = kContainTolerance * Scale(tris);
  for (std::size_t i = 0; i < tris.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = tris[i].corner[c];
      const Vec3 b = MTxV(bv.R, p - bv.box_center);
      // The comparisons here and for the radius are written as "not within" rather than "greater
      // than", so that a NaN in the volume fails the check instead of slipping through.
      for (int j = 0; j < 3; ++j)
        if (!(std::fabs(b[j]) <= bv.box_half[j] + tol))
          return ::testing::AssertionFailure() << "corner " << c << " of triangle " << i << " outside the box on axis "
                                               << j << " by " << std::fabs(b[j]) - bv.box_half[j];
      // rect_origin is a corner of the rectangle, not its centre: in this frame the rectangle
      // covers 0 to rect_len on x and y, at z = 0.
      const Vec3 r = MTxV(bv.R, p - bv.rect_origin);
      // Subtracting the clamped coordinate leaves the distance outside the rectangle on this axis.
      // With a length of 2, r.x = 2.5 gives 0.5, r.x = -1 gives -1, and a value between 0 and 2
      // gives 0.
      const Real dx = r.x - std::min(std::max(r.x, Real(0)), bv.rect_len[0]);
      const Real dy = r.y - std::min(std::max(r.y, Real(0)), bv.rect_len[1]);
      const Real dist = std::sqrt(dx * dx + dy * dy + r.z * r.z);
      if (!(dist <= bv.radius + tol))
        return ::testing::AssertionFailure()
               << "corner " << c << " of triangle " << i << " outside the swept rectangle by " << dist - bv.radius;
    }
  }
  return ::testing::AssertionSuccess();
}

// Half-width of the sphere's cross-section at the height of q, for a sphere centred at height cz.
// With r_sq = 1 and cz = 0, a point at z = 0.5 gives sqrt(0.75), about 0.866.
Real Reach(const Vec3& q, Real r_sq, Real cz) {
  Real e = r_sq - (q.z - cz) * (q.z - cz);
  // At the highest and lowest points the difference should be zero, but rounding can make it
  // slightly negative, and the square root would then be NaN.
  if (!(e > 0)) e = 0;
  return std::sqrt(e);
}

// What the fit must produce whenever no point lies beyond the rectangle along both axes at once:
// the box of the local extremes, and each side the tightest interval that every point's sphere
// cross-section at its own height still reaches (min of x + reach, max of x - reach).
struct SimpleFit {
  Vec3 lo, hi;
  Real radius, cz, lx, ux, ly, uy;
  // True when no point lies past the rectangle on both axes. Only then are the four bounds the
  // final ones; otherwise they are where the corner step starts.
  bool corner_step_idle;
};

// Needs at least one point, as q[0] seeds the extremes. The radius and cz must be known before any
// reach can be computed, hence the separate passes.
SimpleFit ExpectedSimpleFit(const std::vector<Vec3>& q) {
  SimpleFit f;
  f.lo = f.hi = q[0];
  for (const Vec3& p : q)
    for (int j = 0; j < 3; ++j) {
      f.lo[j] = std::min(f.lo[j], p[j]);
      f.hi[j] = std::max(f.hi[j], p[j]);
    }
  f.radius = (f.hi.z - f.lo.z) * 0.5;
  f.cz = (f.hi.z + f.lo.z) * 0.5;
  const Real r_sq = f.radius * f.radius;
  f.lx = f.ly = INFINITY;
  f.ux = f.uy = -INFINITY;
  for (const Vec3& p : q) {
    // For (0, 0, 0), (1, 0, 0.5), (0, 1, -0.5) the radius is 0.5 and the reaches are 0.5, 0, 0. So
    // lx = min(0.5, 1, 0) = 0 and ux = max(-0.5, 1, 0) = 1.
    const Real h = Reach(p, r_sq, f.cz);
    f.lx = std::min(f.lx, p.x + h);
    f.ux = std::max(f.ux, p.x - h);
    f.ly = std::min(f.ly, p.y + h);
    f.uy = std::max(f.uy, p.y - h);
  }
  f.corner_step_idle = true;
  // A point past one side only is already within the radius, because its overshoot is at most its
  // reach. Past two sides, each overshoot fits but their diagonal may not. In the "one axis only"
  // case the bounds are x 0 to 4 and y 0 to 2, so (5, 0.5, 0) passes x alone and (0.5, 3, 0)
  // passes y alone.
  for (const Vec3& p : q) {
    const bool beyond_x = p.x > f.ux || p.x < f.lx;
    const bool beyond_y = p.y > f.uy || p.y < f.ly;
    if (beyond_x && beyond_y) f.corner_step_idle = false;
  }
  return f;
}

struct FitCase {
  const char* name;
  std::vector<Tri> tris;
  Mat3 O;
};

// Every case here must leave the corner step idle, which the definitions test asserts. The two tie
// cases are also looked up by name, so their names must match the strings in that test.
std::vector<FitCase> FitCases() {
  const Mat3 I = kIdentity;
  return {
      {"flat run at z = 0.25",
       {MakeTri({0, 0, 0.25}, {2, 0, 0.25}, {0, 1, 0.25}), MakeTri({2, 0, 0.25}, {3, 1.5, 0.25}, {0, 1, 0.25})},
       I},
      {"flat run, permuted axes",
       {MakeTri({0.25, 0, 0}, {0.25, 2, 0}, {0.25, 0, 1}), MakeTri({0.25, 2, 0}, {0.25, 3, -1.5}, {0.25, 0, 1})},
       AxisPermutation()},
      {"single triangle", {MakeTri({0, 0, 0}, {1, 0, 0.5}, {0, 1, -0.5})}, I},
      {"single triangle, rotated", {MakeTri({0.3, -1, 2}, {1, 0.2, 0.5}, {-0.7, 1, -0.5})}, Rotation(0.3, -1.1, 2.0)},
      {"degenerate point triangle", {MakeTri({1, 2, 3}, {1, 2, 3}, {1, 2, 3})}, I},
      {"collinear corners", {MakeTri({0, 0, 0}, {1, 1, 1}, {2, 2, 2})}, I},
      {"needle: the sphere covers far more than the x spread",
       {MakeTri({0, 0, -1.369715633997873}, {1e-9, 0.5, 1.953143124940027}, {0, 1, 0.25})},
       I},
      {"ties on the smallest x with different heights",
       {MakeTri({0, 0, 0}, {0, 1, 1}, {3, 0, 0.5}), MakeTri({0, 2, 0.5}, {3, 1, 0}, {3, 2, 1})},
       I},
      {"the same ties, other order",
       {MakeTri({0, 2, 0.5}, {3, 1, 0}, {3, 2, 1}), MakeTri({0, 0, 0}, {0, 1, 1}, {3, 0, 0.5})},
       I},
      {"shared corners",
       {MakeTri({0, 0, 0}, {1, 0, 0}, {0, 1, 0.2}), MakeTri({1, 0, 0}, {1, 1, 0.1}, {0, 1, 0.2}),
        MakeTri({0, 0, 0}, {1, 0, 0}, {0, 1, 0.2})},
       I},
      {"beyond along one axis only",
       {MakeTri({0, 0, -1}, {0, 0, 1}, {5, 0.5, 0}), MakeTri({0, 1, -1}, {0, 1, 1}, {0.5, 3, 0})},
       I},
  };
}

TEST(FitBV, BoxSphereAndRectangleMatchTheirDefinitions) {
  for (const FitCase& c : FitCases()) {
    SCOPED_TRACE(c.name);
    BV bv;
    // An arbitrary non-default value, to show that fitting leaves the tree link alone.
    bv.link = 42;
    bv.FitBV(c.O, c.tris.data(), static_cast<int>(c.tris.size()));
    EXPECT_EQ(bv.link, 42);
    EXPECT_TRUE(ExpectSameBits(bv.R, c.O));
    EXPECT_TRUE(Contains(bv, c.tris));

    const SimpleFit f = ExpectedSimpleFit(LocalPoints(c.O, c.tris));
    // The results are compared bit for bit, so the form of these expressions matters: halving
    // before subtracting, for instance, could round differently.
    const Vec3 half{(f.hi.x - f.lo.x) * 0.5, (f.hi.y - f.lo.y) * 0.5, (f.hi.z - f.lo.z) * 0.5};
    const Vec3 centre{(f.hi.x + f.lo.x) * 0.5, (f.hi.y + f.lo.y) * 0.5, (f.hi.z + f.lo.z) * 0.5};
    EXPECT_TRUE(ExpectSameBits(bv.box_half, half));
    EXPECT_TRUE(ExpectSameBits(bv.box_center, MxV(c.O, centre)));
    EXPECT_EQ(bv.radius, f.radius);

    ASSERT_TRUE(f.corner_step_idle) << "case meant to leave the corners alone";
    // In exact arithmetic the highest and lowest points have no reach and keep lx at or below ux.
    // Rounding can make the bounds cross on a very thin run; the length is then 0 and the origin
    // stays at the lower bound.
    EXPECT_EQ(bv.rect_len[0], std::max(f.ux - f.lx, Real(0)));
    EXPECT_EQ(bv.rect_len[1], std::max(f.uy - f.ly, Real(0)));
    EXPECT_TRUE(ExpectSameBits(bv.rect_origin, MxV(c.O, Vec3{f.lx, f.ly, f.cz})));
  }
}

// With every z equal to 2 the radius and all reaches are 0, so the rectangle is the plain extent:
// x from -3 to 3 and y from -2 to 4, both 6 long.
TEST(FitBV, FlatRunHasZeroRadiusAndExactRanges) {
  const std::vector<Tri> tris = {MakeTri({-1, 0.5, 2}, {3, -2, 2}, {0.25, 4, 2}),
                                 MakeTri({1, 1, 2}, {1, 1, 2}, {-3, 0, 2})};
  BV bv;
  bv.FitBV(kIdentity, tris.data(), 2);
  EXPECT_EQ(bv.radius, 0);
  EXPECT_EQ(bv.rect_len[0], 6);
  EXPECT_EQ(bv.rect_len[1], 6);
  EXPECT_TRUE(ExpectSameBits(bv.rect_origin, Vec3{-3, -2, 2}));
  EXPECT_EQ(bv.box_half.z, 0);
}

// Three corners share x = 0, at heights 0, 1 and 0.5. The first two have no reach and the third
// reaches 0.5, so a fit that looked at just one of the tied points could put the lower bound at 0
// or at 0.5 depending on triangle order.
TEST(FitBV, TiedExtremesGiveTheSameVolumeInEitherOrder) {
  const std::vector<FitCase> cases = FitCases();
  const FitCase* a = nullptr;
  const FitCase* b = nullptr;
  for (const FitCase& c : cases) {
    if (std::strcmp(c.name, "ties on the smallest x with different heights") == 0) a = &c;
    if (std::strcmp(c.name, "the same ties, other order") == 0) b = &c;
  }
  ASSERT_TRUE(a && b);
  BV fa, fb;
  fa.FitBV(a->O, a->tris.data(), 2);
  fb.FitBV(b->O, b->tris.data(), 2);
  EXPECT_TRUE(ExpectSameBits(fa.R, fb.R));
  EXPECT_TRUE(ExpectSameBits(fa.rect_origin, fb.rect_origin));
  EXPECT_EQ(fa.rect_len[0], fb.rect_len[0]);
  EXPECT_EQ(fa.rect_len[1], fb.rect_len[1]);
  EXPECT_EQ(fa.radius, fb.radius);
  EXPECT_TRUE(ExpectSameBits(fa.box_center, fb.box_center));
  EXPECT_TRUE(ExpectSameBits(fa.box_half, fb.box_half));
}

// A point beyond both sides of the rectangle moves the nearest corner out along its diagonal just far
// enough: afterwards it lies on the sphere around the moved corner.
struct CornerCase {
  const char* name;
  Vec3 beyond;
  int sx, sy;  // the corner that must move: +1 upper, -1 lower bound
};
const CornerCase kCornerCases[] = {
    {"upper x, upper y", {2, 2, 0}, 1, 1},
    {"upper x, lower y", {2, -1, 0.25}, 1, -1},
    {"lower x, upper y", {-1, 2, -0.25}, -1, 1},
    {"lower x, lower y", {-1, -1, 0.5}, -1, -1},
};

TEST(FitBV, PointBeyondACornerMovesThatCornerOntoItsSphere) {
  for (const CornerCase& c : kCornerCases) {
    SCOPED_TRACE(c.name);
    // Poles at height +-1 fix the radius at 1 and pin the sides to [0, 1] before the corner step.
    const std::vector<Tri> tris = {MakeTri({0, 0, 1}, {0, 0, -1}, {1, 1, 1}),
                                   MakeTri({1, 1, -1}, {0.5, 0.5, 0}, c.beyond)};
    BV bv;
    bv.FitBV(kIdentity, tris.data(), 2);
    EXPECT_TRUE(Contains(bv, tris));
    // The orientation is the identity, so the origin can be read directly as the lower x and y
    // bounds.
    const Real lx = bv.rect_origin.x, ly = bv.rect_origin.y;
    const Real ux = lx + bv.rect_len[0], uy = ly + bv.rect_len[1];
    // Only the expected corner has moved, equally along both axes.
    const Real wx = c.sx > 0 ? ux - 1 : -lx;
    const Real wy = c.sy > 0 ? uy - 1 : -ly;
    // For (2, 2, 0) the corner starts at (1, 1) and must move by w with 2(1 - w)^2 = 1, so w is
    // about 0.293.
    EXPECT_GT(wx, 0.01);
    EXPECT_NEAR(wx, wy, 1e-15);
    // Picks the bound opposite the moved one on each axis, which must still be exactly 0 or 1.
    EXPECT_EQ(c.sx > 0 ? lx : ux, c.sx > 0 ? 0 : 1);
    EXPECT_EQ(c.sy > 0 ? ly : uy, c.sy > 0 ? 0 : 1);
    const Vec3 corner{c.sx > 0 ? ux : lx, c.sy > 0 ? uy : ly, bv.rect_origin.z};
    const Vec3 d = c.beyond - corner;
    // Equality, not just containment, shows that the corner went no further than needed.
    EXPECT_NEAR(std::sqrt(Dot(d, d)), bv.radius, 1e-14);
  }
}

TEST(FitBV, RandomRunsAreContainedUnderRandomOrientations) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<Real> coord(-3, 3);
  std::uniform_real_distribution<Real> angle(-3.14, 3.14);
  std::uniform_int_distribution<int> count(1, 40);
  std::uniform_int_distribution<int> kind(0, 7);
  for (int iter = 0; iter < 500; ++iter) {
    SCOPED_TRACE(iter);
    std::vector<Tri> tris(count(rng));
    for (Tri& t : tris) {
      for (Vec3& p : t.corner) p = Vec3{coord(rng), coord(rng), coord(rng)};
      if (kind(rng) == 0) t.corner[2] = t.corner[0];  // degenerate: repeated corner
    }
    const Mat3 O = Rotation(angle(rng), angle(rng), angle(rng));
    BV bv;
    bv.FitBV(O, tris.data(), static_cast<int>(tris.size()));
    ASSERT_TRUE(Contains(bv, tris));
    const SimpleFit f = ExpectedSimpleFit(LocalPoints(O, tris));
    // Exact equality holds under a general rotation only if LocalPoints rounds the same way as the
    // fit's own projection.
    EXPECT_EQ(bv.radius, f.radius);
    EXPECT_TRUE(
        ExpectSameBits(bv.box_half, Vec3{(f.hi.x - f.lo.x) * 0.5, (f.hi.y - f.lo.y) * 0.5, (f.hi.z - f.lo.z) * 0.5}));
    // The corner step only ever pushes bounds outwards from the simple ones.
    const Vec3 local_origin = MTxV(O, bv.rect_origin);
    // The origin has been rotated to the model frame and back, so it needs a little slack. The
    // lengths never leave the local frame, which is why they can be compared exactly below when
    // the corner step is idle.
    EXPECT_LE(local_origin.x, f.lx + 1e-12);
    EXPECT_LE(local_origin.y, f.ly + 1e-12);
    EXPECT_GE(bv.rect_len[0], f.ux - f.lx - 1e-12);
    EXPECT_GE(bv.rect_len[1], f.uy - f.ly - 1e-12);
    if (f.corner_step_idle) {
      EXPECT_EQ(bv.rect_len[0], std::max(f.ux - f.lx, Real(0)));
      EXPECT_EQ(bv.rect_len[1], std::max(f.uy - f.ly, Real(0)));
    }
  }
}

struct SizeCase {
  const char* name;
  Real len0, len1, radius, expected;
};
const SizeCase kSizeCases[] = {
    {"3-4-5 rectangle", 3, 4, 0.5, 6},
    {"point-like", 0, 0, 0, 0},
    {"segment", 2, 0, 0.25, 2.5},
    {"sphere", 0, 0, 1.5, 3},
};

// The first case gives sqrt(9 + 16) + 2 * 0.5 = 6. The inputs and results are exactly
// representable, so no tolerance is used.
TEST(BVSize, IsDiagonalPlusDiameter) {
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE(c.name);
    BV bv;
    bv.rect_len[0] = c.len0;
    bv.rect_len[1] = c.len1;
    bv.radius = c.radius;
    EXPECT_EQ(bv.Size(), c.expected);
  }
}

TEST(BV, NewNodeIsAnInternalLinkZero) {
  BV bv;
  EXPECT_EQ(bv.link, 0);
  EXPECT_FALSE(bv.IsLeaf());
  bv.link = -1;
  EXPECT_TRUE(bv.IsLeaf());
}

}  // namespace
