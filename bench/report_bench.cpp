// Throughput of dravlik-report against `grep -c 'begin request'` over the same generated log
// set (50 full backups, 500 MB by default; DRAVLIK_REPORT_BENCH_MB changes the size), and the
// peak memory of a report over one file and over all of them: memory must not grow with the
// log size. DRAVLIK_REPORT_BENCH_DETAIL=1 writes the log with the probe's detail (phases,
// addresses, certificate records) on every outcome.
//
//   build/<dir>/bench/report_bench

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "platform/fs/fs.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/report.h"

namespace {

namespace fs = platform::fs;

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
    report::fixture::Options options = report::fixture::SteadyOptions(mb);
    if (const char* env = std::getenv("DRAVLIK_REPORT_BENCH_DETAIL")) {
      options.detail = std::string_view(env) == "1";
    }
    auto tally = report::fixture::Write(dir, options);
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

void BM_Report(benchmark::State& state) {
  LogSet& set = logSet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(report::bench::RunReport({set.dir}));
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["files"] = static_cast<double>(set.files.size());
  state.counters["MB"] = static_cast<double>(set.bytes) / (1024 * 1024);
}

void BM_GrepCount(benchmark::State& state) {
  LogSet& set = logSet();
  report::bench::GrepCount(state, set.files, set.dir, set.bytes);
}

void BM_PeakMemory(benchmark::State& state) {
  LogSet& set = logSet();
  double one = 0, all = 0;
  for (auto _ : state) {
    one = report::bench::ChildPeakMb({set.files.front()});
    all = report::bench::ChildPeakMb({set.dir});
  }
  state.counters["peak_MB_one_file"] = one;
  state.counters["peak_MB_all_files"] = all;
}

BENCHMARK(BM_Report)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
