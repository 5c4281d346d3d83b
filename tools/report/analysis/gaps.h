#pragma once

// Time not monitored: the probe writes no record when it stops, so the stretches of the log's
// time that no running probe watched are found from the records around them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/report/records/records.h"

namespace report {

struct Report;

// Why a stretch of time was not monitored.
enum class GapKind : uint8_t {
  Stopped,  // between runs: a run's last record to the next start record
  Silent,   // inside a run, no record for longer than a probe can take (kSilentRule)
  Clock,    // the clock stepped back: the log's times from the step to the time before it
};
// "stopped", "silent", "clock".
std::string_view GapKindName(GapKind k);

// A probe's requests end within the client's overall limit, and each task starts its next one
// an interval later, so a running probe writes a record at least every limit plus interval;
// a run that writes none for longer than that and the margin has stopped watching.
inline constexpr Millis kRequestLimitMs = 10'000;
inline constexpr Millis kSilentMarginMs = 5'000;
// The interval assumed for a run whose "will make ..." record is not in the log (the probe's
// default).
inline constexpr Millis kDefaultIntervalMs = 2'000;
// Records of two threads may be written a little out of the order of their times (each reads
// the clock before it waits for the logger's lock): a step back counts from this much on.
inline constexpr Millis kClockStepMs = 1'000;
// The rule as the outputs state it.
inline constexpr std::string_view kSilentRule =
    "not monitored: between runs (a run's last record to the next start record); inside a run "
    "where no record came for longer than the request limit (10s) plus the run's interval plus "
    "5s; where the clock stepped back by 1s or more (from the time after the step to the time "
    "before it)";

struct Gap {
  Millis start = 0, end = 0;
  GapKind why = GapKind::Silent;
};

// What the span (the first probe to the last) was: monitored or not, and up or down while
// monitored.
struct Coverage {
  std::vector<Gap> gaps;  // within the span, in the order found
  Millis spanMs = 0;
  Millis notMonitoredMs = 0;  // the union of the gaps
  Millis downMs = 0;          // outage time that was monitored
  Millis MonitoredMs() const { return spanMs - notMonitoredMs; }
  // Monitored time over the span, 0..1; none for an empty span.
  std::optional<double> Ratio() const;
  // Percentage of the monitored time that was not in an outage; none without monitored time.
  std::optional<double> Availability() const;
};

// Finds the gaps in the sequence of every record's time, in the order of the log.
class GapFinder {
 public:
  static constexpr size_t kMaxGaps = 10'000;  // listed; a log past this gets a warning

  // A record at t; `start`: a "start connection checking" record.
  void Record(Millis t, bool start) {
    // The usual record: at most silentMs_ after the one before it (one unsigned compare for
    // both ends; last_ starts far enough back that no log time is that close to it).
    if (!start && static_cast<uint64_t>(t - last_) <= static_cast<uint64_t>(silentMs_)) {
      last_ = t;
      return;
    }
    record(t, start);
  }
  // The current run's interval (at least 1 s, as the probe takes it).
  void SetInterval(Millis ms) {
    silentMs_ = kRequestLimitMs + std::max<Millis>(ms, 1000) + kSilentMarginMs;
  }
  // Fills r.coverage from the gaps, r.first/r.last and r.outages (which must be filled in).
  void Fill(Report& r) const;

 private:
  void record(Millis t, bool start);
  void add(Millis start, Millis end, GapKind why);
  static constexpr Millis kNoRecord = std::numeric_limits<Millis>::min() / 2;
  Millis last_ = kNoRecord;
  Millis silentMs_ = kRequestLimitMs + kDefaultIntervalMs + kSilentMarginMs;
  std::vector<Gap> gaps_;
  bool full_ = false;
};

}  // namespace report
