// The analysis on hand-made logs: hours, days and cells when the clock goes back, --since and
// --until, outcomes without their begin, failure texts, name resolutions.

#include "tools/report/analysis/analysis.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/report/testing/analysis_util.h"

namespace report {
namespace {

using test::analyze;
using test::L;
using test::T;
using ::testing::ElementsAre;

// Hours, days and time-line cells are found from the probe before when a probe falls into
// the same one: probes that go back to an earlier hour (a clock set back) and times before 1970
// must still land in their own.
TEST(Analyzer, HoursDaysAndCellsWhenTheClockGoesBack) {
  const char* const begins[] = {"1969-12-31 23:59:59.000", "1970-01-01 00:00:01.000",
                                "1969-12-31 23:30:00.000", "1970-01-01 01:00:00.000",
                                "1970-01-01 00:59:59.999"};
  const bool ok[] = {true, false, true, true, false};
  std::string log;
  for (int i = 0; i < 5; ++i) {
    const std::string id = fmt::format("id=A{}", i);
    const Millis end = T(begins[i]) + 5;
    log += L(begins[i], "info", "begin request", id);
    log +=
        ok[i] ? L(FormatStamp(end), "info", "success, got ok", id + ",took=5ms")
              : L(FormatStamp(end), "error", "got http code 500 (09903), raw: x", id + ",took=5ms");
  }
  Options o;
  o.bucket = platform::Duration(kHourMs * 1'000'000);
  Report r = analyze(log, o);
  auto counts = [](const Counts& c) { return std::pair<int64_t, int64_t>{c.ok, c.failed}; };
  using OkFailed = std::pair<int64_t, int64_t>;
  ASSERT_EQ(r.hours.size(), 3u);
  EXPECT_EQ(r.hours[0].start, -kHourMs);
  EXPECT_EQ(counts(r.hours[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(r.hours[1].start, 0);
  EXPECT_EQ(counts(r.hours[1].counts), (OkFailed{0, 2}));
  EXPECT_EQ(r.hours[2].start, kHourMs);
  EXPECT_EQ(counts(r.hours[2].counts), (OkFailed{1, 0}));
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].start, -kDayMs);
  EXPECT_EQ(counts(r.days[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(counts(r.days[1].counts), (OkFailed{1, 2}));
  ASSERT_EQ(r.cells.size(), 3u);
  EXPECT_EQ(r.cells[0].start, -kHourMs);
  EXPECT_EQ(counts(r.cells[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(counts(r.cells[1].counts), (OkFailed{0, 2}));
  EXPECT_EQ(counts(r.cells[2].counts), (OkFailed{1, 0}));
  EXPECT_EQ(*r.first, T("1969-12-31 23:30:00.000"));
  EXPECT_EQ(*r.last, T("1970-01-01 01:00:00.005"));
  EXPECT_EQ(*r.lastSuccess, T("1970-01-01 01:00:00.005"));
}

TEST(Analyzer, SinceAndUntilCutByTheBeginOfAProbe) {
  std::string log;
  for (int i = 0; i < 10; ++i) {
    std::string s = fmt::format("2026-12-15 10:0{}:00.000", i);
    std::string e = fmt::format("2026-12-15 10:0{}:00.500", i);
    log += L(s, "info", "begin request", fmt::format("id=A{}", i));
    log += L(e, "info", "success, got ok", fmt::format("id=A{},took=500ms", i));
  }
  Options o;
  o.since = T("2026-12-15 10:03:00.000");
  o.until = T("2026-12-15 10:05:00.000");
  Report r = analyze(log, o);
  EXPECT_EQ(r.total.ok, 3);
  EXPECT_EQ(*r.first, T("2026-12-15 10:03:00.000"));
  EXPECT_EQ(*r.last, T("2026-12-15 10:05:00.500"));
}

TEST(Analyzer, AnOutcomeWhoseBeginIsNotInTheLogBeganTookEarlier) {
  Report r = analyze(L("2026-12-15 10:00:10.000", "error",
                       "send request failed (09902): Get \"https://h/\": TLS handshake timeout",
                       "id=B7,took=2s"));
  EXPECT_EQ(r.total.failed, 1);
  EXPECT_EQ(*r.first, T("2026-12-15 10:00:08.000"));
  EXPECT_EQ(r.runs.size(), 1u);
  EXPECT_FALSE(r.runs[0].startSeen);
}

TEST(Analyzer, OtherTextsKeepTheThreeMostFrequentAsExamples) {
  std::string log;
  int n = 0;
  for (auto [text, count] : std::vector<std::pair<std::string, int>>{
           {"alpha", 1}, {"beta", 4}, {"gamma", 3}, {"delta", 2}}) {
    for (int i = 0; i < count; ++i, ++n) {
      log += L("2026-12-15 10:00:00.000", "error",
               "send request failed (09902): Get \"https://h/\": " + text,
               fmt::format("id=A{},took=1ms", n));
    }
  }
  Report r = analyze(log);
  ASSERT_EQ(r.stages.size(), 1u);
  EXPECT_EQ(r.stages[0].stage, Stage::Other);
  EXPECT_EQ(r.stages[0].count, 10);
  using P = std::pair<std::string, int64_t>;
  const std::string get = "Get \"https://h/\": ";
  EXPECT_THAT(r.stages[0].examples,
              ElementsAre(P{get + "beta", 4}, P{get + "gamma", 3}, P{get + "delta", 2}));
}

TEST(Analyzer, ResolutionRecordsByPathWithAddressesAndFailures) {
  std::string log =
      L("2026-12-15 10:00:00.000", "warning",
        "resolve h.test failed by http-dns: request http dns failed: x") +
      L("2026-12-15 10:00:03.000", "warning",
        "resolve h.test failed by std-dns: lookup ip addr failed: lookup h.test: i/o timeout") +
      L("2026-12-15 10:00:10.000", "warning",
        "resolve h.test failed by http-dns: request http dns failed: x") +
      L("2026-12-15 10:00:13.000", "info", "resolve h.test success by std-dns: [192.0.2.1]") +
      L("2026-12-15 10:00:14.000", "debug", "access 192.0.2.9 directly withoud dns resolve");
  Report r = analyze(log);
  ASSERT_EQ(r.dns.size(), 4u);
  EXPECT_EQ(r.dns[0].path, "http-dns");
  EXPECT_FALSE(r.dns[0].ok);
  EXPECT_EQ(r.dns[0].count, 2);
  EXPECT_EQ(r.dns[0].last, T("2026-12-15 10:00:10.000"));
  EXPECT_EQ(r.dns[1].path, "std-dns");
  EXPECT_FALSE(r.dns[1].ok);
  EXPECT_EQ(r.dns[2].path, "std-dns");
  EXPECT_TRUE(r.dns[2].ok);
  EXPECT_EQ(r.dns[2].detail, "[192.0.2.1]");
  EXPECT_EQ(r.dns[3].path, "direct");
  EXPECT_EQ(r.dns[3].host, "192.0.2.9");
}

TEST(HostileLog, AnOutcomeForAProbeThatNeverBeganIsNotCounted) {
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking") +
                    L("2026-12-15 10:00:00.010", "info", "begin request", "id=A3") +
                    L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=B9,took=1ms") +
                    L("2026-12-15 10:00:00.030", "info", "success, got ok", "id=A3,took=20ms");
  Report r = analyze(log);
  EXPECT_EQ(r.total.ok, 1);
  EXPECT_EQ(r.unmatched, 1);
}

}  // namespace
}  // namespace report
