// The all-pairs oracle of the distance query.
#pragma once

#include "pqp/pqp.h"

/// Minimum of TrianglePairDistance over every triangle pair, the second model's triangles mapped by the
/// queries' relative pose.
pqp::Real AllPairsDistance(const pqp::Mat3& R1, const pqp::Vec3& T1, const pqp::PQP_Model& m1, const pqp::Mat3& R2,
                           const pqp::Vec3& T2, const pqp::PQP_Model& m2);

/// The all-pairs minimum with the pair that gives it (the first such pair in tri_array order) and its
/// closest points: closest1 in the first model's coordinates, closest2 in the second's.
struct AllPairsAnswer {
  pqp::Real distance = 0;
  int first_index = -1;   ///< index into the first model's tri_array
  int second_index = -1;  ///< index into the second model's tri_array
  pqp::Vec3 closest1 = {0, 0, 0};
  pqp::Vec3 closest2 = {0, 0, 0};
};
AllPairsAnswer AllPairsClosest(const pqp::Mat3& R1, const pqp::Vec3& T1, const pqp::PQP_Model& m1, const pqp::Mat3& R2,
                               const pqp::Vec3& T2, const pqp::PQP_Model& m2);

// Independent references for the distance kernels, written feature by feature (no shared code with
// the library's kernels). All take one frame.

/// Squared distance between segments [p0, p1] and [q0, q1], either possibly of zero length.
pqp::Real SegmentSegmentDistanceSq(const pqp::Vec3& p0, const pqp::Vec3& p1, const pqp::Vec3& q0, const pqp::Vec3& q1);

/// Squared distance from p to the triangle (a, b, c); a triangle with collinear or repeated corners
/// acts as its edges.
pqp::Real PointTriangleDistanceSq(const pqp::Vec3& p, const pqp::Vec3& a, const pqp::Vec3& b, const pqp::Vec3& c);

/// Distance between triangles S and T: 0 when an edge of one pierces the other, otherwise the nearest
/// of the nine edge pairs and of the six corners to the other face.
pqp::Real ReferenceTriangleDistance(const pqp::Vec3 S[3], const pqp::Vec3 T[3]);
