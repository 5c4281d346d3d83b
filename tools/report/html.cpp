// The HTML page: one self-contained document, inline CSS and SVG, no script, nothing fetched.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tools/report/report.h"

namespace report {

using platform::Duration;

namespace {

constexpr int kWidth = 1000;  // drawing width of both charts
constexpr int kLeft = 60;     // room for the axis labels
// 1000 - 60 - 10 = 930 units; the last 10 are a right margin.
constexpr int kPlot = kWidth - kLeft - 10;

// One colour per failure stage, the same in the chart, the legend and the stage table.
constexpr std::string_view kStageColours[kStages] = {
    "#2da44e",  // success
    "#8250df",  // name resolution (HTTP DNS)
    "#c297ff",  // name resolution (standard DNS)
    "#d1242f",  // connect refused
    "#fb8500",  // connect time-out
    "#9a6700",  // connect failed
    "#1f6feb",  // proxy
    "#e3b341",  // TLS handshake time-out
    "#bf3989",  // certificate
    "#ff80c8",  // TLS handshake
    "#0a7d8c",  // sending the request
    "#56d4dd",  // response time-out
    "#7d4e24",  // response
    "#57606a",  // body read
    "#3b2300",  // redirects
    "#ff6f61",  // HTTP status
    "#24292f",  // request construction
    "#b1bac4",  // other
};

// Escapes text for element content and for double-quoted attributes; single quotes pass unchanged,
// so it does not suit single-quoted ones. Apply it once per string: a second pass would turn
// "&lt;" into "&amp;lt;".
std::string esc(std::string_view s) {
  std::string out;
  // Only a starting size: each escaped character makes the result longer than the input, and the
  // string then grows as needed.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Shows two decimals, or "n/a" when Availability has no value, so that an absence of results is
// not read as 0%.
std::string percent(const Counts& c) {
  auto a = c.Availability();
  return a ? fmt::format("{:.2f}%", *a) : std::string("n/a");
}

// The colour of a time-line cell from the share of its finished probes that failed.
std::string_view shareColour(const Counts& c) {
  // Must come first: with no finished probe the share below would divide by zero.
  if (c.Finished() == 0) return "#d0d7de";
  double share = static_cast<double>(c.failed) / static_cast<double>(c.Finished());
  // The limits are exclusive at the top: 1 failure in 20 (0.05) is light green, 1 in 10 is already
  // yellow, 1 in 2 orange, and only a share of 1 is red. The legend in RenderHtml states the same
  // limits.
  if (share == 0) return "#2da44e";
  if (share < 0.1) return "#a6d96a";
  if (share < 0.5) return "#f2c744";
  if (share < 1) return "#f0883e";
  return "#cf222e";
}

// Only an HTTP status uses the code; for other stages the argument is ignored.
std::string causeText(Stage s, int code) {
  if (s == Stage::HttpStatus) return fmt::format("HTTP status {}", code);
  return std::string(StageName(s));
}

// A label at a cell boundary: time of day for short spans, the date for long ones.
std::string axisLabel(Millis t, Duration bucket) {
  // The stamp is cut by position, so its fixed layout matters. For "2026-12-15 02:10:00.000",
  // cells of an hour or more give "2026-12-15", cells of a minute or more "12-15 02:10", and
  // shorter ones "02:10:00".
  std::string s = FormatStamp(t);
  if (bucket >= Duration(3'600'000'000'000)) return s.substr(0, 10);
  if (bucket >= Duration(60'000'000'000)) return s.substr(5, 11);
  return s.substr(11, 8);
}

// The first label starts at its cell, the last ends there, the others are centred on it.
std::string_view anchor(int k, int labels) {
  // Testing the first label before the last makes a lone label use "start".
  if (k == 0) return "start";
  return k == labels - 1 ? "end" : "middle";
}

// Draws one coloured rectangle per cell, all equally wide whatever the time span, and labels under
// them. The counts also go into data attributes and a tooltip.
void strip(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
  // max guards the division when the report has no cells; the loops below then draw nothing.
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  fmt::format_to(it,
                 "<svg class=\"strip\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"70\" viewBox=\"0 0 {} 70\" role=\"img\">\n"
                 "<text x=\"0\" y=\"26\" class=\"axis\">probes</text>\n",
                 kWidth, kWidth);
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    // Cells wider than 3 units give up 1 unit as a gap, narrower ones touch, and none is drawn
    // thinner than 0.5. With 100 cells the pitch is 9.3 and the drawn width 8.3; with 2000 the
    // pitch is 0.465 and the width 0.5.
    fmt::format_to(it,
                   "<rect class=\"cell\" x=\"{:.2f}\" y=\"8\" width=\"{:.2f}\" height=\"30\" "
                   "fill=\"{}\" data-start=\"{}\" data-ok=\"{}\" data-failed=\"{}\"><title>{}  "
                   "{} ok, {} failed, {} unfinished</title></rect>\n",
                   kLeft + i * w, std::max(w - (w > 3 ? 1 : 0), 0.5), shareColour(c.counts),
                   FormatStamp(c.start), c.counts.ok, c.counts.failed, FormatStamp(c.start),
                   c.counts.ok, c.counts.failed, c.counts.unfinished);
  }
  int labels = std::min(n, 8);
  for (int k = 0; k < labels; ++k) {
    // Spreads the labels from the first cell to the last: for 100 cells and 8 labels the indices
    // are 0, 14, 28, 42, 56, 70, 84 and 99. A single label is handled apart because labels - 1
    // would be zero.
    int i = labels <= 1 ? 0 : k * (n - 1) / (labels - 1);
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"56\" class=\"axis\" text-anchor=\"{}\">{}</text>\n",
                   kLeft + i * w, anchor(k, labels), esc(axisLabel(r.cells[i].start, r.bucket)));
  }
  out += "</svg>\n";
}

// Draws the two percentile lines over a band of failure marks. Both parts use the cell pitch of
// strip, so a moment has the same horizontal place in both charts.
void latencyChart(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  constexpr int kTop = 10, kHeight = 200, kBand = 50;  // plot, then the failure band below
  // Starting at 1 instead of 0 keeps log10 below finite when no cell has a latency.
  int64_t maxNs = 1;
  // Starting at 1 also keeps this usable as a divisor for the heights of the failure marks.
  int64_t maxFailed = 1;
  for (const Cell& c : r.cells) {
    // p90 alone sets the scale, since the median of the same cell does not exceed it.
    if (c.p90) maxNs = std::max(maxNs, c.p90->Nanoseconds());
    maxFailed = std::max(maxFailed, c.counts.failed);
  }
  // A round top for the axis: 1, 2 or 5 times a power of ten.
  double top = std::pow(10.0, std::floor(std::log10(static_cast<double>(maxNs))));
  // For a largest p90 of 340 ms top starts at 100 ms; 1 and 2 times that are too small, so 5 makes
  // it 500 ms. The factor 10 covers values above five times the power, such as 600 ms, which gets
  // 1 s.
  for (double k : {1.0, 2.0, 5.0, 10.0}) {
    if (top * k >= static_cast<double>(maxNs)) {
      // top itself changes here, so the loop has to stop at once; another round would multiply the
      // new value again.
      top *= k;
      break;
    }
  }
  // SVG's y grows downwards, so the height is subtracted from the baseline: a zero duration lies
  // at 210 and top at 10.
  auto y = [&](Duration d) {
    return kTop + kHeight - kHeight * static_cast<double>(d.Nanoseconds()) / top;
  };
  const int bandTop = kTop + kHeight + 20;
  // The total height is 230 for the band's top, 50 for the band and 30 for the time labels, 310 in
  // all.
  fmt::format_to(it,
                 "<svg class=\"latency\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, bandTop + kBand + 30, kWidth, bandTop + kBand + 30);
  // Five grid lines at quarters of the scale: a top of 500 ms is labelled 0, 125, 250, 375 and 500
  // ms. The 4 added to the text's y sets its baseline slightly below the line, so it looks centred
  // on it.
  for (int g = 0; g <= 4; ++g) {
    double v = top * g / 4;
    double gy = kTop + kHeight - kHeight * g / 4.0;
    fmt::format_to(it,
                   "<line class=\"grid\" x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\"/>"
                   "<text x=\"{}\" y=\"{:.1f}\" class=\"axis\" text-anchor=\"end\">{}</text>\n",
                   kLeft, gy, kWidth - 10, gy, kLeft - 6, gy + 4,
                   FormatDuration(Duration(static_cast<int64_t>(v))));
  }
  // The lines break where a cell has no successful probe.
  for (int which = 0; which < 2; ++which) {
    // One path per percentile. "M" moves the pen without drawing and "L" draws to the point, so
    // the letter decides whether a point joins the one before it.
    std::string d;
    bool drawing = false;
    for (int i = 0; i < n; ++i) {
      const auto& v = which == 0 ? r.cells[i].p50 : r.cells[i].p90;
      if (!v) {
        // Clearing the flag makes the next cell with a value begin with "M", which leaves the gap
        // open.
        drawing = false;
        continue;
      }
      // The half cell puts the point at the middle of its cell, not at the left edge.
      d += fmt::format("{}{:.1f},{:.1f} ", drawing ? "L" : "M", kLeft + (i + 0.5) * w, y(*v));
      drawing = true;
    }
    // Every point ends in a space, so only the last one has to be removed. When no cell had a
    // value the string is empty and pop_back must not be called.
    if (!d.empty()) d.pop_back();
    fmt::format_to(it, "<path class=\"{}\" d=\"{}\"/>\n", which == 0 ? "p50" : "p90", d);
  }
  // Failures: per cell a stack of marks, one per stage, as high as its share of the cell's
  // failures relative to the busiest cell.
  fmt::format_to(it, "<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">failures</text>\n",
                 kLeft - 6, bandTop + kBand / 2 + 4);
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    // Marks are stacked upwards from the bottom edge of the band, which is y = 280.
    double yb = bandTop + kBand;
    // Stage 0 is success and is no failure, so the loop starts at 1. Going through the stages in a
    // fixed order keeps the stacking order equal in all cells.
    for (int s = 1; s < kStages; ++s) {
      if (c.byStage[s] == 0) continue;
      // With 12 failures in the busiest cell, 3 failures of one stage give 50 * 3 / 12 = 12.5
      // units. The minimum of 2 keeps a single failure visible beside a very busy cell.
      double h = std::max(2.0, kBand * static_cast<double>(c.byStage[s]) / maxFailed);
      // Moved up before drawing because a rectangle's y is its top edge; yb is then the base for
      // the next stage.
      yb -= h;
      fmt::format_to(it,
                     "<rect class=\"fail stage-{}\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" "
                     "height=\"{:.2f}\" fill=\"{}\"><title>{}: {} x {}</title></rect>\n",
                     StageKey(static_cast<Stage>(s)), kLeft + i * w, yb,
                     std::max(w - (w > 3 ? 1 : 0), 0.5), h, kStageColours[s], FormatStamp(c.start),
                     c.byStage[s], StageName(static_cast<Stage>(s)));
    }
  }
  fmt::format_to(it, "<line class=\"axisline\" x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\"/>\n", kLeft,
                 bandTop + kBand, kWidth - 10, bandTop + kBand);
  int labels = std::min(n, 8);
  for (int k = 0; k < labels; ++k) {
    // Same choice of cells as in strip, so the labels of the two charts stand at the same places.
    int i = labels <= 1 ? 0 : k * (n - 1) / (labels - 1);
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"{}\" class=\"axis\" text-anchor=\"{}\">{}</text>\n",
                   kLeft + i * w, bandTop + kBand + 18, anchor(k, labels),
                   esc(axisLabel(r.cells[i].start, r.bucket)));
  }
  out += "</svg>\n";
}

// Serves both interval lists. The flag picks the wording for an empty list and turns on the
// highlight of the longest row, which only the outage table uses.
void intervalTable(std::string& out, const std::vector<Interval>& list, bool outages) {
  auto it = std::back_inserter(out);
  if (list.empty()) {
    out += outages ? "<p class=\"none\">No outage: at no time did every task fail.</p>\n"
                   : "<p class=\"none\">None.</p>\n";
    return;
  }
  // Safe as an index only because an empty list has returned above.
  size_t longest = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    // The strict comparison keeps the earliest of several equally long intervals.
    if (list[i].end - list[i].start > list[longest].end - list[longest].start) longest = i;
  }
  out +=
      "<table class=\"intervals\"><tr><th>start</th><th>end</th><th>duration</th>"
      "<th>probes</th><th>failed</th><th>tasks</th><th>dominant cause</th></tr>\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const Interval& iv = list[i];
    // The example is cut to 200 characters before escaping; cutting afterwards could split an
    // entity such as "&lt;" in the middle. The cause serves as an index into the colour table, so
    // it must be a valid stage below kStages.
    fmt::format_to(it,
                   "<tr{}><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                   "<td><span class=\"swatch\" style=\"background:{}\"></span>{}"
                   "<div class=\"example\">{}</div></td></tr>\n",
                   outages && i == longest ? " class=\"longest\"" : "", FormatStamp(iv.start),
                   FormatStamp(iv.end), FormatMillis(iv.end - iv.start), iv.probes, iv.failed,
                   esc(iv.tasks), kStageColours[static_cast<int>(iv.cause)],
                   esc(causeText(iv.cause, iv.causeCode)), esc(iv.example.substr(0, 200)));
  }
  out += "</table>\n";
}

// Used by both pages; RenderFleetHtml appends rules of its own. The selectors must match the class
// names written by the drawing functions, the legend margin of 60px repeats kLeft, and the 200px
// of .bar is the full length that the stage table computes its bars against. The two line colours
// and dashes are repeated in the latency legend.
constexpr std::string_view kStyle = R"(
body { font: 14px/1.45 -apple-system, "Segoe UI", "DejaVu Sans", sans-serif; color: #1f2328;
       margin: 24px auto; max-width: 1040px; padding: 0 12px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 26px 0 8px; border-bottom: 1px solid #d0d7de; padding-bottom: 4px; }
.summary { display: flex; flex-wrap: wrap; gap: 10px; margin: 12px 0; }
.tile { border: 1px solid #d0d7de; border-radius: 6px; padding: 8px 12px; min-width: 130px; }
.tile b { display: block; font-size: 20px; }
.tile span { color: #59636e; font-size: 12px; }
svg text.axis { font-size: 11px; fill: #59636e; }
svg .grid { stroke: #eaeef2; }
svg .axisline { stroke: #8c959f; }
svg .p50 { fill: none; stroke: #0969da; stroke-width: 2; }
svg .p90 { fill: none; stroke: #9a6700; stroke-width: 1.5; stroke-dasharray: 4 3; }
.legend { font-size: 12px; color: #59636e; margin: 2px 0 0 60px; }
.legend span { margin-right: 14px; white-space: nowrap; }
.swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px;
          margin-right: 5px; vertical-align: -1px; }
table { border-collapse: collapse; width: 100%; font-size: 13px; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #eaeef2; vertical-align: top; }
th { color: #59636e; font-weight: 600; }
tr.longest td { background: #fff1f0; font-weight: 600; }
.example { color: #59636e; font-size: 12px; font-weight: normal; word-break: break-all; }
.bar { background: #eaeef2; height: 10px; width: 200px; border-radius: 2px; }
.bar div { height: 10px; border-radius: 2px; }
.none { color: #59636e; }
.foot { color: #59636e; font-size: 12px; margin-top: 24px; }
)";

}  // namespace

// Assembles the page from top to bottom in one string: the helpers append to the same out, so the
// order of calls is the order on the page. Text taken from the logs goes through esc before it is
// written.
std::string RenderHtml(const Report& r) {
  std::string out;
  auto it = std::back_inserter(out);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>dravlik availability report</title>\n<style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>dravlik availability report</h1>\n";
  // Only first is tested, so last must have a value whenever first does.
  if (r.first) {
    fmt::format_to(it, "<div>{} to {} ({}), {} run{}, {} file{}</div>\n", FormatStamp(*r.first),
                   FormatStamp(*r.last), FormatMillis(*r.last - *r.first), r.runs.size(),
                   r.runs.size() == 1 ? "" : "s", r.files.size(), r.files.size() == 1 ? "" : "s");
  } else {
    out += "<div>No probes in the log.</div>\n";
  }

  out += "<div class=\"summary\">\n";
  fmt::format_to(it,
                 "<div class=\"tile\"><b>{}</b><span>availability, {} of {} probes</span></div>\n",
                 percent(r.total), r.total.ok, r.total.Finished());
  for (const auto& [task, c] : r.tasks) {
    fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>task {}, {} failed</span></div>\n",
                   percent(c), esc(task), c.failed);
  }
  fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>outages</span></div>\n", r.outages.size());
  // Disputed probes are outside both the succeeded and the failed count, so the tile appears only
  // when there are some to explain.
  if (r.total.disputed > 0) {
    fmt::format_to(it,
                   "<div class=\"tile disputed\"><b>{}</b><span>disputed: more than one "
                   "outcome, counted neither way</span></div>\n",
                   r.total.disputed);
  }
  // The percentiles and the maximum mean nothing without samples, so the whole tile is left out
  // then.
  if (r.latencyCount > 0) {
    fmt::format_to(it,
                   "<div class=\"tile\"><b>{}</b><span>median latency (p90 {}, p99 {}, max "
                   "{})</span></div>\n",
                   r.p50, r.p90, r.p99, r.max);
  }
  out += "</div>\n";

  fmt::format_to(it, "<h2>Availability over time <small>(one cell per {})</small></h2>\n",
                 r.bucket);
  strip(out, r);
  // Colours and limits are written out again here; a change in shareColour has to be made in this
  // legend too.
  out +=
      "<div class=\"legend\">"
      "<span><span class=\"swatch\" style=\"background:#2da44e\"></span>all succeeded</span>"
      "<span><span class=\"swatch\" style=\"background:#a6d96a\"></span>&lt; 10% failed</span>"
      "<span><span class=\"swatch\" style=\"background:#f2c744\"></span>&lt; 50%</span>"
      "<span><span class=\"swatch\" style=\"background:#f0883e\"></span>&lt; 100%</span>"
      "<span><span class=\"swatch\" style=\"background:#cf222e\"></span>all failed</span>"
      "<span><span class=\"swatch\" style=\"background:#d0d7de\"></span>no finished probe</span>"
      "</div>\n";

  out += "<h2>Latency of successful probes, failures by stage</h2>\n";
  latencyChart(out, r);
  out +=
      "<div class=\"legend\"><span><svg width=\"22\" height=\"8\"><line x1=\"0\" y1=\"4\" "
      "x2=\"22\" y2=\"4\" stroke=\"#0969da\" stroke-width=\"2\"/></svg> median</span>"
      "<span><svg width=\"22\" height=\"8\"><line x1=\"0\" y1=\"4\" x2=\"22\" y2=\"4\" "
      "stroke=\"#9a6700\" stroke-width=\"1.5\" stroke-dasharray=\"4 3\"/></svg> p90</span>";
  std::array<bool, kStages> shown{};
  for (const StageCount& s : r.stages) {
    // exchange marks the stage and returns the earlier mark, so a repeated stage is passed over.
    // Entries that differ only in their HTTP code share one colour and thus need one legend item.
    if (std::exchange(shown[static_cast<int>(s.stage)], true)) continue;
    fmt::format_to(it, "<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>",
                   kStageColours[static_cast<int>(s.stage)], esc(StageName(s.stage)));
  }
  out += "</div>\n";

  fmt::format_to(it, "<h2>Outages ({})</h2>\n", r.outages.size());
  intervalTable(out, r.outages, true);
  fmt::format_to(it, "<h2>Degraded: some probes failed ({})</h2>\n", r.degraded.size());
  intervalTable(out, r.degraded, false);

  fmt::format_to(it, "<h2>Failures by stage ({})</h2>\n", r.total.failed);
  if (r.stages.empty()) {
    out += "<p class=\"none\">No failed probe.</p>\n";
  } else {
    // The first entry is taken as the largest, so stages must be ordered by falling count; a
    // larger one further down would overflow its 200px bar.
    int64_t most = r.stages.front().count;
    out +=
        "<table class=\"stages\"><tr><th>stage</th><th>failures</th><th></th>"
        "<th>examples</th></tr>\n";
    for (const StageCount& s : r.stages) {
      std::string examples;
      for (const auto& [text, count] : s.examples) {
        // The text is escaped here, piece by piece, because the markup around it must survive; the
        // row below therefore inserts examples without esc.
        examples += fmt::format("<div class=\"example\">{} &times; {}</div>", count,
                                esc(text.substr(0, 200)));
      }
      // Bars are scaled to the largest count: 20 failures against 80 give 200 * 20 / 80 = 50 px.
      // Rare stages get at least 1 px, and the inner max avoids dividing by zero.
      fmt::format_to(it,
                     "<tr class=\"stage-{}\"><td><span class=\"swatch\" style=\"background:{}\">"
                     "</span>{}</td><td>{}</td><td><div class=\"bar\"><div style=\"width:{}px;"
                     "background:{}\"></div></div></td><td>{}</td></tr>\n",
                     StageKey(s.stage), kStageColours[static_cast<int>(s.stage)],
                     esc(causeText(s.stage, s.httpCode)), s.count,
                     std::max<int64_t>(1, 200 * s.count / std::max<int64_t>(most, 1)),
                     kStageColours[static_cast<int>(s.stage)], examples);
    }
    out += "</table>\n";
  }

  out += "<h2>Name resolution</h2>\n";
  if (r.dns.empty()) {
    out += "<p class=\"none\">No resolution records.</p>\n";
  } else {
    out +=
        "<table class=\"dns\"><tr><th>first</th><th>host</th><th>path</th><th>result</th>"
        "<th>addresses / error</th><th>times</th></tr>\n";
    for (const DnsEntry& e : r.dns) {
      // As in the interval table, the detail is shortened before it is escaped so that no entity
      // is cut.
      fmt::format_to(it,
                     "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td class=\"example\">{}"
                     "</td><td>{}</td></tr>\n",
                     FormatStamp(e.first), esc(e.host), esc(e.path), e.ok ? "success" : "failed",
                     esc(e.detail.substr(0, 200)), e.count);
    }
    out += "</table>\n";
  }

  // The foot lists the files read, then whatever was left out of the figures. Each such line
  // appears only when its count is above zero.
  out += "<div class=\"foot\">";
  for (const std::string& f : r.files) fmt::format_to(it, "{}<br>", esc(f));
  if (r.skippedLines > 0) {
    fmt::format_to(it, "skipped {} lines that are not log records<br>", r.skippedLines);
  }
  if (r.skippedRecords > 0) {
    fmt::format_to(it, "skipped {} probe records of tasks past the first {}<br>",
                   r.skippedRecords, Analyzer::kMaxTasks);
  }
  if (r.unmatched > 0) {
    fmt::format_to(it, "not counted: {} outcomes for no begun, unanswered probe<br>", r.unmatched);
  }
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}<br>", esc(w));
  out += "</div>\n</body></html>\n";
  return out;
}

// The fleet page: one availability strip per machine on one UTC time axis, shared outages as
// bands across all strips, then the machines' table and both outage lists.
std::string RenderFleetHtml(const Fleet& f) {
  constexpr int kName = 150;  // room for the machine names left of the strips
  // 20 units of bar and 6 of gap per row; the top margin takes the part of the shared bands that
  // rises above the first bar.
  constexpr int kRow = 26, kTop = 8;
  // 1000 - 150 - 10 = 840 units for the time axis.
  const int plot = kWidth - kName - 10;
  std::string out;
  auto it = std::back_inserter(out);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<title>dravlik fleet report</title>\n<style>";
  out += kStyle;
  // The page's own rules follow kStyle inside the same style element, so they must be added before
  // it is closed below.
  out +=
      "svg .shared { fill: #cf222e; fill-opacity: 0.12; stroke: #cf222e; stroke-opacity: 0.5; }\n"
      "svg text.name { font-size: 12px; fill: #1f2328; }\n";
  out += "</style></head><body>\n<h1>dravlik fleet report</h1>\n";
  if (f.first) {
    fmt::format_to(it, "<div>{} machine{}, {} to {} UTC ({})</div>\n", f.machines.size(),
                   f.machines.size() == 1 ? "" : "s", FormatStamp(*f.first), FormatStamp(*f.last),
                   FormatMillis(*f.last - *f.first));
  } else {
    out += "<div>No probes in the logs.</div>\n";
  }
  // Sums probes over all machines, so a machine with more probes weighs more in the fleet's
  // availability.
  int64_t ok = 0, finished = 0;
  for (const Machine& m : f.machines) {
    ok += m.report.total.ok;
    finished += m.report.total.Finished();
  }
  out += "<div class=\"summary\">\n";
  fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>machines</span></div>\n",
                 f.machines.size());
  // The two sums are wrapped in a Counts so that percent treats them like a single machine's,
  // including "n/a" when nothing finished.
  fmt::format_to(it,
                 "<div class=\"tile\"><b>{}</b><span>availability, {} of {} probes</span></div>\n",
                 percent(Counts{ok, finished - ok, 0, 0}), ok, finished);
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
  // Without probes the axis starts at 0; the next line then gives it a length of 1 ms so that
  // scale stays finite.
  Millis from = f.first.value_or(0), to = f.last.value_or(0);
  if (to <= from) to = from + 1;
  const double scale = static_cast<double>(plot) / static_cast<double>(to - from);
  // Maps a UTC time to a drawing position: from lands at 150 and to at 990.
  auto x = [&](Millis t) { return kName + static_cast<double>(t - from) * scale; };
  fmt::format_to(it,
                 "<svg class=\"fleet\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, height, kWidth, height);
  for (int i = 0; i < n; ++i) {
    const Machine& m = f.machines[i];
    const int y = kTop + i * kRow;
    // The name is cut to 22 characters to fit left of the strips, and before escaping; the cells'
    // tooltips carry it in full.
    fmt::format_to(it, "<text class=\"name\" x=\"0\" y=\"{}\">{}</text>\n", y + 15,
                   esc(m.name.substr(0, 22)));
    fmt::format_to(it, "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"20\" fill=\"#f6f8fa\"/>\n",
                   kName, y, plot);
    // Subtracting the offset turns local log time into UTC. At -05:30 the shift is -19,800,000 ms,
    // so a cell at 20:40 moves to 02:10 of the next day.
    const Millis shift = m.utcOffsetSeconds * 1000;
    const Millis width = m.report.bucket.Nanoseconds() / 1'000'000;
    for (const Cell& c : m.report.cells) {
      // Unfinished probes alone are enough to draw the cell, in the grey that shareColour gives
      // without finished ones.
      if (c.counts.Finished() == 0 && c.counts.unfinished == 0) continue;
      // Buckets may begin before the first probe or end after the last, so each cell is clipped to
      // the axis.
      Millis a = std::max(c.start - shift, from), b = std::min(c.start - shift + width, to);
      if (b <= a) continue;
      fmt::format_to(it,
                     "<rect class=\"cell\" data-machine=\"{}\" x=\"{:.2f}\" y=\"{}\" "
                     "width=\"{:.2f}\" height=\"20\" fill=\"{}\"><title>{}  {} UTC  {} ok, {} "
                     "failed</title></rect>\n",
                     i, x(a), y, std::max((b - a) * scale, 0.5), shareColour(c.counts), esc(m.name),
                     FormatStamp(c.start - shift), c.counts.ok, c.counts.failed);
    }
  }
  // The bands come after the strips because later SVG elements are painted over earlier ones.
  for (const SharedOutage& s : f.shared) {
    std::string names;
    for (size_t i : s.machines) names += (names.empty() ? "" : ", ") + f.machines[i].name;
    // The band is shifted left by 1 and widened by 2, so it frames the outage on both sides; even
    // the shortest is 3 units wide.
    fmt::format_to(it,
                   "<rect class=\"shared\" x=\"{:.2f}\" y=\"{}\" width=\"{:.2f}\" "
                   "height=\"{}\"><title>shared outage {} to {} UTC: {}</title></rect>\n",
                   x(s.start) - 1, kTop - 4, std::max((s.end - s.start) * scale, 1.0) + 2,
                   n * kRow + 2, FormatStamp(s.start), FormatStamp(s.end), esc(names));
  }
  const int axisY = kTop + n * kRow + 14;
  constexpr int kLabels = 6;
  for (int k = 0; k < kLabels; ++k) {
    // The last label, k = 5, falls exactly on to because the multiplication comes before the
    // division.
    Millis t = from + (to - from) * k / (kLabels - 1);
    std::string label = FormatStamp(t);
    // 2 * 86,400,000 ms is two days: from there on the date suffices, below it the label needs the
    // time of day.
    label = (to - from) >= 2 * 86'400'000 ? label.substr(0, 10) : label.substr(5, 11);
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"{}\" class=\"axis\" text-anchor=\"{}\">{}</text>\n",
                   x(t), axisY, anchor(k, kLabels), esc(label));
  }
  out += "</svg>\n";
  out +=
      "<div class=\"legend\" style=\"margin-left:150px\">"
      "<span><span class=\"swatch\" style=\"background:#2da44e\"></span>all succeeded</span>"
      "<span><span class=\"swatch\" style=\"background:#f2c744\"></span>some failed</span>"
      "<span><span class=\"swatch\" style=\"background:#cf222e\"></span>all failed</span>"
      "<span><span class=\"swatch\" style=\"background:#f6f8fa;border:1px solid #d0d7de\">"
      "</span>no probes</span>"
      "<span><span class=\"swatch\" style=\"background:#f8d7da;border:1px solid #cf222e\">"
      "</span>shared outage</span></div>\n";

  out +=
      "<h2>Machines</h2>\n<table class=\"machines\"><tr><th>machine</th><th>zone</th>"
      "<th>probes</th><th>availability</th><th>outages</th><th>outage time</th><th>p50</th>"
      "<th>p90</th><th>dominant failure</th></tr>\n";
  for (const Machine& m : f.machines) {
    const Report& r = m.report;
    Millis total = 0;
    // Differences of two local times need no zone shift, so the durations can be summed as they
    // are.
    for (const Interval& iv : r.outages) total += iv.end - iv.start;
    std::string dom = "-";
    if (!r.stages.empty()) dom = causeText(r.stages.front().stage, r.stages.front().httpCode);
    // The sign is printed separately, so hours and minutes are taken from the absolute value:
    // -19,800 s gives 19,800 / 3600 = 5 and 330 % 60 = 30, shown as "-05:30".
    int64_t off = m.utcOffsetSeconds < 0 ? -m.utcOffsetSeconds : m.utcOffsetSeconds;
    fmt::format_to(it,
                   "<tr><td>{}</td><td>{}{:02d}:{:02d}</td><td>{}</td><td>{}</td><td>{}</td>"
                   "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   esc(m.name), m.utcOffsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                   r.total.Finished(), percent(r.total), r.outages.size(), FormatMillis(total),
                   r.latencyCount > 0 ? platform::FormatDuration(r.p50) : "-",
                   r.latencyCount > 0 ? platform::FormatDuration(r.p90) : "-", esc(dom));
  }
  out += "</table>\n";

  out +=
      "<h2>Shared outages <small>(two or more machines at once: the API or a network they "
      "share)</small></h2>\n";
  if (f.shared.empty()) {
    out += "<div class=\"none\">none</div>\n";
  } else {
    out +=
        "<table class=\"shared\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
        "<th>machines</th></tr>\n";
    for (const SharedOutage& s : f.shared) {
      std::string names;
      // The names are joined raw and escaped once as a whole when the row is written.
      for (size_t i : s.machines) names += (names.empty() ? "" : ", ") + f.machines[i].name;
      fmt::format_to(it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                     FormatStamp(s.start), FormatStamp(s.end), FormatMillis(s.end - s.start),
                     esc(names));
    }
    out += "</table>\n";
  }
  out += "<h2>Outages of one machine alone <small>(that machine or its own network)</small></h2>\n";
  if (f.alone.empty()) {
    out += "<div class=\"none\">none</div>\n";
  } else {
    out +=
        "<table class=\"alone\"><tr><th>start (UTC)</th><th>end</th><th>duration</th>"
        "<th>machine</th><th>cause</th></tr>\n";
    for (const MachineOutage& o : f.alone) {
      // These times are already UTC, so no offset is applied, unlike the cells above.
      fmt::format_to(it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                     FormatStamp(o.start), FormatStamp(o.end), FormatMillis(o.end - o.start),
                     esc(f.machines[o.machine].name), esc(causeText(o.cause, o.causeCode)));
    }
    out += "</table>\n";
  }
  out += "<div class=\"foot\">";
  for (const Machine& m : f.machines) {
    for (const std::string& w : m.report.warnings) {
      fmt::format_to(it, "warning: {}: {}<br>", esc(m.name), esc(w));
    }
  }
  out += "</div>\n</body></html>\n";
  return out;
}

}  // namespace report
