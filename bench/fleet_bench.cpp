// Throughput of `dravlik-report --fleet` over 20 machines' folders of 50 MB each (1 GB, 50 full
// backups per machine; DRAVLIK_FLEET_BENCH_MACHINES and DRAVLIK_FLEET_BENCH_MB change the
// sizes), against `grep -c 'begin request'` over the same files, and the peak memory of the
// fleet run: two machines are read at a time, so it must stay that of two.
//
//   build/<dir>/bench/fleet_bench

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_util.h"
#include "platform/fs/fs.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/report.h"

namespace {

namespace fs = platform::fs;

// The generated fleet, made once and removed at exit: each machine in its own zone (the hours
// from -9 to +10), starting at the same UTC instant, every fifth one with a 3-minute outage at
// the same UTC time and every seventh with one of its own.
struct FleetSet {
  std::string dir;
  std::vector<std::string> machineArgs;
  std::vector<std::string> files;
  int64_t bytes = 0;

  FleetSet() {
    char tmpl[] = "/tmp/dravlik-fleet-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    int machines = 20;
    int64_t mb = 50;
    if (const char* env = std::getenv("DRAVLIK_FLEET_BENCH_MACHINES")) machines = std::atoi(env);
    if (const char* env = std::getenv("DRAVLIK_FLEET_BENCH_MB")) mb = std::atoll(env);
    const report::Millis start = *report::ParseStamp("2026-12-15 00:00:00.000");
    for (int i = 0; i < machines; ++i) {
      int hours = i - 9;
      std::string sub = (std::filesystem::path(dir) / fmt::format("m{:02d}", i)).string();
      if (fs::MkdirAll(sub, 0755)) std::abort();
      report::fixture::Options o = report::fixture::SteadyOptions(mb);
      o.start = start + static_cast<report::Millis>(hours) * 3'600'000;
      if (i % 5 == 0) o.outages.emplace_back(3'600'000, 3'780'000);
      if (i % 7 == 3) o.outages.emplace_back(7'200'000 + i * 60'000, 7'380'000 + i * 60'000);
      auto tally = report::fixture::Write(sub, o);
      bytes += tally.bytes;
      for (const std::string& f : tally.files) {
        files.push_back((std::filesystem::path(sub) / f).string());
      }
      machineArgs.push_back(
          fmt::format("{}={}{:02d}:00", sub, hours < 0 ? '-' : '+', hours < 0 ? -hours : hours));
    }
  }
  ~FleetSet() {
    for (const std::string& f : files) (void)fs::Remove(f);
    for (const std::string& m : machineArgs) (void)fs::Remove(m.substr(0, m.rfind('=')));
    (void)fs::Remove((std::filesystem::path(dir) / "counts.out").string());
    (void)fs::Remove(dir);
  }

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--fleet", "--format", "json"};
    a.insert(a.end(), machineArgs.begin(), machineArgs.end());
    return a;
  }
};

FleetSet& fleetSet() {
  static FleetSet set;
  return set;
}

void BM_Fleet(benchmark::State& state) {
  FleetSet& set = fleetSet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(report::bench::RunReport(set.args()));
  }
  state.SetBytesProcessed(state.iterations() * set.bytes);
  state.counters["machines"] = static_cast<double>(set.machineArgs.size());
  state.counters["files"] = static_cast<double>(set.files.size());
  state.counters["MB"] = static_cast<double>(set.bytes) / (1024 * 1024);
}

void BM_GrepCount(benchmark::State& state) {
  FleetSet& set = fleetSet();
  report::bench::GrepCount(state, set.files, set.dir, set.bytes);
}

void BM_FleetPeakMemory(benchmark::State& state) {
  FleetSet& set = fleetSet();
  double peak = 0;
  for (auto _ : state) peak = report::bench::ChildPeakMb(set.args());
  state.counters["peak_MB"] = peak;
}

BENCHMARK(BM_Fleet)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FleetPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
