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
// any, and CR LF on every platform. Stateless; never fails; safe from any number of threads.
class LogFormatter : public platform::log::Formatter {
 public:
  platform::Result<std::string_view> Format(platform::log::Entry& entry) override;
};

// What SetRotateOutput installed: the fan-out writer (log file, then standard output) and the
// rotating writer, which the caller keeps to flush it.
struct RotateOutput {
  std::shared_ptr<platform::Writer> output;
  std::shared_ptr<quillorant::Logger> rotating;
};

// Sends l's records to a rotating log file `fileName` and to standard output in the line form
// above, at the named level. size is the file's limit in megabytes (<= 0: 10), count the number
// of backups kept (<= 0: 20); backups are named in local time and the file also rotates daily.
// Touches no file itself: the file is opened by the first record written.
RotateOutput SetRotateOutput(platform::log::Logger& l, std::string fileName, std::string_view level,
                             int64_t size, int64_t count);

// Same as SetRotateOutput, writing to `console` instead of standard output (for tests).
RotateOutput SetRotateOutputTo(platform::log::Logger& l, std::string fileName,
                               std::string_view level, int64_t size, int64_t count,
                               std::shared_ptr<platform::Writer> console);

// Sets l's level from its name; an unknown name logs the warning
// "parse level failed, use [info] level: <reason>" and sets info.
void SetLogLevel(platform::log::Logger& l, std::string_view level);

}  // namespace logger
