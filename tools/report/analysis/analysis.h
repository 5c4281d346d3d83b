#pragma once

// The analysis: what the report knows after reading the records.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/duration.h"
#include "tools/report/analysis/detail.h"
#include "tools/report/analysis/gaps.h"
#include "tools/report/analysis/histogram.h"
#include "tools/report/analysis/intervals.h"
#include "tools/report/analysis/stages.h"
#include "tools/report/records/records.h"

namespace report {

// One probe, as written to the CSV file.
struct Probe {
  int run = 0;
  std::string_view id;
  std::string_view task;  // the letter, as in the id
  // The task's connect limit ("2s", from its run's task record): which task has which limit
  // changes from run to run, so this, not the letter, is what counts add up by (TaskKey).
  std::string_view key;
  Millis begin = 0;
  std::optional<Millis> end;  // none: unfinished
  platform::Duration took;
  bool ok = false;
  bool disputed = false;  // more than one outcome: neither success nor failure
  Stage stage = Stage::None;
  int httpCode = 0;
  std::string_view error;
  std::string_view detail;  // the outcome's fields when they hold detail, else empty
};

// The recent counts cover the probes whose outcome was logged this long before the report's now:
// short enough for rules that ask what is failing right now, long enough to hold a few probes
// of every task.
inline constexpr Millis kRecentMs = 5 * 60'000;

struct Options {
  std::optional<Millis> since;
  std::optional<Millis> until;
  platform::Duration bucket;  // zero: chosen from the span
  // When the report is made, in the log's time: the recent counts end here. None: no recent
  // counts.
  std::optional<Millis> now;
  // The zone of the log's times (east of UTC positive): certificate times are in UTC.
  int64_t utcOffsetSeconds = 0;
};

struct RunInfo {
  Millis start = 0;
  bool startSeen = false;  // false: the log begins inside this run
  std::string method, url, interval;
  std::vector<std::pair<std::string, std::string>> tasks;  // letter, dial time-out
  int64_t probes = 0;
  int64_t unfinished = 0;
  int64_t disputed = 0;
};

// The key a task's probes are counted by across runs: its connect limit as the run's "task X
// will request api with Ns dial timeout" record gives it, or the letter where the log holds no
// such record for it. Limits start with a digit and letters never do (TaskText tells them apart).
std::string TaskKey(const RunInfo& run, std::string_view letter);

struct Counts {
  int64_t ok = 0;
  int64_t failed = 0;
  int64_t unfinished = 0;
  int64_t disputed = 0;  // more than one outcome for one probe: neither counted
  int64_t Finished() const { return ok + failed; }
  // Percentage of finished probes that succeeded; none without finished probes.
  std::optional<double> Availability() const;
};

struct StageCount {
  Stage stage = Stage::Other;
  int httpCode = 0;
  int64_t count = 0;
  std::vector<std::pair<std::string, int64_t>> examples;  // "other": the three most frequent
};

struct DnsEntry {
  std::string host;
  std::string path;  // "http-dns", "std-dns" or "direct"
  bool ok = false;
  std::string detail;  // the addresses or the error
  int64_t count = 0;
  Millis first = 0, last = 0;
};

struct Period {
  Millis start = 0;
  Counts counts;
};

struct Cell {
  Millis start = 0;
  Counts counts;
  std::array<int64_t, kStages> byStage{};
  std::optional<platform::Duration> p50, p90;
};

struct Report {
  std::vector<std::string> files;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;  // said, but nothing was skipped (a widened bucket)
  int64_t skippedLines = 0;
  int64_t skippedRecords = 0;  // probe records of tasks past the first kMaxTasks, or odd ids
  int64_t unmatched = 0;       // outcomes for no begun, unanswered probe of their run
  int64_t records = 0;
  std::optional<Millis> first, last;  // span of the probes considered
  // The outcome times of the newest finished (not disputed) probe and of the newest success.
  std::optional<Millis> lastFinished, lastSuccess;
  std::vector<RunInfo> runs;
  std::map<std::string, Counts> tasks;  // by TaskKey
  Counts total;
  int64_t latencyCount = 0;
  platform::Duration p50, p90, p99, max;
  std::vector<Interval> outages, degraded;
  // The time not monitored within the span (from first to last), and what it makes of the span.
  Coverage coverage;
  std::vector<StageCount> stages;  // most frequent first
  // The finished probes whose outcome was logged in the kRecentMs up to Options::now (both
  // ends included): every task of `tasks` (at zero when none of its outcomes is that recent),
  // and the failed ones by stage in the order of the stages (no examples). Empty without a now.
  std::map<std::string, Counts> recentTasks;
  std::vector<StageCount> recentStages;
  std::vector<DnsEntry> dns;
  std::vector<Period> hours, days;
  platform::Duration bucket;
  std::vector<Cell> cells;
  DetailReport detail;  // empty when the log holds no detail
  // True when something was skipped: lines, files, or the rest of a cut ".gz".
  bool Incomplete() const { return skippedLines > 0 || skippedRecords > 0 || !warnings.empty(); }
};

// Turns records into a Report. Streams: its memory grows with the probes in flight, the
// distinct error texts (capped) and the time span, never with the number of records. Probes are
// matched (ProbeMatcher) and handed on in the order of their outcomes to the tally, the time
// line, the outage finder and the probe sink.
class Analyzer {
 public:
  static constexpr size_t kMaxTasks = 64;  // distinct task names; later ones are skipped
  static constexpr size_t kMaxId = 64;     // bytes of a probe id
  explicit Analyzer(Options options, std::function<void(const Probe&)> probeSink = {});
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  void Add(const Record& r);
  Report Finish(const RecordReader& reader, std::vector<std::string> files,
                std::vector<std::string> warnings);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace report
