// Closest point of a triangle to a point, with the feature it lies on and its barycentric coordinates.
#pragma once

#include <cstdint>

#include "pqp/math.h"
#include "pqp/point.h"

namespace pqp::detail {

/// The kernel's answer for one point and one triangle, all in the triangle's frame.
struct PointTriangleResult {
  Real dist_sq;         ///< |p − closest|², formed from the closest point
  Vec3 closest;         ///< the triangle's point nearest to p
  Real barycentric[3];  ///< closest ≈ b[0]·corner[0] + b[1]·corner[1] + b[2]·corner[2]
  PointFeature feature;
  std::int8_t feature_index;
};

/// The closest point of triangle (t[0], t[1], t[2]) to p. Degenerate triangles (a repeated corner,
/// collinear corners) and slivers whose smallest angle has a sine below 1e-6 are measured as their
/// three sides. Finite input gives finite output.
PointTriangleResult ClosestPointOnTriangle(const Vec3& p, const Vec3 t[3]);

}  // namespace pqp::detail
