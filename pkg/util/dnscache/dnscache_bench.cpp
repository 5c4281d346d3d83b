// The cost of a dial of a cached name: a shared-lock look-up and the joining of two strings,
// with no network exchange and no exclusive lock, so threads do not slow each other down.
// Records below the logger's level (info) are dropped before they are formatted.

#include <benchmark/benchmark.h>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"

namespace {

void BM_ResolveAddrCached(benchmark::State& state) {
  dnscache::storeEntry("api.bench.test", {"192.0.2.1", "192.0.2.2"});
  platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto addr = dnscache::ResolveAddr(ctx, "api.bench.test:443");
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_ResolveAddrCached)->ThreadRange(1, 4)->UseRealTime();

void BM_ResolveAddrIPLiteral(benchmark::State& state) {
  platform::Context ctx = platform::Context::Background();
  for (auto _ : state) {
    auto addr = dnscache::ResolveAddr(ctx, "192.0.2.1:443");
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_ResolveAddrIPLiteral);

}  // namespace

BENCHMARK_MAIN();
