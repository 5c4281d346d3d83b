// A latency histogram of bounded size.

#include <algorithm>
#include <cmath>

#include "tools/report/analysis/histogram.h"

namespace report {

namespace {
constexpr int kBits = 7;  // significant bits kept after the leading one
constexpr int64_t kExact = int64_t{1} << kBits;

// Values below kExact have a bin each; above, 2^kBits bins per doubling.
int binOf(int64_t ns) {
  if (ns < kExact) return static_cast<int>(ns);
  const int e = 63 - __builtin_clzll(static_cast<uint64_t>(ns));  // >= kBits
  const int sub = static_cast<int>((ns >> (e - kBits)) & (kExact - 1));
  return static_cast<int>(kExact) + (e - kBits) * static_cast<int>(kExact) + sub;
}

// The middle of a bin, in ns.
double midOf(int bin) {
  if (bin < kExact) return bin;
  const int e = (bin - static_cast<int>(kExact)) / static_cast<int>(kExact) + kBits;
  const int64_t sub = (bin - kExact) % kExact;
  const double width = std::ldexp(1.0, e - kBits);
  return static_cast<double>(kExact + sub) * width + (width > 1 ? width / 2 : 0);
}
}  // namespace

platform::Duration FourDigits(platform::Duration d) {
  const int64_t ns = d.Nanoseconds();
  if (ns < 10'000) return d;
  const double scale = std::pow(10.0, std::floor(std::log10(static_cast<double>(ns))) - 3);
  return platform::Duration(
      static_cast<int64_t>(std::llround(std::round(static_cast<double>(ns) / scale) * scale)));
}

void Histogram::Add(platform::Duration d) {
  const int64_t ns = std::max<int64_t>(d.Nanoseconds(), 0);
  const int bin = binOf(ns);
  const size_t at = static_cast<size_t>(bin - lo_);
  // The usual value: in a bin already kept (none is before the first value).
  if (at < bins_.size()) {
    ++bins_[at];
    min_ = std::min(min_, ns);
    max_ = std::max(max_, ns);
    ++count_;
    return;
  }
  if (count_ == 0) {
    min_ = max_ = ns;
    lo_ = bin;
    bins_.assign(1, 0);
  } else {
    min_ = std::min(min_, ns);
    max_ = std::max(max_, ns);
    if (bin < lo_) {
      bins_.insert(bins_.begin(), static_cast<size_t>(lo_ - bin), 0);
      lo_ = bin;
    } else {
      bins_.resize(static_cast<size_t>(bin - lo_) + 1, 0);
    }
  }
  ++bins_[static_cast<size_t>(bin - lo_)];
  ++count_;
}

void Histogram::Merge(const Histogram& o) {
  if (o.count_ == 0) return;
  if (count_ == 0) {
    *this = o;
    return;
  }
  const int hi =
      std::max(lo_ + static_cast<int>(bins_.size()), o.lo_ + static_cast<int>(o.bins_.size()));
  if (o.lo_ < lo_) {
    bins_.insert(bins_.begin(), static_cast<size_t>(lo_ - o.lo_), 0);
    lo_ = o.lo_;
  }
  bins_.resize(static_cast<size_t>(hi - lo_), 0);
  for (size_t i = 0; i < o.bins_.size(); ++i)
    bins_[static_cast<size_t>(o.lo_ - lo_) + i] += o.bins_[i];
  min_ = std::min(min_, o.min_);
  max_ = std::max(max_, o.max_);
  count_ += o.count_;
}

void Histogram::Merge(Histogram&& o) {
  if (count_ == 0) {
    *this = std::move(o);
    return;
  }
  Merge(static_cast<const Histogram&>(o));
}

platform::Duration Histogram::Quantile(double q) const {
  if (count_ == 0) return {};
  // The rank of the value asked for (nearest rank), then the middle of its bin.
  const int64_t rank = std::clamp<int64_t>(
      static_cast<int64_t>(std::ceil(q * static_cast<double>(count_))), 1, count_);
  // The ends are known exactly.
  if (rank == count_) return FourDigits(platform::Duration(max_));
  if (rank == 1) return FourDigits(platform::Duration(min_));
  int64_t seen = 0;
  size_t i = 0;
  for (; i + 1 < bins_.size(); ++i) {
    seen += bins_[i];
    if (seen >= rank) break;
  }
  // Four significant digits: finer would only show the bin's middle.
  const platform::Duration mid =
      FourDigits(platform::Duration(std::llround(midOf(lo_ + static_cast<int>(i)))));
  return platform::Duration(std::clamp(mid.Nanoseconds(), min_, max_));
}

}  // namespace report
