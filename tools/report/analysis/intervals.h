#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/duration.h"
#include "tools/report/analysis/stages.h"
#include "tools/report/records/records.h"

namespace report {

// One cause of the failures of an interval: how many failed of it, and from the begin of the
// first of them to the outcome of the last (the stretch in which it was the cause, or one of
// them).
struct CauseCount {
  Stage stage = Stage::Other;
  int code = 0;  // the HTTP status when stage is HttpStatus
  int64_t count = 0;
  Millis first = 0, last = 0;
  std::string example;  // its first error text
};

// Adds the counts of `from` to `into`: a cause already there (the same stage and code) takes
// its count and widens its first and last; another goes at the end, as it is.
void MergeCauses(std::vector<CauseCount>& into, const std::vector<CauseCount>& from);

// An interval of failures.
struct Interval {
  Millis start = 0;
  Millis end = 0;
  int64_t probes = 0;  // finished probes in the interval
  int64_t failed = 0;
  std::string tasks;  // the tasks that failed in it, e.g. "AB" ("A1,B2" for longer names)
  Stage cause = Stage::Other;
  int causeCode = 0;               // the HTTP status when cause is HttpStatus
  std::string example;             // one error text of the dominant cause
  std::vector<CauseCount> causes;  // every cause, in the order of their first failure
};

// Finds outages and degraded intervals in the sequence of finished probes, in the order of
// their outcomes. An outage is a maximal run of consecutive failures in which every task of the
// run failed (one task failing alone is never an outage); its start is the later of the first
// failure's begin and the last success before it, its end the last failure's outcome. Failures
// outside outages that follow each other within `join` (successes between them allowed) form
// degraded intervals. A restart of the process ends both.
class IntervalFinder {
 public:
  explicit IntervalFinder(platform::Duration join = platform::Minute)
      : joinMs_(join.Nanoseconds() / 1'000'000) {}

  // `task` tells the tasks of a run apart; `shown`, when given, is how the intervals name it
  // (its connect limit).
  void Finished(Millis begin, Millis end, std::string_view task, bool ok, Stage stage, int httpCode,
                std::string_view error, std::string_view shown = {});
  // The process restarted (or the input ended).
  void Break();

  const std::vector<Interval>& Outages() const { return outages_; }
  const std::vector<Interval>& Degraded() const { return degraded_; }

 private:
  struct Run {
    bool open = false;
    Millis firstBegin = 0;  // the first failure's begin
    Millis start = 0, end = 0;
    int64_t failed = 0;
    TextSet tasks;
    TextSet shown;                   // the tasks as the interval names them
    std::vector<CauseCount> causes;  // in the order of their first failure
  };
  void closeFailureRun();
  void closeDegraded();
  static void finishCause(Interval& iv, const Run& run);

  int64_t joinMs_;
  TextSet tasksSeen_;
  std::array<bool, 256> lettersSeen_{};  // one-letter names of tasksSeen_, the usual ones
  Millis lastSuccessEnd_ = INT64_MIN;
  Run run_;
  Run degraded_run_;
  int64_t degradedProbes_ = 0;
  int64_t successesSinceFailure_ = 0;
  std::vector<Interval> outages_;
  std::vector<Interval> degraded_;
};

}  // namespace report
