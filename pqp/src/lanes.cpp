#include "lanes.h"

#include <cstdlib>
#include <cstring>

namespace pqp::detail {

bool CpuHasAvx2() {
#if PQP_LANES_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool NarrowLanesForced() {
  static const bool forced = [] {
    const char* lanes = std::getenv("PQP_LANES");
    return lanes != nullptr && std::strcmp(lanes, "sse2") == 0;
  }();
  return forced;
}

bool WideLanes() {
  static const bool wide = !NarrowLanesForced() && CpuHasAvx2();
  return wide;
}

}  // namespace pqp::detail
