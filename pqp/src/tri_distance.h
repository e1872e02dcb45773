// Distance and closest points of two segments and of two triangles.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// Closest points X on segment P + t·A and Y on segment Q + u·B (0 <= t, u <= 1), and a direction dir
/// along which the caller compares the two segments.
void SegmentClosestPoints(Vec3& dir, Vec3& X, Vec3& Y, const Vec3& P, const Vec3& A, const Vec3& Q, const Vec3& B);

/// Distance between triangles S and T (one frame); leaves a closest point of S in P and of T in Q.
Real TrianglePairDistance(Vec3& P, Vec3& Q, const Vec3 S[3], const Vec3 T[3]);

}  // namespace pqp::detail
