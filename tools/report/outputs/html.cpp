// The HTML page: one self-contained document, inline CSS and SVG, no script, nothing fetched.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/html_page.h"
#include "tools/report/outputs/labels.h"
#include "tools/report/outputs/outputs.h"

namespace report {

using platform::Duration;
using html::Escape;
using html::kWidth;

namespace {

constexpr int kLeft = 60;  // room for the axis labels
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

// A label at a cell boundary: time of day for short spans, the date for long ones.
std::string axisLabel(Millis t, Duration bucket) {
  std::string s = FormatStamp(t);
  if (bucket >= platform::Hour) return s.substr(0, 10);
  if (bucket >= platform::Minute) return s.substr(5, 11);
  return s.substr(11, 8);
}

void strip(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  fmt::format_to(it,
                 "<svg class=\"strip\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"70\" viewBox=\"0 0 {} 70\" role=\"img\">\n"
                 "<text x=\"0\" y=\"26\" class=\"axis\">probes</text>\n",
                 kWidth, kWidth);
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    fmt::format_to(it,
                   "<rect class=\"cell\" x=\"{:.2f}\" y=\"8\" width=\"{:.2f}\" height=\"30\" "
                   "fill=\"{}\" data-start=\"{}\" data-ok=\"{}\" data-failed=\"{}\"><title>{}  "
                   "{} ok, {} failed, {} unfinished</title></rect>\n",
                   kLeft + i * w, std::max(w - (w > 3 ? 1 : 0), 0.5), html::ShareColour(c.counts),
                   FormatStamp(c.start), c.counts.ok, c.counts.failed, FormatStamp(c.start),
                   c.counts.ok, c.counts.failed, c.counts.unfinished);
  }
  int labels = std::min(n, 8);
  for (int k = 0; k < labels; ++k) {
    int i = labels <= 1 ? 0 : k * (n - 1) / (labels - 1);
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"56\" class=\"axis\" text-anchor=\"{}\">{}</text>\n",
                   kLeft + i * w, html::Anchor(k, labels), Escape(axisLabel(r.cells[i].start, r.bucket)));
  }
  out += "</svg>\n";
}

void latencyChart(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  constexpr int kTop = 10, kHeight = 200, kBand = 50;  // plot, then the failure band below
  int64_t maxNs = 1;
  int64_t maxFailed = 1;
  for (const Cell& c : r.cells) {
    if (c.p90) maxNs = std::max(maxNs, c.p90->Nanoseconds());
    maxFailed = std::max(maxFailed, c.counts.failed);
  }
  // A round top for the axis: 1, 2 or 5 times a power of ten.
  double top = std::pow(10.0, std::floor(std::log10(static_cast<double>(maxNs))));
  for (double k : {1.0, 2.0, 5.0, 10.0}) {
    if (top * k >= static_cast<double>(maxNs)) {
      top *= k;
      break;
    }
  }
  auto y = [&](Duration d) {
    return kTop + kHeight - kHeight * static_cast<double>(d.Nanoseconds()) / top;
  };
  const int bandTop = kTop + kHeight + 20;
  fmt::format_to(it,
                 "<svg class=\"latency\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n",
                 kWidth, bandTop + kBand + 30, kWidth, bandTop + kBand + 30);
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
    std::string d;
    bool drawing = false;
    for (int i = 0; i < n; ++i) {
      const auto& v = which == 0 ? r.cells[i].p50 : r.cells[i].p90;
      if (!v) {
        drawing = false;
        continue;
      }
      d += fmt::format("{}{:.1f},{:.1f} ", drawing ? "L" : "M", kLeft + (i + 0.5) * w, y(*v));
      drawing = true;
    }
    if (!d.empty()) d.pop_back();
    fmt::format_to(it, "<path class=\"{}\" d=\"{}\"/>\n", which == 0 ? "p50" : "p90", d);
  }
  // Failures: per cell a stack of marks, one per stage, as high as its share of the cell's
  // failures relative to the busiest cell.
  fmt::format_to(it, "<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">failures</text>\n",
                 kLeft - 6, bandTop + kBand / 2 + 4);
  for (int i = 0; i < n; ++i) {
    const Cell& c = r.cells[i];
    double yb = bandTop + kBand;
    for (int s = 1; s < kStages; ++s) {
      if (c.byStage[s] == 0) continue;
      double h = std::max(2.0, kBand * static_cast<double>(c.byStage[s]) / maxFailed);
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
    int i = labels <= 1 ? 0 : k * (n - 1) / (labels - 1);
    fmt::format_to(it, "<text x=\"{:.1f}\" y=\"{}\" class=\"axis\" text-anchor=\"{}\">{}</text>\n",
                   kLeft + i * w, bandTop + kBand + 18, html::Anchor(k, labels),
                   Escape(axisLabel(r.cells[i].start, r.bucket)));
  }
  out += "</svg>\n";
}

void intervalTable(std::string& out, const std::vector<Interval>& list, bool outages) {
  const Interval* longest = list.empty() ? nullptr : &list.front();
  for (const Interval& iv : list) {
    if (iv.end - iv.start > longest->end - longest->start) longest = &iv;
  }
  html::Table(out, list,
              outages ? "<p class=\"none\">No outage: at no time did every task fail.</p>\n"
                      : "<p class=\"none\">None.</p>\n",
              "<table class=\"intervals\"><tr><th>start</th><th>end</th><th>duration</th>"
              "<th>probes</th><th>failed</th><th>tasks</th><th>dominant cause</th></tr>\n",
              [&](const Interval& iv) {
                fmt::format_to(
                    std::back_inserter(out),
                    "<tr{}><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                    "<td><span class=\"swatch\" style=\"background:{}\"></span>{}"
                    "<div class=\"example\">{}</div></td></tr>\n",
                    outages && &iv == longest ? " class=\"longest\"" : "", FormatStamp(iv.start),
                    FormatStamp(iv.end), FormatMillis(iv.end - iv.start), iv.probes, iv.failed,
                    Escape(iv.tasks), kStageColours[static_cast<int>(iv.cause)],
                    Escape(CauseText(iv.cause, iv.causeCode)), Escape(iv.example.substr(0, 200)));
              });
}

}  // namespace

std::string RenderHtml(const Report& r) {
  std::string out;
  auto it = std::back_inserter(out);
  html::PageStart(out, "dravlik availability report");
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
                 PercentText(r.total), r.total.ok, r.total.Finished());
  for (const auto& [task, c] : r.tasks) {
    fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>task {}, {} failed</span></div>\n",
                   PercentText(c), Escape(task), c.failed);
  }
  fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>outages</span></div>\n", r.outages.size());
  if (r.total.disputed > 0) {
    fmt::format_to(it,
                   "<div class=\"tile disputed\"><b>{}</b><span>disputed: more than one "
                   "outcome, counted neither way</span></div>\n",
                   r.total.disputed);
  }
  if (r.latencyCount > 0) {
    fmt::format_to(it,
                   "<div class=\"tile\"><b>{}</b><span>median latency (p90 {}, p99 {}, max "
                   "{})</span></div>\n",
                   r.p50, r.p90, r.p99, r.max);
  }
  DetailHtmlWarning(out, r);
  out += "</div>\n";

  fmt::format_to(it, "<h2>Availability over time <small>(one cell per {})</small></h2>\n",
                 r.bucket);
  strip(out, r);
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
    if (std::exchange(shown[static_cast<int>(s.stage)], true)) continue;
    fmt::format_to(it, "<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>",
                   kStageColours[static_cast<int>(s.stage)], Escape(StageName(s.stage)));
  }
  out += "</div>\n";

  DetailHtml(out, r);

  fmt::format_to(it, "<h2>Outages ({})</h2>\n", r.outages.size());
  intervalTable(out, r.outages, true);
  fmt::format_to(it, "<h2>Degraded: some probes failed ({})</h2>\n", r.degraded.size());
  intervalTable(out, r.degraded, false);

  fmt::format_to(it, "<h2>Failures by stage ({})</h2>\n", r.total.failed);
  const int64_t most = r.stages.empty() ? 1 : std::max<int64_t>(r.stages.front().count, 1);
  html::Table(out, r.stages, "<p class=\"none\">No failed probe.</p>\n",
              "<table class=\"stages\"><tr><th>stage</th><th>failures</th><th></th>"
              "<th>examples</th></tr>\n",
              [&](const StageCount& s) {
                std::string examples;
                for (const auto& [text, count] : s.examples) {
                  examples += fmt::format("<div class=\"example\">{} &times; {}</div>", count,
                                          Escape(text.substr(0, 200)));
                }
                fmt::format_to(
                    it,
                    "<tr class=\"stage-{}\"><td><span class=\"swatch\" style=\"background:{}\">"
                    "</span>{}</td><td>{}</td><td><div class=\"bar\"><div style=\"width:{}px;"
                    "background:{}\"></div></div></td><td>{}</td></tr>\n",
                    StageKey(s.stage), kStageColours[static_cast<int>(s.stage)],
                    Escape(CauseText(s.stage, s.httpCode)), s.count,
                    std::max<int64_t>(1, 200 * s.count / most),
                    kStageColours[static_cast<int>(s.stage)], examples);
              });

  out += "<h2>Name resolution</h2>\n";
  html::Table(out, r.dns, "<p class=\"none\">No resolution records.</p>\n",
              "<table class=\"dns\"><tr><th>first</th><th>host</th><th>path</th><th>result</th>"
              "<th>addresses / error</th><th>times</th></tr>\n",
              [&](const DnsEntry& e) {
                fmt::format_to(it,
                               "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td "
                               "class=\"example\">{}</td><td>{}</td></tr>\n",
                               FormatStamp(e.first), Escape(e.host), Escape(e.path),
                               e.ok ? "success" : "failed", Escape(e.detail.substr(0, 200)),
                               e.count);
              });

  out += "<div class=\"foot\">";
  for (const std::string& f : r.files) fmt::format_to(it, "{}<br>", Escape(f));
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
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}<br>", Escape(w));
  out += "</div>\n</body></html>\n";
  return out;
}

}  // namespace report
