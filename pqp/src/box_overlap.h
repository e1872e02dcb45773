// Separating-axis test of two oriented boxes.
#pragma once

#include "descent.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// 0 when no candidate axis separates the boxes (they overlap or touch), else the number, 1 to 15, of
/// the first separating axis. R and T place the second box's frame in the first's, centred at the first
/// box's centre; a and b are the half-extents.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b);

/// Splitting a node pair whose box frames meet at `node` (the second node's frame in the first's):
/// `children` are the split node's two children (split_first: the first node's, else the second's)
/// and `other` is the node kept. Writes child k's pose to child[k], as PoseInFirstChild (split_first)
/// or PoseOfSecondChild give it, and returns a mask whose bit k is set when child pair k's boxes
/// overlap, exactly when BoxSeparatingAxis on child[k] and its pair's half-extents returns 0. Writes
/// children[k].Size() to child_size[k], to the bit. every_pose false: when neither pair overlaps, the
/// poses and sizes, which the descent then never reads, may be left unwritten.
int SplitBoxes(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
               Real child_size[2], bool every_pose);

using SplitBoxesFn = int (*)(const FramePose& node, const BV children[2], const BV& other, bool split_first,
                             FramePose child[2], Real child_size[2], bool every_pose);

/// One compiled copy of SplitBoxes's work, for the tests that compare each with the scalar code.
struct SplitBoxesCopy {
  const char* name;
  SplitBoxesFn split;
};

/// The copies this build and this CPU can run, whichever SplitBoxes takes: the SSE2 lanes (the
/// scalar code in a build without lanes), then their AVX2 copy where the build has it and the CPU has
/// AVX2. Fills copies[0 .. n-1] and returns n (1 or 2).
int SplitBoxesCopies(SplitBoxesCopy copies[2]);

}  // namespace pqp::detail
