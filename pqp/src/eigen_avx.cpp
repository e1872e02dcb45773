// The batch of four eigen solves in the four lanes of AVX, for CPUs that have it: the SSE2 batch's
// steps (eigen_lanes.h), one solve per lane, with half the divisions and square roots, which bound
// the batch. Compiled for AVX (no FMA: the arithmetic stays as written), and called only where
// ChosenLanes() says the CPU runs AVX. Everything inline that it emits is the AVX pack's own (lanes.h
// names its namespace after the instruction set), so the linker never takes it for baseline code.
#include "eigen_lanes.h"
#include "lanes.h"

#if PQP_LANES_WIDE && defined(__AVX__)

namespace pqp::detail {

void SolveFourAvx(int count, double* const A[], double* const V[], double* const d[], bool ok[]) {
  eigen_lanes::Solve<Lanes4>(count, A, V, d, ok);
}

}  // namespace pqp::detail

#endif
