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

bool WideLanes() {
  static const bool wide = [] {
    const char* forced = std::getenv("PQP_LANES");
    if (forced != nullptr && std::strcmp(forced, "sse2") == 0) return false;
    return CpuHasAvx2();
  }();
  return wide;
}

}  // namespace pqp::detail
