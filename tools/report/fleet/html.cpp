// The fleet's HTML page.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/html_page.h"
#include "tools/report/outputs/labels.h"

namespace report {

using html::Escape;
using html::kWidth;

namespace {

// The machines of a shared outage: "tokyo, frankfurt".
std::string machineNames(const Fleet& f, const SharedOutage& s) {
  std::string names;
  for (size_t i : s.machines) names += (names.empty() ? "" : ", ") + f.machines[i].name;
  return names;
}

}  // namespace

// The fleet page: one availability strip per machine on one UTC time axis, shared outages as
// bands across all strips, then the machines' table and both outage lists.
std::string RenderFleetHtml(const Fleet& f) {
  constexpr int kName = 150;  // room for the machine names left of the strips
  constexpr int kRow = 26, kTop = 8;
  const int plot = kWidth - kName - 10;
  std::string out;
  auto it = std::back_inserter(out);
  html::PageStart(out, "dravlik fleet report",
                  "svg .shared { fill: #cf222e; fill-opacity: 0.12; stroke: #cf222e; "
                  "stroke-opacity: 0.5; }\n"
                  "svg text.name { font-size: 12px; fill: #1f2328; }\n");
  if (f.first) {
    fmt::format_to(it, "<div>{} machine{}, {} to {} UTC ({})</div>\n", f.machines.size(),
                   f.machines.size() == 1 ? "" : "s", FormatStamp(*f.first), FormatStamp(*f.last),
                   FormatMillis(*f.last - *f.first));
  } else {
    out += "<div>No probes in the logs.</div>\n";
  }
  int64_t ok = 0, finished = 0;
  for (const Machine& m : f.machines) {
    ok += m.report.total.ok;
    finished += m.report.total.Finished();
  }
  out += "<div class=\"summary\">\n";
  fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>machines</span></div>\n",
                 f.machines.size());
  fmt::format_to(it,
                 "<div class=\"tile\"><b>{}</b><span>availability, {} of {} probes</span></div>\n",
                 PercentText(Counts{ok, finished - ok, 0, 0}), ok, finished);
  fmt::format_to(it,
                 "<div class=\"tile\"><b>{}</b><span>shared outages (two or more "
                 "machines)</span></div>\n",
                 f.shared.size());
  fmt::format_to(it,
                 "<div class=\"tile\"><b>{}</b><span>outages of one machine alone</span></div>\n",
                 f.alone.size());
  out += "</div>\n";

  out += "<h2>Availability per machine <small>(UTC)</small></h2>\n";
  const int n = static_cast<int>(f.machines.size());
  const int height = kTop + n * kRow + 30;
  Millis from = f.first.value_or(0), to = f.last.value_or(0);
  if (to <= from) to = from + 1;
  const double scale = static_cast<double>(plot) / static_cast<double>(to - from);
  std::vector<std::string_view> used;  // the cells' colours, for the legend
  auto x = [&](Millis t) { return kName + static_cast<double>(t - from) * scale; };
  fmt::format_to(it,
                 "<svg class=\"fleet\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, height, kWidth, height);
  for (int i = 0; i < n; ++i) {
    const Machine& m = f.machines[i];
    const int y = kTop + i * kRow;
    fmt::format_to(it, "<text class=\"name\" x=\"0\" y=\"{}\">{}</text>\n", y + 15,
                   Escape(m.name.substr(0, 22)));
    fmt::format_to(it, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"20\" fill=\"#f6f8fa\"/>\n",
                   kName, y, plot);
    const Millis shift = m.utcOffsetSeconds * 1000;
    const Millis width = m.report.bucket.Nanoseconds() / 1'000'000;
    for (const Cell& c : m.report.cells) {
      if (c.counts.Finished() == 0 && c.counts.unfinished == 0) continue;
      Millis a = std::max(c.start - shift, from), b = std::min(c.start - shift + width, to);
      if (b <= a) continue;
      const std::string_view colour = html::ShareColour(c.counts);
      if (std::find(used.begin(), used.end(), colour) == used.end()) used.push_back(colour);
      fmt::format_to(it,
                     "<rect class=\"cell\" data-machine=\"{}\" data-ok=\"{}\" "
                     "data-failed=\"{}\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"20\" "
                     "fill=\"{}\"><title>{}  {} UTC  {} ok, {} failed</title></rect>\n",
                     i, c.counts.ok, c.counts.failed, x(a), y, std::max((b - a) * scale, 0.5),
                     colour, Escape(m.name), FormatStamp(c.start - shift), c.counts.ok,
                     c.counts.failed);
    }
    // Not monitored: neither up nor down there, drawn over the cells the stretch touches.
    for (const Gap& g : m.report.coverage.gaps) {
      Millis a = std::max(g.start - shift, from), b = std::min(g.end - shift, to);
      if (b <= a) continue;
      if (std::find(used.begin(), used.end(), html::kNotMonitoredColour) == used.end()) {
        used.push_back(html::kNotMonitoredColour);
      }
      fmt::format_to(it,
                     "<rect class=\"cell gap\" data-machine=\"{}\" x=\"{:.2f}\" y=\"{}\" "
                     "width=\"{:.2f}\" height=\"20\" fill=\"{}\"><title>{}  not monitored ({}) "
                     "{} to {} UTC</title></rect>\n",
                     i, x(a), y, std::max((b - a) * scale, 0.5), html::kNotMonitoredColour,
                     Escape(m.name), GapKindName(g.why), FormatStamp(g.start - shift),
                     FormatStamp(g.end - shift));
    }
  }
  for (const SharedOutage& s : f.shared) {
    fmt::format_to(it,
                   "<rect class=\"shared\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" "
                   "height=\"{}\"><title>shared outage {} to {} UTC: {}</title></rect>\n",
                   x(s.start) - 1, kTop - 4, std::max((s.end - s.start) * scale, 1.0) + 2,
                   n * kRow + 2, FormatStamp(s.start), FormatStamp(s.end), Escape(machineNames(f, s)));
  }
  const int axisY = kTop + n * kRow + 14;
  for (const auto& [t, label] : html::TimeTicks(from, to, 6)) {
    const double tx = x(t);
    std::string_view anchor = tx < kName + 30 ? "start" : tx > kWidth - 50 ? "end" : "middle";
    fmt::format_to(it,
                   "<text x=\"{:.1f}\" y=\"{}\" class=\"axis tick\" text-anchor=\"{}\">{}</text>\n",
                   tx, axisY, anchor, Escape(label));
  }
  out += "</svg>\n";
  out += html::ShareLegend(used, "margin-left:150px");
  out +=
      "<div class=\"legend\" style=\"margin-left:150px\">"
      "<span><span class=\"swatch\" style=\"background:#f6f8fa;border:1px solid #d0d7de\">"
      "</span>no probes</span>"
      "<span><span class=\"swatch\" style=\"background:#f8d7da;border:1px solid #cf222e\">"
      "</span>shared outage</span></div>\n";

  out +=
      "<h2>Machines</h2>\n<table class=\"machines\"><tr><th>machine</th><th>zone</th>"
      "<th>probes</th><th>availability</th><th>monitored</th><th>outages</th><th>outage "
      "time</th><th>p50</th>"
      "<th>p90</th><th>dominant failure</th></tr>\n";
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    std::string dom = "-";
    if (!r.stages.empty()) dom = CauseText(r.stages.front().stage, r.stages.front().httpCode);
    fmt::format_to(it,
                   "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   Escape(m.name), ZoneText(m.utcOffsetSeconds), r.total.Finished(),
                   PercentText(r.total), RatioText(r.coverage.Ratio()), r.outages.size(),
                   FormatMillis(OutageTime(r)),
                   r.latencyCount > 0 ? platform::FormatDuration(r.p50) : "-",
                   r.latencyCount > 0 ? platform::FormatDuration(r.p90) : "-", Escape(dom));
  }
  out += "</table>\n";

  out +=
      "<h2>Shared outages <small>(two or more machines at once: the API or a network they "
      "share)</small></h2>\n";
  html::Table(out, f.shared, "<div class=\"none\">none</div>\n",
              "<table class=\"shared\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
              "<th>machines</th><th>causes</th></tr>\n",
              [&](const SharedOutage& s) {
                fmt::format_to(
                    it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    FormatStamp(s.start), FormatStamp(s.end), FormatMillis(s.end - s.start),
                    Escape(machineNames(f, s)), Escape(CausesText(s.causes)));
              });
  out += "<h2>Outages of one machine alone <small>(that machine or its own network)</small></h2>\n";
  html::Table(out, f.alone, "<div class=\"none\">none</div>\n",
              "<table class=\"alone\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
              "<th>machine</th><th>cause</th></tr>\n",
              [&](const MachineOutage& o) {
                fmt::format_to(
                    it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    FormatStamp(o.start), FormatStamp(o.end), FormatMillis(o.end - o.start),
                    Escape(f.machines[o.machine].name), Escape(CauseText(o.cause, o.causeCode)));
              });
  FleetDetailHtml(out, f);
  out += "<div class=\"foot\">";
  for (const Machine& m : f.machines) {
    for (const std::string& w : m.report.warnings) {
      fmt::format_to(it, "warning: {}: {}<br>", Escape(m.name), Escape(w));
    }
  }
  out += "</div>\n</body></html>\n";
  return out;
}

}  // namespace report
