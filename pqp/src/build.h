// The model build's internal entry points: the protocol's clear, and the top-down build of the
// hierarchy with its per-node steps; internal to the library and its tests.
#pragma once

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Releases a model's arrays and makes it Fresh again, without BeginModel's warning: for callers that
/// refill a used model on purpose.
void ClearModel(PQP_Model& model);

/// Models of fewer triangles are built on the caller's thread alone, without touching the thread pool:
/// the viewer's meshes (3,674 and 992 triangles) among them.
constexpr int kMinParallelModelTris = 4096;

/// In a model built on several threads, nodes of at least this many triangles build their two
/// children's subtrees as two tasks; smaller subtrees are built whole by the thread that reaches them.
constexpr int kMinParallelNodeTris = 1024;

/// Whether a model of n triangles, asked for `threads` as in BuildOptions, is built on several
/// threads: it has at least min_model_tris triangles, the count and the process allow more than one
/// thread, and the pool's threads can start (no address-space limit).
bool BuildsOnThreads(int n, int threads, int min_model_tris);

/// Builds the whole tree over model.tri_array into model.bv_array (2n - 1 BVs, constructed by the
/// caller), children numbered depth-first in adjacent pairs and stored relative to their parent's
/// frame, on the threads of the current WithThreads: nodes of at least min_node_tris triangles (0:
/// none, so the caller's thread alone) build their two subtrees as tasks. Every thread count and
/// threshold gives the same bits; a fit's std::bad_alloc on any thread reaches the caller after every
/// task has stopped.
void BuildTree(PQP_Model& model, int min_node_tris);

/// EndModel's last steps on the threads of the current WithThreads, with both arrays allocated but not
/// yet filled: copies untrimmed (when not null: tri_count triangles, read until the call returns) into
/// tri_array, constructs the bv_capacity BVs, and builds the tree as BuildTree does.
void FillAndBuildOnThreads(PQP_Model& model, int min_node_tris, const Tri* untrimmed);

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

/// Splits run[0 .. n-1], n > 1, at the frame's mean along its major axis (PartitionTris); returns the
/// first part's size.
int SplitRun(Tri* run, int n, const NodeFrame& frame);

/// Fits bv over run[0 .. n-1] in the given frame (model coordinates) and, unless n is 1, splits the
/// run at the frame's mean along its major axis; returns the first part's size (0 for a leaf).
int FitAndSplit(Tri* run, int n, const NodeFrame& frame, BV& bv);

/// Rewrites bv's frame, fitted in model coordinates, relative to its parent's frame: axes P, rectangle
/// origin po and box centre pc, all in model coordinates.
void ConvertToParent(BV& bv, const Mat3& P, const Vec3& po, const Vec3& pc);

}  // namespace pqp::detail
