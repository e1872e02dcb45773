// RotationError and IsRotation: what a front end uses to refuse a pose that is not rigid.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pqp/math.h"

using namespace pqp;

namespace {

// Rotation about z by angle a, written out.
Mat3 AboutZ(Real a) { return Mat3{{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}}; }

Mat3 Scaled(Mat3 R, Real s) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R[i][j] *= s;
  return R;
}

struct RotationCase {
  const char* name;
  Mat3 R;
  bool rotation;       // within kRotationTolerance
  Real error_at_least;  // RotationError(R) is never below this (NaN is not below anything)
};

TEST(RotationError, TellsRotationsFromScaledSkewedAndMirroredMatrices) {
  const Real n = std::numeric_limits<Real>::quiet_NaN();
  const Real inf = std::numeric_limits<Real>::infinity();
  const RotationCase cases[] = {
      {"identity", Identity3(), true, 0},
      {"about z by 1 radian", AboutZ(1), true, 0},
      {"a float32 rotation", Mat3{{{0.6f, -0.8f, 0}, {0.8f, 0.6f, 0}, {0, 0, 1}}}, true, 0},
      {"scaled by 2", Scaled(AboutZ(0.3), 2), false, 3},
      {"scaled by 1 + 1e-5", Scaled(Identity3(), 1 + 1e-5), false, 2e-5},
      {"skewed", Mat3{{{1, 0.1, 0}, {0, 1, 0}, {0, 0, 1}}}, false, 0.1},
      {"a mirror", Mat3{{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, false, 2},
      {"all zero", Mat3{}, false, 1},
      {"a NaN", Mat3{{{1, 0, 0}, {0, n, 0}, {0, 0, 1}}}, false, 0},
      {"an infinity", Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, inf}}}, false, inf},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRotation(c.R, kRotationTolerance), c.rotation) << RotationError(c.R);
    EXPECT_FALSE(RotationError(c.R) < c.error_at_least) << RotationError(c.R);
  }
  EXPECT_TRUE(std::isnan(RotationError(cases[8].R)));
  EXPECT_EQ(RotationError(Identity3()), 0);
}

TEST(RotationError, ToleranceIsInclusiveAndMeasuresTheWorstEntry) {
  // det = 1 + 1e-3 and RᵀR's corner entry 1 + 2e-3 + 1e-6: the error is the worst of them.
  Mat3 R = Identity3();
  R[2][2] = 1 + 1e-3;
  const Real error = RotationError(R);
  EXPECT_DOUBLE_EQ(error, (1 + 1e-3) * (1 + 1e-3) - 1);
  EXPECT_TRUE(IsRotation(R, error));
  EXPECT_FALSE(IsRotation(R, std::nextafter(error, 0.0)));
}

}  // namespace
