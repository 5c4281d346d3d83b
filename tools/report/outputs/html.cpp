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

// The time axis under the cells: round times, placed where they fall.
void timeAxis(std::string& out, const Report& r, double w, int y) {
  if (r.cells.empty()) return;
  const Millis bucket = std::max<Millis>(1, r.bucket.Nanoseconds() / 1'000'000);
  const Millis from = r.cells.front().start, to = r.cells.back().start + bucket;
  for (const auto& [t, label] : html::TimeTicks(from, to, 8)) {
    const double x = kLeft + static_cast<double>(t - from) / static_cast<double>(bucket) * w;
    std::string_view anchor = x < kLeft + 30 ? "start" : x > kWidth - 50 ? "end" : "middle";
    fmt::format_to(std::back_inserter(out),
                   "<text x=\"{:.1f}\" y=\"{}\" class=\"axis tick\" text-anchor=\"{}\">{}</text>\n",
                   x, y, anchor, Escape(label));
  }
}

// The stretches not monitored, merged and in time order, for looking cells up.
std::vector<std::pair<Millis, Millis>> notMonitored(const Report& r) {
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
    auto it = std::lower_bound(gaps.begin(), gaps.end(), std::pair(c.start + bucket, Millis{0}));
    if (it != gaps.begin() && std::prev(it)->second > c.start) return html::kNotMonitoredColour;
  }
  return html::ShareColour(c.counts);
}

// The availability strip; the colours its cells use are added to `used`.
void strip(std::string& out, const Report& r, std::vector<std::string_view>& used) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(r.cells.size());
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
    if (std::find(used.begin(), used.end(), colour) == used.end()) used.push_back(colour);
    fmt::format_to(it,
                   "<rect class=\"cell\" x=\"{:.2f}\" y=\"8\" width=\"{:.2f}\" height=\"30\" "
                   "fill=\"{}\" data-start=\"{}\" data-ok=\"{}\" data-failed=\"{}\"><title>{}  "
                   "{} ok, {} failed, {} unfinished{}</title></rect>\n",
                   kLeft + i * w, std::max(w - (w > 3 ? 1 : 0), 0.5), colour, FormatStamp(c.start),
                   c.counts.ok, c.counts.failed, FormatStamp(c.start), c.counts.ok, c.counts.failed,
                   c.counts.unfinished,
                   colour == html::kNotMonitoredColour ? ", not monitored" : "");
  }
  timeAxis(out, r, w, 56);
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
  timeAxis(out, r, w, bandTop + kBand + 18);
  out += "</svg>\n";
}

// Every cause of an interval in their order, when there is more than one: each with its count
// and the stretch from its first failure to its last.
std::string causeList(const Interval& iv) {
  if (iv.causes.size() < 2) return {};
  std::string out = "<ol class=\"causes\">";
  for (const CauseCount& c : iv.causes) {
    out += fmt::format(
        "<li><span class=\"swatch\" style=\"background:{}\"></span>{} &times; {} <span "
        "class=\"example\">{} .. {}</span></li>",
        kStageColours[static_cast<int>(c.stage)], Escape(CauseText(c.stage, c.code)), c.count,
        FormatStamp(c.first).substr(11), FormatStamp(c.last).substr(11));
  }
  return out + "</ol>";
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
              "<th>probes</th><th>failed</th><th>tasks</th><th>dominant cause (every cause in "
              "order)</th></tr>\n",
              [&](const Interval& iv) {
                fmt::format_to(
                    std::back_inserter(out),
                    "<tr{}><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                    "<td><span class=\"swatch\" style=\"background:{}\"></span>{}"
                    "<div class=\"example\">{}</div>{}</td></tr>\n",
                    outages && &iv == longest ? " class=\"longest\"" : "", FormatStamp(iv.start),
                    FormatStamp(iv.end), FormatMillis(iv.end - iv.start), iv.probes, iv.failed,
                    Escape(iv.tasks), kStageColours[static_cast<int>(iv.cause)],
                    Escape(CauseText(iv.cause, iv.causeCode)), Escape(iv.example.substr(0, 200)),
                    causeList(iv));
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
    fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>{}, {} failed</span></div>\n",
                   PercentText(c), Escape(TaskText(task)), c.failed);
  }
  if (r.first) {
    const Coverage& cv = r.coverage;
    fmt::format_to(
        it,
        "<div class=\"tile\"><b>{}</b><span>monitored, {} not</span></div>\n"
        "<div class=\"tile\"><b>{}</b><span>availability over monitored "
        "time</span></div>\n",
        RatioText(cv.Ratio()), FormatMillis(cv.notMonitoredMs),
        RatioText(cv.Availability() ? std::optional(*cv.Availability() / 100) : std::nullopt));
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
                   "{}; {})</span></div>\n",
                   r.p50, r.p90, r.p99, FourDigits(r.max), Escape(PercentileRule()));
  }
  DetailHtmlWarning(out, r);
  out += "</div>\n";

  fmt::format_to(it, "<h2>Availability over time <small>(one cell per {})</small></h2>\n",
                 r.bucket);
  std::vector<std::string_view> used;
  strip(out, r, used);
  out += html::ShareLegend(used);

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
  fmt::format_to(it, "<h2>Degraded: some probes failed, outside outages ({})</h2>\n",
                 r.degraded.size());
  intervalTable(out, r.degraded, false);

  fmt::format_to(it, "<h2>Not monitored ({})</h2>\n<p class=\"none\">{}.</p>\n",
                 r.coverage.gaps.size(), Escape(kSilentRule));
  html::Table(out, r.coverage.gaps, "",
              "<table class=\"gaps\"><tr><th>from</th><th>to</th><th>duration</th><th>why</th>"
              "</tr>\n",
              [&](const Gap& g) {
                fmt::format_to(it, "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                               FormatStamp(g.start), FormatStamp(g.end),
                               FormatMillis(g.end - g.start), GapKindName(g.why));
              });

  fmt::format_to(it, "<h2>Failures by stage ({})</h2>\n", r.total.failed);
  const int64_t most = r.stages.empty() ? 1 : std::max<int64_t>(r.stages.front().count, 1);
  // The examples column only where a stage has examples ("other"), so no column is empty.
  const bool withExamples = std::any_of(r.stages.begin(), r.stages.end(),
                                        [](const StageCount& s) { return !s.examples.empty(); });
  html::Table(out, r.stages, "<p class=\"none\">No failed probe.</p>\n",
              withExamples ? "<table class=\"stages\"><tr><th>stage</th><th>failures</th>"
                             "<th>share</th><th>examples</th></tr>\n"
                           : "<table class=\"stages\"><tr><th>stage</th><th>failures</th>"
                             "<th>share</th></tr>\n",
              [&](const StageCount& s) {
                std::string examples;
                for (const auto& [text, count] : s.examples) {
                  examples += fmt::format("<div class=\"example\">{} &times; {}</div>", count,
                                          Escape(text.substr(0, 200)));
                }
                if (withExamples) examples = "<td>" + examples + "</td>";
                fmt::format_to(
                    it,
                    "<tr class=\"stage-{}\"><td><span class=\"swatch\" style=\"background:{}\">"
                    "</span>{}</td><td>{}</td><td><div class=\"bar\"><div style=\"width:{}px;"
                    "background:{}\"></div></div></td>{}</tr>\n",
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
  for (const std::string& n : r.notes) fmt::format_to(it, "note: {}<br>", Escape(n));
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}<br>", Escape(w));
  out += "</div>\n</body></html>\n";
  return out;
}

}  // namespace report
