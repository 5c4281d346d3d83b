#pragma once

#include <array>
#include <cstdint>

#include "platform/time/duration.h"

namespace report {

// A latency histogram with about 4.4 % resolution (16 bins per doubling from 10 µs); bounded
// memory however many values it holds. Quantiles are exact to a bin and clamped to min/max.
class Histogram {
 public:
  void Add(platform::Duration d);
  void Merge(const Histogram& other);
  int64_t Count() const { return count_; }
  platform::Duration Quantile(double q) const;
  platform::Duration Max() const { return platform::Duration(max_); }

 private:
  static constexpr int kBins = 16 * 24 + 2;
  std::array<uint32_t, kBins> bins_{};
  // The lowest and highest bins in use (when count_ > 0): latencies mostly fill a few dozen
  // bins, and merges (a time line's buckets, merged again and again) look at those alone.
  int lo_ = 0, hi_ = 0;
  int64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

}  // namespace report
