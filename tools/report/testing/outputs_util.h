#pragma once

// What the tests of the report share from its outputs up: the analysis of a log's text with the
// CSV row of each probe.

#include <string>
#include <vector>

#include "tools/report/outputs/outputs.h"
#include "tools/report/testing/analysis_util.h"

namespace report::test {

// The report on a log's text, each probe's CSV row added to rows as the probe is handed on (and
// the probe to probes, when that is given).
inline Report analyze(const std::string& text, Options options, std::vector<Probe>* probes,
                      std::vector<std::string>* rows) {
  return analyzeWith(text, options, [&](const Probe& p) {
    if (probes) probes->push_back(p);
    if (rows) rows->push_back(CsvRow(p));
  });
}

}  // namespace report::test
