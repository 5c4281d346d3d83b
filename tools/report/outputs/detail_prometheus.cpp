// The detail's gauges: per-phase percentiles over the window read, and the earliest certificate
// expiry in use. Window gauges like the others (no histogram that rate() would misread); written
// only when the log holds detail.

#include <iterator>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"

namespace report {

void DetailPrometheus(std::string& out, const Report& r) {
  const DetailReport& d = r.detail;
  auto it = std::back_inserter(out);
  if (d.probes > 0) {
    out +=
        "# HELP dravlik_phase_seconds Time of each phase of the successful probes in the window "
        "read by percentile (nearest rank; a probe's phase summed over its redirects). A gauge, "
        "not a "
        "summary: the label is not named quantile.\n"
        "# TYPE dravlik_phase_seconds gauge\n";
    for (int i = 0; i < kPhases; ++i) {
      const PhaseStats& s = d.overall.phases[i];
      if (s.count == 0) continue;
      const std::pair<std::string_view, platform::Duration> qs[] = {
          {"50", s.p50}, {"90", s.p90}, {"99", s.p99}};
      for (const auto& [q, v] : qs) {
        fmt::format_to(it, "dravlik_phase_seconds{{phase=\"{}\",percentile=\"{}\"}} {}\n",
                       PhaseKey(static_cast<Phase>(i)), q,
                       static_cast<double>(v.Nanoseconds()) / 1e9);
      }
    }
  }
  if (d.earliestExpiry) {
    // No label: a renewal, even to another subject, replaces the value of the one series, which
    // rules read with last_over_time (see the help text).
    out +=
        "# HELP dravlik_certificate_expiry_timestamp_seconds The earliest not-after in the "
        "verified chains of the certificates the tasks saw last in the window read (Unix time). "
        "The probe records a certificate when a task first sees it, so the gauge is written only "
        "while such a record is in the window: read it with last_over_time.\n"
        "# TYPE dravlik_certificate_expiry_timestamp_seconds gauge\n";
    fmt::format_to(it, "dravlik_certificate_expiry_timestamp_seconds {}\n",
                   static_cast<double>(*d.earliestExpiry) / 1000.0);
  }
}

}  // namespace report
