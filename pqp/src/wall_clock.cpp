#include "wall_clock.h"

#include <time.h>

#include <chrono>

namespace pqp::detail {

namespace {

// The precise real-time clock: query_seconds promises millisecond resolution, which the coarse clock,
// cheaper to read but advancing only at the kernel's tick (several milliseconds), would not keep.
constexpr clockid_t kWallClock = CLOCK_REALTIME;

}  // namespace

WallTime ReadWallClock() {
  timespec now;
  if (clock_gettime(kWallClock, &now) == 0) {
    // tv_nsec is always in [0, 1e9), also before the epoch, so the milliseconds are in 0..999.
    return WallTime{static_cast<std::int64_t>(now.tv_sec), static_cast<int>(now.tv_nsec / 1000000)};
  }
  // The clock cannot fail on Linux for a valid id; should it anyway, the standard clock serves.
  using std::chrono::duration_cast;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // Floor division, so that a clock before the epoch still gives milliseconds in 0..999.
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return WallTime{seconds, static_cast<int>(rest)};
}

Real SecondsBetween(const WallTime& start, const WallTime& end) {
  const Real end_s = static_cast<Real>(end.seconds) + static_cast<Real>(end.milliseconds) * 0.001;
  const Real start_s = static_cast<Real>(start.seconds) + static_cast<Real>(start.milliseconds) * 0.001;
  return end_s - start_s;
}

}  // namespace pqp::detail
