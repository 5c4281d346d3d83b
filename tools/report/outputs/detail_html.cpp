// The detail on the HTML page: a warning banner for an expiring certificate, and a section with
// the phases stacked per time-line cell, the phase tables, the failing phase of each outage,
// the addresses dialled and the certificates seen.

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/html_page.h"
#include "tools/report/outputs/labels.h"

namespace report {

using html::Escape;

namespace {

// The left margin of 60 holds the axis label and 10 stays free on the right, so `kPlot` is the
// width the cells share. Widening a label past the margin would cut it off at the edge of the
// picture.
constexpr int kLeft = 60, kPlot = html::kWidth - kLeft - 10;
// Indexed by the numeric value of `Phase`, so the order here must follow that enum. The chart, its
// legend, the phase tables and the outage table all take their colours from this one list, which
// lets a reader match them.
constexpr std::string_view kPhaseColours[kPhases] = {"#8250df", "#fb8500", "#1f6feb", "#bf3989",
                                                     "#0a7d8c", "#e3b341", "#2da44e"};

void phaseStack(std::string& out, const DetailReport& d) {
  auto it = std::back_inserter(out);
  const int n = static_cast<int>(d.cells.size());
  // The divisor is at least 1, so an empty cell list cannot divide by zero, although `phases`
  // already leaves the chart out in that case.
  const double w = static_cast<double>(kPlot) / std::max(n, 1);
  constexpr int kTop = 10, kHeight = 160;
  // In doubles: exact for any real run's nanoseconds, and a broken log's phases, each near the
  // largest duration, neither overflow their sum nor push a bar out of the chart.
  double most = 1;
  // The tallest stack sets the scale for the whole chart. `most` starts at 1, so a chart whose
  // means are all zero still has a divisor for the bar heights.
  for (const PhaseCell& c : d.cells) {
    double sum = 0;
    for (const auto& m : c.mean) sum += static_cast<double>(m.Nanoseconds());
    most = std::max(most, sum);
  }
  // The top has to be settled before anything is drawn, because the axis label and the height of
  // every bar are both taken from it.
  most = html::RoundTop(most);
  // The picture is 10 + 160 + 10 = 180 high. The label is anchored by its end at x = 54, so a
  // longer text grows to the left into the margin and not over the bars.
  fmt::format_to(it,
                 "<svg class=\"phases\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" "
                 "height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">\n"
                 "<text x=\"{}\" y=\"{}\" class=\"axis\" text-anchor=\"end\">{}</text>\n",
                 html::kWidth, kTop + kHeight + 10, html::kWidth, kTop + kHeight + 10, kLeft - 6,
                 kTop + 4, Escape(fmt::format("{}", html::AxisDuration(most))));
  for (int i = 0; i < n; ++i) {
    const PhaseCell& c = d.cells[i];
    // A cell without probes draws nothing but keeps its place, since x comes from the index `i`.
    // The gap shows where no data was, and later cells stay at their own time.
    if (c.probes == 0) continue;
    // SVG's y grows downwards, so a stack starts at the bottom, 170, and climbs by subtraction.
    double y = kTop + kHeight;
    for (int p = 0; p < kPhases; ++p) {
      const int64_t v = c.mean[p].Nanoseconds();
      if (v <= 0) continue;
      // A bar's share of the 160 units equals its share of `most`. With a top of 200 ms, phases of
      // 50 ms and 100 ms are 40 and 80 high, and their upper edges lie at 130 and 50. `y` is
      // lowered before the rectangle is written because SVG places a rectangle by its upper edge.
      const double h = kHeight * static_cast<double>(v) / most;
      y -= h;
      fmt::format_to(
          it,
          "<rect class=\"phase phase-{}\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" "
          "height=\"{:.2f}\" fill=\"{}\"><title>{}  {}: {} (mean of {})</title></rect>\n",
          PhaseKey(static_cast<Phase>(p)), kLeft + i * w, y, html::CellWidth(w), h,
          kPhaseColours[p], FormatStamp(c.start), PhaseName(static_cast<Phase>(p)), c.mean[p],
          c.probes);
    }
  }
  // The legend names every phase, also one that has no bar in this chart.
  out += "</svg>\n<div class=\"legend\">";
  for (int p = 0; p < kPhases; ++p) {
    fmt::format_to(it, "<span><span class=\"swatch\" style=\"background:{}\"></span>{}</span>",
                   kPhaseColours[p], PhaseName(static_cast<Phase>(p)));
  }
  out += "</div>\n";
}

// Adds the rows of one table under the label `who`. Phases without a sample are left out, so a
// task may add no row at all. `who` can be a task name taken from the log, hence the escaping here
// and not at the callers.
void phaseRows(std::string& out, std::string_view who, const PhaseTable& t) {
  for (int p = 0; p < kPhases; ++p) {
    const PhaseStats& s = t.phases[p];
    if (s.count == 0) continue;
    fmt::format_to(std::back_inserter(out),
                   "<tr><td>{}</td><td><span class=\"swatch\" style=\"background:{}\"></span>{}"
                   "</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                   Escape(who), kPhaseColours[p], PhaseName(static_cast<Phase>(p)), s.count, s.p50,
                   s.p90, s.p99, s.max);
  }
}

// Where the time went: the phases stacked per cell, then their table overall and per task.
void phases(std::string& out, const DetailReport& d) {
  fmt::format_to(std::back_inserter(out),
                 "<h2>Where the time went <small>(successful probes, mean per cell; {} probes "
                 "with detail)</small></h2>\n",
                 d.probes);
  // Without cells only the chart is dropped; the percentile table is still written.
  if (!d.cells.empty()) phaseStack(out, d);
  out +=
      "<table class=\"phases\"><tr><th>task</th><th>phase</th><th>probes</th><th>p50</th>"
      "<th>p90</th><th>p99</th><th>max</th></tr>\n";
  phaseRows(out, "all", d.overall);
  for (const auto& [task, t] : d.tasks) phaseRows(out, TaskText(task), t);
  out +=
      "</table>\n<p class=\"none\">Percentiles by nearest rank; a probe's phase is summed "
      "over its redirects.</p>\n";
}

void outagePhases(std::string& out, const DetailReport& d) {
  // Without outages even the heading is left out, unlike the addresses and certificates, which say
  // that there are none. The empty text handed to `html::Table` below is therefore not needed for
  // an empty list.
  if (d.outages.empty()) return;
  auto it = std::back_inserter(out);
  out += "<h2>Outages: the phase that failed</h2>\n";
  html::Table(out, d.outages, "",
              "<table class=\"outage-phases\"><tr><th>start</th><th>end</th><th>phase</th>"
              "<th>failures</th><th>ran (median)</th><th>ran (longest)</th></tr>\n",
              [&](const OutagePhase& o) {
                // When no phase was named, the failures column holds only the number of failures
                // with detail. The two empty cells keep the row at six columns.
                if (!o.phase) {
                  fmt::format_to(it,
                                 "<tr><td>{}</td><td>{}</td><td>none named</td><td>{}</td>"
                                 "<td></td><td></td></tr>\n",
                                 FormatStamp(o.start), FormatStamp(o.end), o.withDetail);
                  return;
                }
                // The failures read as a part of those with detail: a count of 3 with `withDetail`
                // 5 gives "3 of 5". `o.phase` may be dereferenced only past the check above.
                fmt::format_to(
                    it,
                    "<tr><td>{}</td><td>{}</td><td><span class=\"swatch\" style=\"background:"
                    "{}\"></span>{}</td><td>{} of {}</td><td>{}</td><td>{}</td></tr>\n",
                    FormatStamp(o.start), FormatStamp(o.end),
                    kPhaseColours[static_cast<int>(*o.phase)], PhaseName(*o.phase), o.count,
                    o.withDetail, o.ranMedian, o.ranMax);
              });
}

void addresses(std::string& out, const DetailReport& d) {
  // Summed once before the table, as the common denominator of every row's share. With 12 such
  // failures, an address with 3 of them shows 25.0%; with none, `SharePercent` gives 0.
  const int64_t failed = FailedWithAddress(d);
  out += "<h2>Addresses dialled</h2>\n";
  html::Table(out, d.addresses, "<p class=\"none\">None named.</p>\n",
              "<table class=\"addresses\"><tr><th>address</th><th>proxy target</th>"
              "<th>hops</th><th>probes</th><th>failed</th><th>share of failures</th>"
              "<th>first</th><th>last</th></tr>\n",
              [&](const AddressUse& a) {
                fmt::format_to(
                    std::back_inserter(out),
                    "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{:.1f}%"
                    "</td><td>{}</td><td>{}</td></tr>\n",
                    Escape(a.addr), Escape(a.target), a.hops, a.probes, a.failed,
                    SharePercent(a.failed, failed), FormatStamp(a.first), FormatStamp(a.last));
              });
}

void certificates(std::string& out, const DetailReport& d) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "<h2>Certificates seen ({})</h2>\n", d.certificates.size());
  html::Table(out, d.certificates, "<p class=\"none\">No certificate record.</p>\n",
              "<table class=\"certificates\"><tr><th>subject</th><th>issuer</th><th>serial</th>"
              "<th>valid until</th><th>chain expires</th><th>tasks</th><th>first seen</th>"
              "<th>last seen</th></tr>\n",
              [&](const CertificateSeen& c) {
                // A certificate no longer current stays listed but gets the class "replaced". The
                // chain's expiry has a cell of its own, naming the subject and depth it comes
                // from, because it can differ from this certificate's own end date. All texts are
                // escaped before they enter the markup.
                fmt::format_to(
                    it,
                    "<tr{}><td>{}<div class=\"example\">sha256 {}</div></td><td>{}</td><td>{}</td>"
                    "<td>{}</td><td>{}<div class=\"example\">{}, depth {}</div></td><td>{}</td>"
                    "<td>{}</td><td>{}</td></tr>\n",
                    c.current ? "" : " class=\"replaced\"", Escape(c.subject), Escape(c.sha256),
                    Escape(c.issuer), Escape(c.serial), FormatUtcSecond(c.notAfter),
                    FormatUtcSecond(c.chainExpiry), Escape(c.chainExpirySubject),
                    c.chainExpiryDepth, Escape(c.tasks), FormatStamp(c.first), FormatStamp(c.last));
              });
  if (d.earliestExpiry) {
    fmt::format_to(it, "<p>Earliest expiry in use: {} ({} days left).</p>\n",
                   FormatUtcSecond(*d.earliestExpiry), d.DaysLeft());
  }
}

}  // namespace

// Kept apart from `DetailHtml` because the page places it elsewhere. An empty warning writes
// nothing, so no empty tile appears.
void DetailHtmlWarning(std::string& out, const Report& r) {
  std::string w = CertificateWarning(r.detail);
  if (w.empty()) return;
  fmt::format_to(std::back_inserter(out),
                 "<div class=\"tile disputed certificate-warning\"><b>certificate</b><span>{}"
                 "</span></div>\n",
                 Escape(w));
}

void DetailHtml(std::string& out, const Report& r) {
  // The four functions share one signature, so the compiler would not notice a swap: their order
  // must match the members of `DetailSections`.
  WriteDetail(out, r, {phases, outagePhases, addresses, certificates});
}

}  // namespace report
