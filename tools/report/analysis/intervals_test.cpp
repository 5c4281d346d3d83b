// Outages and degraded intervals from the probes' outcomes.

#include "tools/report/analysis/intervals.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/time/duration.h"

namespace report {
namespace {

using platform::Duration;
using platform::Second;

struct Step {
  Millis at;  // seconds: begin at, outcome 1 s later
  std::string task;
  bool ok;
};

IntervalFinder find(const std::vector<Step>& steps) {
  IntervalFinder f(Duration(60 * Second));
  for (const Step& s : steps) {
    if (s.task == "restart") {
      f.Break();
      continue;
    }
    f.Finished(s.at * 1000, s.at * 1000 + 1000, s.task, s.ok,
               s.ok ? Stage::None : Stage::ConnectRefused, 0, s.ok ? "" : "refused");
  }
  f.Break();
  return f;
}

TEST(IntervalFinder, ASingleFailureIsDegradedNotAnOutage) {
  auto f = find({{0, "A", true}, {1, "B", true}, {3, "A", false}, {4, "B", true}, {6, "A", true}});
  EXPECT_TRUE(f.Outages().empty());
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].failed, 1);
  EXPECT_EQ(f.Degraded()[0].probes, 1);
  EXPECT_EQ(f.Degraded()[0].tasks, "A");
  EXPECT_EQ(f.Degraded()[0].cause, Stage::ConnectRefused);
}

TEST(IntervalFinder, BothTasksFailingIsAnOutageWithExactBoundaries) {
  auto f = find({{0, "A", true},
                 {1, "B", true},  // ends at 2 s
                 {3, "A", false},
                 {4, "B", false},
                 {6, "A", false},
                 {7, "B", false},  // ends at 8 s
                 {9, "A", true},
                 {10, "B", true}});
  ASSERT_EQ(f.Outages().size(), 1u);
  const Interval& o = f.Outages()[0];
  EXPECT_EQ(o.start, 3000);  // the first failure's begin, after the last success (2 s)
  EXPECT_EQ(o.end, 8000);    // the last failure's outcome
  EXPECT_EQ(o.failed, 4);
  EXPECT_EQ(o.tasks, "AB");
  EXPECT_TRUE(f.Degraded().empty());
}

TEST(IntervalFinder, OutageStartsNoEarlierThanTheSuccessBeforeIt) {
  // B's failure began before A's success ended: the outage starts at that success.
  IntervalFinder f;
  f.Finished(0, 5000, "A", true, Stage::None, 0, "");
  f.Finished(1000, 6000, "B", false, Stage::ConnectTimeout, 0, "t");
  f.Finished(6000, 7000, "A", false, Stage::ConnectTimeout, 0, "t");
  f.Break();
  ASSERT_EQ(f.Outages().size(), 1u);
  EXPECT_EQ(f.Outages()[0].start, 5000);
  EXPECT_EQ(f.Outages()[0].end, 7000);
}

TEST(IntervalFinder, OneTaskFailingAloneIsNeverAnOutage) {
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) {
    steps.push_back({i * 2, "A", false});
    steps.push_back({i * 2 + 1, "B", true});
  }
  auto f = find(steps);
  EXPECT_TRUE(f.Outages().empty());
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].failed, 20);
  EXPECT_EQ(f.Degraded()[0].probes, 39);  // from the first failure to the last
  EXPECT_EQ(f.Degraded()[0].start, 0);
  EXPECT_EQ(f.Degraded()[0].end, 39'000);
}

// Failures with no success between them are one interval however far apart; a restart ends
// it.
TEST(IntervalFinder, OnlyASuccessOrARestartEndsAnInterval) {
  auto f = find({{0, "A", false},
                 {100, "B", true},
                 {200, "B", false},
                 {300, "A", false},
                 {301, "B", false},
                 {0, "restart", true},
                 {400, "A", false},
                 {401, "B", false}});
  ASSERT_EQ(f.Outages().size(), 2u);
  EXPECT_EQ(f.Outages()[0].start, 200'000);
  EXPECT_EQ(f.Outages()[0].end, 302'000);
  EXPECT_EQ(f.Outages()[0].failed, 3);
  EXPECT_EQ(f.Outages()[1].start, 400'000);
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].end, 1000);
}

}  // namespace
}  // namespace report
