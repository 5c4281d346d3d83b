/*
 * Supplies the building blocks of an HTML report: the opening of the document with its style
 * sheet, text escaping, the colours for failure shares with their legend, and the axes of the
 * charts. PageStart comes first and leaves the body open, so the caller writes the closing tags.
 * Colours go from ShareColour through UseColour into a list that ShareLegend reads, so a chart is
 * drawn before its legend. TimeAxis takes its ticks from TimeTicks and leaves their position to
 * the caller's function. No state is kept between calls.
 */
#include "tools/report/outputs/html_page.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace report::html {

namespace {

// Some values are tied to code elsewhere: the 200 pixels of .bar are the scale of the stage
// table's bars, and the legend's left margin of 60 matches where the charts' plot begins.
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

// Covers element text and attributes in double quotes; an apostrophe passes through, so a value
// must not go into a single-quoted attribute. Apply it once, since a second pass would turn &lt;
// into &amp;lt;.
std::string Escape(std::string_view s) {
  std::string out;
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

std::string_view ShareColour(const Counts& c) {
  // Tested first, because the share would otherwise divide by zero.
  if (c.Finished() == 0) return "#d0d7de";
  double share = static_cast<double>(c.failed) / static_cast<double>(c.Finished());
  if (share == 0) return "#2da44e";
  // The limits are exclusive: 1 failure in 20 is 0.05 and falls here, while 1 in 10 moves on to
  // the next colour.
  if (share < 0.1) return "#a6d96a";
  if (share < 0.5) return "#f2c744";
  if (share < 1) return "#f0883e";
  return "#cf222e";
}

// The entries appear in the order of the table, not in the order of use. The colours must be
// spelled exactly as ShareColour returns them, or their entry would be missing from the legend.
// The texts are already escaped and go in as they are.
std::string ShareLegend(const std::vector<std::string_view>& used, std::string_view style) {
  static constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
      {"#2da44e", "all succeeded"},
      {"#a6d96a", "&lt; 10% failed"},
      {"#f2c744", "&lt; 50% failed"},
      {"#f0883e", "&lt; 100% failed"},
      {"#cf222e", "all failed"},
      {"#d0d7de", "no finished probe"},
      {kNotMonitoredColour, "not monitored"},
  };
  std::string out = "<div class=\"legend share\"";
  if (!style.empty()) out += " style=\"" + std::string(style) + "\"";
  out += ">";
  for (const auto& [colour, text] : kEntries) {
    if (std::find(used.begin(), used.end(), colour) == used.end()) continue;
    out += "<span><span class=\"swatch\" style=\"background:";
    out += colour;
    out += "\"></span>";
    out += text;
    out += "</span>";
  }
  return out + "</div>\n";
}

std::vector<std::pair<Millis, std::string>> TimeTicks(Millis from, Millis to, int most) {
  constexpr Millis s = 1000, m = 60 * s;
  static constexpr Millis kSteps[] = {
      s,           2 * s,       5 * s,        10 * s, 15 * s,     30 * s,    m,
      2 * m,       5 * m,       10 * m,       15 * m, 30 * m,     kHourMs,   2 * kHourMs,
      3 * kHourMs, 6 * kHourMs, 12 * kHourMs, kDayMs, 2 * kDayMs, 7 * kDayMs};
  // With a limit of 0 the doubling loop below could not end, as a quotient of 0 would still
  // satisfy its condition.
  most = std::max(most, 1);
  Millis step = 0;
  for (Millis k : kSteps) {
    // A quotient below the limit means at most that many ticks, counting both ends. For one hour
    // and a limit of 8, 5 minutes gives 12 and fails, 10 minutes gives 6 and is taken.
    if ((to - from) / k < most) {
      step = k;
      break;
    }
  }
  if (step == 0) {
    step = 7 * kDayMs;
    while ((to - from) / step >= most) step *= 2;
  }
  const bool oneDay = FloorDiv(from, kDayMs) == FloorDiv(to, kDayMs);
  std::vector<std::pair<Millis, std::string>> ticks;
  // Starts at the first multiple of the step that is not before the start. Subtracting 1 keeps a
  // start that is itself a multiple: with a step of 600000, 600000 stays and 600001 moves to
  // 1200000.
  for (Millis t = (FloorDiv(from - 1, step) + 1) * step; t <= to; t += step) {
    const std::string stamp = FormatStamp(t);
    // The label shows what the step can tell apart: the date for steps of a day or more, seconds
    // for steps below a minute, otherwise hours and minutes, with month and day in front when the
    // range touches more than one day.
    std::string label = step >= kDayMs ? stamp.substr(0, 10)
                        : step < m     ? stamp.substr(11, 8)
                        : oneDay       ? stamp.substr(11, 5)
                                       : stamp.substr(5, 11);
    ticks.emplace_back(t, std::move(label));
  }
  return ticks;
}

void TimeAxis(std::string& out, Millis from, Millis to, int most, int y, int left,
              const std::function<double(Millis)>& x) {
  for (const auto& [t, label] : TimeTicks(from, to, most)) {
    const double tx = x(t);
    // Near the edges the text is anchored at its start or end, so that it is not cut off by the
    // drawing's border.
    std::string_view anchor = tx < left + 30 ? "start" : tx > kWidth - 50 ? "end" : "middle";
    fmt::format_to(std::back_inserter(out),
                   "<text x=\"{:.1f}\" y=\"{}\" class=\"axis tick\" text-anchor=\"{}\">{}</text>\n",
                   tx, y, anchor, Escape(label));
  }
}

// Cells wider than 3 pixels give up one as a gap, so 10 becomes 9. Narrower ones touch, and 0.5 is
// the least, so that very many cells still leave a mark.
double CellWidth(double w) { return std::max(w - (w > 3 ? 1 : 0), 0.5); }

void UseColour(std::vector<std::string_view>& used, std::string_view colour) {
  if (std::find(used.begin(), used.end(), colour) == used.end()) used.push_back(colour);
}

// Gives the smallest 1, 2 or 5 times a power of ten that is not below the value: 3000 becomes 5000
// and 6000 becomes 10000. Values up to 1 give 1, so the result can be divided by.
double RoundTop(double most) {
  double top = 1;
  while (top < most) {
    if (top * 2 >= most) return top * 2;
    if (top * 5 >= most) return top * 5;
    top *= 10;
  }
  return top;
}

// RoundTop can go past the int64 range, as a value near its limit rounds up to 1e19, and
// converting such a double would be undefined behaviour.
platform::Duration AxisDuration(double ns) {
  // 2^63: the first nanosecond count an int64 cannot hold.
  return platform::Duration(ns >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(ns));
}

// Title and style go in unescaped, so they must be ready for the page as passed. The extra style
// follows the common one, so its rules win over equally specific ones.
void PageStart(std::string& out, std::string_view title, std::string_view extraStyle) {
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>";
  out += title;
  out += "</title>\n<style>";
  out += kStyle;
  out += extraStyle;
  out += "</style></head><body>\n<h1>";
  out += title;
  out += "</h1>\n";
}

}  // namespace report::html
