/*
 * Reports the version, the lane copies compiled in, those usable under ChosenLanes(), and whether
 * there is a thread pool; macros settle the first list of copies, the run-time choice narrows the
 * second.
 */
#include "pqp/build_info.h"

#include "lanes.h"
#include "parallel.h"

#ifndef PQP_VERSION
#error "PQP_VERSION is set by the build from the project's version"
#endif

namespace pqp {

BuildInfo GetBuildInfo() {
  const detail::LaneChoice& choice = detail::ChosenLanes();
  BuildInfo info;
  info.version = PQP_VERSION;
  // Fixed at compile time, so it enters both lists without consulting choice.
  const char* baseline = detail::NameOf(PQP_LANES_SSE2 ? detail::LaneCopy::Sse2 : detail::LaneCopy::Scalar);
  info.lanes.push_back(baseline);
  info.selected.push_back(baseline);
#if PQP_LANES_WIDE
  // The box tests' copy is AVX2's, the batched eigen solves' AVX's.
  info.lanes.push_back(detail::NameOf(detail::LaneCopy::Avx2));
  // Relies on LaneCopy ordering Avx below Avx2: with widest at Avx, this test fails and the next
  // passes, leaving the baseline and AVX selected.
  if (choice.widest >= detail::LaneCopy::Avx2) info.selected.push_back(detail::NameOf(detail::LaneCopy::Avx2));
  info.lanes.push_back(detail::NameOf(detail::LaneCopy::Avx));
  if (choice.widest >= detail::LaneCopy::Avx) info.selected.push_back(detail::NameOf(detail::LaneCopy::Avx));
#else
  (void)choice;
#endif
  info.thread_pool = detail::HasThreadPool();
  return info;
}

}  // namespace pqp
