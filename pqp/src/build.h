// The top-down build of a model's hierarchy; internal to the library and its tests.
#pragma once

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Builds the whole tree over model.tri_array and converts it to parent-relative frames, on the
/// caller's thread.
void BuildHierarchy(PQP_Model& model);

/// Builds BV b over tri_array[first .. first + n - 1], then its subtree, numbering children from
/// model.bv_count.
void BuildNode(PQP_Model& model, int b, int first, int n);

/// Reorders run[0 .. n-1] so that triangles whose centroid projects on a to at most v come first;
/// returns the size of that first part, or n / 2 when the plane separates nothing.
int PartitionTris(Tri* run, int n, const Vec3& a, Real v);

/// Rewrites BV b and its subtree relative to the parent frame (P, po, pc), given in model coordinates.
void ToParentFrame(PQP_Model& model, int b, const Mat3& P, const Vec3& po, const Vec3& pc);

}  // namespace pqp::detail
