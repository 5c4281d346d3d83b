#pragma once

// dravlik-report: reads the probe's log files (dravlik.log and its backups, ".gz" ones
// included) in one streaming pass and turns them into an availability report: runs, probes per
// task, availability, latency, outages and degraded intervals, failures by stage, name
// resolutions, and a timeline.
//
// Times are kept as the log writes them: local wall-clock time to the millisecond, counted as
// milliseconds since 1970-01-01 00:00:00 of that wall clock (the log carries no zone, so a
// clock change or a daylight-saving switch shows as a jump; nothing is converted).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/time/duration.h"

namespace report {

using Millis = int64_t;

// --- time stamps ----------------------------------------------------------------------------

// Reads exactly "YYYY-MM-DD HH:MM:SS.mmm" (the log's layout); nothing else, no impossible dates.
std::optional<Millis> ParseStamp(std::string_view text);
// The log's layout: "2026-12-15 16:03:13.042".
std::string FormatStamp(Millis t);
// A millisecond count as a duration; saturates where nanoseconds would overflow (past about
// 292 years), so no span of the log's dates can overflow.
platform::Duration ToDuration(Millis ms);
// A millisecond count in the compact duration form ("1h2m3.5s"), exact for any count.
std::string FormatMillis(Millis ms);

// Hashing for sets and maps of strings that are looked up by string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Texts taken from the log and kept (examples, addresses, error texts) are cut to this.
inline constexpr size_t kMaxKeptText = 300;
// The local wall-clock time now, counted as the log's times are.
Millis LocalNow();
// A --since value: a time as ParseTimeArg reads it, or a span back from `now` ("5m", "1h30m").
platform::Result<Millis> ParseSinceArg(std::string_view text, Millis now);
// A --since/--until value: "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" or the full
// layout with milliseconds ("T" is accepted in place of the space).
platform::Result<Millis> ParseTimeArg(std::string_view text);

// --- records --------------------------------------------------------------------------------

enum class Level : uint8_t { Panic, Fatal, Error, Warning, Info, Debug, Trace, Unknown };

// What a record says, from its message.
enum class Kind : uint8_t {
  Start,          // "start connection checking"
  WillMake,       // "will make <method> request to <url> in <itv>"
  TaskStart,      // "task <c> will request api with <d> dial timeout"
  Begin,          // "begin request"
  Success,        // "success, got <body>"
  HttpCode,       // "got http code <n> (09903), raw: <body>"
  InitFailed,     // "initialize new request failed (09902): <error>"
  SendFailed,     // "send request failed (09902): <error>"
  ReceiveFailed,  // "receive response failed (09902): <error>"
  Resolve,        // "resolve <host> success|failed by http-dns|std-dns: <list or error>"
  Direct,         // "access <ip> directly withoud dns resolve"
  CacheLoad,      // "load dns cache result for <host>: <list>" (and "load#2 ...")
  Other,
};

// The values of a probe record's fields part ("id=A0,took=1.5ms", in any order).
struct ProbeFields {
  std::string_view id;
  std::string_view took;  // empty when absent
};
// False (out empty) when the text is not a list of key=value pairs with an id.
bool ParseProbeFields(std::string_view fields, ProbeFields& out);

// One log record. The views live until the sink returns.
struct Record {
  Millis time = 0;
  Level level = Level::Unknown;
  Kind kind = Kind::Other;
  std::string_view message;  // the message's first line (without the fields part)
  std::string_view fields;   // the text after the last "  |  " of the record's last line
  ProbeFields probe;         // the fields, read (probe records only)
  int lines = 1;
};

// Splits a stream of log bytes into records. A record starts at a line that begins with the
// time stamp and "  [level]  "; lines that do not are part of the record before them when its
// message can hold line breaks (reply bodies, error texts), and are skipped otherwise. An
// outcome record whose line has no fields goes on over the following lines, time-stamped or
// not, up to the first that ends with fields: its body may hold lines that look like records.
// CR LF and LF line ends are both accepted. A line longer than kMaxLine is skipped whole and
// never held. Never fails; holds at most one record and one partial line.
class RecordReader {
 public:
  static constexpr size_t kMaxLine = size_t{16} << 20;

  using Sink = std::function<void(const Record&)>;
  explicit RecordReader(Sink sink) : sink_(std::move(sink)) {}

  // Feeds the next bytes of the current file.
  void Feed(std::string_view bytes);
  // The current file ended: its last line (even without a line end) and record are complete.
  void EndOfFile();

  int64_t SkippedLines() const { return skipped_; }
  int64_t Records() const { return records_; }

 private:
  void line(std::string_view line);
  void continued(std::string_view line);
  void flushPending();

  Sink sink_;
  std::string carry_;
  bool discarding_ = false;  // inside a line past kMaxLine
  bool pending_ = false;
  bool pendingHasFields_ = false;
  Record pendingRecord_;
  std::string pendingFirst_;
  std::string pendingLast_;
  int64_t skipped_ = 0;
  int64_t records_ = 0;
};

// --- failure stages -------------------------------------------------------------------------

enum class Stage : uint8_t {
  None,  // success
  HttpDns,
  StdDns,
  ConnectRefused,
  ConnectTimeout,
  ConnectOther,
  Proxy,
  TlsHandshakeTimeout,
  Certificate,
  TlsOther,
  Send,
  ResponseTimeout,
  Response,
  BodyRead,
  Redirects,
  HttpStatus,
  RequestConstruction,
  Other,
};
inline constexpr int kStages = static_cast<int>(Stage::Other) + 1;

// "connect refused", "name resolution (standard DNS)", ...
std::string_view StageName(Stage s);
// A short key for machines and CSS classes: "connect-refused", "std-dns", ...
std::string_view StageKey(Stage s);

// The stage of a client or resolver error text as logged after "send request failed (09902): "
// (`<Method> "<url>": <cause>`, or the cause alone).
Stage ClassifySendError(std::string_view error);

// The outcome that an outcome record states.
struct Outcome {
  bool ok = false;
  Stage stage = Stage::None;
  int httpCode = 0;
  std::string_view error;  // the error text, or "http code <n>"-less body for 09903: empty
};
// Only for records of the outcome kinds (Success, HttpCode, InitFailed, SendFailed,
// ReceiveFailed).
Outcome ClassifyOutcome(Kind kind, std::string_view message);

// --- latency --------------------------------------------------------------------------------

// A latency histogram with about 4.4 % resolution (16 bins per doubling from 10 µs); bounded
// memory however many values it holds. Quantiles are exact to a bin and clamped to min/max.
class Histogram {
 public:
  void Add(platform::Duration d);
  void Merge(const Histogram& other);
  int64_t Count() const { return count_; }
  platform::Duration Quantile(double q) const;
  platform::Duration Max() const { return platform::Duration(max_); }

 private:
  static constexpr int kBins = 16 * 24 + 2;
  std::array<uint32_t, kBins> bins_{};
  int64_t count_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

// --- outages --------------------------------------------------------------------------------

// An interval of failures.
struct Interval {
  Millis start = 0;
  Millis end = 0;
  int64_t probes = 0;  // finished probes in the interval
  int64_t failed = 0;
  std::string tasks;  // the tasks that failed in it, e.g. "AB" ("A1,B2" for longer names)
  Stage cause = Stage::Other;
  int causeCode = 0;    // the HTTP status when cause is HttpStatus
  std::string example;  // one error text of the dominant cause
};

// Finds outages and degraded intervals in the sequence of finished probes, in the order of
// their outcomes. An outage is a maximal run of consecutive failures in which every task of the
// run failed (one task failing alone is never an outage); its start is the later of the first
// failure's begin and the last success before it, its end the last failure's outcome. Failures
// outside outages that follow each other within `join` (successes between them allowed) form
// degraded intervals. A restart of the process ends both.
class IntervalFinder {
 public:
  explicit IntervalFinder(platform::Duration join = platform::Duration(60'000'000'000))
      : joinMs_(join.Nanoseconds() / 1'000'000) {}

  void Finished(Millis begin, Millis end, std::string_view task, bool ok, Stage stage, int httpCode,
                std::string_view error);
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
    std::map<std::pair<Stage, int>, std::pair<int64_t, std::string>> causes;
  };
  void closeFailureRun();
  void closeDegraded();
  static void finishCause(Interval& iv, const Run& run);
  static void mergeCauses(Run& into, const Run& from);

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

// --- the analysis ---------------------------------------------------------------------------

// One probe, as written to the CSV file.
struct Probe {
  int run = 0;
  std::string_view id;
  std::string_view task;
  Millis begin = 0;
  std::optional<Millis> end;  // none: unfinished
  platform::Duration took;
  bool ok = false;
  bool disputed = false;  // more than one outcome: neither success nor failure
  Stage stage = Stage::None;
  int httpCode = 0;
  std::string_view error;
};

struct Options {
  std::optional<Millis> since;
  std::optional<Millis> until;
  platform::Duration bucket;  // zero: chosen from the span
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
  int64_t skippedLines = 0;
  int64_t skippedRecords = 0;  // probe records of tasks past the first kMaxTasks, or odd ids
  int64_t unmatched = 0;       // outcomes for no begun, unanswered probe of their run
  int64_t records = 0;
  std::optional<Millis> first, last;  // span of the probes considered
  // The outcome times of the newest finished (not disputed) probe and of the newest success.
  std::optional<Millis> lastFinished, lastSuccess;
  std::vector<RunInfo> runs;
  std::map<std::string, Counts> tasks;
  Counts total;
  int64_t latencyCount = 0;
  platform::Duration p50, p90, p99, max;
  std::vector<Interval> outages, degraded;
  std::vector<StageCount> stages;  // most frequent first
  std::vector<DnsEntry> dns;
  std::vector<Period> hours, days;
  platform::Duration bucket;
  std::vector<Cell> cells;
  // True when something was skipped: lines, files, or the rest of a cut ".gz".
  bool Incomplete() const { return skippedLines > 0 || skippedRecords > 0 || !warnings.empty(); }
};

// Turns records into a Report. Streams: its memory grows with the probes in flight, the
// distinct error texts (capped) and the time span, never with the number of records.
//
// An outcome counts only for a probe of its run that began and has no outcome yet (or, in a
// run whose start is not in the log, before its task's first begin: it began before the log).
// A second outcome, or a second begin, for the same id makes the probe disputed: neither
// success nor failure. So an outcome is held until its task begins its next probe, and the
// finished probes are counted in the order of their outcomes.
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
  struct State;
  std::unique_ptr<State> s_;
};

// --- input ----------------------------------------------------------------------------------

struct InputFile {
  std::string path;
  bool gz = false;
};

// The files to read, in time order. No arguments: the working directory. A directory gives its
// dravlik.log and every backup whose name fits the backup format (".gz" included; a backup and
// its ".gz" twin are read once, from the uncompressed file), oldest first, dravlik.log last.
// Files named directly are read as given, ordered by the time in a backup name where there is
// one. Unreadable arguments are named in warnings.
// With `newerThan`, a directory gives only the backups whose name (the time of their rotation,
// so the time of their last record) is at or after it: the files that can hold records from
// then on, however many older backups there are.
std::vector<InputFile> CollectInputs(const std::vector<std::string>& args,
                                     std::vector<std::string>& warnings,
                                     std::optional<Millis> newerThan = std::nullopt);

// Feeds one file to the reader (".gz" decompressed on the fly). Returns the bytes read (after
// decompression); a file that cannot be read, or a ".gz" that is cut or corrupt, adds a warning
// (a cut ".gz" is read as far as it goes).
int64_t ReadFile(const InputFile& file, RecordReader& reader, std::vector<std::string>& warnings);

// --- output ---------------------------------------------------------------------------------

std::string RenderText(const Report& r);
std::string RenderJson(const Report& r);
std::string RenderHtml(const Report& r);
// The Prometheus text exposition format 0.0.4 (what node_exporter's textfile collector reads):
// gauges over the window read, no sample time stamps. `utcOffsetSeconds` is the zone of the
// log's times (east of UTC positive), for the `_timestamp_seconds` gauges.
std::string RenderPrometheus(const Report& r, int64_t utcOffsetSeconds);
// The CSV header line and one row per probe.
std::string CsvHeader();
std::string CsvRow(const Probe& p);

// --- the fleet: several machines' folders at once ----------------------------------------

// One machine: a folder of its logs, named by the folder, with the zone of its log's times.
struct Machine {
  std::string name;
  std::string dir;
  int64_t utcOffsetSeconds = 0;  // east of UTC positive
  Report report;
};

// An outage of one machine, in UTC milliseconds.
struct MachineOutage {
  size_t machine = 0;  // index into Fleet::machines
  Millis start = 0, end = 0;
  Stage cause = Stage::Other;
  int causeCode = 0;
};

// An interval in which outages of two or more machines overlap (the API or the network they
// share), in UTC: from the start of the first overlap to the end of the last, with every
// machine whose outage touched it.
struct SharedOutage {
  Millis start = 0, end = 0;
  std::vector<size_t> machines;  // indices into Fleet::machines, in folder order
};

struct Fleet {
  std::vector<Machine> machines;
  std::vector<SharedOutage> shared;
  std::vector<MachineOutage> alone;   // outages of one machine that overlap no other's
  std::optional<Millis> first, last;  // UTC span of all machines' probes
  bool Incomplete() const;
};

// "DIR" or "DIR=+08:00" ("=-05:30", "=+0000" and "=Z" too): the folder and its zone. Fails for a
// zone that is not a UTC offset of at most 18 hours.
platform::Result<Machine> ParseMachineArg(std::string_view arg);

// Finds the shared outages and those of one machine alone from the machines' reports.
void Correlate(Fleet& fleet);

std::string RenderFleetText(const Fleet& f);
std::string RenderFleetJson(const Fleet& f);
std::string RenderFleetHtml(const Fleet& f);
// A UTC time as "2026-12-15 02:10:00.000Z".
std::string FormatUtc(Millis t);

// --- the program ----------------------------------------------------------------------------

// dravlik-report with its arguments (without the program name). Writes the report to out and
// problems to err. Returns the exit status: 0 when everything was read, 1 when something was
// skipped (lines that are not records, unreadable files, a cut ".gz"), 2 for a usage error, no
// input, or an output file that cannot be written.
int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err);
// The same with the local time now given (relative --since) and the zone of the log's times.
int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err,
        Millis now, int64_t utcOffsetSeconds);

}  // namespace report
