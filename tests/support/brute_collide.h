// The all-pairs oracle of the collision query.
#pragma once

#include <utility>
#include <vector>

#include "pqp/pqp.h"

/// The corners of m2's triangles, three per triangle in tri_array order, mapped into the first model's
/// coordinates by the relative pose (R, T) exactly as the queries' leaves map them.
std::vector<pqp::Vec3> MapAllCorners(const pqp::Mat3& R, const pqp::Vec3& T, const pqp::PQP_Model& m2);

/// Every (first_id, second_id) pair for which TrianglesIntersect reports contact, with the second
/// model's triangles mapped by the queries' relative pose; sorted.
std::vector<std::pair<int, int>> AllPairsCollide(const pqp::Mat3& R1, const pqp::Vec3& T1, const pqp::PQP_Model& m1,
                                                 const pqp::Mat3& R2, const pqp::Vec3& T2, const pqp::PQP_Model& m2);
