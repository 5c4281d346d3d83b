#pragma once

// The labels and number formats every output shares, so a stage, a cause or an availability
// reads the same in the text, the JSON, the HTML page and the fleet report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/analysis/analysis.h"

namespace report {

// The share of finished probes that succeeded, "99.95%"; "n/a" without finished probes.
std::string PercentText(const Counts& c);
// A failure cause: the stage's name, or "HTTP status 503" for a status.
std::string CauseText(Stage stage, int httpCode);
// A task by its key (TaskKey): "task with 2s connect limit", or "task A" where the limit is not
// known.
std::string TaskText(std::string_view key);
// Every cause of an interval in their order, with counts: "connect refused x 12, HTTP status
// 503 x 30".
std::string CausesText(const std::vector<CauseCount>& causes);
// How the percentiles are computed, as the outputs state it.
std::string PercentileRule();
// A share 0..1 as "99.95%"; "n/a" for none.
std::string RatioText(std::optional<double> ratio);
// The availability over the monitored time of the span, as "99.95%"; "n/a" for none.
std::string MonitoredAvailabilityText(const Coverage& c);
// A UTC offset as "+09:00" or "-05:30".
std::string ZoneText(int64_t offsetSeconds);
// The total length of a report's outages.
Millis OutageTime(const Report& r);
// The longest interval of the list (the first of equal ones); null for an empty list.
const Interval* Longest(const std::vector<Interval>& list);

}  // namespace report
