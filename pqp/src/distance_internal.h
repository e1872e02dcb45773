// Pieces of the distance query that its tests reach directly.
#pragma once

#include "pqp/distance.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Distance between s (first model) and u (second model, mapped by R·x + T into the first model's
/// frame); closest points in P and Q, both in the first model's coordinates.
Real PosedTriangleDistance(const Mat3& R, const Vec3& T, const Tri& s, const Tri& u, Vec3& P, Vec3& Q);

/// One step of QueryDistance's joint descent over model1's node bv1 and model2's node bv2, whose
/// rectangle frame lies at (Rn, Tn) in bv1's. Lowers result.distance (with the closest points, in the
/// first model's frame, and both models' closest_tri) when it finds a strictly closer leaf pair.
void DescendDistance(PQP_DistanceReport& result, const Mat3& Rn, const Vec3& Tn, PQP_Model& model1, int bv1,
                     PQP_Model& model2, int bv2);

}  // namespace pqp::detail
