#pragma once

// dravlik-report: reads the probe's log files (dravlik.log and its backups, ".gz" ones
// included) in one streaming pass and turns them into an availability report: runs, probes per
// task, availability, latency, outages and degraded intervals, failures by stage, name
// resolutions, and a timeline.
//
// Times are kept as the log writes them: local wall-clock time to the millisecond, counted as
// milliseconds since 1970-01-01 00:00:00 of that wall clock (the log carries no zone, so a
// clock change or a daylight-saving switch shows as a jump; nothing is converted).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "tools/report/records/records.h"

namespace report {

// dravlik-report with its arguments (without the program name). Writes the report to out and
// problems to err. Returns the exit status: 0 when everything was read, 1 when something was
// skipped (lines that are not records, unreadable files, a cut ".gz"), 2 for a usage error, no
// input, or an output file that cannot be written.
int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err);
// The same with the local time now given (relative --since) and the zone of the log's times.
int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err,
        Millis now, int64_t utcOffsetSeconds);

}  // namespace report
