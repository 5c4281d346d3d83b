#pragma once

// The report's outputs: text, JSON, CSV, HTML and the Prometheus exposition.

#include <cstdint>
#include <string>

#include "tools/report/analysis/analysis.h"

namespace report {

std::string RenderText(const Report& r);
std::string RenderJson(const Report& r);
std::string RenderHtml(const Report& r);
// The Prometheus text exposition format 0.0.4 (what node_exporter's textfile collector reads):
// gauges over the window read (and over the minutes before the report's now: the recent
// counts), no sample time stamps. `utcOffsetSeconds` is the zone of the
// log's times (east of UTC positive), for the `_timestamp_seconds` gauges.
std::string RenderPrometheus(const Report& r, int64_t utcOffsetSeconds);
// The CSV header line and one row per probe.
std::string CsvHeader();
std::string CsvRow(const Probe& p);
// A row for a stretch not monitored, after the probes': no run, id or task; begin and end, its
// length as took_ms, result "not-monitored" and why as the stage.
std::string CsvGapRow(const Gap& g);

}  // namespace report
