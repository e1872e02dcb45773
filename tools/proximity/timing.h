// Wall-clock times of repeated runs, kept in bounded memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "pqp/math.h"

namespace proximity {

/// Monotonic, so a clock change cannot shorten or lengthen a run.
using Clock = std::chrono::steady_clock;

/// Seconds from start to now.
pqp::Real SecondsSince(Clock::time_point start);

/// The run times of however many runs --repeat or --ticks asks for, with their count, median and
/// maximum. Up to kMaxSamples every run is kept; beyond, every second sample is dropped and only every
/// stride-th run is taken, so the samples stay evenly spread over all the runs and the median is theirs.
class RunTimes {
 public:
  static constexpr std::size_t kMaxSamples = std::size_t{1} << 16;

  /// One more run's time.
  void Add(pqp::Real seconds);
  /// Every run added, kept as a sample or not.
  long long Count() const { return count_; }
  /// The median of the samples kept; 0 before the first run.
  pqp::Real Median() const;
  /// The longest run of all; 0 before the first.
  pqp::Real Max() const { return max_; }

 private:
  std::vector<pqp::Real> samples_;
  long long count_ = 0;
  long long stride_ = 1;
  pqp::Real max_ = 0;
};

}  // namespace proximity
