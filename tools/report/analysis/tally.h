#pragma once

// The counts of settled probes: per task and in total, latency, failures by stage, hours and
// days, the span of the probes, and the same for the probes that ended just before now.

#include <cstdint>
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
  explicit Tally(std::optional<Millis> now = std::nullopt) : now_(now) {}
  // A settled probe (see ProbeMatcher) of the task at `task`.
  void Add(const Probe& p, size_t task);
  // Fills the report's counts, latency (from `latency`: the successes' took, which the time line
  // holds already), stages, hours, days and spans.
  void Fill(Report& r, const Histogram& latency) const;

 private:
  void span(Millis begin, Millis end);
  static Counts& period(std::map<Millis, Counts>& m, std::pair<Millis, Counts*>& last, Millis key);

  bool recent(Millis end) const { return now_ && end <= *now_ && end >= *now_ - kRecentMs; }

  std::optional<Millis> now_;
  std::vector<std::pair<std::string, Counts>> tasks_;  // by the task's place
  std::vector<Counts> recentTasks_;                    // by the task's place
  std::map<std::pair<Stage, int>, int64_t> recentStages_;
  Counts total_;
  std::map<std::pair<Stage, int>, int64_t> stages_;
  std::map<std::string, int64_t, std::less<>> otherTexts_;
  std::map<Millis, Counts> hours_, days_;
  std::pair<Millis, Counts*> lastHour_{0, nullptr}, lastDay_{0, nullptr};
  std::optional<Millis> first_, last_;
  std::optional<Millis> lastFinished_, lastSuccess_;
};

}  // namespace report
