// A latency histogram of bounded size.

#include <algorithm>
#include <cmath>

#include "tools/report/analysis/histogram.h"

namespace report {

namespace {
constexpr int64_t kBase = 10'000;  // ns: bin 1 starts at 10 µs
constexpr int kPerDoubling = 16;   // bins per doubling: the 4 bits after the leading one

// The bin of a value: 0 below kBase, then 16 equal bins per doubling.
int binOf(int64_t ns, int bins) {
  if (ns < kBase) return 0;
  uint64_t v = static_cast<uint64_t>(ns / kBase) << 4;  // 4 extra bits for the fraction
  int e = 63 - __builtin_clzll(v);                      // >= 4
  int sub = static_cast<int>((v >> (e - 4)) & 15);
  return std::min(1 + (e - 4) * kPerDoubling + sub, bins - 1);
}

// The middle of a bin, in ns.
double midOf(int bin) {
  if (bin == 0) return kBase / 2.0;
  int e = (bin - 1) / kPerDoubling;
  int sub = (bin - 1) % kPerDoubling;
  return kBase * std::ldexp(1.0 + (sub + 0.5) / kPerDoubling, e);
}
}  // namespace

void Histogram::Add(platform::Duration d) {
  int64_t ns = std::max<int64_t>(d.Nanoseconds(), 0);
  const int bin = binOf(ns, kBins);
  ++bins_[bin];
  if (count_ == 0) {
    min_ = max_ = ns;
    lo_ = hi_ = bin;
  } else {
    min_ = std::min(min_, ns);
    max_ = std::max(max_, ns);
    lo_ = std::min(lo_, bin);
    hi_ = std::max(hi_, bin);
  }
  ++count_;
}

void Histogram::Merge(const Histogram& o) {
  if (o.count_ == 0) return;
  for (int i = o.lo_; i <= o.hi_; ++i) bins_[i] += o.bins_[i];
  min_ = count_ == 0 ? o.min_ : std::min(min_, o.min_);
  max_ = count_ == 0 ? o.max_ : std::max(max_, o.max_);
  lo_ = count_ == 0 ? o.lo_ : std::min(lo_, o.lo_);
  hi_ = count_ == 0 ? o.hi_ : std::max(hi_, o.hi_);
  count_ += o.count_;
}

platform::Duration Histogram::Quantile(double q) const {
  if (count_ == 0) return {};
  // The rank of the value asked for (nearest rank), then the middle of its bin.
  int64_t rank = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(q * count_)));
  int64_t seen = 0;
  int bin = 0;
  for (; bin < kBins; ++bin) {
    seen += bins_[bin];
    if (seen >= rank) break;
  }
  double mid = midOf(bin);
  // Three significant digits: the bins are not finer than that.
  double scale = std::pow(10.0, std::floor(std::log10(mid)) - 2);
  mid = std::round(mid / scale) * scale;
  int64_t v = std::clamp(static_cast<int64_t>(mid), min_, max_);
  return platform::Duration(v);
}

}  // namespace report
