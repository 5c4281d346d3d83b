/*
 * Turns counts, causes, zone offsets and outage intervals into shared labels and one total, each
 * function working from its arguments alone.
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

std::string ZoneText(int64_t offsetSeconds) {
  // The sign is taken off before dividing: -19800 becomes 19800, which is 5 hours and 30 minutes,
  // so "-05:30".
  int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

Millis OutageTime(const Report& r) {
  Millis total = 0;
  for (const Interval& iv : r.outages) total += iv.end - iv.start;
  return total;
}

}  // namespace report
