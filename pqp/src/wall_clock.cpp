#include "wall_clock.h"

#include <time.h>

#include <chrono>

namespace {

// Where the system has one, the coarse real-time clock: it reads the time the kernel keeps at its
// last tick, without asking the hardware, for about a fifth of the cost of the precise clock (6 ns
// against 28 ns per read on the benchmark machine). Its resolution is the kernel's tick (1 to 4 ms
// by the kernel's configuration; 4 ms on the benchmark machine), in keeping with a duration stored
// in whole milliseconds. A query reads the clock twice, and a query that prunes at the root takes
// well under 100 ns, so the precise clock would be most of its time.
#ifdef CLOCK_REALTIME_COARSE
constexpr clockid_t kWallClock = CLOCK_REALTIME_COARSE;
#else
constexpr clockid_t kWallClock = CLOCK_REALTIME;
#endif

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
