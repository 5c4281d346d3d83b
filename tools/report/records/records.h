#pragma once

// The log's records: time stamps as the log writes them, the line grammar, the reader that
// splits a stream of log bytes into records, and the choice of files to read.
//
// Times are kept as the log writes them: local wall-clock time to the millisecond, counted as
// milliseconds since 1970-01-01 00:00:00 of that wall clock (the log carries no zone, so a
// clock change or a daylight-saving switch shows as a jump; nothing is converted).

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/time/duration.h"

namespace report {

using Millis = int64_t;
inline constexpr Millis kHourMs = 3'600'000;
inline constexpr Millis kDayMs = 24 * kHourMs;
// a / b rounded down, so times before 1970 fall into the right hour, day or bucket.
constexpr Millis FloorDiv(Millis a, Millis b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Reads exactly "YYYY-MM-DD HH:MM:SS.mmm" (the log's layout); nothing else, no impossible dates.
std::optional<Millis> ParseStamp(std::string_view text);
// The log's layout: "2026-12-15 16:03:13.042". For the years std::chrono::year holds (-32767
// to 32767): a log's dates, moved by any span a Duration holds, stay within them.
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
inline std::string Kept(std::string_view s) { return std::string(s.substr(0, kMaxKeptText)); }
// The local wall-clock time now, counted as the log's times are.
Millis LocalNow();
// A --since value: a time as ParseTimeArg reads it, or a span back from `now` ("5m", "1h30m").
platform::Result<Millis> ParseSinceArg(std::string_view text, Millis now);
// A --since/--until value: "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH:MM:SS" or the full
// layout with milliseconds ("T" is accepted in place of the space).
platform::Result<Millis> ParseTimeArg(std::string_view text);

// --- records --------------------------------------------------------------------------------
// A record's level is the logger's; a line whose level reads "unknown" (a number the logger has
// no name for) gets the first such number.
inline constexpr platform::log::Level kUnknownLevel =
    static_cast<platform::log::Level>(static_cast<uint32_t>(platform::log::Level::Trace) + 1);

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
  Certificate,    // "tls certificate subject=... issuer=... ..." (with the request's id)
  Other,
};

// The records of one probe: its begin and the outcomes (Success to ReceiveFailed).
constexpr bool IsProbeKind(Kind k) { return k >= Kind::Begin && k <= Kind::ReceiveFailed; }

// The values of a probe record's fields part ("id=A0,took=1.5ms", in any order).
struct ProbeFields {
  std::string_view id;
  std::string_view took;  // empty when absent
  // The took, read as platform::ParseDuration reads it (none when absent or not a duration):
  // read as the line is scanned.
  std::optional<platform::Duration> tookValue;
};
// False (out empty) when the text is not a list of key=value pairs with an id.
bool ParseProbeFields(std::string_view fields, ProbeFields& out);

// One log record. The views live until the sink returns.
struct Record {
  Millis time = 0;
  platform::log::Level level = kUnknownLevel;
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
  // The current file ended: its last record is complete. A last line without a line end is a
  // cut record (a kill during the write): skipped, with the record it would have gone on.
  void EndOfFile();

  // Records of these kinds are counted but not handed to the sink (kinds the sink passes by).
  void PassBy(std::initializer_list<Kind> kinds) {
    for (Kind k : kinds) passedBy_ |= uint32_t{1} << static_cast<unsigned>(k);
  }

  int64_t SkippedLines() const { return skipped_; }
  int64_t Records() const { return records_; }

 private:
  // The minute of the last stamp read: lines of one minute share the bytes before the seconds.
  struct Minute {
    uint64_t prefix[2] = {~uint64_t{0}, ~uint64_t{0}};
    Millis start = 0;
  };

  void line(std::string_view line);
  const char* usualBeginLine(const char* p, const char* end);
  const char* passedCacheLoad(const char* p, const char* end);
  const char* usualSuccessLine(const char* p, const char* end);
  void handOn(const Record& r) {
    ++records_;
    if ((passedBy_ >> static_cast<unsigned>(r.kind) & 1) != 0) return;
    sink_(r);
  }
  void continued(std::string_view line);
  void flushPending();
  bool head(std::string_view line, Record& r, std::string_view& rest);
  bool stamp(const char* p, Millis& out);

  Sink sink_;
  Record scratch_;  // where a record read straight from the bytes fed is put together
  Minute minute_;
  std::string carry_;
  bool discarding_ = false;  // inside a line past kMaxLine
  bool pending_ = false;
  bool pendingHasFields_ = false;
  Record pendingRecord_;
  std::string pendingFirst_;
  std::string pendingLast_;
  int64_t skipped_ = 0;
  int64_t records_ = 0;
  uint32_t passedBy_ = 0;  // bits by Kind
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
// The same with the caller's read buffer, reused across files.
int64_t ReadFileWith(const InputFile& file, RecordReader& reader,
                     std::vector<std::string>& warnings, std::span<char> buffer);

}  // namespace report
