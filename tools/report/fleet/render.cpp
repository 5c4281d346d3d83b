// The fleet report as text and as JSON.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/format/format.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/json_text.h"
#include "tools/report/outputs/labels.h"

namespace report {

namespace json = boost::json;

namespace {

// The most frequent failure: its key, or its label ("-" without failures).
std::string dominant(const Report& r, bool key) {
  if (r.stages.empty()) return key ? "" : "-";
  const StageCount& s = r.stages.front();
  return key ? std::string(StageKey(s.stage)) : CauseText(s.stage, s.httpCode);
}

}  // namespace

std::string RenderFleetText(const Fleet& f) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "dravlik fleet report: {} machine{}", f.machines.size(),
                 f.machines.size() == 1 ? "" : "s");
  if (f.first) {
    fmt::format_to(it, ", {} to {} ({})", FormatUtc(*f.first), FormatUtc(*f.last),
                   FormatMillis(*f.last - *f.first));
  }
  out += "\n\n";
  size_t nameWidth = 7;
  for (const Machine& m : f.machines) nameWidth = std::max(nameWidth, m.name.size());
  fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>9}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n",
                 "machine", nameWidth, "zone", "probes", "availability", "monitored", "outages",
                 "outage", "p50", "p90", "dominant failure");
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    std::string p50 = r.latencyCount > 0 ? platform::FormatDuration(r.p50) : "-";
    std::string p90 = r.latencyCount > 0 ? platform::FormatDuration(r.p90) : "-";
    fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>9}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n",
                   m.name, nameWidth, ZoneText(m.utcOffsetSeconds), r.total.Finished(),
                   PercentText(r.total), RatioText(r.coverage.Ratio()), r.outages.size(),
                   FormatMillis(OutageTime(r)), p50, p90, dominant(r, false));
  }
  out += "\nShared outages (two or more machines at once: the API or a network they share):\n";
  if (f.shared.empty()) out += "  none\n";
  for (const SharedOutage& s : f.shared) {
    fmt::format_to(it, "  {} to {}  {:>10}  {} machines: {}; causes: {}\n", FormatUtc(s.start),
                   FormatUtc(s.end), FormatMillis(s.end - s.start), s.machines.size(),
                   MachineNames(f, s), CausesText(s.causes));
  }
  out += "\nTime not monitored by a machine's probe (" +
         std::string(kSilentRule.substr(kSilentRule.find(": ") + 2)) + "):\n";
  bool anyGap = false;
  for (const Machine& m : f.machines) {
    for (const Gap& g : m.report.coverage.gaps) {
      anyGap = true;
      const Millis shift = m.utcOffsetSeconds * 1000;
      fmt::format_to(it, "  {} to {}  {:>10}  {}  {}\n", FormatUtc(g.start - shift),
                     FormatUtc(g.end - shift), FormatMillis(g.end - g.start), m.name,
                     GapKindName(g.why));
    }
  }
  if (!anyGap) out += "  none\n";
  out += "\nOutages of one machine alone (that machine or its own network):\n";
  if (f.alone.empty()) out += "  none\n";
  for (const MachineOutage& o : f.alone) {
    fmt::format_to(it, "  {} to {}  {:>10}  {}  {}\n", FormatUtc(o.start), FormatUtc(o.end),
                   FormatMillis(o.end - o.start), f.machines[o.machine].name,
                   CauseText(o.cause, o.causeCode));
  }
  FleetDetailText(out, f);
  for (const Machine& m : f.machines) {
    for (const std::string& w : m.report.warnings) {
      fmt::format_to(it, "warning: {}: {}\n", m.name, w);
    }
    if (m.report.skippedLines > 0) {
      fmt::format_to(it, "warning: {}: {} lines are not log records and were skipped\n", m.name,
                     m.report.skippedLines);
    }
  }
  return out;
}

std::string RenderFleetJson(const Fleet& f) {
  json::object o;
  json::array machines;
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    json::object mo{{"name", m.name},
                    {"dir", m.dir},
                    {"utc_offset", ZoneText(m.utcOffsetSeconds)},
                    {"succeeded", r.total.ok},
                    {"failed", r.total.failed},
                    {"unfinished", r.total.unfinished},
                    {"disputed", r.total.disputed},
                    {"outages", r.outages.size()},
                    {"outage_ms", OutageTime(r)},
                    {"dominant_stage", dominant(r, true)},
                    {"skipped_lines", r.skippedLines}};
    auto a = r.total.Availability();
    mo["availability"] = a ? json::value(*a) : json::value(nullptr);
    auto ratio = r.coverage.Ratio();
    mo["monitored_ratio"] = ratio ? json::value(*ratio) : json::value(nullptr);
    mo["not_monitored_ms"] = r.coverage.notMonitoredMs;
    json::array gaps;
    for (const Gap& g : r.coverage.gaps) {
      gaps.push_back(json::object{{"start", FormatUtc(g.start - m.utcOffsetSeconds * 1000)},
                                  {"end", FormatUtc(g.end - m.utcOffsetSeconds * 1000)},
                                  {"duration_ms", g.end - g.start},
                                  {"why", GapKindName(g.why)}});
    }
    mo["not_monitored"] = std::move(gaps);
    if (r.latencyCount > 0) {
      mo["p50_ms"] = static_cast<double>(r.p50.Nanoseconds()) / 1e6;
      mo["p90_ms"] = static_cast<double>(r.p90.Nanoseconds()) / 1e6;
    } else {
      mo["p50_ms"] = nullptr;
      mo["p90_ms"] = nullptr;
    }
    if (r.first) {
      mo["first"] = FormatUtc(*r.first - m.utcOffsetSeconds * 1000);
      mo["last"] = FormatUtc(*r.last - m.utcOffsetSeconds * 1000);
    }
    json::array warnings;
    for (const std::string& w : r.warnings) warnings.emplace_back(w);
    mo["warnings"] = std::move(warnings);
    machines.push_back(std::move(mo));
  }
  o["machines"] = std::move(machines);
  json::array shared;
  for (const SharedOutage& s : f.shared) {
    json::array names;
    for (size_t i : s.machines) names.emplace_back(f.machines[i].name);
    shared.push_back(json::object{{"start", FormatUtc(s.start)},
                                  {"end", FormatUtc(s.end)},
                                  {"duration_ms", s.end - s.start},
                                  {"machines", std::move(names)},
                                  {"causes", CausesJson(s.causes)}});
  }
  o["shared_outages"] = std::move(shared);
  json::array alone;
  for (const MachineOutage& a : f.alone) {
    json::object ao{{"machine", f.machines[a.machine].name},
                    {"start", FormatUtc(a.start)},
                    {"end", FormatUtc(a.end)},
                    {"duration_ms", a.end - a.start},
                    {"cause", StageKey(a.cause)}};
    if (a.cause == Stage::HttpStatus) ao["http_code"] = a.causeCode;
    alone.push_back(std::move(ao));
  }
  o["single_machine_outages"] = std::move(alone);
  if (f.first) {
    o["first"] = FormatUtc(*f.first);
    o["last"] = FormatUtc(*f.last);
  }
  FleetDetailJson(o, f);
  o["not_monitored_rule"] = kSilentRule;
  return JsonText(o) + "\n";
}

}  // namespace report
