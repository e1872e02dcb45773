// The all-pairs oracle of the distance query.
#pragma once

#include "pqp/pqp.h"

/// Minimum of TrianglePairDistance over every triangle pair, the second model's triangles mapped by the
/// queries' relative pose.
Real AllPairsDistance(const Mat3& R1, const Vec3& T1, const PQP_Model& m1, const Mat3& R2,
                      const Vec3& T2, const PQP_Model& m2);
