#pragma once

// The program's log line form and where its lines go.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/io/io.h"
#include "platform/log/log.h"
#include "quillorant/quillorant.h"

namespace logger {

// The line form of every record after set-up:
//   2024-03-05 14:07:09.123  [info]  begin request  |  id=A0\r\n
// local time to the truncated millisecond, the level name ("unknown" for a level without
// one), the message unchanged, the fields as k=v joined by "," after "  |  " when there are
// any (id and took first, the others in key order), and CR LF on every platform. Stateless; never
// fails; safe from any number of threads.
class LogFormatter : public platform::log::Formatter {
 public:
  platform::Result<std::string_view> Format(platform::log::Entry& entry) override;
};

// The fields that lead a record's field list when present, in this order.
inline constexpr std::string_view kLeadingFields[] = {"id", "took"};

// Appends one record in the line form above to out, `local` being its local time. The one
// writer of the form: LogFormatter formats every record with it, and generators of logs for
// tests use it to write exactly what the program writes.
void AppendLine(std::string& out, const platform::CivilTime& local, platform::log::Level level,
                std::string_view message, const platform::log::Fields& fields);

// The longest record the program writes: a reply body cut at 1 MiB (probe::kMaxBody) with the
// cut mark, the message, the time stamp and the fields around it, with room to spare.
inline constexpr size_t kLargestRecord = (1 << 20) + (64 << 10);

// The most that waits for the console: both probe tasks' largest records at once, and 1 MiB of
// others beside them. While the console takes bytes, a record that does not fit waits for room;
// only a console that has taken nothing for a second loses records (the file has them).
inline constexpr size_t kConsoleQueueBytes = 2 * kLargestRecord + (1 << 20);
static_assert(kConsoleQueueBytes <= 4 << 20, "the console may hold at most 4 MiB");

// What SetRotateOutput installed: the output (log file, then the console's queue), the rotating
// writer, which the caller keeps to flush it, and the console's queue.
struct RotateOutput {
  std::shared_ptr<platform::Writer> output;
  std::shared_ptr<quillorant::Logger> rotating;
  std::shared_ptr<platform::QueuedWriter> console;
};

// Sends l's records to a rotating log file `fileName` and to standard output in the line form
// above, at the named level. size is the file's limit in megabytes (<= 0: 10), count the number
// of backups kept (<= 0: 20); backups are named in local time and the file also rotates daily.
// Touches no file itself: the file is opened by the first record written.
//
// Each record is written to the file under the logger's lock, then queued for the console,
// which a thread of its own writes: a stalled console holds up the file and the callers for a
// second at most, a slow one slows them down. Records the console's queue (kConsoleQueueBytes)
// cannot take while the console takes nothing are dropped, and once it has drained the console
// alone gets "console missed <n> records" at warning. A record the file
// refuses still goes to the console, and the file's error is returned (the logger reports it).
// A failing console is reported once on standard error; a closed one is given up.
RotateOutput SetRotateOutput(platform::log::Logger& l, std::string fileName, std::string_view level,
                             int64_t size, int64_t count);

// Same as SetRotateOutput, writing to `console` instead of standard output and reporting its
// failures to `errors` (for tests).
RotateOutput SetRotateOutputTo(platform::log::Logger& l, std::string fileName,
                               std::string_view level, int64_t size, int64_t count,
                               std::shared_ptr<platform::Writer> console,
                               std::shared_ptr<platform::Writer> errors = platform::Stderr(),
                               size_t consoleQueueBytes = kConsoleQueueBytes);

// Sets l's level from its name; an unknown name logs the warning
// "parse level failed, use [info] level: <reason>" and sets info.
void SetLogLevel(platform::log::Logger& l, std::string_view level);

}  // namespace logger
