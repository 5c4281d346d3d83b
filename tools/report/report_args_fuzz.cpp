// The report's small parsers: the --since/--until time argument, the record head (time stamp
// and level) with its fields split, and the probe fields. The first byte chooses the parser;
// the rest is its text. Properties, besides no crash and no exception:
// - a time argument that is accepted prints back (FormatStamp) as the text, completed with
//   zeros and with "T" read as a space; a refused one says "invalid time";
// - FormatMillis of any count reads back (ParseDuration) as that count where a duration holds it;
// - a line read as a record has the time stamp it starts with, a message and fields taken from
//   the line, and fields that parse as probe fields;
// - probe fields that parse hold a non-empty id, and "id=<id>,took=<took>" parses back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "platform/time/duration.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"

namespace {

void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) {
    std::fprintf(stderr, "report_args_fuzz: property violated: %s: %.*s\n", what,
                 static_cast<int>(shown.size()), shown.data());
    std::abort();
  }
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void timeArg(std::string_view text) {
  auto t = report::ParseTimeArg(text);
  if (!t.ok()) {
    require(t.error().Message().starts_with("invalid time \""), "a refused time says so", text);
    return;
  }
  std::string full(text);
  if (full.size() > 10 && full[10] == 'T') full[10] = ' ';
  std::string printed = report::FormatStamp(*t);
  require(printed.size() == 23 && printed.starts_with(full), "an accepted time prints back", text);
  require(printed.substr(full.size()).find_first_not_of(" :.0") == std::string::npos,
          "a shorter time is completed with zeros", text);
  auto again = report::ParseStamp(printed);
  require(again && *again == *t, "a printed time stamp reads back", printed);
}

void millis(std::string_view text) {
  if (text.size() < 8) return;
  int64_t ms;
  std::memcpy(&ms, text.data(), sizeof ms);
  std::string printed = report::FormatMillis(ms);
  constexpr int64_t kMost = INT64_MAX / 1'000'000;
  if (ms > -kMost && ms < kMost) {
    auto d = platform::ParseDuration(printed);
    require(d.ok() && d->Nanoseconds() == ms * 1'000'000, "FormatMillis reads back", printed);
  }
}

void recordLine(std::string_view line) {
  line = line.substr(0, line.find('\n'));  // one line
  int records = 0;
  report::RecordReader reader([&](const report::Record& r) {
    ++records;
    require(report::FormatStamp(r.time) == line.substr(0, 23), "a record has its line's stamp",
            line);
    require(line.find(r.message) != std::string_view::npos, "the message is from the line", line);
    if (!r.fields.empty()) {
      report::ProbeFields pf;
      require(report::ParseProbeFields(r.fields, pf), "the fields parse", line);
      // A CR before the line's end (or at the end of a file cut after it) is part of the line
      // end, not of the fields.
      std::string_view content = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
      require(content.ends_with(r.fields) || r.lines > 1, "the fields end the line", line);
    }
  });
  reader.Feed(line);
  reader.EndOfFile();
  require(records + reader.SkippedLines() >= 1 || line.empty(), "a line is a record or skipped",
          line);
}

void fields(std::string_view text) {
  report::ProbeFields pf;
  if (!report::ParseProbeFields(text, pf)) return;
  require(!pf.id.empty() && within(pf.id, text) && within(pf.took, text),
          "fields are taken from the text", text);
  std::string again = "id=" + std::string(pf.id);
  if (!pf.took.empty()) again += ",took=" + std::string(pf.took);
  report::ProbeFields pf2;
  require(report::ParseProbeFields(again, pf2) && pf2.id == pf.id && pf2.took == pf.took,
          "fields print and parse back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  try {
    switch (bytes[0] % 4) {
      case 0: timeArg(text); break;
      case 1: millis(text); break;
      case 2: recordLine(text); break;
      default: fields(text); break;
    }
  } catch (const std::exception& e) {
    require(false, "no exception", e.what());
  }
  return 0;
}
