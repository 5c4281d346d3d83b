// The fleet report: several machines' log folders read one after the other, each into its own
// report, then their outages laid on one UTC time axis to tell the outages that machines share
// (the API, or the network they have in common) from those of one machine alone.

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/fs/fs.h"
#include "tools/report/report.h"

namespace report {

namespace json = boost::json;

namespace {

// Reads machine arguments, merges the outages of finished per-machine reports and renders the
// outcome as text or JSON. Reports keep each machine's local time; Correlate subtracts the UTC
// offset that ParseMachineArg stored and sweeps the outages into the fleet's shared and alone
// lists. Both renderers read those lists, so Correlate has to run before them. Outages refer to
// machines by index, so the machine list must keep its order from then on.
std::string zoneText(int64_t offsetSeconds) {
  int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// Takes the first entry of stages as the dominant one, so it relies on the report's ordering. With
// key set the result is the JSON key, which leaves out the HTTP code and is empty when nothing
// failed; otherwise it is the table's text, with "-" for no failure.
std::string dominant(const Report& r, bool key) {
  if (r.stages.empty()) return key ? "" : "-";
  const StageCount& s = r.stages.front();
  if (key) return std::string(StageKey(s.stage));
  if (s.stage == Stage::HttpStatus) return fmt::format("HTTP status {}", s.httpCode);
  return std::string(StageName(s.stage));
}

// Needs no zone shift, since an offset cancels out in end minus start.
Millis outageTotal(const Report& r) {
  Millis total = 0;
  for (const Interval& iv : r.outages) total += iv.end - iv.start;
  return total;
}

// Availability is printed without scaling, so it is already a percentage; it has no value in some
// cases, shown as "n/a".
std::string percent(const Counts& c) {
  auto a = c.Availability();
  return a ? fmt::format("{:.2f}%", *a) : std::string("n/a");
}

}  // namespace

bool Fleet::Incomplete() const {
  for (const Machine& m : machines) {
    if (m.report.Incomplete()) return true;
  }
  return false;
}

// Only appends the Z and converts nothing: callers must pass a time already shifted to UTC.
std::string FormatUtc(Millis t) { return FormatStamp(t) + "Z"; }

platform::Result<Machine> ParseMachineArg(std::string_view arg) {
  Machine m;
  // The last '=' separates the zone, so a folder name may itself contain one if a zone follows:
  // "a=b=+01:00" gives folder "a=b". Without any '=', substr with npos keeps the whole argument as
  // the folder.
  size_t eq = arg.rfind('=');
  std::string_view dir = arg.substr(0, eq);
  if (eq != std::string_view::npos) {
    std::string_view zone = arg.substr(eq + 1);
    auto bad = [&] {
      return platform::Error::Format(
          "invalid zone \"{}\" for {}: want a UTC offset such as +08:00, -05:30 or Z", zone, dir);
    };
    if (zone == "Z" || zone == "z") {
      m.utcOffsetSeconds = 0;
    } else {
      if (zone.size() < 3 || (zone[0] != '+' && zone[0] != '-')) return bad();
      std::string digits;
      for (size_t i = 1; i < zone.size(); ++i) {
        char c = zone[i];
        // A colon is accepted only after sign and two hour digits, so "+05:30" and "+0530" both
        // leave "0530", while "+5:30" is rejected.
        if (c == ':' && i == 3) continue;
        if (c < '0' || c > '9') return bad();
        digits += c;
      }
      if (digits.size() != 2 && digits.size() != 4) return bad();
      int hours = std::stoi(digits.substr(0, 2));
      int minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
      // The largest offset accepted is 18:00 either way. stoi cannot throw here, as it gets
      // exactly two digits each time.
      if (hours > 18 || minutes > 59 || (hours == 18 && minutes > 0)) return bad();
      // The sign applies to hours and minutes together: "-05:30" becomes -(5 * 3600 + 30 * 60) =
      // -19800.
      m.utcOffsetSeconds = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
  }
  if (dir.empty()) return platform::Error::Format("invalid machine \"{}\": no folder", arg);
  m.dir = std::string(dir);
  std::string clean = platform::fs::Clean(m.dir);
  m.name = platform::fs::Base(clean);
  // These base names would not tell one machine from another, so the cleaned path serves as the
  // name.
  if (m.name == "." || m.name == "/" || m.name == "..") m.name = clean;
  return m;
}

// Fills in the fleet's UTC range and its two outage lists from the machine reports. The range is
// reset first, but shared and alone are appended to, so they must be empty on entry.
void Correlate(Fleet& fleet) {
  std::vector<MachineOutage> all;
  fleet.first.reset();
  fleet.last.reset();
  for (size_t i = 0; i < fleet.machines.size(); ++i) {
    const Machine& m = fleet.machines[i];
    // Local time minus offset is UTC: 10:20 at +09:00 becomes 01:20Z. Offsets are in seconds,
    // Millis in milliseconds.
    const Millis shift = m.utcOffsetSeconds * 1000;
    if (m.report.first) {
      Millis a = *m.report.first - shift, b = *m.report.last - shift;
      fleet.first = fleet.first ? std::min(*fleet.first, a) : a;
      fleet.last = fleet.last ? std::max(*fleet.last, b) : b;
    }
    for (const Interval& iv : m.report.outages) {
      all.push_back({i, iv.start - shift, iv.end - shift, iv.cause, iv.causeCode});
    }
  }
  // Sweep the starts and ends in time order (a start before an end at the same instant, so
  // outages that touch overlap) counting the machines in an outage; a shared interval runs
  // while two or more are.
  struct Event {
    Millis t;
    int delta;  // +1 start, -1 end
    // Index into all, which leads on to the machine.
    size_t outage;
  };
  std::vector<Event> events;
  for (size_t k = 0; k < all.size(); ++k) {
    events.push_back({all[k].start, +1, k});
    events.push_back({all[k].end, -1, k});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // The deltas are swapped between the sides so that +1 sorts before -1 at equal times. This
    // also puts the start of a zero-length outage before its own end, which keeps the active
    // counts from going negative.
    return std::tie(a.t, b.delta) < std::tie(b.t, a.delta);
  });
  // Open outages per machine. Overlapping outages of one machine count it as down once, so they
  // cannot make a shared outage by themselves.
  std::vector<int> active(fleet.machines.size(), 0);
  std::set<size_t> open;  // outages open now
  int machinesDown = 0;
  std::vector<bool> shared(all.size(), false);
  std::optional<SharedOutage> current;
  std::set<size_t> involved;
  for (const Event& e : events) {
    const size_t machine = all[e.outage].machine;
    if (e.delta > 0) {
      if (active[machine]++ == 0) ++machinesDown;
      open.insert(e.outage);
      if (machinesDown >= 2) {
        if (!current) {
          current = SharedOutage{e.t, e.t, {}};
          involved.clear();
        }
        // Marks every open outage, including those that began before the second machine went down.
        // With A down 0-10 and B 5-8, B's start marks both, and the shared interval begins at 5.
        for (size_t o : open) {
          shared[o] = true;
          involved.insert(all[o].machine);
        }
      }
    } else {
      // Must come before the counts drop, because this same event may close the interval. In the
      // example B's end sets 8, one machine remains down, and 5-8 is stored.
      if (current) current->end = std::max(current->end, e.t);
      if (--active[machine] == 0) --machinesDown;
      open.erase(e.outage);
      if (current && machinesDown < 2) {
        // Lists each machine that was down at some point in the interval, not just those down at
        // its close; the set yields them in ascending index order.
        current->machines.assign(involved.begin(), involved.end());
        fleet.shared.push_back(*current);
        current.reset();
      }
    }
  }
  for (size_t k = 0; k < all.size(); ++k) {
    // One moment of overlap makes the whole outage shared: A's 0-5 and 8-10 are not listed as
    // outages of one machine.
    if (!shared[k]) fleet.alone.push_back(all[k]);
  }
  // The list is still in machine order here, and a stable sort keeps that order for equal starts.
  std::stable_sort(
      fleet.alone.begin(), fleet.alone.end(),
      [](const MachineOutage& a, const MachineOutage& b) { return a.start < b.start; });
}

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
  // 7 is the length of the heading "machine"; longer names widen the column. The heading and row
  // formats below must keep the same widths to stay aligned.
  size_t nameWidth = 7;
  for (const Machine& m : f.machines) nameWidth = std::max(nameWidth, m.name.size());
  fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n", "machine",
                 nameWidth, "zone", "probes", "availability", "outages", "outage", "p50", "p90",
                 "dominant failure");
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    // Without latency samples the percentiles mean nothing, so a dash stands in for them.
    std::string p50 = r.latencyCount > 0 ? platform::FormatDuration(r.p50) : "-";
    std::string p90 = r.latencyCount > 0 ? platform::FormatDuration(r.p90) : "-";
    fmt::format_to(it, "{:<{}}  {:<6}  {:>8}  {:>12}  {:>7}  {:>10}  {:>9}  {:>9}  {}\n", m.name,
                   nameWidth, zoneText(m.utcOffsetSeconds), r.total.Finished(), percent(r.total),
                   r.outages.size(), FormatMillis(outageTotal(r)), p50, p90, dominant(r, false));
  }
  out += "\nShared outages (two or more machines at once: the API or a network they share):\n";
  if (f.shared.empty()) out += "  none\n";
  for (const SharedOutage& s : f.shared) {
    std::string names;
    for (size_t i : s.machines) names += (names.empty() ? "" : ", ") + f.machines[i].name;
    fmt::format_to(it, "  {} to {}  {:>10}  {} machines: {}\n", FormatUtc(s.start),
                   FormatUtc(s.end), FormatMillis(s.end - s.start), s.machines.size(), names);
  }
  out += "\nOutages of one machine alone (that machine or its own network):\n";
  if (f.alone.empty()) out += "  none\n";
  for (const MachineOutage& o : f.alone) {
    std::string cause = o.cause == Stage::HttpStatus ? fmt::format("HTTP status {}", o.causeCode)
                                                     : std::string(StageName(o.cause));
    fmt::format_to(it, "  {} to {}  {:>10}  {}  {}\n", FormatUtc(o.start), FormatUtc(o.end),
                   FormatMillis(o.end - o.start), f.machines[o.machine].name, cause);
  }
  // Warnings come after all the tables, each with its machine's name, since the reports were read
  // separately.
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
                    {"utc_offset", zoneText(m.utcOffsetSeconds)},
                    {"succeeded", r.total.ok},
                    {"failed", r.total.failed},
                    {"unfinished", r.total.unfinished},
                    {"disputed", r.total.disputed},
                    {"outages", r.outages.size()},
                    {"outage_ms", outageTotal(r)},
                    {"dominant_stage", dominant(r, true)},
                    {"skipped_lines", r.skippedLines}};
    auto a = r.total.Availability();
    // An availability that cannot be given is null rather than 0, which would read as total
    // failure.
    mo["availability"] = a ? json::value(*a) : json::value(nullptr);
    if (r.latencyCount > 0) {
      // Nanoseconds to fractional milliseconds: 1,500,000 becomes 1.5.
      mo["p50_ms"] = static_cast<double>(r.p50.Nanoseconds()) / 1e6;
      mo["p90_ms"] = static_cast<double>(r.p90.Nanoseconds()) / 1e6;
    } else {
      mo["p50_ms"] = nullptr;
      mo["p90_ms"] = nullptr;
    }
    if (r.first) {
      // The machine reports still hold local times, so the shift is repeated here; without records
      // both keys are left out.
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
                                  {"machines", std::move(names)}});
  }
  o["shared_outages"] = std::move(shared);
  json::array alone;
  for (const MachineOutage& a : f.alone) {
    json::object ao{{"machine", f.machines[a.machine].name},
                    {"start", FormatUtc(a.start)},
                    {"end", FormatUtc(a.end)},
                    {"duration_ms", a.end - a.start},
                    {"cause", StageKey(a.cause)}};
    // The key is present only for HTTP status failures, so consumers must treat it as optional.
    if (a.cause == Stage::HttpStatus) ao["http_code"] = a.causeCode;
    alone.push_back(std::move(ao));
  }
  o["single_machine_outages"] = std::move(alone);
  // Correlate sets first and last together, so testing one covers both.
  if (f.first) {
    o["first"] = FormatUtc(*f.first);
    o["last"] = FormatUtc(*f.last);
  }
  return json::serialize(o) + "\n";
}

}  // namespace report
