#pragma once

// The counts of settled probes: per task and in total, latency, failures by stage, hours and
// days, the span of the probes, and the same for the probes that ended just before now.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/analysis/histogram.h"

namespace report {

class Tally {
 public:
  // `now`: where the recent counts end (none: not counted).
  explicit Tally(std::optional<Millis> now = std::nullopt)
      : now_(now),
        recentFrom_(now ? *now - kRecentMs : kNoEarliest),
        recentTo_(now ? *now : kNoLatest) {}
  // A settled probe (see ProbeMatcher) of the task at `task`.
  void Add(const Probe& p, size_t task);
  // Fills the report's counts, latency (from `latency`: the successes' took, which the time line
  // holds already), stages, hours, days and spans.
  void Fill(Report& r, const Histogram& latency) const;

 private:
  // The hour or day the last probe fell into: the next ones mostly fall into it too.
  struct LastPeriod {
    Millis from = 0, to = 0;  // [from, to)
    Counts* counts = nullptr;
  };
  void span(Millis begin, Millis end);
  static Counts& period(std::map<Millis, Counts>& m, LastPeriod& last, Millis t, Millis width) {
    if (last.counts != nullptr && t >= last.from && t < last.to) return *last.counts;
    return enter(m, last, t, width);
  }
  static Counts& enter(std::map<Millis, Counts>& m, LastPeriod& last, Millis t, Millis width);
  // The times below, kept as plain numbers: none is kNoEarliest or kNoLatest.
  static constexpr Millis kNoEarliest = std::numeric_limits<Millis>::max();
  static constexpr Millis kNoLatest = std::numeric_limits<Millis>::min();
  static std::optional<Millis> given(Millis t) {
    return t == kNoEarliest || t == kNoLatest ? std::nullopt : std::optional<Millis>(t);
  }

  // Without a now the range is empty.
  bool recent(Millis end) const { return end >= recentFrom_ && end <= recentTo_; }

  std::optional<Millis> now_;
  Millis recentFrom_, recentTo_;  // the recent counts' range, both ends included
  std::vector<std::pair<std::string, Counts>> tasks_;  // by the task's place
  std::vector<Counts> recentTasks_;                    // by the task's place
  std::map<std::pair<Stage, int>, int64_t> recentStages_;
  Counts total_;
  std::map<std::pair<Stage, int>, int64_t> stages_;
  std::map<std::string, int64_t, std::less<>> otherTexts_;
  std::map<Millis, Counts> hours_, days_;
  LastPeriod lastHour_, lastDay_;
  Millis first_ = kNoEarliest, last_ = kNoLatest;  // the probes' times never reach these
  Millis lastFinished_ = kNoLatest, lastSuccess_ = kNoLatest;
};

}  // namespace report
