/*
 * Turns report values into the short texts that the outputs print, and computes the total and the
 * longest of interval lists. The functions keep no state and build on each other: the list of
 * causes uses the single cause text, and the monitored availability goes through the ratio text.
 * Missing values become "n/a" here, so callers need not test for them.
 */
#include "tools/report/outputs/labels.h"

#include <fmt/format.h>

namespace report {

std::string PercentText(const Counts& c) {
  auto a = c.Availability();
  return a ? fmt::format("{:.2f}%", *a) : std::string("n/a");
}

std::string CauseText(Stage stage, int httpCode) {
  if (stage == Stage::HttpStatus) return fmt::format("HTTP status {}", httpCode);
  return std::string(StageName(stage));
}

std::string TaskText(std::string_view key) {
  // A key that starts with a digit is a connect limit such as "2s"; otherwise it is the task's
  // letter.
  if (!key.empty() && key[0] >= '0' && key[0] <= '9') {
    return fmt::format("task with {} connect limit", key);
  }
  return fmt::format("task {}", key);
}

std::string CausesText(const std::vector<CauseCount>& causes) {
  std::string out;
  for (const CauseCount& c : causes) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} x {}", CauseText(c.stage, c.code), c.count);
  }
  return out;
}

std::string PercentileRule() {
  return fmt::format("nearest rank, within {}% of it; four significant digits",
                     Histogram::kQuantileRelativeError * 100);
}

std::string RatioText(std::optional<double> ratio) {
  return ratio ? fmt::format("{:.2f}%", *ratio * 100) : std::string("n/a");
}

std::string MonitoredAvailabilityText(const Coverage& c) {
  // The availability is a percentage and RatioText expects a share, so 99.95 is passed as 0.9995.
  return RatioText(c.Availability() ? std::optional(*c.Availability() / 100) : std::nullopt);
}

std::string ZoneText(int64_t offsetSeconds) {
  int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // The sign is split off first so that neither field turns negative: -19800 s gives 5 hours and
  // 330 % 60 = 30 minutes, "-05:30".
  return fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

Millis OutageTime(const Report& r) {
  Millis total = 0;
  for (const Interval& iv : r.outages) total += iv.end - iv.start;
  return total;
}

const Interval* Longest(const std::vector<Interval>& list) {
  const Interval* longest = list.empty() ? nullptr : &list.front();
  for (const Interval& iv : list) {
    // The strict comparison keeps the first of equal intervals. An empty list never gets here, so
    // the pointer is not null.
    if (iv.end - iv.start > longest->end - longest->start) longest = &iv;
  }
  return longest;
}

}  // namespace report
