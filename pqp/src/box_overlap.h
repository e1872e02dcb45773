// Separating-axis test of two oriented boxes.
#pragma once

#include <cmath>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Added to every |R[i][j]| before any box test. Edge-on boxes have entries that should be exactly 0
/// or 1 but carry rounding from the chained node poses; the margin keeps such boxes from being
/// reported apart when they touch, at the price of calling a few nearly touching boxes overlapping.
/// It is added to the entries of a rotation, pure numbers, so each reach grows by 1e-6 of the boxes'
/// own half-extents: the test is the same at every scale, and the widening only lets more pairs through.
constexpr Real kReachInflation = 1e-6;

/// Whether a reach s falls short of the distance t along an axis. A test passes only when the reach
/// covers the distance; written as !(s >= t) so that a NaN in either reports separation instead of
/// letting the pair through.
inline bool Separates(Real t, Real s) { return !(s >= t); }

/// BoxSeparatingAxis's first test, axis A0, on the only numbers of the pose it reads: row 0 of R
/// (R_row0) and T.x. Whether that axis separates the boxes with half-extents a and b.
inline bool SeparatedAlongA0(const Vec3& R_row0, Real T_x, const Vec3& a, const Vec3& b) {
  return Separates(std::fabs(T_x), a.x + b.x * (std::fabs(R_row0.x) + kReachInflation) +
                                       b.y * (std::fabs(R_row0.y) + kReachInflation) +
                                       b.z * (std::fabs(R_row0.z) + kReachInflation));
}

/// Its second, axis B0, on column 0 of R (R_col0) and T.
inline bool SeparatedAlongB0(const Vec3& R_col0, const Vec3& T, const Vec3& a, const Vec3& b) {
  return Separates(std::fabs(T.x * R_col0.x + T.y * R_col0.y + T.z * R_col0.z),
                   b.x + a.x * (std::fabs(R_col0.x) + kReachInflation) + a.y * (std::fabs(R_col0.y) + kReachInflation) +
                       a.z * (std::fabs(R_col0.z) + kReachInflation));
}

/// 0 when no candidate axis separates the boxes (they overlap or touch), else the number, 1 to 15, of
/// the first separating axis. R and T place the second box's frame in the first's, centred at the first
/// box's centre; a and b are the half-extents.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b);

}  // namespace pqp::detail
