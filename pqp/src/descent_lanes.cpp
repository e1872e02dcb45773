// The split's compiled copies and the choice among them.
#include "descent_lanes.h"

namespace pqp::detail {

namespace {

#if PQP_LANES_SSE2

// Splits a node pair into two child pairs, yielding each child's pose and size and a two-bit
// overlap mask, through AVX2 lanes, SSE2 lanes or a scalar loop. SplitBoxes chooses among them by
// build and CPU, SplitBoxesIn lets its caller choose, and ChildPoses forms poses and sizes with no
// box test.
int SplitBoxesSse2(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
                   Real child_size[2], bool every_pose) {
  return SplitBoxesInLanes(node, children, other, split_first, child, child_size, every_pose);
}

#else

// Each pose is formed for its own box test here, so every pose is written whatever every_pose asks.
int SplitBoxesScalar(const FramePose& node, const BV children[2], const BV& other, bool split_first,
                     FramePose child[2], Real child_size[2], bool /*every_pose*/) {
  int overlap = 0;
  for (int k = 0; k < 2; ++k) {
    child_size[k] = children[k].Size();
    if (split_first) {
      child[k] = PoseInFirstChild(node, children[k], &BV::box_center);
      // Bit k stands for child k: if only child 1 overlaps, the mask is 1 << 1 = 2; if both do, it
      // is 3.
      if (BoxSeparatingAxis(child[k].R, child[k].T, children[k].box_half, other.box_half) == 0) overlap |= 1 << k;
    } else {
      child[k] = PoseOfSecondChild(node, children[k], &BV::box_center);
      // The pose places the second box in the first's frame, so the kept node's half-extents now
      // come first.
      if (BoxSeparatingAxis(child[k].R, child[k].T, other.box_half, children[k].box_half) == 0) overlap |= 1 << k;
    }
  }
  return overlap;
}

#endif  // PQP_LANES_SSE2

}  // namespace

// The caller picks the origin: the distance descent passes rect_origin, while the box split uses
// box_center.
void ChildPoses(const FramePose& node, const BV children[2], bool split_first, Vec3 BV::*origin, FramePose child[2],
                Real child_size[2]) {
#if PQP_LANES_SSE2
  StorePoseLanes(split_first ? PoseLanesInFirstChildren(node, children, origin)
                             : PoseLanesOfSecondChildren(node, children, origin),
                 child);
  SizeLanes(children, child_size);
#else
  for (int k = 0; k < 2; ++k) {
    child[k] = split_first ? PoseInFirstChild(node, children[k], origin) : PoseOfSecondChild(node, children[k], origin);
    child_size[k] = children[k].Size();
  }
#endif
}

// The CPU is not checked here, so Avx2 may be passed only where it can run; a build without the
// wide copy takes the SSE2 or scalar one instead.
int SplitBoxesIn(LaneCopy copy, const FramePose& node, const BV children[2], const BV& other, bool split_first,
                 FramePose child[2], Real child_size[2], bool every_pose) {
#if PQP_LANES_SSE2
#if PQP_LANES_WIDE
  if (copy == LaneCopy::Avx2) return SplitBoxesAvx2(node, children, other, split_first, child, child_size, every_pose);
#endif
  (void)copy;
  return SplitBoxesSse2(node, children, other, split_first, child, child_size, every_pose);
#else
  (void)copy;
  return SplitBoxesScalar(node, children, other, split_first, child, child_size, every_pose);
#endif
}

int SplitBoxes(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
               Real child_size[2], bool every_pose) {
#if PQP_LANES_WIDE
  // Initialised once, on the first call and safely across threads, so later splits don't ask
  // ChosenLanes() again.
  static const bool wide = ChosenLanes().widest == LaneCopy::Avx2;
  if (wide) return SplitBoxesAvx2(node, children, other, split_first, child, child_size, every_pose);
#endif
#if PQP_LANES_SSE2
  return SplitBoxesSse2(node, children, other, split_first, child, child_size, every_pose);
#else
  return SplitBoxesScalar(node, children, other, split_first, child, child_size, every_pose);
#endif
}

}  // namespace pqp::detail
