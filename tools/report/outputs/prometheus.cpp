// The Prometheus text exposition format (0.0.4): what node_exporter's textfile collector reads
// from a file that a timer refreshes. Every value is a gauge over the window read, or over the
// last minutes before the report was made (dravlik_recent_*: what fleet rules compare across
// machines, since an hour's gauges cannot tell what fails now); no sample carries a time stamp,
// since the collector refuses them.

#include <cmath>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/labels.h"
#include "tools/report/outputs/outputs.h"

namespace report {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view s) {
  // A bare quote would end the value early and a bare line feed would end the sample's line, so
  // one odd label could spoil the whole exposition. The reserved size fits a text with nothing to
  // escape.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// fmt would write a NaN in lower case, possibly with a sign; the exposition format spells it
// "NaN". Other values get the shortest digits that read back as the same double.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

double seconds(platform::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e9; }

// Collects the text family by family. Family must come before the first Sample, because samples
// take the name it stored, and all samples of a family must follow before the next Family call,
// since the format wants them in one group. Take ends the use.
class Exposition {
 public:
  // Starts a metric family: its HELP and TYPE lines.
  void Family(std::string_view name, std::string_view help) {
    // The name is copied, so the caller's text need not outlive the call. The help text is written
    // unescaped and so must hold no backslash or line feed.
    name_ = name;
    out_ += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", name, help, name);
  }
  // One sample of the current family; labels as name, value pairs.
  void Sample(double value,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) {
    out_ += name_;
    // Without labels the braces are left out: the name, a space and the value. With them a line
    // reads like dravlik_probes{task="2s",outcome="success"} 12.
    if (labels.size() > 0) {
      out_ += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += fmt::format("{}=\"{}\"", k, labelValue(v));
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += number(value);
    out_ += '\n';
  }
  // Moves the text out without a copy, so nothing should be added to the object afterwards.
  std::string Take() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

// The host part of "https://host[:port]/path".
std::string_view hostOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find('/'));
}

void probes(Exposition& e, const Report& r) {
  e.Family("dravlik_probes",
           "Probes that began in the window read, by task and outcome (success, failure, "
           "unfinished: no outcome logged, disputed: more than one outcome).");
  // All four outcomes are written for each task, zeros included, so a series does not vanish when
  // its count drops to 0.
  for (const auto& [task, c] : r.tasks) {
    e.Sample(static_cast<double>(c.ok), {{"task", task}, {"outcome", "success"}});
    e.Sample(static_cast<double>(c.failed), {{"task", task}, {"outcome", "failure"}});
    e.Sample(static_cast<double>(c.unfinished), {{"task", task}, {"outcome", "unfinished"}});
    e.Sample(static_cast<double>(c.disputed), {{"task", task}, {"outcome", "disputed"}});
  }
}

// Every stage has a sample, failed or not; the HTTP statuses only those that came.
void failures(Exposition& e, const Report& r) {
  e.Family("dravlik_failures",
           "Failed probes in the window read by the stage that failed (the report's stage keys; "
           "stage http-status also has the status code).");
  // Counts are gathered by stage first, starting from zero, because the report's list need not
  // name a stage that had no failures.
  std::array<int64_t, kStages> byStage{};
  for (const StageCount& s : r.stages) {
    if (s.stage != Stage::HttpStatus) byStage[static_cast<int>(s.stage)] += s.count;
  }
  for (int i = 1; i < kStages; ++i) {
    if (static_cast<Stage>(i) == Stage::HttpStatus) continue;
    e.Sample(static_cast<double>(byStage[i]), {{"stage", StageKey(static_cast<Stage>(i))}});
  }
  // A second pass for the statuses, still in the same family because no new one was started; the
  // extra code label keeps their series apart.
  for (const StageCount& s : r.stages) {
    if (s.stage != Stage::HttpStatus) continue;
    std::string code = std::to_string(s.httpCode);
    e.Sample(static_cast<double>(s.count), {{"stage", StageKey(s.stage)}, {"code", code}});
  }
}

void availabilityAndLatency(Exposition& e, const Report& r) {
  e.Family("dravlik_availability_ratio",
           "Share of the finished probes in the window read that succeeded (NaN: none finished).");
  std::optional<double> availability = r.total.Availability();
  // The percentage becomes a ratio, 99.95 to 0.9995. With no finished probe NaN is used, as 0
  // would read as a total failure.
  e.Sample(availability ? *availability / 100.0 : std::nan(""));

  e.Family("dravlik_success_latency_seconds",
           "Latency of the successful probes in the window read by percentile (100: the "
           "slowest). A gauge, not a summary: the label is not named quantile.");
  // With no successful probe the family keeps its HELP and TYPE lines but has no samples, as a
  // latency of 0 would look like a very fast one.
  if (r.latencyCount > 0) {
    e.Sample(seconds(r.p50), {{"percentile", "50"}});
    e.Sample(seconds(r.p90), {{"percentile", "90"}});
    e.Sample(seconds(r.p99), {{"percentile", "99"}});
    e.Sample(seconds(r.max), {{"percentile", "100"}});
  }
}

void lastProbes(Exposition& e, const Report& r, int64_t utcOffsetSeconds) {
  // The log's times are local, so the zone's offset is taken off to reach Unix time: at +09:00
  // (32400 s), 10:00 local is 01:00 UTC. Dividing by 1000.0 keeps the milliseconds as a fraction.
  auto unixSeconds = [&](Millis local) {
    return static_cast<double>(local - utcOffsetSeconds * 1000) / 1000.0;
  };
  e.Family("dravlik_last_probe_timestamp_seconds",
           "When the newest finished probe in the window read ended (Unix time; 0: none).");
  e.Sample(r.lastFinished ? unixSeconds(*r.lastFinished) : 0.0);
  e.Family("dravlik_last_success_timestamp_seconds",
           "When the newest successful probe in the window read ended (Unix time; 0: none).");
  e.Sample(r.lastSuccess ? unixSeconds(*r.lastSuccess) : 0.0);
}

void outages(Exposition& e, const Report& r) {
  // Looks only at the last outage, so the list must be in time order. If it ends at 10:05 and the
  // newest finished probe does too, it is still going on; a probe finished at 10:06 outside it
  // makes this false. The emptiness test must stay first, as back() on an empty vector is
  // undefined.
  bool inProgress = !r.outages.empty() && r.lastFinished && r.outages.back().end >= *r.lastFinished;
  e.Family("dravlik_outages",
           "Outages in the window read: intervals in which every finished probe of every task "
           "failed.");
  e.Sample(static_cast<double>(r.outages.size()));
  e.Family("dravlik_outages_duration_seconds", "Total duration of the outages in the window read.");
  e.Sample(static_cast<double>(OutageTime(r)) / 1000.0);
  e.Family("dravlik_outage_in_progress",
           "1 when the newest finished probe belongs to an outage that has not ended.");
  e.Sample(inProgress ? 1 : 0);
}

void runInfo(Exposition& e, const Report& r) {
  e.Family("dravlik_run_info",
           "The API host and the pause between requests of the newest run of the probe whose "
           "start is in the files read (empty when none is).");
  std::string host, interval;
  // Walks from the back, so the runs must be listed oldest first. Runs without a URL are passed
  // over, and host and interval come from the same run, never mixed from two.
  for (auto it = r.runs.rbegin(); it != r.runs.rend(); ++it) {
    if (it->url.empty()) continue;
    host = std::string(hostOf(it->url));
    interval = it->interval;
    break;
  }
  // The value is a constant 1 and the information is in the labels; the sample is written even
  // when no run had a URL.
  e.Sample(1, {{"host", host}, {"interval", interval}});
}

// The window's span, how much of it was watched, and the lines that were not records.
void coverage(Exposition& e, const Report& r) {
  e.Family("dravlik_window_seconds",
           "The span from the first to the last probe in the window read.");
  e.Sample(r.first && r.last ? static_cast<double>(*r.last - *r.first) / 1000.0 : 0.0);
  e.Family("dravlik_monitored_ratio",
           "Share of the window's span (first to last probe) that a running probe watched: not "
           "between runs, not silent for longer than the request limit plus the interval plus 5 "
           "s, not where the clock stepped back (NaN: no span).");
  const std::optional<double> monitored = r.coverage.Ratio();
  // This ratio is already a share from 0 to 1, so it is not divided by 100 as the availability is.
  e.Sample(monitored ? *monitored : std::nan(""));
  e.Family("dravlik_not_monitored_seconds",
           "Seconds of the window's span that no running probe watched.");
  e.Sample(static_cast<double>(r.coverage.notMonitoredMs) / 1000.0);
  e.Family("dravlik_skipped_lines", "Lines of the files read that are not log records.");
  e.Sample(static_cast<double>(r.skippedLines));
}

void recent(Exposition& e, const Report& r) {
  // The help text takes its minutes from the constant that sets the period, so the two cannot
  // drift apart.
  const std::string minutes = std::to_string(kRecentMs / 60'000);
  e.Family("dravlik_recent_probes",
           "Probes whose outcome was logged in the " + minutes +
               " minutes before the report was made, by task and outcome (success, failure).");
  // Only two outcomes appear here, since the family counts probes by the time their outcome was
  // logged and an unfinished probe has none.
  for (const auto& [task, c] : r.recentTasks) {
    e.Sample(static_cast<double>(c.ok), {{"task", task}, {"outcome", "success"}});
    e.Sample(static_cast<double>(c.failed), {{"task", task}, {"outcome", "failure"}});
  }
  e.Family("dravlik_recent_failures",
           "The failed ones of dravlik_recent_probes by the stage that failed (the report's stage "
           "key, and its name as cause; stage http-status also has the status code). Only stages "
           "that failed have a sample.");
  for (const StageCount& s : r.recentStages) {
    // Held in a named string because the labels are only views; the text must live until Sample
    // has copied it.
    const std::string cause = CauseText(s.stage, s.httpCode);
    if (s.stage == Stage::HttpStatus) {
      const std::string code = std::to_string(s.httpCode);
      e.Sample(static_cast<double>(s.count),
               {{"stage", StageKey(s.stage)}, {"cause", cause}, {"code", code}});
    } else {
      e.Sample(static_cast<double>(s.count), {{"stage", StageKey(s.stage)}, {"cause", cause}});
    }
  }
}

}  // namespace

// Each part writes whole families, so the parts could change places, but no family may be started
// twice. The detail's text is appended after Take, directly to the string, so its family names
// must differ from the ones used here.
std::string RenderPrometheus(const Report& r, int64_t utcOffsetSeconds) {
  Exposition e;
  probes(e, r);
  failures(e, r);
  availabilityAndLatency(e, r);
  lastProbes(e, r, utcOffsetSeconds);
  outages(e, r);
  runInfo(e, r);
  coverage(e, r);
  recent(e, r);
  std::string out = e.Take();
  DetailPrometheus(out, r);
  return out;
}

}  // namespace report
