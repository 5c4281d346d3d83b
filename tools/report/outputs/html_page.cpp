/*
 * Supplies the common pieces of the HTML pages: a base style sheet, text escaping, and small
 * choices of colour and label position. PageStart appends to the caller's string and leaves the
 * body element open, so the page's own content and closing tags must follow it. The other
 * functions depend only on their arguments.
 */
#include "tools/report/outputs/html_page.h"

namespace report::html {

namespace {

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

// Works in one pass, so the ampersands it writes are not escaped again. Single quotes pass through
// unchanged, which means attribute values must be put in double quotes.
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
  // Tested first, since the share below would divide by zero.
  if (c.Finished() == 0) return "#d0d7de";
  double share = static_cast<double>(c.failed) / static_cast<double>(c.Finished());
  // Each test relies on the ones above it. 1 failed of 20 gives 0.05 and "#a6d96a"; 10 of 20 gives
  // exactly 0.5, which is past the third limit, so "#f0883e". Only a cell where everything
  // finished has failed reaches the last return.
  if (share == 0) return "#2da44e";
  if (share < 0.1) return "#a6d96a";
  if (share < 0.5) return "#f2c744";
  if (share < 1) return "#f0883e";
  return "#cf222e";
}

std::string_view Anchor(int k, int labels) {
  // Comes before the test for the last label, so a single label (k = 0, labels = 1) gets "start".
  if (k == 0) return "start";
  return k == labels - 1 ? "end" : "middle";
}

// Both `title` and `extraStyle` are written as they are, so the title must already be escaped. The
// extra style follows kStyle, so its rules win over equal ones there.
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
