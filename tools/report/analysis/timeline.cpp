#include "tools/report/analysis/timeline.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace report {

namespace {

// Time-line widths; each divides the next, so buckets merge exactly when the span grows.
constexpr Millis kLadder[] = {1000,    5000,    15'000,      60'000, 300'000,
                              900'000, kHourMs, 3 * kHourMs, kDayMs, 7 * kDayMs};
// Before the width steps up. The automatic choice never shows more than kMaxCells cells, so
// widths with more buckets than this are never needed.
constexpr size_t kMaxBuckets = 600;
constexpr size_t kMaxFixedBuckets = 20000;  // with --bucket, before it is widened
constexpr size_t kMaxCells = 150;           // aim of the automatic choice

}  // namespace

void TimeLine::Acc::Merge(const Acc& o) {
  counts.ok += o.counts.ok;
  counts.failed += o.counts.failed;
  counts.unfinished += o.counts.unfinished;
  counts.disputed += o.counts.disputed;
  for (int i = 0; i < kStages; ++i) byStage[i] += o.byStage[i];
  latency.Merge(o.latency);
}

void TimeLine::Acc::Merge(Acc&& o) {
  Histogram latencies = std::move(o.latency);
  o.latency = Histogram();
  Merge(o);
  latency.Merge(std::move(latencies));
}

TimeLine::TimeLine(platform::Duration bucket) : fixed_(bucket.Nanoseconds() > 0) {
  width_ = fixed_ ? std::max<Millis>(1, bucket.Nanoseconds() / 1'000'000) : kLadder[0];
}

void TimeLine::Add(const Probe& p) {
  Acc& acc = bucket(p.begin);
  if (!p.end) {
    ++acc.counts.unfinished;
  } else if (p.disputed) {
    ++acc.counts.disputed;
  } else if (p.ok) {
    ++acc.counts.ok;
    acc.latency.Add(p.took);
  } else {
    ++acc.counts.failed;
    ++acc.byStage[static_cast<int>(p.stage)];
  }
}

TimeLine::Acc& TimeLine::bucket(Millis t) {
  if (lastAcc_ != nullptr && t >= lastFrom_ && t < lastFrom_ + width_) return *lastAcc_;
  Millis key = FloorDiv(t, width_);
  Acc* a = &buckets_[key];
  if (buckets_.size() > (fixed_ ? kMaxFixedBuckets : kMaxBuckets)) {
    coarsen();
    key = FloorDiv(t, width_);
    a = &buckets_[key];
  }
  lastFrom_ = key * width_;
  lastAcc_ = a;
  return *a;
}

void TimeLine::coarsen() {
  Millis next = width_ * 2;
  if (fixed_) {
    widened_ = true;
  } else if (ladder_ + 1 < std::size(kLadder)) {
    next = kLadder[++ladder_];
  }
  std::map<Millis, Acc> merged;
  for (auto& [key, acc] : buckets_) merged[FloorDiv(key * width_, next)].Merge(std::move(acc));
  buckets_ = std::move(merged);
  width_ = next;
  lastAcc_ = nullptr;
}

Histogram TimeLine::Latency() const {
  Histogram all;
  for (const auto& [key, acc] : buckets_) all.Merge(acc.latency);
  return all;
}

void TimeLine::Fill(Report& r) const {
  // The smallest width of the ladder (at least the one accumulated) that shows the span in at
  // most kMaxCells cells, or the width asked for; either doubled while the cells from the first
  // to the last would be more than kMaxFixedBuckets.
  Millis width = width_;
  bool widened = widened_;
  if (!fixed_ && r.first && r.last) {
    Millis spanMs = *r.last - *r.first;
    for (Millis w : kLadder) {
      if (w < width) continue;
      width = w;
      if (spanMs / w < static_cast<Millis>(kMaxCells)) break;
    }
    while (spanMs / width >= static_cast<Millis>(kMaxCells)) width *= 2;
  }
  if (!buckets_.empty()) {
    const Millis from = buckets_.begin()->first * width_;
    const Millis to = buckets_.rbegin()->first * width_;
    while (FloorDiv(to, width) - FloorDiv(from, width) >= static_cast<Millis>(kMaxFixedBuckets)) {
      width *= 2;
      if (fixed_) widened = true;
    }
  }
  if (widened) {
    r.notes.push_back(fmt::format("the time line's bucket was widened to {} to bound memory",
                                  FormatMillis(width)));
  }
  r.bucket = ToDuration(width);
  std::map<Millis, Acc> cells;
  for (const auto& [key, acc] : buckets_) cells[FloorDiv(key * width_, width)].Merge(acc);
  if (cells.empty()) return;
  for (Millis k = cells.begin()->first; k <= cells.rbegin()->first; ++k) {
    Cell c;
    c.start = k * width;
    auto it = cells.find(k);
    if (it != cells.end()) {
      c.counts = it->second.counts;
      c.byStage = it->second.byStage;
      if (it->second.latency.Count() > 0) {
        c.p50 = it->second.latency.Quantile(0.5);
        c.p90 = it->second.latency.Quantile(0.9);
      }
    }
    r.cells.push_back(c);
  }
}

}  // namespace report
