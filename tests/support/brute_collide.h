// The all-pairs oracle of the collision query.
#pragma once

#include <utility>
#include <vector>

#include "pqp/pqp.h"

/// Every (first_id, second_id) pair for which TrianglesIntersect reports contact, with the second
/// model's triangles mapped by the queries' relative pose; sorted.
std::vector<std::pair<int, int>> AllPairsCollide(const Mat3& R1, const Vec3& T1, const PQP_Model& m1,
                                                 const Mat3& R2, const Vec3& T2, const PQP_Model& m2);
