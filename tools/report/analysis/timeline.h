#pragma once

// The time line: probes counted into buckets by their begin, with a width that grows (each
// width divides the next, so buckets merge exactly) to keep the number of buckets bounded.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/analysis/histogram.h"

namespace report {

class TimeLine {
 public:
  // `bucket` zero: the width is chosen from the span.
  explicit TimeLine(platform::Duration bucket);

  void Add(const Probe& p);
  // The cells from the first bucket to the last, at the width shown (from the span r.first to
  // r.last, which must be filled in), and a warning when a width asked for was widened.
  void Fill(Report& r) const;
  // The took of every success added, whatever its bucket: the buckets' histograms merged (a
  // merge is exact, so this is the histogram of them all).
  Histogram Latency() const;

 private:
  struct Acc {
    Counts counts;
    std::array<int64_t, kStages> byStage{};
    Histogram latency;
    void Merge(const Acc& o);
    void Merge(Acc&& o);
  };
  Acc& bucket(Millis t);
  void coarsen();

  const bool fixed_;  // the width was asked for
  Millis width_ = 0;
  size_t ladder_ = 0;
  bool widened_ = false;
  std::map<Millis, Acc> buckets_;
  // The bucket from lastFrom_ on (one width): probes mostly fall into the one before.
  Millis lastFrom_ = 0;
  Acc* lastAcc_ = nullptr;
};

}  // namespace report
