// Separating-axis test of two oriented boxes.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// 0 when no candidate axis separates the boxes (they overlap or touch), else the number, 1 to 15, of
/// the first separating axis. R and T place the second box's frame in the first's, centred at the first
/// box's centre; a and b are the half-extents.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b);

}  // namespace pqp::detail
