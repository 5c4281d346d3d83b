// The report pipeline on hostile log bytes: the record reader fed in slices of an input-chosen
// size, the analysis with options from the first bytes, then the text, JSON, HTML and CSV
// renderings. The input is a 13-byte head and the log:
//   byte 0      bit 0: --since, bit 1: --until, bits 2-4: --bucket 1ms (1), chosen (2), 1s (3),
//               none (others: a fixed bucket over a long span makes 20,000 cells, slow to check)
//   bytes 1-4   --since as seconds from 2026-12-15 00:00:00 (signed, little-endian)
//   bytes 5-8   --until the same way
//   bytes 9-11  the chosen bucket: (1 + bytes 9-10) ms shifted left by byte 11 % 48 (capped)
//   byte 12     the slice size, 1 to 256
// Properties, besides no crash, no exception and bounded memory (libFuzzer's limits):
// - no control byte from the log reaches the text report (C0 other than the line breaks it
//   writes, DEL, C1 in UTF-8);
// - no "<" from the log reaches the HTML unescaped: the HTML of the log with every "<" turned
//   into "~" holds as many "<" as the HTML of the log itself;
// - no CSV cell that is not a number starts with "=", "+", "-", "@", TAB or CR;
// - the JSON report is valid JSON.

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"

namespace {

using report::Millis;

void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) {
    std::fprintf(stderr, "report_fuzz: property violated: %s: %.*s\n", what,
                 static_cast<int>(std::min<size_t>(shown.size(), 400)), shown.data());
    std::abort();
  }
}

int32_t le32(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

struct Output {
  std::string text, json, html;
  std::vector<std::string> csv;
};

Output run(const report::Options& options, std::string_view log, size_t slice) {
  Output o;
  report::Analyzer analyzer(options, [&o](const report::Probe& p) {
    if (o.csv.size() < 100000) o.csv.push_back(report::CsvRow(p));
  });
  report::RecordReader reader([&analyzer](const report::Record& r) { analyzer.Add(r); });
  for (size_t at = 0; at < log.size(); at += slice) reader.Feed(log.substr(at, slice));
  reader.EndOfFile();
  report::Report r = analyzer.Finish(reader, {"dravlik.log"}, {});
  o.text = report::RenderText(r);
  o.json = report::RenderJson(r);
  o.html = report::RenderHtml(r);
  return o;
}

bool isNumber(std::string_view cell) {
  if (cell.starts_with('-')) cell.remove_prefix(1);
  return !cell.empty() && cell.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The cells of CSV rows: quoted ones unquoted.
void checkCsv(const std::string& row) {
  size_t i = 0;
  while (i < row.size()) {
    std::string cell;
    if (row[i] == '"') {
      for (++i; i < row.size(); ++i) {
        if (row[i] == '"') {
          if (i + 1 < row.size() && row[i + 1] == '"') {
            cell += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          cell += row[i];
        }
      }
    } else {
      size_t end = row.find_first_of(",\r", i);
      if (end == std::string::npos) end = row.size();
      cell.assign(row, i, end - i);
      i = end;
    }
    require(cell.empty() || isNumber(cell) ||
                std::string_view("=+-@\t\r").find(cell[0]) == std::string_view::npos,
            "no CSV cell starts a formula", row);
    if (i < row.size() && row[i] == ',') {
      ++i;
    } else {
      require(row.substr(i) == "\r\n", "a CSV row ends in CR LF", row);
      break;
    }
  }
}

size_t count(std::string_view s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 13) return 0;
  static const Millis base = *report::ParseStamp("2026-12-15 00:00:00.000");
  report::Options options;
  if (bytes[0] & 1) options.since = base + Millis{le32(bytes + 1)} * 1000;
  if (bytes[0] & 2) options.until = base + Millis{le32(bytes + 5)} * 1000;
  switch ((bytes[0] >> 2) & 7) {
    case 1: options.bucket = platform::Millisecond; break;
    case 2: {
      int64_t ms = 1 + (int64_t{bytes[9]} | int64_t{bytes[10]} << 8);
      int shift = bytes[11] % 48;
      int64_t ns = ms * 1'000'000;
      ns = shift >= 63 - 37 || (ns << shift) >> shift != ns ? INT64_MAX : ns << shift;
      options.bucket = platform::Duration(ns);
      break;
    }
    case 3: options.bucket = platform::Second; break;
    default: break;
  }
  const size_t slice = 1 + size_t{bytes[12]};
  std::string_view log(reinterpret_cast<const char*>(bytes) + 13, size - 13);

  try {
    Output o = run(options, log, slice);

    for (size_t i = 0; i < o.text.size(); ++i) {
      auto c = static_cast<unsigned char>(o.text[i]);
      require((c >= 0x20 || c == '\n') && c != 0x7f, "no control byte in the text report",
              std::string_view(o.text).substr(i >= 40 ? i - 40 : 0, 80));
      require(!(c == 0xc2 && i + 1 < o.text.size() &&
                static_cast<unsigned char>(o.text[i + 1]) >= 0x80 &&
                static_cast<unsigned char>(o.text[i + 1]) <= 0x9f),
              "no C1 control in the text report", std::string_view(o.text).substr(i >= 40 ? i - 40 : 0, 80));
    }

    for (const std::string& row : o.csv) checkCsv(row);

    boost::system::error_code ec;
    boost::json::parse(o.json, ec);
    require(!ec, "the JSON report is JSON", o.json);

    if (log.find('<') != std::string_view::npos) {
      std::string tamed(log);
      std::replace(tamed.begin(), tamed.end(), '<', '~');
      Output t = run(options, tamed, slice);
      require(count(o.html, '<') == count(t.html, '<'), "no \"<\" from the log in the HTML");
    }
  } catch (const std::exception& e) {
    require(false, "no exception", e.what());
  }
  return 0;
}
