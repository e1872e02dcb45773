#include "pqp/build_info.h"

#include "eigen.h"
#include "lanes.h"
#include "parallel.h"

#ifndef PQP_VERSION
#error "PQP_VERSION is set by the build from the project's version"
#endif

namespace pqp {

BuildInfo GetBuildInfo() {
  BuildInfo info;
  info.version = PQP_VERSION;
#if PQP_LANES_SSE2
  info.lanes.push_back("sse2");
  info.selected.push_back("sse2");
#else
  info.lanes.push_back("scalar");
  info.selected.push_back("scalar");
#endif
#if PQP_LANES_AVX2
  info.lanes.push_back("avx2");
  if (detail::WideLanes()) info.selected.push_back("avx2");
#endif
#if defined(PQP_EIGEN_AVX) && PQP_EIGEN_AVX
  info.lanes.push_back("avx");
  if (detail::HasWideEigenLanes() && !detail::NarrowLanesForced()) info.selected.push_back("avx");
#endif
  info.tbb = detail::HasThreadPool();
  return info;
}

}  // namespace pqp
