#pragma once

// The labels and number formats every output shares, so a stage, a cause or an availability
// reads the same in the text, the JSON, the HTML page and the fleet report.

#include <cstdint>
#include <string>

#include "tools/report/analysis/analysis.h"

namespace report {

// The share of finished probes that succeeded, "99.95%"; "n/a" without finished probes.
std::string PercentText(const Counts& c);
// A failure cause: the stage's name, or "HTTP status 503" for a status.
std::string CauseText(Stage stage, int httpCode);
// A UTC offset as "+09:00" or "-05:30".
std::string ZoneText(int64_t offsetSeconds);
// The total length of a report's outages.
Millis OutageTime(const Report& r);

}  // namespace report
