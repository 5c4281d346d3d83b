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

// Builds the fleet's HTML page in one string, each section function appending its part in reading
// order and foot closing the document. Correlate must have run before, since the page reads the
// fleet's span and its shared and lone outages. The chart works in UTC: strips makes one Axis from
// the span, machineStrip takes each machine's zone offset off its local times and clips them to
// that Axis, and the shared bands and time labels are placed by the same Axis. These constants fix
// the chart's layout in pixels.
constexpr int kName = 150;  // room for the machine names left of the strips
// A strip is 20 pixels high in a row of 26, which leaves 6 between strips. The third machine's
// strip starts at 8 + 2 * 26 = 60.
constexpr int kRow = 26, kTop = 8;
// The 10 pixels taken off are a margin at the right edge.
constexpr int kPlot = kWidth - kName - 10;

void heading(std::string& out, const Fleet& f) {
  // Correlate sets first and last together, so testing first is enough to read both.
  if (!f.first) {
    out += "<div>No probes in the logs.</div>\n";
    return;
  }
  fmt::format_to(std::back_inserter(out), "<div>{} machine{}, {} to {} UTC ({})</div>\n",
                 f.machines.size(), f.machines.size() == 1 ? "" : "s", FormatStamp(*f.first),
                 FormatStamp(*f.last), FormatMillis(*f.last - *f.first));
}

void summary(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  // The sums weigh each machine by its probes instead of averaging the machines' rates: 90 ok of
  // 100 and 0 ok of 300 make 90 of 400, not the mean of 90% and 0%.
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
}

// Where the strips place UTC times: the fleet's span across the plot.
struct Axis {
  Millis from = 0, to = 0;
  double scale = 0;  // pixels per millisecond
  explicit Axis(const Fleet& f) : from(f.first.value_or(0)), to(f.last.value_or(0)) {
    // Without probes both ends are 0, and with a single probe time they are equal. The extra
    // millisecond keeps the scale below from dividing by zero.
    if (to <= from) to = from + 1;
    scale = static_cast<double>(kPlot) / static_cast<double>(to - from);
  }
  // The span's start lands at kName and its end at kName + kPlot. Times outside the span are not
  // clamped here, so machineStrip clips before it calls this.
  double X(Millis t) const { return kName + static_cast<double>(t - from) * scale; }
};

// Machine i's strip: its name, its cells with probes, then its stretches not monitored over
// them (neither up nor down there); the colours used are added to `used`.
void machineStrip(std::string& out, const Fleet& f, int i, const Axis& ax,
                  std::vector<std::string_view>& used) {
  auto it = std::back_inserter(out);
  const Machine& m = f.machines[i];
  const int y = kTop + i * kRow;
  // The name is cut before it is escaped, so the cut cannot fall inside an escape sequence. The
  // tooltips carry it in full.
  fmt::format_to(it, "<text class=\"name\" x=\"0\" y=\"{}\">{}</text>\n", y + 15,
                 Escape(m.name.substr(0, 22)));
  // The strip's background goes in first and shows wherever no cell covers it; its colour is the
  // one the legend calls "no probes".
  fmt::format_to(it, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"20\" fill=\"#f6f8fa\"/>\n",
                 kName, y, kPlot);
  // Report times are local, so a machine at +09:00 has 32,400,000 ms taken off to reach UTC.
  const Millis shift = m.utcOffsetSeconds * 1000;
  const Millis width = m.report.bucket.Nanoseconds() / 1'000'000;
  for (const Cell& c : m.report.cells) {
    // A cell whose probes are all unfinished is still drawn; only one with neither finished nor
    // unfinished probes is left to the background.
    if (c.counts.Finished() == 0 && c.counts.unfinished == 0) continue;
    // A cell may begin before the fleet's first probe or run past its last, so it is cut to the
    // axis, and one left without width is skipped.
    Millis a = std::max(c.start - shift, ax.from), b = std::min(c.start - shift + width, ax.to);
    if (b <= a) continue;
    const std::string_view colour = html::ShareColour(c.counts);
    html::UseColour(used, colour);
    // The width is at least half a pixel, so that a short cell on a long axis does not vanish. The
    // tooltip gives the cell's own start, not the clipped one.
    fmt::format_to(it,
                   "<rect class=\"cell\" data-machine=\"{}\" data-ok=\"{}\" "
                   "data-failed=\"{}\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" height=\"20\" "
                   "fill=\"{}\"><title>{}  {} UTC  {} ok, {} failed</title></rect>\n",
                   i, c.counts.ok, c.counts.failed, ax.X(a), y, std::max((b - a) * ax.scale, 0.5),
                   colour, Escape(m.name), FormatStamp(c.start - shift), c.counts.ok,
                   c.counts.failed);
  }
  // SVG paints later elements over earlier ones, so the gaps must follow the cells to cover them.
  for (const Gap& g : m.report.coverage.gaps) {
    Millis a = std::max(g.start - shift, ax.from), b = std::min(g.end - shift, ax.to);
    if (b <= a) continue;
    html::UseColour(used, html::kNotMonitoredColour);
    fmt::format_to(it,
                   "<rect class=\"cell gap\" data-machine=\"{}\" x=\"{:.2f}\" y=\"{}\" "
                   "width=\"{:.2f}\" height=\"20\" fill=\"{}\"><title>{}  not monitored ({}) "
                   "{} to {} UTC</title></rect>\n",
                   i, ax.X(a), y, std::max((b - a) * ax.scale, 0.5), html::kNotMonitoredColour,
                   Escape(m.name), GapKindName(g.why), FormatStamp(g.start - shift),
                   FormatStamp(g.end - shift));
  }
}

// One availability strip per machine on one UTC time axis, shared outages as bands across all
// strips; then the legends.
void strips(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  out += "<h2>Availability per machine <small>(UTC)</small></h2>\n";
  const int n = static_cast<int>(f.machines.size());
  // The last 30 pixels hold the time axis below the strips.
  const int height = kTop + n * kRow + 30;
  const Axis ax(f);
  std::vector<std::string_view> used;  // the cells' colours, for the legend
  fmt::format_to(it,
                 "<svg class=\"fleet\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, height, kWidth, height);
  for (int i = 0; i < n; ++i) machineStrip(out, f, i, ax, used);
  // Drawn after all the strips so that the bands lie on top. The page's style makes their fill
  // translucent, which keeps the cells readable.
  for (const SharedOutage& s : f.shared) {
    // The band reaches one pixel past the interval on each side. Outages that only touch give an
    // interval of 0 ms, which still shows as max(0, 1) + 2 = 3 pixels.
    fmt::format_to(it,
                   "<rect class=\"shared\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" "
                   "height=\"{}\"><title>shared outage {} to {} UTC: {}</title></rect>\n",
                   ax.X(s.start) - 1, kTop - 4, std::max((s.end - s.start) * ax.scale, 1.0) + 2,
                   n * kRow + 2, FormatStamp(s.start), FormatStamp(s.end),
                   Escape(MachineNames(f, s)));
  }
  html::TimeAxis(out, ax.from, ax.to, 6, kTop + n * kRow + 14, kName,
                 [&](Millis t) { return ax.X(t); });
  out += "</svg>\n";
  // This needs the colours that machineStrip has collected, so it comes after the strips. The
  // 150px margin repeats kName; change the two together.
  out += html::ShareLegend(used, "margin-left:150px");
  out +=
      "<div class=\"legend\" style=\"margin-left:150px\">"
      "<span><span class=\"swatch\" style=\"background:#f6f8fa;border:1px solid #d0d7de\">"
      "</span>no probes</span>"
      "<span><span class=\"swatch\" style=\"background:#f8d7da;border:1px solid #cf222e\">"
      "</span>shared outage</span></div>\n";
}

void machines(std::string& out, const Fleet& f) {
  out +=
      "<h2>Machines</h2>\n<table class=\"machines\"><tr><th>machine</th><th>zone</th>"
      "<th>probes</th><th>availability</th><th>monitored</th><th>outages</th><th>outage "
      "time</th><th>p50</th>"
      "<th>p90</th><th>dominant failure</th></tr>\n";
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    fmt::format_to(std::back_inserter(out),
                   "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   Escape(m.name), ZoneText(m.utcOffsetSeconds), r.total.Finished(),
                   PercentText(r.total), RatioText(r.coverage.Ratio()), r.outages.size(),
                   FormatMillis(OutageTime(r)), LatencyText(r, r.p50), LatencyText(r, r.p90),
                   Escape(DominantFailure(r)));
  }
  out += "</table>\n";
}

void outages(std::string& out, const Fleet& f) {
  auto it = std::back_inserter(out);
  out +=
      "<h2>Shared outages <small>(two or more machines at once: the API or a network they "
      "share)</small></h2>\n";
  html::Table(out, f.shared, "<div class=\"none\">none</div>\n",
              "<table class=\"shared\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
              "<th>machines</th><th>causes</th></tr>\n",
              [&](const SharedOutage& s) {
                // Shared outages are already in UTC, so unlike the cells and gaps they get no zone
                // shift.
                fmt::format_to(
                    it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    FormatStamp(s.start), FormatStamp(s.end), FormatMillis(s.end - s.start),
                    Escape(MachineNames(f, s)), Escape(CausesText(s.causes)));
              });
  out += "<h2>Outages of one machine alone <small>(that machine or its own network)</small></h2>\n";
  html::Table(out, f.alone, "<div class=\"none\">none</div>\n",
              "<table class=\"alone\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
              "<th>machine</th><th>cause</th></tr>\n",
              [&](const MachineOutage& o) {
                // o.machine is an index, so the machines must keep the order they had when
                // Correlate ran.
                fmt::format_to(
                    it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                    FormatStamp(o.start), FormatStamp(o.end), FormatMillis(o.end - o.start),
                    Escape(f.machines[o.machine].name), Escape(CauseText(o.cause, o.causeCode)));
              });
}

// The machines' warnings; then the document's end.
void foot(std::string& out, const Fleet& f) {
  out += "<div class=\"foot\">";
  for (const Machine& m : f.machines) {
    // Certificate warnings are not among these; FleetDetailHtml writes them further up.
    for (const std::string& w : m.report.warnings) {
      fmt::format_to(std::back_inserter(out), "warning: {}: {}<br>", Escape(m.name), Escape(w));
    }
  }
  out += "</div>\n</body></html>\n";
}

}  // namespace

std::string RenderFleetHtml(const Fleet& f) {
  std::string out;
  // The selector "svg .shared" keeps the band's style off the table of shared outages, which has
  // the same class.
  html::PageStart(out, "dravlik fleet report",
                  "svg .shared { fill: #cf222e; fill-opacity: 0.12; stroke: #cf222e; "
                  "stroke-opacity: 0.5; }\n"
                  "svg text.name { font-size: 12px; fill: #1f2328; }\n");
  heading(out, f);
  summary(out, f);
  strips(out, f);
  machines(out, f);
  outages(out, f);
  FleetDetailHtml(out, f);
  foot(out, f);
  return out;
}

}  // namespace report
