// Scalar, vector and matrix types of the proximity library, with their arithmetic written out.
//
// Every product sums its terms in index order and nothing is fused or reordered, so results are the
// same to the last bit on every build (the library compiles with -ffp-contract=off).
#pragma once

#include <cstddef>

namespace pqp {

/// All geometry is computed in IEEE double precision.
using Real = double;

/// A point or direction: x, y, z by name, or as a contiguous array of three Reals through data().
struct Vec3 {
  Real x, y, z;

  /// The array form: data()[0] is x, [1] is y, [2] is z. Poses and triangle corners travel in this form.
  Real* data() { return &x; }
  const Real* data() const { return &x; }
  Real& operator[](int i) { return (&x)[i]; }
  const Real& operator[](int i) const { return (&x)[i]; }
};
static_assert(sizeof(Vec3) == 3 * sizeof(Real), "Vec3 must be three contiguous Reals");
static_assert(offsetof(Vec3, y) == sizeof(Real) && offsetof(Vec3, z) == 2 * sizeof(Real),
              "Vec3 must lay out x, y, z in order");

/// Row-major 3x3 matrix: R[i][j] is row i, column j. An orientation holds a frame's unit axes as columns.
struct Mat3 {
  Real e[3][3];

  Real* operator[](int i) { return e[i]; }
  const Real* operator[](int i) const { return e[i]; }
};

inline Vec3 MakeVec3(const Real v[3]) { return Vec3{v[0], v[1], v[2]}; }

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return Vec3{a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return Vec3{a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(const Vec3& a, Real s) { return Vec3{a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(Real s, const Vec3& a) { return Vec3{s * a.x, s * a.y, s * a.z}; }

inline Real Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/// u × v = (u.y·v.z − u.z·v.y, u.z·v.x − u.x·v.z, u.x·v.y − u.y·v.x).
inline Vec3 Cross(const Vec3& u, const Vec3& v) {
  return Vec3{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

inline Mat3 Identity3() { return Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}; }

/// Column j of M as a vector.
inline Vec3 Column(const Mat3& M, int j) { return Vec3{M[0][j], M[1][j], M[2][j]}; }

/// M·v.
inline Vec3 MxV(const Mat3& M, const Vec3& v) {
  return Vec3{M[0][0] * v.x + M[0][1] * v.y + M[0][2] * v.z, M[1][0] * v.x + M[1][1] * v.y + M[1][2] * v.z,
              M[2][0] * v.x + M[2][1] * v.y + M[2][2] * v.z};
}

/// Mᵀ·v: component j is column j of M dotted with v.
inline Vec3 MTxV(const Mat3& M, const Vec3& v) {
  return Vec3{M[0][0] * v.x + M[1][0] * v.y + M[2][0] * v.z, M[0][1] * v.x + M[1][1] * v.y + M[2][1] * v.z,
              M[0][2] * v.x + M[1][2] * v.y + M[2][2] * v.z};
}

/// A·B, each element summed over k = 0, 1, 2 in order.
inline Mat3 MxM(const Mat3& A, const Mat3& B) {
  Mat3 C;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[i][j] = A[i][0] * B[0][j] + A[i][1] * B[1][j] + A[i][2] * B[2][j];
  return C;
}

/// Aᵀ·B, each element summed over k = 0, 1, 2 in order.
inline Mat3 MTxM(const Mat3& A, const Mat3& B) {
  Mat3 C;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) C[i][j] = A[0][i] * B[0][j] + A[1][i] * B[1][j] + A[2][i] * B[2][j];
  return C;
}

/// Tolerance the library's front ends (the Python package, `proximity`) apply to a pose's rotation by
/// default: an entry of RᵀR − I or det(R) − 1 beyond it means the matrix scales, skews or reflects.
/// Rotations computed in double precision are within a few 1e-16; a float32 rotation is within about 1e-7.
constexpr Real kRotationTolerance = 1e-6;

/// How far R is from a rotation: the largest of |(RᵀR − I)[i][j]| over every entry and |det(R) − 1|
/// (NaN when R holds a NaN, infinity when it holds an infinity). 0 for an exact rotation.
Real RotationError(const Mat3& R);

/// Whether R is a rotation within `tolerance`: orthonormal columns and determinant +1, as
/// RotationError measures. The queries take any matrix; this is for callers who want to refuse a
/// scaled, skewed or mirrored one before it silently gives distances in the wrong units.
inline bool IsRotation(const Mat3& R, Real tolerance) { return RotationError(R) <= tolerance; }

}  // namespace pqp
