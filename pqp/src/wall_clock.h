// The wall-clock time source the queries read for query_seconds.
#pragma once

#include <cstdint>

#include "pqp/math.h"

namespace pqp::detail {

/// Current time as whole seconds and milliseconds (0 to 999).
struct WallTime {
  std::int64_t seconds;
  int milliseconds;
};

WallTime ReadWallClock();

/// (end.seconds + end.milliseconds·0.001) − (start.seconds + start.milliseconds·0.001), in Real.
Real SecondsBetween(const WallTime& start, const WallTime& end);

}  // namespace pqp::detail
