#pragma once

// What the HTML pages share: the drawing width, the style sheet, escaping, the colours of the
// time-line cells, axis labels and "heading, then 'none' or a table".

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/time/duration.h"
#include "tools/report/analysis/analysis.h"

namespace report::html {

inline constexpr int kWidth = 1000;  // drawing width of every chart

// The text made safe inside an element or an attribute value.
std::string Escape(std::string_view s);
// The colour of a time-line cell from the share of its finished probes that failed.
std::string_view ShareColour(const Counts& c);
// The colour of a time-line cell that no running probe watched (and that holds no finished
// probe).
inline constexpr std::string_view kNotMonitoredColour = "#8c959f";
// The legend of the time-line cells: one entry for each colour in `used` (ShareColour's and
// kNotMonitoredColour), in the order of the shares.
std::string ShareLegend(const std::vector<std::string_view>& used, std::string_view style = {});
// Labels for a time axis from `from` to `to`: at most `most`, at the multiples of the first
// round step (1, 2, 5, 10, 15, 30 s; 1, 2, 5, 10, 15, 30 min; 1, 2, 3, 6, 12 h; 1, 2, 7 days,
// then whole weeks) that gives no more, written as finely as the step needs (so never twice
// the same): "13:07:30", "13:10", "01-04 13:10", "2027-01-04".
std::vector<std::pair<Millis, std::string>> TimeTicks(Millis from, Millis to, int most);
// The labels of a time axis from `from` to `to` (TimeTicks' `most` at the most) at height `y`
// of a drawing whose plot starts at `left`; `x` places a time.
void TimeAxis(std::string& out, Millis from, Millis to, int most, int y, int left,
              const std::function<double(Millis)>& x);
// The drawn width of a time-line cell `w` wide: with a gap of 1 to the next where it is wide
// enough to show one.
double CellWidth(double w);
// Adds `colour` to the colours a legend shows, once.
void UseColour(std::vector<std::string_view>& used, std::string_view colour);
// The top of a chart's axis for values up to `most` nanoseconds (1 at the least): the least of
// 1, 2 or 5 times a power of ten that is not below it.
double RoundTop(double most);
// A value on a duration axis, in nanoseconds, as the duration its label shows: past the largest
// a duration holds (a round top above a broken log's durations), the largest.
platform::Duration AxisDuration(double ns);
// The document's head, its style sheet (with `extraStyle` added) and the page's heading.
void PageStart(std::string& out, std::string_view title, std::string_view extraStyle = {});

// A table of `list`, one row per element written by `row`, after the table's opening and
// header row `head`; `none` in its place when the list is empty.
template <class List, class Row>
void Table(std::string& out, const List& list, std::string_view none, std::string_view head,
           Row row) {
  if (list.empty()) {
    out += none;
    return;
  }
  out += head;
  for (const auto& item : list) row(item);
  out += "</table>\n";
}

}  // namespace report::html
