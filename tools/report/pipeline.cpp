// One thread reads and analyses, on purpose. Reader threads that parsed the next files and
// handed their records over in batches cost more than they saved: every byte read and every
// record was written on one core and read on the other, and the hand-overs woke a thread for
// each batch. On a 500-MB log set they took 0.44 s of CPU time for 0.30 s of wall time; one
// thread takes 0.20 s of each, about what `grep -c` takes to read the same files.

#include "tools/report/pipeline.h"

#include <memory>
#include <span>

namespace report {

Report AnalyzeFiles(const std::vector<InputFile>& files, const Options& options,
                    std::function<void(const Probe&)> probeSink,
                    std::vector<std::string> warnings) {
  Analyzer analyzer(options, std::move(probeSink));
  RecordReader reader([&analyzer](const Record& r) { analyzer.Add(r); });
  // What the analysis passes by: only counted, never handed on.
  reader.PassBy({Kind::Other, Kind::CacheLoad});
  std::vector<std::string> names;
  names.reserve(files.size());
  // Not a std::vector: it would clear every byte before the first read fills them.
  std::unique_ptr<char[]> buffer(new char[kAnalyzeReadBytes]);
  for (const InputFile& f : files) {
    ReadFileWith(f, reader, warnings, std::span<char>(buffer.get(), kAnalyzeReadBytes));
    names.push_back(f.path);
  }
  return analyzer.Finish(reader, std::move(names), std::move(warnings));
}

}  // namespace report
