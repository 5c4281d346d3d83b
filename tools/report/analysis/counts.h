#pragma once

// What each settled probe is counted by: the tally, the time line, the outage finder and the
// caller's own probe sink. The matcher hands probes here by a direct call: there is one such
// place in a report, so nothing is gained by a callback per probe.

#include <functional>
#include <utility>

#include "tools/report/analysis/analysis.h"
#include "tools/report/analysis/intervals.h"
#include "tools/report/analysis/phases.h"
#include "tools/report/analysis/tally.h"
#include "tools/report/analysis/timeline.h"

namespace report {

struct ProbeCounts {
  ProbeCounts(const Options& options, std::function<void(const Probe&)> probeSink)
      : sink(std::move(probeSink)), tally(options.now), timeLine(options.bucket), detail(options) {}

  // A settled probe (see ProbeMatcher) of the task at `task`.
  void Settled(const Probe& p, size_t task) {
    tally.Add(p, task);
    timeLine.Add(p);
    if (p.end && !p.disputed) {
      finder.Finished(p.begin, *p.end, p.task, p.ok, p.stage, p.httpCode, p.error, p.key);
    }
    detail.Add(p);
    if (sink) sink(p);
  }

  std::function<void(const Probe&)> sink;
  Tally tally;
  TimeLine timeLine;
  IntervalFinder finder;
  DetailCounts detail;
};

}  // namespace report
