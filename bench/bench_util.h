#pragma once

// What report_bench and fleet_bench share: running a report with its output thrown away, its
// peak memory in a child process, and `grep -c` over the same files as the yardstick.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/io/io.h"
#include "tools/report/report.h"

namespace report::bench {

class NullWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view p) override {
    return {static_cast<int64_t>(p.size()), {}};
  }
};

inline int RunReport(const std::vector<std::string>& args) {
  NullWriter out, err;
  return report::Run(args, out, err);
}

// Peak resident memory (MB) of a child process that runs the report.
inline double ChildPeakMb(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(RunReport(args) >= 2 ? 1 : 0);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

// `grep -c 'begin request'` over the files, its counts written into `dir`, once an iteration.
inline void GrepCount(benchmark::State& state, const std::vector<std::string>& files,
                      const std::string& dir, int64_t bytes) {
  std::string cmd = "grep -c 'begin request'";
  for (const std::string& f : files) cmd += " '" + f + "'";
  // Not to /dev/null: GNU grep notices that and stops at the first match.
  cmd += " >'" + dir + "/counts.out'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace report::bench
