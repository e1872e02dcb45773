#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "wall_clock.h"

using namespace pqp;
using pqp::detail::ReadWallClock;
using pqp::detail::SecondsBetween;
using pqp::detail::WallTime;

namespace {

// Two reads of the same clock a moment apart; a reading further off than this is a wrong clock or a
// wrong conversion, not scheduling noise.
constexpr std::int64_t kAgreementMs = 100;

std::int64_t SystemMs() {
  using std::chrono::duration_cast;
  return duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Catches a clock read from the wrong source (a monotonic clock counts from boot, not from the
// epoch) and a wrong split of the reading into seconds and milliseconds.
TEST(WallClock, ReadsTheRealTimeInSecondsAndMilliseconds) {
  for (int i = 0; i < 100; ++i) {
    const std::int64_t before = SystemMs();
    const WallTime now = ReadWallClock();
    const std::int64_t after = SystemMs();
    ASSERT_GE(now.milliseconds, 0);
    ASSERT_LE(now.milliseconds, 999);
    const std::int64_t now_ms = now.seconds * 1000 + now.milliseconds;
    EXPECT_GE(now_ms, before - kAgreementMs);
    EXPECT_LE(now_ms, after + kAgreementMs);
  }
}

TEST(WallClock, DurationIsEndMinusStartEachInSeconds) {
  struct Case {
    WallTime start, end;
  };
  const Case cases[] = {{{10, 999}, {11, 0}}, {{1700000000, 5}, {1700000000, 5}}, {{-2, 500}, {3, 250}}};
  for (const Case& c : cases) {
    const Real expected = (static_cast<Real>(c.end.seconds) + static_cast<Real>(c.end.milliseconds) * 0.001) -
                          (static_cast<Real>(c.start.seconds) + static_cast<Real>(c.start.milliseconds) * 0.001);
    EXPECT_EQ(SecondsBetween(c.start, c.end), expected);
  }
  // One millisecond apart across a second boundary is about a millisecond, not a second.
  EXPECT_NEAR(SecondsBetween({10, 999}, {11, 0}), 0.001, 1e-9);
}

}  // namespace
