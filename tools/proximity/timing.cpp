/*
 * Measures elapsed seconds and summarises run times, thinning samples on insertion so the median
 * sorts a bounded list.
 */
#include "timing.h"

#include <algorithm>

using namespace pqp;

namespace proximity {

Real SecondsSince(Clock::time_point start) { return std::chrono::duration<Real>(Clock::now() - start).count(); }

void RunTimes::Add(Real seconds) {
  count_ += 1;
  // Precedes the stride check so that skipped runs still count.
  if (seconds > max_) max_ = seconds;
  if ((count_ - 1) % stride_ != 0) return;
  samples_.push_back(seconds);
  if (samples_.size() == kMaxSamples) {
    // Keeps sample i equal to zero-based run i * stride_ once the stride doubles.
    for (std::size_t i = 0; i < kMaxSamples / 2; ++i) samples_[i] = samples_[2 * i];
    samples_.resize(kMaxSamples / 2);
    stride_ *= 2;
  }
}

Real RunTimes::Median() const {
  if (samples_.empty()) return 0;
  // Sorts a copy, because thinning needs samples_ in run order.
  std::vector<Real> values = samples_;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

}  // namespace proximity
