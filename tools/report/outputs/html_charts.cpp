// The report page's charts: the availability strip and the latency chart with its failure band,
// inline SVG.

#include "tools/report/outputs/html_charts.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/format/format.h"
#include "tools/report/outputs/html_page.h"

namespace report::html {

using platform::Duration;

namespace {

constexpr int kLeft = 60;  // room for the axis labels
// The cells end 10 pixels before the right edge, where the grid lines and the axis line end too.
constexpr int kPlot = kWidth - kLeft - 10;

// The time axis under the cells: round times, placed where they fall.
void timeAxis(std::string& out, const Report& r, double w, int y) {
  // Without cells, front() and back() below would be undefined behaviour.
  if (r.cells.empty()) return;
  // A bucket shorter than a millisecond would truncate to 0 and then divide by zero in the
  // position below.
  const Millis bucket = std::max<Millis>(1, r.bucket.Nanoseconds() / 1'000'000);
  const Millis from = r.cells.front().start, to = r.cells.back().start + bucket;
  html::TimeAxis(out, from, to, 8, y, kLeft, [&](Millis t) {
    // Time is turned into a number of cells and then into pixels: with one-minute buckets 10
    // pixels wide, a tick 90 seconds after the start lands at 60 + 1.5 * 10 = 75. Cells are drawn
    // by index, so ticks and cells agree only while the cells follow one another without holes.
    return kLeft + static_cast<double>(t - from) / static_cast<double>(bucket) * w;
  });
}

// The stretches not monitored, merged and in time order, for looking cells up.
std::vector<std::pair<Millis, Millis>> notMonitored(const Report& r) {
  // Sorting puts the gaps in order of their start, so comparing with the last merged stretch is
  // enough. Gaps that overlap or touch become one: 0-10, 5-8 and 10-20 give 0-20. The larger end
  // is kept, since a gap may lie wholly inside the one before it.
  std::vector<std::pair<Millis, Millis>> v;
  for (const Gap& g : r.coverage.gaps) v.emplace_back(g.start, g.end);
  std::sort(v.begin(), v.end());
  std::vector<std::pair<Millis, Millis>> merged;
  for (const auto& p : v) {
    if (!merged.empty() && p.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, p.second);
    } else {
      merged.push_back(p);
    }
  }
  return merged;
}

// The colour of a cell: not monitored where it holds no finished probe and a stretch not
// monitored covers part of it.
std::string_view cellColour(const Cell& c, Millis bucket,
                            const std::vector<std::pair<Millis, Millis>>& gaps) {
  if (c.counts.Finished() == 0) {
    // Finds the first stretch that starts at or after the cell's end; the one before it is then
    // the last that starts earlier, and it overlaps the cell if it ends after the cell's start.
    // For a cell from 120 to 180, a stretch 100-130 counts and 100-120 does not. Looking at one
    // stretch is enough because they are merged and cannot overlap.
    auto it = std::lower_bound(gaps.begin(), gaps.end(), std::pair(c.start + bucket, Millis{0}));
    if (it != gaps.begin() && std::prev(it)->second > c.start) return html::kNotMonitoredColour;
  }
  return html::ShareColour(c.counts);
}

// The availability strip; the colours its cells use are added to `used`.
void strip(std::string& out, const Report& r, std::vector<std::string_view>& used) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
  // The whole plot is shared out among the cells; the floor of 1 avoids a division by zero when
  // there are none.
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  fmt::format_to(it,
                 "<svg class=\"strip\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"70\" viewBox=\"0 0 {} 70\" role=\"img\">\n"
                 "<text x=\"0\" y=\"26\" class=\"axis\">probes</text>\n",
                 kWidth, kWidth);
  const Millis bucket = std::max<Millis>(1, r.bucket.Nanoseconds() / 1'000'000);
  const auto gaps = notMonitored(r);
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    const std::string_view colour = cellColour(c, bucket, gaps);
    // Collected while drawing, so that the legend explains just the colours on the strip.
    html::UseColour(used, colour);
    // The tooltip tells a cell that was not monitored by its colour, so that colour must differ
    // from those ShareColour returns.
    fmt::format_to(it,
                   "<rect class=\"cell\" x=\"{:.2f}\" y=\"8\" width=\"{:.2f}\" height=\"30\" "
                   "fill=\"{}\" data-start=\"{}\" data-ok=\"{}\" data-failed=\"{}\"><title>{}  "
                   "{} ok, {} failed, {} unfinished{}</title></rect>\n",
                   kLeft + i * w, html::CellWidth(w), colour, FormatStamp(c.start), c.counts.ok,
                   c.counts.failed, FormatStamp(c.start), c.counts.ok, c.counts.failed,
                   c.counts.unfinished,
                   colour == html::kNotMonitoredColour ? ", not monitored" : "");
  }
  timeAxis(out, r, w, 56);
  out += "</svg>\n";
}

// The latency chart's plot, then the failure band below it.
constexpr int kChartTop = 10, kChartHeight = 200, kBand = 50;
// The band runs from 230 to 280, which leaves 20 pixels between the plot's floor at 210 and the
// top of the band.
constexpr int kBandTop = kChartTop + kChartHeight + 20;

// The latency axis's top, above every cell's p90.
double latencyTop(const Report& r) {
  // Starting at 1 keeps the top above zero, so the lines can divide by it even without a
  // successful probe. The median needs no look, as it cannot exceed the p90. A highest p90 of 230
  // ms gives a top of 500 ms.
  int64_t maxNs = 1;
  for (const Cell& c : r.cells) {
    if (c.p90) maxNs = std::max(maxNs, c.p90->Nanoseconds());
  }
  return html::RoundTop(static_cast<double>(maxNs));
}

void latencyGrid(std::string& out, double top) {
  // Five lines at the quarters of the axis. SVG's y grows downwards, so the zero line lies at 210
  // and the top at 10; with a top of 500 ms the labels step by 125 ms. The 4 pixels added to the
  // label centre its text on the line.
  for (int g = 0; g <= 4; ++g) {
    double v = top * g / 4;
    double gy = kChartTop + kChartHeight - kChartHeight * g / 4.0;
    fmt::format_to(std::back_inserter(out),
                   "<line class=\"grid\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>"
                   "<text x=\"{}\" y=\"{:.1f}\" class=\"axis\" text-anchor=\"end\">{}</text>\n",
                   kLeft, gy, kWidth - 10, gy, kLeft - 6, gy + 4,
                   FormatDuration(html::AxisDuration(v)));
  }
}

// The median and p90 lines; they break where a cell has no successful probe.
void latencyLines(std::string& out, const Report& r, double w, double top) {
  // Uses the same scale as latencyGrid, so both must get the same top. With a top of 500 ms, 125
  // ms lies at 210 - 50 = 160.
  auto y = [&](Duration d) {
    return kChartTop + kChartHeight - kChartHeight * static_cast<double>(d.Nanoseconds()) / top;
  };
  const int n = static_cast<int>(r.cells.size());
  for (int which = 0; which < 2; ++which) {
    std::string d;
    bool drawing = false;
    for (int i = 0; i < n; ++i) {
      const auto& v = which == 0 ? r.cells[i].p50 : r.cells[i].p90;
      // The next point after an empty cell starts with a move instead of a line, so no stroke
      // bridges a stretch without data.
      if (!v) {
        drawing = false;
        continue;
      }
      // Points sit in the middle of their cell, half a cell to the right of its start.
      d += fmt::format("{}{:.1f},{:.1f} ", drawing ? "L" : "M", kLeft + (i + 0.5) * w, y(*v));
      drawing = true;
    }
    // Removes the trailing space; on an empty string pop_back would be undefined.
    if (!d.empty()) d.pop_back();
    fmt::format_to(std::back_inserter(out), "<path class=\"{}\" d=\"{}\"/>\n",
                   which == 0 ? "p50" : "p90", d);
  }
}

// Failures: per cell a stack of marks, one per stage, as high as its share of the cell's
// failures relative to the busiest cell.
void failureBand(std::string& out, const Report& r, double w) {
  auto it = std::back_inserter(out);
  // The floor of 1 keeps the heights below from dividing by zero when nothing failed.
  int64_t maxFailed = 1;
  for (const Cell& c : r.cells) maxFailed = std::max(maxFailed, c.counts.failed);
  fmt::format_to(it, "<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">failures</text>\n",
                 kLeft - 6, kBandTop + kBand / 2 + 4);
  const int n = static_cast<int>(r.cells.size());
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    double yb = kBandTop + kBand;
    // Index 0 is success, which is no failure, so the stack starts with stage 1.
    for (int s = 1; s < kStages; ++s) {
      if (c.byStage[s] == 0) continue;
      // With 20 failures in the busiest cell, 5 of one stage get 50 * 5 / 20 = 12.5 pixels. The
      // minimum of 2 keeps a rare failure visible, at the price of a stack slightly higher than
      // its exact share.
      double h = std::max(2.0, kBand * static_cast<double>(c.byStage[s]) / maxFailed);
      // Moves up before drawing, because a rectangle's y is its upper edge; the next stage then
      // rests on this one.
      yb -= h;
      fmt::format_to(it,
                     "<rect class=\"fail stage-{}\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" "
                     "height=\"{:.2f}\" fill=\"{}\"><title>{}: {} x {}</title></rect>\n",
                     StageKey(static_cast<Stage>(s)), kLeft + i * w, yb, html::CellWidth(w), h,
                     kStageColours[s], FormatStamp(c.start), c.byStage[s],
                     StageName(static_cast<Stage>(s)));
    }
  }
  fmt::format_to(it, "<line class=\"axisline\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", kLeft,
                 kBandTop + kBand, kWidth - 10, kBandTop + kBand);
}

// The cell width and the latency top are worked out once and handed to the parts, which keeps the
// lines, the failure marks and the time labels aligned with one another.
void latencyChart(std::string& out, const Report& r) {
  const double w = static_cast<double>(kPlot) / std::max(static_cast<int>(r.cells.size()), 1);
  const double top = latencyTop(r);
  fmt::format_to(std::back_inserter(out),
                 "<svg class=\"latency\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, kBandTop + kBand + 30, kWidth, kBandTop + kBand + 30);
  latencyGrid(out, top);
  latencyLines(out, r, w, top);
  failureBand(out, r, w);
  timeAxis(out, r, w, kBandTop + kBand + 18);
  out += "</svg>\n";
}

}  // namespace

void TimeLineSection(std::string& out, const Report& r) {
  fmt::format_to(std::back_inserter(out),
                 "<h2>Availability over time <small>(one cell per {})</small></h2>\n", r.bucket);
  std::vector<std::string_view> used;
  // Has to run before the legend, because it fills the list of colours that ShareLegend reads.
  strip(out, r, used);
  out += html::ShareLegend(used);
}

// The heading, the chart, then its legend: the two lines, then each stage that failed, once.
void LatencySection(std::string& out, const Report& r) {
  out += "<h2>Latency of successful probes, failures by stage</h2>\n";
  latencyChart(out, r);
  // The strokes repeat the .p50 and .p90 rules of the page's style sheet, so a change to one needs
  // the same change in the other.
  out +=
      "<div class=\"legend\"><span><svg width=\"22\" height=\"8\"><line x1=\"0\" y1=\"4\" "
      "x2=\"22\" y2=\"4\" stroke=\"#0969da\" stroke-width=\"2\"/></svg> median</span>"
      "<span><svg width=\"22\" height=\"8\"><line x1=\"0\" y1=\"4\" x2=\"22\" y2=\"4\" "
      "stroke=\"#9a6700\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/></svg> p90</span>";
  std::array<bool, kStages> shown{};
  for (const StageCount& s : r.stages) {
    // One stage can have several entries, for instance one per HTTP status code. The exchange
    // marks the stage and returns whether it was marked before, so repeats are skipped.
    if (std::exchange(shown[static_cast<int>(s.stage)], true)) continue;
    fmt::format_to(std::back_inserter(out),
                   "<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>",
                   kStageColours[static_cast<int>(s.stage)], Escape(StageName(s.stage)));
  }
  out += "</div>\n";
}

}  // namespace report::html
