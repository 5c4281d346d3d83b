#pragma once

// Reading a set of log files into the analysis on several threads: reader threads parse whole
// files into batches of records, and the analysis takes them in file order on the calling
// thread, so the report is the same as from one reader.

#include <functional>
#include <string>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/records/records.h"

namespace report {

// Reads the files, in order, into a report. `threads` reader threads at most (0: one per
// core); memory is bounded whatever the size of the input. The probe sink is called on the
// calling thread.
Report AnalyzeFiles(const std::vector<InputFile>& files, const Options& options,
                    std::function<void(const Probe&)> probeSink,
                    std::vector<std::string> warnings, unsigned threads = 0);

}  // namespace report
