#include "lanes.h"

#include <cstdlib>
#include <cstring>

namespace pqp::detail {

namespace {

LaneChoice ReadLaneChoice() {
  LaneChoice choice{};
  const char* lanes = std::getenv("PQP_LANES");
  choice.forced_sse2 = lanes != nullptr && std::strcmp(lanes, "sse2") == 0;
#if PQP_LANES_WIDE
  __builtin_cpu_init();
  // libgcc's probe also asks the system whether it saves the wide registers, so a CPU with AVX
  // under a system that does not is reported without it.
  choice.cpu_avx = __builtin_cpu_supports("avx") != 0;
  choice.cpu_avx2 = choice.cpu_avx && __builtin_cpu_supports("avx2") != 0;
#endif
#if PQP_LANES_SSE2
  choice.widest = LaneCopy::Sse2;
  if (!choice.forced_sse2 && choice.cpu_avx2) {
    choice.widest = LaneCopy::Avx2;
  } else if (!choice.forced_sse2 && choice.cpu_avx) {
    choice.widest = LaneCopy::Avx;
  }
#else
  choice.widest = LaneCopy::Scalar;
#endif
  return choice;
}

}  // namespace

const char* NameOf(LaneCopy copy) {
  switch (copy) {
    case LaneCopy::Scalar:
      return "scalar";
    case LaneCopy::Sse2:
      return "sse2";
    case LaneCopy::Avx:
      return "avx";
    case LaneCopy::Avx2:
      return "avx2";
  }
  return "scalar";
}

const LaneChoice& ChosenLanes() {
  static const LaneChoice choice = ReadLaneChoice();
  return choice;
}

std::vector<LaneCopy> LaneCopies() {
  const LaneChoice& choice = ChosenLanes();
  std::vector<LaneCopy> copies;
  copies.push_back(PQP_LANES_SSE2 ? LaneCopy::Sse2 : LaneCopy::Scalar);
  if (choice.cpu_avx) copies.push_back(LaneCopy::Avx);
  if (choice.cpu_avx2) copies.push_back(LaneCopy::Avx2);
  return copies;
}

}  // namespace pqp::detail
