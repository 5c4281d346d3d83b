#pragma once

#include <cstdint>
#include <vector>

#include "platform/time/duration.h"

namespace report {

// The one percentile computation of the report: a latency histogram whose bins are at most
// 1/128 of their value wide (exact below 128 ns), so a quantile is the nearest-rank value of
// the durations added within kQuantileRelativeError; bounded memory however many values it
// holds (only the bins between the lowest and the highest value are kept).
// A duration to four significant digits (whole nanoseconds below 10 µs): how quantiles print,
// and the largest value beside them.
platform::Duration FourDigits(platform::Duration d);

class Histogram {
 public:
  // The most a Quantile differs from the nearest-rank value, relative to it: half a bin
  // (1/256), plus the rounding to four significant digits.
  static constexpr double kQuantileRelativeError = 0.005;

  void Add(platform::Duration d);
  void Merge(const Histogram& other);
  // The same, taking other's bins when this one is empty.
  void Merge(Histogram&& other);
  int64_t Count() const { return count_; }
  // The value of rank ceil(q * count) (at least 1) in the sorted values, as the middle of its
  // bin to four significant digits, clamped to the smallest and largest value added.
  platform::Duration Quantile(double q) const;
  platform::Duration Max() const { return platform::Duration(max_); }

 private:
  std::vector<uint32_t> bins_;  // bins lo_ .. lo_ + bins_.size() - 1
  int lo_ = 0;
  int64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

}  // namespace report
