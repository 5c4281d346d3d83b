// The HTML page: one self-contained document, inline CSS and SVG, no script, nothing fetched.

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/html_charts.h"
#include "tools/report/outputs/html_page.h"
#include "tools/report/outputs/labels.h"
#include "tools/report/outputs/outputs.h"

namespace report {

using html::Escape;
using html::kStageColours;

namespace {

// Every cause of an interval in their order, when there is more than one: each with its count
// and the stretch from its first failure to its last.
std::string causeList(const Interval& iv) {
  // A single cause already stands in the row as the dominant one, so a list would repeat it.
  if (iv.causes.size() < 2) return {};
  std::string out = "<ol class=\"causes\">";
  for (const CauseCount& c : iv.causes) {
    // The stage's number picks the colour, so kStageColours must keep the order of the Stage enum.
    // Cutting 11 characters drops the date and its separator and leaves the time of day; the dates
    // are in the row's start and end columns.
    out += fmt::format(
        "<li><span class=\"swatch\" style=\"background:{}\"></span>{} &times; {} <span "
        "class=\"example\">{} .. {}</span></li>",
        kStageColours[static_cast<int>(c.stage)], Escape(CauseText(c.stage, c.code)), c.count,
        FormatStamp(c.first).substr(11), FormatStamp(c.last).substr(11));
  }
  return out + "</ol>";
}

// Serves both the outages and the degraded stretches. The flag chooses the sentence for an empty
// list and whether the longest row is highlighted.
void intervalTable(std::string& out, const std::vector<Interval>& list, bool outages) {
  // The row is recognised by its address, not its values, so two intervals of equal length do not
  // both light up. This needs html::Table to hand the callback the list's own elements, not
  // copies.
  const Interval* longest = Longest(list);
  html::Table(out, list,
              outages ? "<p class=\"none\">No outage: at no time did every task fail.</p>\n"
                      : "<p class=\"none\">None.</p>\n",
              "<table class=\"intervals\"><tr><th>start</th><th>end</th><th>duration</th>"
              "<th>probes</th><th>failed</th><th>tasks</th><th>dominant cause (every cause in "
              "order)</th></tr>\n",
              [&](const Interval& iv) {
                // The example is cut to 200 bytes before it is escaped; the other way round, the
                // cut could fall inside an entity such as &amp; and leave broken markup. The cause
                // list goes in unescaped because it is already markup, with its texts escaped in
                // causeList.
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

// The span, the runs and the files read.
void heading(std::string& out, const Report& r) {
  // The first time stands for the presence of any probe: once it is set, the last is taken to be
  // set too and is dereferenced unchecked.
  if (!r.first) {
    out += "<div>No probes in the log.</div>\n";
    return;
  }
  fmt::format_to(std::back_inserter(out), "<div>{} to {} ({}), {} run{}, {} file{}</div>\n",
                 FormatStamp(*r.first), FormatStamp(*r.last), FormatMillis(*r.last - *r.first),
                 r.runs.size(), r.runs.size() == 1 ? "" : "s", r.files.size(),
                 r.files.size() == 1 ? "" : "s");
}

// The tiles: availability overall and per task, coverage, outages, disputed probes, latency
// and the certificate warning.
void summary(std::string& out, const Report& r) {
  // The tiles that depend on data are left out when there is none, so the page shows no percentile
  // of zero samples and no coverage of an empty span. The overall availability and the outage
  // count are written in any case.
  auto it = std::back_inserter(out);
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
    fmt::format_to(it,
                   "<div class=\"tile\"><b>{}</b><span>monitored, {} not</span></div>\n"
                   "<div class=\"tile\"><b>{}</b><span>availability over monitored "
                   "time</span></div>\n",
                   RatioText(cv.Ratio()), FormatMillis(cv.notMonitoredMs),
                   MonitoredAvailabilityText(cv));
  }
  fmt::format_to(it, "<div class=\"tile\"><b>{}</b><span>outages</span></div>\n", r.outages.size());
  // Disputed probes are in neither the succeeded nor the failed count, so this tile is where the
  // summary accounts for them.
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
  // Has to come before the closing tag below, so that the warning sits among the tiles in the same
  // flex container.
  DetailHtmlWarning(out, r);
  out += "</div>\n";
}

// Both headings are written even for a count of zero, and intervalTable then puts its sentence in
// place of the table. Only the first call highlights the longest interval.
void outages(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "<h2>Outages ({})</h2>\n", r.outages.size());
  intervalTable(out, r.outages, true);
  fmt::format_to(it, "<h2>Degraded: some probes failed, outside outages ({})</h2>\n",
                 r.degraded.size());
  intervalTable(out, r.degraded, false);
}

// The rule that decides when silence counts as a gap is printed above the table, whether or not
// there are gaps.
void notMonitoredTable(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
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
}

void stages(std::string& out, const Report& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "<h2>Failures by stage ({})</h2>\n", r.total.failed);
  // The scale of the bars is the count of the first stage, so r.stages must come with the largest
  // count first; otherwise a bar would outgrow its frame. The floor of 1 keeps the division below
  // from dividing by zero.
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
                  // As with the intervals, the text is cut first and escaped afterwards, so no
                  // entity is split.
                  examples += fmt::format("<div class=\"example\">{} &times; {}</div>", count,
                                          Escape(text.substr(0, 200)));
                }
                // Once the column exists, a stage without examples still gets an empty cell, which
                // keeps its row as long as the heading. Without the column, the string stays empty
                // and adds nothing to the row.
                if (withExamples) examples = "<td>" + examples + "</td>";
                // A full bar is 200 pixels, the width of .bar in the style sheet, and the two must
                // change together. With 80 failures in the first stage, a stage with 20 gets 200 *
                // 20 / 80 = 50 pixels. One failure against 500 would round down to 0, so the
                // minimum of 1 keeps it visible.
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
}

// Host, path and detail come from the log and are escaped; the result is one of two fixed words
// and needs no escaping.
void nameResolution(std::string& out, const Report& r) {
  out += "<h2>Name resolution</h2>\n";
  html::Table(out, r.dns, "<p class=\"none\">No resolution records.</p>\n",
              "<table class=\"dns\"><tr><th>first</th><th>host</th><th>path</th><th>result</th>"
              "<th>addresses / error</th><th>times</th></tr>\n",
              [&](const DnsEntry& e) {
                fmt::format_to(std::back_inserter(out),
                               "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td "
                               "class=\"example\">{}</td><td>{}</td></tr>\n",
                               FormatStamp(e.first), Escape(e.host), Escape(e.path),
                               e.ok ? "success" : "failed", Escape(e.detail.substr(0, 200)),
                               e.count);
              });
}

// The files read, what the report left out or could not match, its notes and warnings; then
// the document's end.
void foot(std::string& out, const Report& r) {
  // Writes the files, then the counts of what was left out, each count only when it is above zero,
  // then the notes and warnings. File names, notes and warnings are escaped because they may hold
  // markup characters.
  auto it = std::back_inserter(out);
  out += "<div class=\"foot\">";
  for (const std::string& f : r.files) fmt::format_to(it, "{}<br>", Escape(f));
  if (r.skippedLines > 0) {
    fmt::format_to(it, "skipped {} lines that are not log records<br>", r.skippedLines);
  }
  if (r.skippedRecords > 0) {
    fmt::format_to(it, "skipped {} probe records of tasks past the first {}<br>", r.skippedRecords,
                   Analyzer::kMaxTasks);
  }
  if (r.unmatched > 0) {
    fmt::format_to(it, "not counted: {} outcomes for no begun, unanswered probe<br>", r.unmatched);
  }
  for (const std::string& n : r.notes) fmt::format_to(it, "note: {}<br>", Escape(n));
  for (const std::string& w : r.warnings) fmt::format_to(it, "warning: {}<br>", Escape(w));
  // Closes the foot and then the body and html elements that html::PageStart opened, so anything
  // appended after this function would fall outside the document.
  out += "</div>\n</body></html>\n";
}

}  // namespace

// Each step appends to the same string, so the order of the calls is the order on the page.
// PageStart must come first and foot last, since one opens the document and the other closes it;
// the sections between them close their own elements and can be moved.
std::string RenderHtml(const Report& r) {
  std::string out;
  html::PageStart(out, "dravlik availability report");
  heading(out, r);
  summary(out, r);
  html::TimeLineSection(out, r);
  html::LatencySection(out, r);
  DetailHtml(out, r);
  outages(out, r);
  notMonitoredTable(out, r);
  stages(out, r);
  nameResolution(out, r);
  foot(out, r);
  return out;
}

}  // namespace report
