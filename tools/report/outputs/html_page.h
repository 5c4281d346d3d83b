#pragma once

// What the HTML pages share: the drawing width, the style sheet, escaping, the colours of the
// time-line cells, axis labels and "heading, then 'none' or a table".

#include <string>
#include <string_view>

#include "tools/report/analysis/analysis.h"

namespace report::html {

inline constexpr int kWidth = 1000;  // drawing width of every chart

// The text made safe inside an element or an attribute value.
std::string Escape(std::string_view s);
// The colour of a time-line cell from the share of its finished probes that failed.
std::string_view ShareColour(const Counts& c);
// The text-anchor of axis label k of `labels`: the first label starts at its cell, the last
// ends there, the others are centred on it.
std::string_view Anchor(int k, int labels);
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
