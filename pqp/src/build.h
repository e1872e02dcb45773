// The top-down build of a model's hierarchy and its per-node steps; internal to the library and its
// tests.
#pragma once

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Releases a model's arrays and makes it Fresh again, without BeginModel's warning: for callers that
/// refill a used model on purpose.
void ClearModel(PQP_Model& model);

/// Builds the whole tree over model.tri_array into model.bv_array (2n - 1 BVs, allocated by the
/// caller), children numbered depth-first in adjacent pairs and stored relative to their parent's
/// frame; on the caller's thread.
void BuildHierarchy(PQP_Model& model);

/// A node's frame before fitting: the orientation from the principal axes of its corners' scatter,
/// and the mean corner, whose projection on the major axis is the split value.
struct NodeFrame {
  Mat3 R;
  Vec3 mean;
};

/// The frame of a node over run[0 .. n-1], from one eigen solve of its scatter.
NodeFrame FrameOf(const Tri* run, int n);

/// Reorders run[0 .. n-1] so that triangles whose centroid projects on a to at most v come first;
/// returns the size of that first part, or n / 2 when the plane separates nothing.
int PartitionTris(Tri* run, int n, const Vec3& a, Real v);

/// Fits bv over run[0 .. n-1] in the given frame (model coordinates) and, unless n is 1, splits the
/// run at the frame's mean along its major axis; returns the first part's size (0 for a leaf).
int FitAndSplit(Tri* run, int n, const NodeFrame& frame, BV& bv);

/// Rewrites bv's frame, fitted in model coordinates, relative to its parent's frame: axes P, rectangle
/// origin po and box centre pc, all in model coordinates.
void ConvertToParent(BV& bv, const Mat3& P, const Vec3& po, const Vec3& pc);

}  // namespace pqp::detail
