// Pieces of the distance query that its tests reach directly.
#pragma once

#include "pqp/math.h"
#include "pqp/model.h"

/// Distance between s (first model) and u (second model, mapped by R·x + T into the first model's
/// frame); closest points in P and Q, both in the first model's coordinates.
Real PosedTriangleDistance(const Mat3& R, const Vec3& T, const Tri& s, const Tri& u, Vec3& P, Vec3& Q);
