// The exact orientation predicates against a reference written here (the 4 × 4 determinant with a
// column of ones, in GMP rationals): on near-degenerate inputs where the double formula gets the
// sign wrong, on exactly coplanar points, and at the extremes of the exponent range where the filter
// must hand over to the exact path.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "pqp/math.h"
#include "predicates.h"

using namespace pqp;
using pqp::detail::Orient3d;
using pqp::detail::Orient3dDouble;
using pqp::detail::Orient3dExact;
using pqp::detail::RaySide;
using pqp::detail::RaySideExact;

namespace {

int Sign(const mpq_class& q) { return sgn(q); }

// det of a 3 × 3 matrix of rationals, by rows.
mpq_class Det3(const mpq_class m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// sign det[a − d, b − d, c − d] by the 4 × 4 lifting: det[[a 1], [b 1], [c 1], [d 1]] equals it
// (subtract row d from the others), and expanded along the column of ones it is
// −M_a + M_b − M_c + M_d over the 3 × 3 minors of the coordinates.
int ReferenceOrient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  const Vec3 rows[4] = {a, b, c, d};
  mpq_class total = 0;
  for (int skip = 0; skip < 4; ++skip) {
    mpq_class m[3][3];
    int r = 0;
    for (int i = 0; i < 4; ++i) {
      if (i == skip) continue;
      for (int j = 0; j < 3; ++j) m[r][j] = mpq_class(rows[i][j]);
      ++r;
    }
    // Cofactor of entry (skip, 3): sign (−1)^(skip + 3).
    const mpq_class minor = Det3(m);
    if ((skip + 3) % 2 == 0) {
      total += minor;
    } else {
      total -= minor;
    }
  }
  return Sign(total);
}

// sign ((a − q) × (b − q))·dir with the cross product written out in rationals.
int ReferenceRaySide(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b) {
  const mpq_class ux = mpq_class(a.x) - q.x, uy = mpq_class(a.y) - q.y, uz = mpq_class(a.z) - q.z;
  const mpq_class vx = mpq_class(b.x) - q.x, vy = mpq_class(b.y) - q.y, vz = mpq_class(b.z) - q.z;
  const mpq_class n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  return Sign(n[0] * dir.x + n[1] * dir.y + n[2] * dir.z);
}

int DoubleSign(Real v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

Vec3 Scaled(const Vec3& v, Real s) { return Vec3{v.x * s, v.y * s, v.z * s}; }

// Points d on a 32 × 32 grid of ulp steps around a point of the plane x = y (or x = z): Kettner et
// al.'s classic orientation failure (Classroom examples of robustness problems in geometric
// computations), lifted to three dimensions, where the double determinant's rounding exceeds the
// value and its sign comes out scattered.
struct NearPlaneCase {
  const char* name;
  Vec3 a, b, c, d0;
  bool step_z;  ///< the grid steps x and z instead of x and y
};
const NearPlaneCase kNearPlaneCases[] = {
    {"lifted, level", {12, 12, 0}, {24, 24, 0}, {0, 0, 1}, {0.5, 0.5, 0}, false},
    {"lifted, tilted", {12, 12, 3}, {24, 24, 5}, {0, 0, 1}, {0.5, 0.5, 0.5}, false},
    {"plane x = z", {12, 0, 12}, {24, 3, 24}, {0, 1, 0}, {0.5, 0.5, 0.5}, true},
};

TEST(Orient3d, NearPlaneGridMatchesExactReferenceWhereDoubleFails) {
  for (const NearPlaneCase& c : kNearPlaneCases) {
    SCOPED_TRACE(c.name);
    int double_wrong = 0;
    for (int i = 0; i < 32; ++i)
      for (int j = 0; j < 32; ++j) {
        Vec3 d = c.d0;
        for (int k = 0; k < i; ++k) d.x = std::nextafter(d.x, 1e300);
        Real& second = c.step_z ? d.z : d.y;
        for (int k = 0; k < j; ++k) second = std::nextafter(second, 1e300);
        const int expected = ReferenceOrient3d(c.a, c.b, c.c, d);
        ASSERT_EQ(Orient3d(c.a, c.b, c.c, d), expected) << "i " << i << " j " << j;
        ASSERT_EQ(Orient3dExact(c.a, c.b, c.c, d), expected) << "i " << i << " j " << j;
        // Every cyclic order of the three plane points gives the same sign, and a swap the opposite.
        ASSERT_EQ(Orient3d(c.b, c.c, c.a, d), expected);
        ASSERT_EQ(Orient3d(c.b, c.a, c.c, d), -expected);
        double_wrong += DoubleSign(Orient3dDouble(c.a, c.b, c.c, d)) != expected;
      }
    // The grid is hard only if plain double arithmetic misjudges some of it.
    EXPECT_GT(double_wrong, 0);
  }
}

TEST(Orient3d, ExactlyCoplanarPointsAreZero) {
  // d = a + s·(b − a) + t·(c − a) with every product and sum exact (small dyadic numbers), scattered
  // and translated far from the origin, where the double determinant is rarely exactly 0.
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> small(-64, 64);
  for (int trial = 0; trial < 2000; ++trial) {
    const Real offset = std::ldexp(1.0, 30);
    const Vec3 a{offset + small(rng), offset + small(rng), small(rng) * 0.5};
    const Vec3 e1{Real(small(rng)), Real(small(rng)), Real(small(rng))};
    const Vec3 e2{Real(small(rng)), Real(small(rng)), Real(small(rng))};
    const Real s = small(rng) / 16.0, t = small(rng) / 16.0;
    const Vec3 b = a + e1, c = a + e2;
    const Vec3 d{a.x + s * e1.x + t * e2.x, a.y + s * e1.y + t * e2.y, a.z + s * e1.z + t * e2.z};
    ASSERT_EQ(ReferenceOrient3d(a, b, c, d), 0) << "the construction must be exact";
    EXPECT_EQ(Orient3d(a, b, c, d), 0);
    // One ulp off the plane in z.
    Vec3 off = d;
    off.z = std::nextafter(off.z, 1e300);
    EXPECT_EQ(Orient3d(a, b, c, off), ReferenceOrient3d(a, b, c, off));
  }
}

TEST(Orient3d, ExtremeExponentsUseTheExactPath) {
  // Scaling every point by a power of two scales the determinant by its cube: the sign is the same.
  // At 2^−340 the products underflow and at 2^+340 they overflow, where the filter must not decide.
  std::mt19937 rng(5);
  std::uniform_real_distribution<Real> u(-1, 1);
  const Real scales[] = {std::ldexp(1.0, -340), std::ldexp(1.0, -1000), std::ldexp(1.0, 340)};
  for (int trial = 0; trial < 300; ++trial) {
    const Vec3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)};
    // Nearly on the plane: a point of it nudged by a few ulps.
    Vec3 d = a + (b - a) * 0.25 + (c - a) * 0.5;
    d.x = std::nextafter(d.x, trial % 2 ? 2.0 : -2.0);
    const int expected = ReferenceOrient3d(a, b, c, d);
    for (Real s : scales) {
      SCOPED_TRACE(s);
      EXPECT_EQ(Orient3d(Scaled(a, s), Scaled(b, s), Scaled(c, s), Scaled(d, s)),
                ReferenceOrient3d(Scaled(a, s), Scaled(b, s), Scaled(c, s), Scaled(d, s)));
      // At 2^−1000 a coordinate below 2^−22 would turn subnormal and lose bits: compare the sign
      // with the unscaled one only where the scaling is exact for certain.
      if (s > 1e-300) {
        EXPECT_EQ(Orient3d(Scaled(a, s), Scaled(b, s), Scaled(c, s), Scaled(d, s)), expected);
      }
    }
  }
}

TEST(Orient3d, RandomInputsAgreeWithReference) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<Real> u(-10, 10);
  for (int trial = 0; trial < 20000; ++trial) {
    const Vec3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)};
    // Half generic, half within rounding of the plane (a combination of the corners).
    Vec3 d{u(rng), u(rng), u(rng)};
    if (trial % 2) d = a * 0.3 + b * 0.3 + c * 0.4;
    ASSERT_EQ(Orient3d(a, b, c, d), ReferenceOrient3d(a, b, c, d)) << trial;
  }
}

TEST(RaySide, AxisAndGenericDirectionsAgreeWithReference) {
  // Points nearly on the plane through q, a and b, seen along axes and along generic directions.
  std::mt19937 rng(4);
  std::uniform_real_distribution<Real> u(-3, 3);
  const Vec3 dirs[] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {0.61328125, -0.3720703125, 0.9931640625}};
  int double_wrong = 0;
  for (int trial = 0; trial < 5000; ++trial) {
    const Vec3 q{u(rng), u(rng), u(rng)};
    const Vec3 a{u(rng), u(rng), u(rng)};
    for (const Vec3& dir : dirs) {
      // b on the plane through q spanned by a − q and dir, up to the rounding of the combination.
      const Real s = u(rng), t = u(rng);
      Vec3 b = q + (a - q) * s + dir * t;
      if (trial % 3 == 0) b = Vec3{u(rng), u(rng), u(rng)};
      const int expected = ReferenceRaySide(q, dir, a, b);
      ASSERT_EQ(RaySide(q, dir, a, b), expected) << trial;
      ASSERT_EQ(RaySideExact(q, dir, a, b), expected) << trial;
      ASSERT_EQ(RaySide(q, dir, b, a), -expected) << trial;
      const Vec3 A = a - q, B = b - q;
      const Vec3 n = Cross(A, B);
      double_wrong += DoubleSign(Dot(n, dir)) != expected;
    }
  }
  EXPECT_GT(double_wrong, 0);
}

TEST(Orient3d, MixedExponentsAndSharedCornersAgreeWithReference) {
  // The exact path brings every input of one determinant to a common power of two: inputs from
  // 2^−1070 (subnormal) to 2^+900 in one call catch a shift taken from the wrong input or of the
  // wrong length, and a filter that trusts a minor whose products underflowed under a large factor. A point on a corner (a zero column, answered without the exact path) and the
  // exact path alone must both say 0 there.
  std::mt19937 rng(23);
  std::uniform_real_distribution<Real> u(-1, 1);
  std::uniform_int_distribution<int> exponent(-1070, 900);
  int nonzero = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Vec3 p[4];
    for (Vec3& v : p)
      for (int k = 0; k < 3; ++k) v[k] = trial % 4 == 0 ? std::ldexp(u(rng), exponent(rng)) : u(rng);
    // Some points on a common line or a common scale, so that small and large terms cancel.
    if (trial % 4 == 1) p[3] = p[0] + (p[1] - p[0]) * 0.5;
    if (trial % 4 == 2) p[2].x = std::ldexp(p[2].x, exponent(rng) / 4);
    const int expected = ReferenceOrient3d(p[0], p[1], p[2], p[3]);
    ASSERT_EQ(Orient3d(p[0], p[1], p[2], p[3]), expected) << trial;
    ASSERT_EQ(Orient3dExact(p[0], p[1], p[2], p[3]), expected) << trial;
    nonzero += expected != 0;
    for (int corner = 0; corner < 3; ++corner) {
      ASSERT_EQ(Orient3d(p[0], p[1], p[2], p[corner]), 0) << trial;
      ASSERT_EQ(Orient3dExact(p[0], p[1], p[2], p[corner]), 0) << trial;
    }
    const Vec3 dir{u(rng), u(rng), u(rng)};
    const int ray_expected = ReferenceRaySide(p[3], dir, p[0], p[1]);
    ASSERT_EQ(RaySide(p[3], dir, p[0], p[1]), ray_expected) << trial;
    ASSERT_EQ(RaySideExact(p[3], dir, p[0], p[1]), ray_expected) << trial;
    ASSERT_EQ(RaySide(p[0], dir, p[0], p[1]), 0) << trial;
    ASSERT_EQ(RaySide(p[1], dir, p[0], p[1]), 0) << trial;
  }
  EXPECT_GT(nonzero, 1500);
}

TEST(RaySide, AxisDirectionIsTheProjectedOrientation) {
  // Along z, RaySide is the 2D orientation of (q, a, b) in the xy plane; collinear projections are 0
  // whatever the z coordinates.
  const Vec3 q{0.1, 0.1, 5}, a{0.3, 0.3, -2}, b{0.7, 0.7, 9};
  EXPECT_EQ(RaySide(q, Vec3{0, 0, 1}, a, b), 0);
  Vec3 b_up = b;
  b_up.y = std::nextafter(b.y, 1.0);
  EXPECT_EQ(RaySide(q, Vec3{0, 0, 1}, a, b_up), 1);
  EXPECT_EQ(RaySide(q, Vec3{0, 0, -1}, a, b_up), -1);
}

}  // namespace
