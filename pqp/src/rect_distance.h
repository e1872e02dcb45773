// Distance between two rectangles under a relative pose.
#pragma once

#include "pqp/math.h"

/// Distance between rectangle A = [0, a[0]] × [0, a[1]] in the plane z = 0 and rectangle B, the set
/// T + s·R.col0 + t·R.col1 with 0 <= s <= b[0], 0 <= t <= b[1]. Never negative.
Real RectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]);
