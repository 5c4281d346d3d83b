// Throughput of dravlik-report against `grep -c 'begin request'` over the same generated log
// set (50 full backups, 500 MB by default; DRAVLIK_REPORT_BENCH_MB changes the size), and the
// peak memory of a report over one file and over all of them: memory must not grow with the
// log size.
//
//   build/<dir>/tools/report/report_bench

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "tools/report/fixture.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"

namespace {

namespace fs = platform::fs;

class NullWriter : public platform::Writer {
 public:
  platform::WriteResult Write(std::string_view p) override {
    return {static_cast<int64_t>(p.size()), {}};
  }
};

// The generated log set, made once and removed at exit.
struct LogSet {
  std::string dir;
  std::vector<std::string> files;
  int64_t bytes = 0;

  LogSet() {
    char tmpl[] = "/tmp/dravlik-report-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    int64_t mb = 500;
    if (const char* env = std::getenv("DRAVLIK_REPORT_BENCH_MB")) mb = std::atoll(env);
    auto tally = report::fixture::Write(dir, report::fixture::SteadyOptions(mb));
    bytes = tally.bytes;
    for (const std::string& f : tally.files) {
      files.push_back((std::filesystem::path(dir) / f).string());
    }
  }
  ~LogSet() {
    for (const std::string& f : files) (void)fs::Remove(f);
    (void)fs::Remove((std::filesystem::path(dir) / "counts.out").string());
    (void)fs::Remove(dir);
  }
};

LogSet& logSet() {
  static LogSet set;
  return set;
}

int64_t runReport(const std::vector<std::string>& args) {
  NullWriter out, err;
  return report::Run(args, out, err);
}

void BM_Report(benchmark::State& state) {
  LogSet& set = logSet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(runReport({set.dir}));
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["files"] = static_cast<double>(set.files.size());
  state.counters["MB"] = static_cast<double>(set.bytes) / (1024 * 1024);
}

void BM_GrepCount(benchmark::State& state) {
  LogSet& set = logSet();
  std::string cmd = "grep -c 'begin request'";
  for (const std::string& f : set.files) cmd += " '" + f + "'";
  // Not to /dev/null: GNU grep notices that and stops at the first match.
  cmd += " >'" + set.dir + "/counts.out'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
}

// Peak resident memory (MB) of a child process that reports over the given files.
double childPeakMb(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    NullWriter out, err;
    ::_exit(report::Run(args, out, err) >= 2 ? 1 : 0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024;  // ru_maxrss is in KiB
}

void BM_PeakMemory(benchmark::State& state) {
  LogSet& set = logSet();
  double one = 0, all = 0;
  for (auto _ : state) {
    one = childPeakMb({set.files.front()});
    all = childPeakMb({set.dir});
  }
  state.counters["peak_MB_one_file"] = one;
  state.counters["peak_MB_all_files"] = all;
}

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
