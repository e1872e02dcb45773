// Exact contact test of two triangles by separating axes.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// 1 when no candidate axis separates triangle P1 P2 P3 from Q1 Q2 Q3 (given in one frame): they
/// intersect or touch. 0 as soon as one separates them.
int TrianglesIntersect(const Vec3& P1, const Vec3& P2, const Vec3& P3, const Vec3& Q1, const Vec3& Q2, const Vec3& Q3);

}  // namespace pqp::detail
