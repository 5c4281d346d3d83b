// Time not monitored, and what it leaves of the span.

#include <algorithm>

#include <fmt/format.h>

#include "tools/report/analysis/analysis.h"

namespace report {

// Turns the jumps between successive record times into stretches not monitored, and those into the
// span's coverage. The finder carries only the last time and the silence limit from record to
// record, so records must come in log order. Fill then clips the stretches to the span, measures
// their union and takes that out of the outage time, so it must run after the outages are known.
// The ratios are worked out from these sums on demand.
std::string_view GapKindName(GapKind k) {
  switch (k) {
    case GapKind::Stopped:
      return "stopped";
    case GapKind::Silent:
      return "silent";
    case GapKind::Clock:
      return "clock";
  }
  return "silent";
}

std::optional<double> Coverage::Ratio() const {
  if (spanMs <= 0) return std::nullopt;
  return static_cast<double>(MonitoredMs()) / static_cast<double>(spanMs);
}

// With a span of 100 s, 20 s of it not monitored and 8 s down, this is (80 - 8) / 80, or 90%.
std::optional<double> Coverage::Availability() const {
  if (MonitoredMs() <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(MonitoredMs() - downMs) / static_cast<double>(MonitoredMs());
}

void GapFinder::add(Millis start, Millis end, GapKind why) {
  if (gaps_.size() >= kMaxGaps) {
    full_ = true;
    return;
  }
  gaps_.push_back({start, end, why});
}

void GapFinder::record(Millis t, bool start) {
  if (last_ != kNoRecord) {
    // Tested before `start`, so a run that begins after a step back gives a Clock gap, not a
    // Stopped one.
    if (t <= last_ - kClockStepMs) {
      add(t, last_, GapKind::Clock);
    } else if (t < last_) {
      return;  // written out of order, not a step
    } else if (start) {
      if (t > last_) add(last_, t, GapKind::Stopped);
    } else if (t - last_ > silentMs_) {
      add(last_, t, GapKind::Silent);
    }
  }
  // A new run must not inherit the interval of the one before it; SetInterval replaces this
  // default.
  if (start) silentMs_ = kRequestLimitMs + kDefaultIntervalMs + kSilentMarginMs;
  last_ = t;
}

namespace {

// The length of the union of sorted intervals [a, b), and of its overlap with [from, to).
struct Union {
  std::vector<std::pair<Millis, Millis>> parts;  // disjoint, sorted
  explicit Union(std::vector<std::pair<Millis, Millis>> v) {
    std::sort(v.begin(), v.end());
    for (const auto& p : v) {
      if (p.second <= p.first) continue;
      if (!parts.empty() && p.first <= parts.back().second) {
        // The max keeps a contained interval from shortening the part: [0,10), [5,7), [10,12)
        // become [0,12).
        parts.back().second = std::max(parts.back().second, p.second);
      } else {
        parts.push_back(p);
      }
    }
  }
  Millis Length() const {
    Millis n = 0;
    for (const auto& [a, b] : parts) n += b - a;
    return n;
  }
  Millis Overlap(Millis from, Millis to) const {
    Millis n = 0;
    for (const auto& [a, b] : parts) n += std::max<Millis>(0, std::min(b, to) - std::max(a, from));
    return n;
  }
};

}  // namespace

void GapFinder::Fill(Report& r) const {
  Coverage& c = r.coverage;
  if (full_) {
    r.warnings.push_back(fmt::format(
        "more than {} stretches not monitored: the later ones are neither listed nor counted",
        kMaxGaps));
  }
  if (!r.first) return;
  const Millis from = *r.first, to = *r.last;
  c.spanMs = to - from;
  std::vector<std::pair<Millis, Millis>> clipped;
  for (const Gap& g : gaps_) {
    Millis a = std::max(g.start, from), b = std::min(g.end, to);
    if (b <= a) continue;
    c.gaps.push_back({a, b, g.why});
    clipped.emplace_back(a, b);
  }
  // Gaps can overlap after a clock step, since the log then passes the same times twice; summing
  // them directly would count that time twice.
  const Union notMonitored(std::move(clipped));
  c.notMonitoredMs = notMonitored.Length();
  for (const Interval& iv : r.outages) {
    c.downMs += (iv.end - iv.start) - notMonitored.Overlap(iv.start, iv.end);
  }
}

}  // namespace report
