// Latency quantiles from the histogram.

#include "tools/report/analysis/histogram.h"

#include <gtest/gtest.h>

#include "platform/time/duration.h"

namespace report {
namespace {

using platform::Duration;
using platform::Millisecond;

// Checks the quantiles of 1 to 1000 ms, where the nearest-rank value is known in advance, and
// those of a single value.
TEST(Histogram, QuantilesWithinTheBinResolution) {
  Histogram h;
  for (int i = 1; i <= 1000; ++i) h.Add(Duration(i * Millisecond));
  auto isNear = [](Duration got, double wantMs) {
    double g = static_cast<double>(got.Nanoseconds()) / 1e6;
    EXPECT_NEAR(g, wantMs, wantMs * 0.05);
  };
  isNear(h.Quantile(0.5), 500);
  isNear(h.Quantile(0.9), 900);
  isNear(h.Quantile(0.99), 990);
  EXPECT_EQ(h.Max(), Duration(1000 * Millisecond));
  Histogram one;
  one.Add(Duration(37 * Millisecond));
  // Rank ceil(0.5 * 1) = 1 is also the count, so the answer comes from the exact maximum, not a
  // bin's middle.
  EXPECT_EQ(one.Quantile(0.5), Duration(37 * Millisecond));
}

}  // namespace
}  // namespace report
