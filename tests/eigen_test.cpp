/*
 * Checks JacobiEigen, which fills V with eigenvectors as columns and d with the matching
 * eigenvalues of a symmetric 3×3 matrix. The solver works in place, so the tests that need the
 * input afterwards keep a copy of it. General and random matrices are judged by their residuals in
 * IsEigenDecomposition. Diagonal input, a skewed lower triangle and NaN have exact outcomes and
 * are compared bit for bit.
 */
#include "eigen.h"
#include "expect.h"
#include "stderr_capture.h"
#include "test_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using pqp::Column;
using pqp::Mat3;
using pqp::MTxM;
using pqp::MxV;
using pqp::Real;
using pqp::Vec3;
using pqp::detail::JacobiEigen;

namespace {

// Takes the upper triangle row by row and mirrors it: Symmetric(1, 2, 3, 4, 6, 9) has the rows (1,
// 2, 3), (2, 4, 6), (3, 6, 9), the outer product of (1, 2, 3) with itself and so of rank one.
Mat3 Symmetric(Real a00, Real a01, Real a02, Real a11, Real a12, Real a22) {
  return Mat3{{{a00, a01, a02}, {a01, a11, a12}, {a02, a12, a22}}};
}

// Eigen-decomposition checks against the original matrix: orthonormal columns, A·v = λ·v for each.
// Residuals of a converged Jacobi solve are a few ulps of the matrix's largest element.
::testing::AssertionResult IsEigenDecomposition(const Mat3& A, const Mat3& V, const Real d[3]) {
  Real scale = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) scale = std::max(scale, std::fabs(A[i][j]));
  // The bound follows the largest absolute element: 3e8 allows a residual of 3e-5. A zero matrix
  // would make it zero, so the scale falls back to 1.
  const Real tol = 1e-13 * (scale > 0 ? scale : 1);
  // VᵀV holds the dot products of V's columns. Unit columns have elements of at most 1 whatever A
  // holds, so the bound here is fixed and not scaled.
  const Mat3 G = MTxM(V, V);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::fabs(G[i][j] - (i == j ? 1 : 0)) > 1e-14)
        return ::testing::AssertionFailure() << "columns " << i << " and " << j << " not orthonormal: " << G[i][j];
  // Eigenvalue k belongs to column k. Neither the order of the eigenvalues nor the sign of a
  // column is checked, since both leave A·v = λ·v true.
  for (int k = 0; k < 3; ++k) {
    const Vec3 v = Column(V, k);
    const Vec3 Av = MxV(A, v);
    for (int j = 0; j < 3; ++j)
      if (std::fabs(Av[j] - d[k] * v[j]) > tol)
        return ::testing::AssertionFailure() << "A·v != λ·v for eigenvalue " << k << " (" << d[k] << "), component "
                                             << j << ": " << Av[j] << " vs " << d[k] * v[j];
  }
  return ::testing::AssertionSuccess();
}

struct DiagonalCase {
  const char* name;
  Real d0, d1, d2;
};
const DiagonalCase kDiagonalCases[] = {
    {"zero matrix", 0, 0, 0},
    {"identity", 1, 1, 1},
    {"unsorted stays unsorted", 1, 3, 2},
    {"descending", 5, -2, -7},
    {"negative zero kept", -0.0, 4, 0},
    {"huge and tiny", 1e300, 1e-300, -1e150},
};

TEST(JacobiEigen, DiagonalInputReturnsIdentityAndDiagonalInOrder) {
  for (const DiagonalCase& c : kDiagonalCases) {
    SCOPED_TRACE(c.name);
    Mat3 A = Symmetric(c.d0, 0, 0, c.d1, 0, c.d2);
    const Mat3 before = A;
    Mat3 V;
    Real d[3];
    StderrCapture capture;
    EXPECT_TRUE(JacobiEigen(V, d, A));
    EXPECT_EQ(capture.Take(), "");
    EXPECT_TRUE(ExpectSameBits(V, kIdentity));
    const Real expected[3] = {c.d0, c.d1, c.d2};
    // Compared as bytes, because -0.0 == 0 would hide a lost sign in d.
    EXPECT_EQ(std::memcmp(d, expected, sizeof d), 0) << d[0] << " " << d[1] << " " << d[2];
    EXPECT_TRUE(ExpectSameBits(A, before));
  }
}

struct GeneralCase {
  const char* name;
  Mat3 A;
};
const GeneralCase kGeneralCases[] = {
    {"distinct eigenvalues", Symmetric(4, 1, -2, 2, 0.5, -3)},
    {"repeated eigenvalue", Symmetric(2, 1, 1, 2, 1, 2)},  // eigenvalues 4, 1, 1
    {"rank one", Symmetric(1, 2, 3, 4, 6, 9)},
    {"one off-diagonal element", Symmetric(1, 1e-3, 0, 1, 0, 5)},
    {"tiny off-diagonal against a large diagonal", Symmetric(1e8, 1e-9, 2e-9, 3e8, -1e-9, 2e8)},
    {"negative definite", Symmetric(-5, 2, 1, -6, 0.25, -4)},
    {"scatter of a flat run", Symmetric(2, 0.7, 0, 1, 0, 0)},
};

TEST(JacobiEigen, GeneralInputsGiveOrthonormalEigenvectors) {
  for (const GeneralCase& c : kGeneralCases) {
    SCOPED_TRACE(c.name);
    Mat3 A = c.A;
    Mat3 V;
    Real d[3];
    // A failed solve leaves V and d unwritten, so the test stops here and does not go on to read
    // uninitialised values.
    ASSERT_TRUE(JacobiEigen(V, d, A));
    EXPECT_TRUE(IsEigenDecomposition(c.A, V, d));
    // The diagonal is left as it was and the working storage above it is spent down to zero.
    EXPECT_EQ(A[0][0], c.A[0][0]);
    EXPECT_EQ(A[1][1], c.A[1][1]);
    EXPECT_EQ(A[2][2], c.A[2][2]);
    EXPECT_EQ(A[0][1], 0);
    EXPECT_EQ(A[0][2], 0);
    EXPECT_EQ(A[1][2], 0);
    // Eigenvalues sum to the trace.
    EXPECT_NEAR(d[0] + d[1] + d[2], c.A[0][0] + c.A[1][1] + c.A[2][2],
                1e-13 * (std::fabs(c.A[0][0]) + std::fabs(c.A[1][1]) + std::fabs(c.A[2][2])));
  }
}

TEST(JacobiEigen, RandomSymmetricMatricesDecompose) {
  // The fixed seed lets a failing index from SCOPED_TRACE be reproduced with the same toolchain.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<Real> u(-10, 10);
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    const Mat3 original = Symmetric(u(rng), u(rng), u(rng), u(rng), u(rng), u(rng));
    Mat3 A = original;
    Mat3 V;
    Real d[3];
    ASSERT_TRUE(JacobiEigen(V, d, A));
    ASSERT_TRUE(IsEigenDecomposition(original, V, d));
  }
}

TEST(JacobiEigen, ReadsOnlyTheUpperTriangle) {
  const Mat3 upper = Symmetric(3, 1, 0.5, 2, -1, 1);
  Mat3 skewed = upper;
  // If these were read, the results would differ from those of the symmetric matrix, and the NaN
  // would spread through the arithmetic.
  skewed[1][0] = 100;
  skewed[2][0] = kNaN;
  skewed[2][1] = -7;
  Mat3 A1 = upper;
  Mat3 A2 = skewed;
  Mat3 V1, V2;
  Real d1[3], d2[3];
  ASSERT_TRUE(JacobiEigen(V1, d1, A1));
  ASSERT_TRUE(JacobiEigen(V2, d2, A2));
  EXPECT_TRUE(ExpectSameBits(V1, V2));
  EXPECT_EQ(std::memcmp(d1, d2, sizeof d1), 0);
  // The elements below the diagonal are never touched.
  EXPECT_EQ(A2[1][0], 100);
  EXPECT_TRUE(std::isnan(A2[2][0]));
  EXPECT_EQ(A2[2][1], -7);
}

struct NaNCase {
  const char* name;
  int row, col;
};
const NaNCase kNaNCases[] = {{"at (0, 1)", 0, 1}, {"at (0, 2)", 0, 2}, {"at (1, 2)", 1, 2}};

TEST(JacobiEigen, NaNAboveTheDiagonalGivesUpWithoutWritingOutputs) {
  for (const NaNCase& c : kNaNCases) {
    SCOPED_TRACE(c.name);
    Mat3 A = Symmetric(2, 0.5, 0.25, 3, 0.125, 4);
    // Only the upper element becomes NaN; its mirror below the diagonal stays finite.
    A[c.row][c.col] = kNaN;
    Mat3 V;
    Real d[3];
    // A known byte pattern makes a write to either output visible in the comparisons below.
    std::memset(&V, 0x5a, sizeof V);
    std::memset(d, 0x5a, sizeof d);
    Mat3 V_before = V;
    Real d_before[3];
    std::memcpy(d_before, d, sizeof d);
    StderrCapture capture;
    EXPECT_FALSE(JacobiEigen(V, d, A));
    EXPECT_EQ(capture.Take(), "eigen: too many iterations in Jacobi transform.\n");
    EXPECT_TRUE(ExpectSameBits(V, V_before));
    EXPECT_EQ(std::memcmp(d, d_before, sizeof d), 0);
  }
}

}  // namespace
