// The CSV rows: one per probe.

#include <iterator>

#include <fmt/format.h>

#include "tools/report/outputs/outputs.h"

namespace report {

namespace {

// RFC 4180: quoted when it holds a comma, a quote or a line break; quotes doubled. A text from
// the log that a spreadsheet would read as a formula (it starts with = + - @, a tab or a CR)
// gets a leading "'".
void csvField(std::string& out, std::string_view v) {
  const bool formula = !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos;
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    if (formula) out += '\'';
    out += v;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string CsvHeader() {
  return "run,id,task,begin,end,took_ms,result,stage,http_code,error,connect_limit\r\n";
}

std::string CsvRow(const Probe& p) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{},", p.run);
  csvField(out, p.id);
  out += ',';
  csvField(out, p.task);
  fmt::format_to(it, ",{},{},", FormatStamp(p.begin), p.end ? FormatStamp(*p.end) : "");
  if (p.end) fmt::format_to(it, "{:.3f}", static_cast<double>(p.took.Nanoseconds()) / 1e6);
  out += ',';
  out += !p.end ? "unfinished" : p.disputed ? "disputed" : p.ok ? "ok" : "failed";
  out += ',';
  const bool failed = p.end && !p.ok && !p.disputed;
  if (failed) out += StageKey(p.stage);
  out += ',';
  if (p.httpCode != 0) fmt::format_to(it, "{}", p.httpCode);
  out += ',';
  if (failed) csvField(out, p.error);
  out += ',';
  if (p.key != p.task) csvField(out, p.key);
  out += "\r\n";
  return out;
}

std::string CsvGapRow(const Gap& g) {
  return fmt::format(",,,{},{},{}.000,not-monitored,{},,,\r\n", FormatStamp(g.start),
                     FormatStamp(g.end), g.end - g.start, GapKindName(g.why));
}

}  // namespace report
