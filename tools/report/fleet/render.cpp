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

// The most frequent failure's key; empty without failures.
std::string_view dominantKey(const Report& r) {
  // Takes the first stage, which is the most frequent only while the report keeps its stages in
  // that order; DominantFailure relies on it too.
  return r.stages.empty() ? std::string_view() : StageKey(r.stages.front().stage);
}

}  // namespace

std::string DominantFailure(const Report& r) {
  // The dash fills a table cell for a reader, while the JSON gets dominantKey's empty string.
  if (r.stages.empty()) return "-";
  return CauseText(r.stages.front().stage, r.stages.front().httpCode);
}

std::string LatencyText(const Report& r, platform::Duration d) {
  // Without successful probes the percentiles measure nothing, so the duration is not shown at
  // all.
  return r.latencyCount > 0 ? platform::FormatDuration(d) : "-";
}

namespace {

void textHeader(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "dravlik fleet report: {} machine{}", f.machines.size(),
                 f.machines.size() == 1 ? "" : "s");
  // A fleet without probes has no span, and the header then ends after the machine count.
  if (f.first) {
    fmt::format_to(it, ", {} to {} ({})", FormatUtc(*f.first), FormatUtc(*f.last),
                   FormatMillis(*f.last - *f.first));
  }
  out += "\n\n";
}

void textMachines(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  // 7 is the length of the heading "machine", the least the column can be; a longer name widens it
  // for every row.
  size_t nameWidth = 7;
  for (const Machine& m : f.machines) nameWidth = std::max(nameWidth, m.name.size());
  // The heading and the rows below use the same widths, so a change to one format string needs the
  // same change in the other. The nested braces take their width from nameWidth, which must
  // directly follow the name.
  fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>9}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n",
                 "machine", nameWidth, "zone", "probes", "availability", "monitored", "outages",
                 "outage", "p50", "p90", "dominant failure");
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>9}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n",
                   m.name, nameWidth, ZoneText(m.utcOffsetSeconds), r.total.Finished(),
                   PercentText(r.total), RatioText(r.coverage.Ratio()), r.outages.size(),
                   FormatMillis(OutageTime(r)), LatencyText(r, r.p50), LatencyText(r, r.p90),
                   DominantFailure(r));
  }
}

void textShared(std::string& out, const Fleet& f) {
  out += "\nShared outages (two or more machines at once: the API or a network they share):\n";
  if (f.shared.empty()) out += "  none\n";
  for (const SharedOutage& s : f.shared) {
    fmt::format_to(std::back_inserter(out), "  {} to {}  {:>10}  {} machines: {}; causes: {}\n",
                   FormatUtc(s.start), FormatUtc(s.end), FormatMillis(s.end - s.start),
                   s.machines.size(), MachineNames(f, s), CausesText(s.causes));
  }
}

void textNotMonitored(std::string& out, const Fleet& f) {
  // Only the part of the rule after its first ": " goes in the brackets, the 2 skipping the colon
  // and the space. The rule must therefore contain that separator; the JSON carries it whole.
  out += "\nTime not monitored by a machine's probe (" +
         std::string(kSilentRule.substr(kSilentRule.find(": ") + 2)) + "):\n";
  // The gaps are spread over the machines, so there is no single list to test for being empty.
  bool anyGap = false;
  for (const Machine& m : f.machines) {
    for (const Gap& g : m.report.coverage.gaps) {
      anyGap = true;
      const Millis shift = m.utcOffsetSeconds * 1000;
      // Both ends are shifted to UTC, but the duration needs no shift, as the offset cancels out
      // in the subtraction.
      fmt::format_to(std::back_inserter(out), "  {} to {}  {:>10}  {}  {}\n",
                     FormatUtc(g.start - shift), FormatUtc(g.end - shift),
                     FormatMillis(g.end - g.start), m.name, GapKindName(g.why));
    }
  }
  if (!anyGap) out += "  none\n";
}

void textAlone(std::string& out, const Fleet& f) {
  out += "\nOutages of one machine alone (that machine or its own network):\n";
  if (f.alone.empty()) out += "  none\n";
  // Correlate has sorted these by start, so the machines' outages come mixed in time order, not
  // grouped by machine.
  for (const MachineOutage& o : f.alone) {
    fmt::format_to(std::back_inserter(out), "  {} to {}  {:>10}  {}  {}\n", FormatUtc(o.start),
                   FormatUtc(o.end), FormatMillis(o.end - o.start), f.machines[o.machine].name,
                   CauseText(o.cause, o.causeCode));
  }
}

void textWarnings(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  for (const Machine& m : f.machines) {
    for (const std::string& w : m.report.warnings) {
      fmt::format_to(it, "warning: {}: {}\n", m.name, w);
    }
    // The skipped lines are kept as a count, apart from the report's warnings, so their message is
    // made here.
    if (m.report.skippedLines > 0) {
      fmt::format_to(it, "warning: {}: {} lines are not log records and were skipped\n", m.name,
                     m.report.skippedLines);
    }
  }
}

json::object machineJson(const Machine& m) {
  const Report& r = m.report;
  // Takes the zone off a local time: 02:10 at +08:00 becomes 18:10Z of the day before.
  auto utc = [&](Millis local) { return FormatUtc(local - m.utcOffsetSeconds * 1000); };
  json::object mo{{"name", m.name},
                  {"dir", m.dir},
                  {"utc_offset", ZoneText(m.utcOffsetSeconds)},
                  {"succeeded", r.total.ok},
                  {"failed", r.total.failed},
                  {"unfinished", r.total.unfinished},
                  {"disputed", r.total.disputed},
                  {"outages", r.outages.size()},
                  {"outage_ms", OutageTime(r)},
                  {"dominant_stage", dominantKey(r)},
                  {"skipped_lines", r.skippedLines}};
  mo["availability"] = OptionalJson(r.total.Availability());
  mo["monitored_ratio"] = OptionalJson(r.coverage.Ratio());
  mo["not_monitored_ms"] = r.coverage.notMonitoredMs;
  json::array gaps;
  for (const Gap& g : r.coverage.gaps) {
    gaps.push_back(json::object{{"start", utc(g.start)},
                                {"end", utc(g.end)},
                                {"duration_ms", g.end - g.start},
                                {"why", GapKindName(g.why)}});
  }
  mo["not_monitored"] = std::move(gaps);
  const bool latency = r.latencyCount > 0;
  // Null rather than 0 when no probe succeeded, so that a missing latency cannot be read as an
  // instant answer.
  mo["p50_ms"] = latency ? json::value(DurationMs(r.p50)) : json::value(nullptr);
  mo["p90_ms"] = latency ? json::value(DurationMs(r.p90)) : json::value(nullptr);
  // A machine without probes has no first and last keys at all, unlike the latencies, which are
  // present as null.
  if (r.first) {
    mo["first"] = utc(*r.first);
    mo["last"] = utc(*r.last);
  }
  mo["warnings"] = json::value_from(r.warnings);
  return mo;
}

json::array sharedJson(const Fleet& f) {
  json::array shared;
  for (const SharedOutage& s : f.shared) {
    json::array names;
    // The names are separate array elements here, not the joined string that MachineNames gives
    // the text and HTML forms.
    for (size_t i : s.machines) names.emplace_back(f.machines[i].name);
    shared.push_back(json::object{{"start", FormatUtc(s.start)},
                                  {"end", FormatUtc(s.end)},
                                  {"duration_ms", s.end - s.start},
                                  {"machines", std::move(names)},
                                  {"causes", CausesJson(s.causes)}});
  }
  return shared;
}

json::array aloneJson(const Fleet& f) {
  json::array alone;
  for (const MachineOutage& a : f.alone) {
    json::object ao{{"machine", f.machines[a.machine].name},
                    {"start", FormatUtc(a.start)},
                    {"end", FormatUtc(a.end)},
                    {"duration_ms", a.end - a.start},
                    {"cause", StageKey(a.cause)}};
    // The code is written only when the cause is an HTTP status; for other causes the key is
    // absent.
    if (a.cause == Stage::HttpStatus) ao["http_code"] = a.causeCode;
    alone.push_back(std::move(ao));
  }
  return alone;
}

}  // namespace

std::string RenderFleetText(const Fleet& f) {
  std::string out;
  textHeader(out, f);
  textMachines(out, f);
  textShared(out, f);
  textNotMonitored(out, f);
  textAlone(out, f);
  // This ends with the certificate warnings, so calling it just before textWarnings puts all the
  // warning lines together at the end.
  FleetDetailText(out, f);
  textWarnings(out, f);
  return out;
}

std::string RenderFleetJson(const Fleet& f) {
  json::object o;
  json::array machines;
  for (const Machine& m : f.machines) machines.push_back(machineJson(m));
  o["machines"] = std::move(machines);
  o["shared_outages"] = sharedJson(f);
  o["single_machine_outages"] = aloneJson(f);
  // As in the machines' own objects, the span's keys are left out when there were no probes.
  if (f.first) {
    o["first"] = FormatUtc(*f.first);
    o["last"] = FormatUtc(*f.last);
  }
  // Adds the "detail" key to the same object, or nothing when no machine has detail, so a consumer
  // must allow for its absence.
  FleetDetailJson(o, f);
  o["not_monitored_rule"] = kSilentRule;
  return JsonText(o) + "\n";
}

}  // namespace report
