#pragma once

// Reading a set of log files into the analysis: each file in turn through one record reader,
// whose records go straight to the analysis.

#include <functional>
#include <string>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/records/records.h"

namespace report {

// Reads the files, in order, into a report, on the calling thread (the probe sink too); memory
// is bounded whatever the size of the input.
Report AnalyzeFiles(const std::vector<InputFile>& files, const Options& options,
                    std::function<void(const Probe&)> probeSink, std::vector<std::string> warnings);

}  // namespace report
