// The hierarchy built the plain way, in two passes over the tree with one eigen solve per node, as a
// reference that the library's fused build must match bit for bit.
#pragma once

#include "pqp/math.h"
#include "pqp/model.h"

/// Builds BV b over tri_array[first .. first + n - 1] and its subtree in model coordinates, reserving
/// both children of a node from model.bv_count before building either (so siblings are adjacent and
/// nodes are numbered depth-first). bv_array must hold 2n - 1 BVs from b on.
void ReferenceBuildNode(pqp::PQP_Model& model, int b, int first, int n);

/// Rewrites BV b and its subtree, as ReferenceBuildNode left them, relative to their parents' frames;
/// (P, po, pc) is b's parent frame in model coordinates (the identity and zero origins for the root).
void ReferenceToParentFrame(pqp::PQP_Model& model, int b, const pqp::Mat3& P, const pqp::Vec3& po, const pqp::Vec3& pc);

/// Both passes over a model that holds its triangles (added, not yet ended): allocates bv_array and
/// sets bv_count and bv_capacity. Leaves the state and closest_tri alone.
void ReferenceBuild(pqp::PQP_Model& model);
