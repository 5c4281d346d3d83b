#pragma once

// Reading a set of log files into the analysis: each file in turn through one record reader,
// whose records go straight to the analysis.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/records/records.h"

namespace report {

// The bytes AnalyzeFiles reads at a time, into one buffer reused for every file: a size that
// stays in the core's own cache while it is parsed.
inline constexpr size_t kAnalyzeReadBytes = size_t{256} << 10;

// Reads the files, in order, into a report, on the calling thread (the probe sink too); memory
// is bounded whatever the size of the input.
Report AnalyzeFiles(const std::vector<InputFile>& files, const Options& options,
                    std::function<void(const Probe&)> probeSink, std::vector<std::string> warnings);

}  // namespace report
