// The split's lanes compiled for AVX2 (no FMA: the arithmetic stays as written), for CPUs that have
// it; called only where ChosenLanes() says the CPU runs AVX2. The code is the SSE2 copy's, inlined
// from descent_lanes.h into this one function.
#include "descent_lanes.h"

#if PQP_LANES_WIDE && defined(__AVX2__)

namespace pqp::detail {

int SplitBoxesAvx2(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
                   Real child_size[2], bool every_pose) {
  return SplitBoxesInLanes(node, children, other, split_first, child, child_size, every_pose);
}

}  // namespace pqp::detail

#endif
