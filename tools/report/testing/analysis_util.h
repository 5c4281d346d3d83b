#pragma once

// What the tests of the report share from its analysis up: hand-made log lines, and the
// analysis of a log's text.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/analysis/analysis.h"
#include "tools/report/testing/records_util.h"

namespace report::test {

// One record's line as the probe writes it: the stamp as in the log, the level by its name, the
// fields in their form in a line ("id=A0,took=20ms").
inline std::string L(std::string_view stamp, std::string_view level, std::string_view message,
                     std::string_view fields = {}) {
  return fixture::Line(T(stamp), platform::log::ParseLevel(level).value(), message,
                       fixture::FieldsOf(fields));
}

// The report on a log's text (one file, "x"), each probe handed to sink as the analysis ends it.
inline Report analyzeWith(const std::string& text, Options options,
                          std::function<void(const Probe&)> sink) {
  Analyzer a(options, std::move(sink));
  RecordReader reader([&](const Record& r) { a.Add(r); });
  reader.Feed(text);
  reader.EndOfFile();
  return a.Finish(reader, {"x"}, {});
}

// The same, each probe added to probes when that is given.
inline Report analyze(const std::string& text, Options options = {},
                      std::vector<Probe>* probes = nullptr) {
  return analyzeWith(text, options, [&](const Probe& p) {
    if (probes) probes->push_back(p);
  });
}

}  // namespace report::test
