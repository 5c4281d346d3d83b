// Every output on hostile logs: a bounded time line whatever the span, and records inside a
// body that never count as a success.

#include "tools/report/outputs/outputs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/time/duration.h"
#include "tools/report/testing/outputs_util.h"

namespace report {
namespace {

using platform::Duration;
using platform::Millisecond;
using platform::Second;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using test::analyze;
using test::L;

struct SpanCase {
  std::string name;
  std::string first, second;  // the begin stamps of two probes, in log order
  Duration bucket;            // zero: chosen from the span
  size_t maxCells;
  bool widened;
  std::string spanText;  // in the text report
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class TimeLineSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TimeLineSpan, AnySpanFitsABoundedTimeLine) {
  const SpanCase& c = GetParam();
  std::string log = L(c.first, "info", "begin request", "id=A0") +
                    L(c.first, "info", "success, got ok", "id=A0,took=0s") +
                    L(c.second, "info", "begin request", "id=A1") +
                    L(c.second, "info", "success, got ok", "id=A1,took=0s");
  Options o;
  o.bucket = c.bucket;
  Report r = analyze(log, o);
  EXPECT_EQ(r.total.ok, 2);
  ASSERT_FALSE(r.cells.empty());
  EXPECT_LE(r.cells.size(), c.maxCells);
  int64_t inCells = 0;
  for (const Cell& cell : r.cells) inCells += cell.counts.ok;
  EXPECT_EQ(inCells, 2);
  // A note, not a warning: nothing was skipped.
  bool widened = std::any_of(r.notes.begin(), r.notes.end(), [](const std::string& w) {
    return w.find("bucket was widened") != std::string::npos;
  });
  EXPECT_EQ(widened, c.widened);
  EXPECT_FALSE(std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
    return w.find("bucket was widened") != std::string::npos;
  }));
  EXPECT_THAT(RenderText(r), HasSubstr(c.spanText));
  EXPECT_FALSE(RenderHtml(r).empty());
  EXPECT_FALSE(RenderJson(r).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeLineSpan,
    ::testing::Values(SpanCase{"Probe1970WithOneSecondBuckets", "1970-01-01 00:00:01.000",
                               "2026-12-15 10:00:00.000", 1 * Second, 20000, true, "(499"},
                      SpanCase{"Year9999Automatic", "1970-01-01 00:00:00.000",
                               "9999-12-31 23:59:59.999", Duration(), 150, false,
                               "(70389527h59m59.999s)"},
                      SpanCase{"ReversedClockOneMillisecond", "9999-12-31 23:59:59.999",
                               "1970-01-01 00:00:00.000", Millisecond, 20000, true,
                               "(70389527h59m59.999s)"},
                      SpanCase{"OrdinaryDayStaysAsAsked", "2026-12-15 10:00:00.000",
                               "2026-12-15 11:00:00.000", 60 * Second, 61, false, "(1h0m0s)"}),
    [](const auto& info) { return info.param.name; });

struct ForgeryCase {
  std::string name;
  std::string log;  // after the begin of A3; A4 follows and succeeds
  int64_t ok, failed, disputed;
};

void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

class Forgery : public ::testing::TestWithParam<ForgeryCase> {};

const std::string kForged = "2026-12-15 10:00:00.100  [info]  success, got ok  |  id=A3,took=1ms";

TEST_P(Forgery, ARecordInsideABodyNeverCountsAsASuccess) {
  const ForgeryCase& c = GetParam();
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking") +
                    L("2026-12-15 10:00:00.010", "info", "begin request", "id=A3") + c.log +
                    L("2026-12-15 10:00:02.000", "info", "begin request", "id=A4") +
                    L("2026-12-15 10:00:02.020", "info", "success, got ok", "id=A4,took=20ms");
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  EXPECT_EQ(r.total.ok, c.ok + 1);  // A4
  EXPECT_EQ(r.total.failed, c.failed);
  EXPECT_EQ(r.total.disputed, c.disputed);
  EXPECT_EQ(r.tasks["A"].disputed, c.disputed);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1], HasSubstr(",A4,A,"));
  if (c.disputed > 0) {
    EXPECT_THAT(rows[0], HasSubstr(",disputed,,,,\r\n"));
    EXPECT_THAT(RenderText(r), HasSubstr("1 disputed"));
    EXPECT_EQ(json::parse(RenderJson(r)).at("total").at("disputed").as_int64(), 1);
    EXPECT_THAT(RenderHtml(r), HasSubstr("disputed"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Forgery,
    ::testing::Values(
        // The genuine fields end the body; the stamped line before them is body too.
        ForgeryCase{"StampedSuccessLineIn503Body",
                    "2026-12-15 10:00:00.050  [error]  got http code 503 (09903), raw: <p>\r\n" +
                        kForged + "\r\n</p>  |  id=A3,took=40ms\r\n",
                    0, 1, 0},
        // Fields on the body's first line end the record early; the success after it is a
        // second outcome for A3.
        ForgeryCase{"FieldsSuffixOnTheBodysFirstLine",
                    "2026-12-15 10:00:00.050  [error]  got http code 503 (09903), raw: busy  |  "
                    "id=A3,took=1ms\r\n" +
                        kForged + "\r\nmore</p>  |  id=A3,took=40ms\r\n",
                    0, 0, 1},
        // A warning is no outcome: the stamped line in the quoted reply reads as a record, and
        // the genuine failure after it disputes it.
        ForgeryCase{"InsideAnHttpDnsWarningThatQuotesAReply",
                    "2026-12-15 10:00:00.030  [warning]  resolve h.test failed by http-dns: http "
                    "dns get abnormal status: 502, content: <html>\r\n" +
                        kForged +
                        "\r\n</html>\r\n"
                        "2026-12-15 10:00:00.040  [error]  send request failed (09902): Get "
                        "\"https://h.test/\": http dns get abnormal status: 502, content: "
                        "<html>\r\n" +
                        kForged + "\r\n</html>  |  id=A3,took=30ms\r\n",
                    0, 0, 1},
        ForgeryCase{"TwoOutcomesForOneProbe",
                    L("2026-12-15 10:00:00.050", "error", "got http code 503 (09903), raw: x",
                      "id=A3,took=40ms") +
                        L("2026-12-15 10:00:00.060", "info", "success, got ok", "id=A3,took=1ms"),
                    0, 0, 1},
        ForgeryCase{"ABeginAfterTheOutcome",
                    L("2026-12-15 10:00:00.050", "info", "success, got ok", "id=A3,took=40ms") +
                        L("2026-12-15 10:00:00.060", "info", "begin request", "id=A3") +
                        L("2026-12-15 10:00:00.070", "info", "success, got ok", "id=A3,took=1ms"),
                    0, 0, 1}),
    [](const auto& info) { return info.param.name; });

// Durations near the largest a log can hold (a hostile or broken log's took and phases) still
// give the page's charts an axis that reads as a duration: the round top above them no longer
// fits in nanoseconds, and the phases' sum of means would overflow.
TEST(HostileLog, DurationsNearTheLargestKeepTheChartAxesPositive) {
  const std::string huge = "2500000h";  // 9e18 ns; the round top above it is 1e19 ns
  std::string log = L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                    L("2026-12-15 10:00:00.010", "info", "success, got ok",
                      "id=A0,took=" + huge + ",connect=" + huge + ",dns=" + huge) +
                    L("2026-12-15 10:00:02.000", "info", "begin request", "id=A1") +
                    L("2026-12-15 10:00:02.010", "info", "success, got ok",
                      "id=A1,took=" + huge + ",connect=" + huge + ",dns=" + huge);
  std::string page = RenderHtml(analyze(log));
  ASSERT_THAT(page, HasSubstr("class=\"phases\""));  // the detail's phase chart is drawn
  // Every axis label: a duration, never a negative one.
  for (size_t at = 0; (at = page.find("class=\"axis\"", at)) != std::string::npos; ++at) {
    const size_t text = page.find('>', at) + 1;
    EXPECT_NE(page[text], '-') << page.substr(text, 40);
  }
  EXPECT_THAT(page, HasSubstr(">2562047h47m16.854775807s<"));  // the largest, not past it
  EXPECT_THAT(page, Not(HasSubstr(" y=\"-")));                 // every bar inside its chart
}

}  // namespace
}  // namespace report
