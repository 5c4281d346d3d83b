// Time not monitored, every cause of an outage, tasks by connect limit and exact percentiles,
// on the log with time nobody watched, in every output.

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/fs/fs.h"
#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/analysis/histogram.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::Duration;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using ::testing::HasSubstr;

// A text that holds a match of the ECMAScript pattern: gtest's own regular expressions on
// Windows have no character classes.
MATCHER_P(Searches, pattern, "holds a match of " + std::string(pattern)) {
  // The pattern may match anywhere in the text. In this grammar a dot stops at a line break, so a
  // pattern that joins its parts with ".*" also proves that they stand on one line.
  return std::regex_search(std::string(arg), std::regex(pattern));
}
namespace json = boost::json;
using test::run;
using test::RunResult;
using test::T;

// The fixture keeps what the log was written with in u_ (gaps, causes, counts by connect limit,
// begins and tooks), and the tests compare the report's output with that record. gtest builds a
// new object for each test, so each one writes and reads its own log.
class UnwatchedLog : public ::testing::Test {
 protected:
  void SetUp() override { u_ = fixture::WriteUnwatched(dir_.Path()); }
  // Takes the options by value and adds the log folder last, so callers pass options only. The
  // current time is pinned to 24 hours after the log's start, which keeps the results independent
  // of the real clock.
  RunResult report(std::vector<std::string> args) {
    args.push_back(dir_.Path());
    return run(args, u_.start + 24 * kHourMs);
  }
  // A plain sum of the gaps' lengths, right only while they do not overlap. With the gaps of about
  // 30 minutes, 5 hours and 1 hour it is near 23,400,000 ms.
  Millis notMonitored() const {
    Millis n = 0;
    for (const Gap& g : u_.gaps) n += g.end - g.start;
    return n;
  }
  // Also receives the CSV and HTML files the tests ask for, so a later report in the same test
  // reads a folder that already holds them.
  TempDir dir_;
  fixture::Unwatched u_;
};

// The nearest-rank value of rank ceil(q * n).
Duration nearestRank(std::vector<Duration> v, double q) {
  // Sorts its own copy, so the caller's list keeps its order; the tests rely on that where tooks
  // and begins are paired by index.
  std::sort(v.begin(), v.end());
  // For five values and q = 0.5 this is ceil(2.5) = 3, the third smallest; q = 1.0 gives the last,
  // the maximum. The lower bound of 1 keeps q = 0 from giving rank 0.
  size_t rank =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))));
  // Ranks count from 1 and indices from 0. The list must hold at least one value.
  return v[rank - 1];
}

// Both values are in nanoseconds, so callers scale the report's milliseconds by 1e6 first. The
// allowed error grows with the wanted value, and a wanted 0 accepts only 0.
void withinHalfAPercent(double got, Duration want, const std::string& what) {
  const double w = static_cast<double>(want.Nanoseconds());
  EXPECT_LE(std::abs(got - w), Histogram::kQuantileRelativeError * w)
      << what << ": " << got << " ns, nearest rank " << w << " ns";
}

TEST_F(UnwatchedLog, ExactlyTheThreeGapsWithCoverageInJson) {
  RunResult res = report({"--format", "json"});
  ASSERT_EQ(res.status, 0) << res.err;
  json::object o = json::parse(res.out).as_object();
  const json::object& c = o.at("coverage").as_object();
  const json::array& gaps = c.at("gaps").as_array();
  // Stops the test here on a wrong count, since the loop below indexes three entries.
  ASSERT_EQ(gaps.size(), 3u) << c;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gaps[i].at("start").as_string(), FormatStamp(u_.gaps[i].start)) << i;
    EXPECT_EQ(gaps[i].at("end").as_string(), FormatStamp(u_.gaps[i].end)) << i;
    EXPECT_EQ(gaps[i].at("why").as_string(), GapKindName(u_.gaps[i].why)) << i;
  }
  // The loop compares with the fixture's own record; these literals also pin which kind each gap
  // is and, below, how long, so a changed fixture cannot quietly alter what is tested.
  EXPECT_EQ(gaps[0].at("why").as_string(), "silent");
  EXPECT_EQ(gaps[1].at("why").as_string(), "stopped");
  EXPECT_EQ(gaps[2].at("why").as_string(), "clock");
  // The silent gap may be 3 s off its nominal 1,800,000 ms, the other two only 100 ms. The exact
  // ends were already compared above.
  EXPECT_NEAR(gaps[0].at("duration_ms").as_int64(), 30 * 60'000, 3000);
  EXPECT_NEAR(gaps[1].at("duration_ms").as_int64(), 5 * kHourMs, 100);
  EXPECT_NEAR(gaps[2].at("duration_ms").as_int64(), kHourMs, 100);
  const int64_t span = o.at("span").at("duration_ms").as_int64();
  EXPECT_EQ(c.at("span_ms").as_int64(), span);
  EXPECT_EQ(c.at("not_monitored_ms").as_int64(), notMonitored());
  EXPECT_EQ(c.at("monitored_ms").as_int64(), span - notMonitored());
  // A fraction of 1, unlike the availability below, which is a percentage: 3.5 hours watched of a
  // 10 hour span would be 0.35.
  EXPECT_NEAR(c.at("monitored_ratio").as_double(),
              static_cast<double>(span - notMonitored()) / static_cast<double>(span), 1e-6);
  const int64_t down = c.at("down_ms").as_int64();
  // Comparing with the first outage alone is enough because this log has exactly one, as the test
  // of the causes asserts.
  EXPECT_EQ(down, o.at("outages").at(0).at("duration_ms").as_int64());
  // Unwatched time leaves both the numerator and the denominator, so it counts neither as up nor
  // as down: 9 minutes down in 90 watched would give 90.0, whatever the length of the gaps.
  EXPECT_NEAR(c.at("availability_monitored").as_double(),
              100.0 * static_cast<double>(span - notMonitored() - down) /
                  static_cast<double>(span - notMonitored()),
              1e-4);
  EXPECT_THAT(std::string(c.at("rule").as_string()), HasSubstr("10s"));
  // Today's availability over finished probes stays beside it.
  EXPECT_EQ(o.at("total").at("failed").as_int64(),
            u_.byLimit["2s"].failed + u_.byLimit["4s"].failed);
}

TEST_F(UnwatchedLog, TextCsvHtmlAndPrometheusShowTheSameGaps) {
  const std::string csv = dir_.File("p.csv"), html = dir_.File("p.html");
  // One run gives all three outputs: the text on standard output, and the two files beside it.
  RunResult text = report({"--csv", csv, "--html", html});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const Gap& g : u_.gaps) {
    EXPECT_THAT(text.out, HasSubstr(FormatStamp(g.start) + "  " + FormatStamp(g.end) + "  "));
  }
  EXPECT_THAT(text.out, HasSubstr("availability over monitored time: "));
  EXPECT_THAT(text.out, HasSubstr(FormatMillis(notMonitored()) + " not monitored"));

  std::string rows = ReadFile(csv);
  for (const Gap& g : u_.gaps) {
    // A gap fills the columns of a probe's row: run, id and task are empty, then begin, end and
    // the length as took_ms, "not-monitored" as the result and the kind as the stage. The last
    // three columns are empty. A gap of 3,600,000 ms is written as 3600000.000.
    EXPECT_THAT(rows, HasSubstr(",,," + FormatStamp(g.start) + "," + FormatStamp(g.end) + "," +
                                std::to_string(g.end - g.start) + ".000,not-monitored," +
                                std::string(GapKindName(g.why)) + ",,,\r\n"));
  }

  std::string page = ReadFile(html);
  // Captures the start, the end and the kind; the third cell may hold any text and is not
  // captured.
  std::regex gapRow(
      "<tr><td>([0-9: .-]+)</td><td>([0-9: "
      ".-]+)</td><td>[^<]+</td><td>(stopped|silent|clock)</td></tr>");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), gapRow);
       it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  }
  // Collecting every matching row first makes an extra or repeated gap fail here, which a search
  // for each expected row would miss.
  ASSERT_EQ(found.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i], FormatStamp(u_.gaps[i].start) + " " + FormatStamp(u_.gaps[i].end) + " " +
                            std::string(GapKindName(u_.gaps[i].why)));
  }
  EXPECT_THAT(page, HasSubstr("fill=\"#8c959f\""));
  EXPECT_THAT(page, HasSubstr("</span>not monitored</span>"));

  RunResult prom = report({"--format", "prometheus"});
  ASSERT_EQ(prom.status, 0) << prom.err;
  // The leading line break ties the name to the start of a line, so a comment line that mentions
  // the metric does not satisfy it. The gauge is in seconds, hence the division.
  EXPECT_THAT(prom.out, HasSubstr(fmt::format("\ndravlik_not_monitored_seconds {}\n",
                                              static_cast<double>(notMonitored()) / 1000.0)));
  // The digits after "0." are left open; this only shows that the ratio is below 1.
  EXPECT_THAT(prom.out, HasSubstr("\ndravlik_monitored_ratio 0."));
}

TEST_F(UnwatchedLog, TheFourCausesInOrderWithCounts) {
  ASSERT_EQ(u_.causes.size(), 4u);
  RunResult res = report({"--format", "json"});
  json::object o = json::parse(res.out).as_object();
  const json::array& outages = o.at("outages").as_array();
  ASSERT_EQ(outages.size(), 1u);
  const json::array& causes = outages[0].at("causes").as_array();
  ASSERT_EQ(causes.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // Compared index by index, so the order of the causes is checked along with their names and
    // counts.
    EXPECT_EQ(causes[i].at("cause").as_string(), u_.causes[i].first) << i;
    EXPECT_EQ(causes[i].at("count").as_int64(), u_.causes[i].second) << i;
  }
  // Each stretch starts after the one before it.
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_LT(T(causes[i - 1].at("first").as_string()), T(causes[i].at("first").as_string()));
  }
  RunResult text = report({});
  // The parentheses and dots of the time range are escaped to be taken literally. The counts stay
  // open here because the JSON check above has compared them exactly.
  EXPECT_THAT(text.out, Searches("causes in order: connect refused x [0-9]+ \\([0-9:.]+ \\.\\. "
                                 "[0-9:.]+\\); HTTP status 503 x [0-9]+ .*; response time-out "
                                 "x [0-9]+ .*; TLS handshake time-out x [0-9]+ "));
  const std::string html = dir_.File("c.html");
  report({"--html", html});
  std::string page = ReadFile(html);
  const size_t list = page.find("<ol class=\"causes\">");
  ASSERT_NE(list, std::string::npos);
  size_t at = list;
  for (std::string_view name :
       {"connect refused", "HTTP status 503", "response time-out", "TLS handshake time-out"}) {
    // Each search begins where the previous name was found, so the names must appear in this
    // order. After a miss, at is npos and the remaining searches fail too.
    at = page.find(std::string(name) + " &times; ", at);
    EXPECT_NE(at, std::string::npos) << name;
  }
}

TEST_F(UnwatchedLog, TasksAreCountedByTheirConnectLimitAcrossRuns) {
  RunResult res = report({"--format", "json"});
  json::object o = json::parse(res.out).as_object();
  const json::object& tasks = o.at("tasks").as_object();
  // The keys are the limits, not the task letters. The first task listed has a 2s limit in one run
  // and 4s in the next, so totals by letter would mix probes with different limits.
  ASSERT_EQ(tasks.size(), 2u) << tasks;
  for (const char* limit : {"2s", "4s"}) {
    EXPECT_EQ(tasks.at(limit).at("succeeded").as_int64(), u_.byLimit[limit].ok) << limit;
    EXPECT_EQ(tasks.at(limit).at("failed").as_int64(), u_.byLimit[limit].failed) << limit;
  }
  // The letters stay visible per run.
  EXPECT_EQ(o.at("runs").at(0).at("tasks").at(0).at("dial_timeout").as_string(), "2s");
  EXPECT_EQ(o.at("runs").at(1).at("tasks").at(0).at("dial_timeout").as_string(), "4s");
  RunResult prom = report({"--format", "prometheus"});
  // The doubled braces are fmt's escape for the single braces around the labels.
  EXPECT_THAT(prom.out,
              HasSubstr(fmt::format("dravlik_probes{{task=\"2s\",outcome=\"success\"}} {}\n",
                                    u_.byLimit["2s"].ok)));
  RunResult text = report({});
  EXPECT_THAT(text.out, HasSubstr("  task with 2s connect limit: "));
}

TEST_F(UnwatchedLog, EveryPercentileIsWithinHalfAPercentOfTheNearestRank) {
  RunResult res = report({"--format", "json"});
  json::object o = json::parse(res.out).as_object();
  const json::object& l = o.at("latency_ms").as_object();
  ASSERT_EQ(l.at("count").as_int64(), static_cast<int64_t>(u_.tooks.size()));
  // The first element spells out the pair type and the braced ones convert to it. "max" goes
  // through the same check as rank n.
  for (auto [key, q] : {std::pair{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}, {"max", 1.0}}) {
    withinHalfAPercent(l.at(key).as_double() * 1e6, nearestRank(u_.tooks, q), key);
  }
  EXPECT_THAT(std::string(l.at("percentiles").as_string()), HasSubstr("nearest rank"));
  // Each cell's, from the tooks of the successes that began in it.
  std::map<std::string, std::vector<Duration>> byCell;
  const Millis bucket = o.at("bucket_ms").as_int64();
  for (size_t k = 0; k < u_.tooks.size(); ++k) {
    // Rounds the begin down to the start of its bucket, as the report's cells do: with a bucket of
    // 60,000 ms, a begin at 125,000 goes to 120,000. begins[k] and tooks[k] belong to the same
    // success.
    byCell[FormatStamp(FloorDiv(u_.begins[k], bucket) * bucket)].push_back(u_.tooks[k]);
  }
  size_t checked = 0;
  for (const json::value& c : o.at("cells").as_array()) {
    if (c.at("p50_ms").is_null()) continue;
    // A cell with a percentile must have its start among these keys, since nearestRank needs at
    // least one value.
    const auto& tooks = byCell[std::string(c.at("start").as_string())];
    withinHalfAPercent(c.at("p50_ms").as_double() * 1e6, nearestRank(tooks, 0.5), "cell p50");
    withinHalfAPercent(c.at("p90_ms").as_double() * 1e6, nearestRank(tooks, 0.9), "cell p90");
    ++checked;
  }
  // Cells without a percentile are skipped, so without this the loop could pass having compared
  // nothing.
  EXPECT_GT(checked, 10u);
  // No number in exponent form (a number, not a text such as the temporary folder's name,
  // which may hold "3e8").
  EXPECT_THAT(res.out, ::testing::Not(Searches("[:,\\[] *-?[0-9.]+[eE][-+]?[0-9]")));
}

}  // namespace
}  // namespace report

namespace report {
namespace {

// One row of the table below. err and out are looked for as parts of the two streams, so a case
// states only the text it cares about.
struct CommandCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::vector<std::string> args;  // the log folder is added last
  int status;
  std::string err;  // in standard error
  std::string out;  // in standard output
};

// gtest finds this by argument-dependent lookup and prints the name in place of the whole struct.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLine, SaysWhatItDid) {
  const CommandCase& c = GetParam();
  TempDir dir;
  fixture::WriteUnwatched(dir.Path());
  std::vector<std::string> args = c.args;
  // Tied to the case by its name: renaming that row would leave the full log in place and its
  // expected error would not appear.
  if (std::string(c.name) == "NoRecords") {
    ASSERT_TRUE(platform::testsupport::WriteFile(dir.File("dravlik.log"), "not a record\r\n"));
  }
  args.push_back(dir.Path());
  // Spans such as "1h" in the table count back from this instant; moving it also moves the end
  // that UntilSpan expects.
  RunResult r = run(args, T("2027-01-04 16:30:00.000"));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_THAT(r.err, HasSubstr(c.err));
  EXPECT_THAT(r.out, HasSubstr(c.out));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CommandCase{"SinceAfterUntil",
                    {"--since", "2027-01-04 12:00", "--until", "2027-01-04 11:00"},
                    2,
                    "dravlik-report: --since 2027-01-04 12:00:00.000 is after --until "
                    "2027-01-04 11:00:00.000\n",
                    ""},
        CommandCase{"FormatHtml",
                    {"--format", "html"},
                    2,
                    "dravlik-report: --format html is a file: use --html FILE\n",
                    ""},
        CommandCase{"FormatCsv",
                    {"--format", "csv"},
                    2,
                    "dravlik-report: --format csv is a file: use --csv FILE\n",
                    ""},
        // A span back from now, as --since takes it: 16:30 less 1h.
        CommandCase{"UntilSpan",
                    {"--until", "1h", "--format", "json"},
                    0,
                    "",
                    "\"end\":\"2027-01-04 15:29:59"},
        CommandCase{"SpanBackUntilSpanBack", {"--since", "2h", "--until", "1h"}, 0, "", "span: "},
        CommandCase{"NoRecords",
                    {},
                    1,
                    "dravlik-report: the files read hold no log records\n",
                    "no probes found"},
        // Widened to bound memory: a note, and nothing skipped.
        CommandCase{"BucketWidened",
                    {"--bucket", "1ms"},
                    0,
                    "",
                    "note: the time line's bucket was widened to "},
        CommandCase{"HelpExitStatus",
                    {"--help"},
                    0,
                    "",
                    "2 for a usage error, no input, or an output\nfile that cannot be written; 3 "
                    "for an internal failure.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace report

namespace report {
namespace {

// The outage three machines share names its cause, summed over them, in every output.
TEST(FleetCauses, ASharedOutageNamesItsCause) {
  TempDir dir;
  std::vector<std::string> args = fixture::WriteFleet(dir.Path());
  // Kept as the first argument; the later runs insert their options at begin() + 1, right behind
  // it.
  args.insert(args.begin(), "--fleet");
  RunResult text = run(args, T("2026-12-16 00:00:00.000"));
  EXPECT_THAT(text.out, Searches("3 machines: tokyo, frankfurt, newyork; causes: connect refused x "
                                 "[0-9]+\n"));
  std::vector<std::string> json = args;
  // This variable shares its name with the namespace alias. The json:: uses below still work, as
  // lookup before "::" ignores variables.
  json.insert(json.begin() + 1, {"--format", "json"});
  json::object o = json::parse(run(json, T("2026-12-16 00:00:00.000")).out).as_object();
  const json::array& shared = o.at("shared_outages").as_array();
  ASSERT_EQ(shared.size(), 1u);
  const json::array& causes = shared[0].at("causes").as_array();
  ASSERT_EQ(causes.size(), 1u);
  EXPECT_EQ(causes[0].at("cause").as_string(), "connect-refused");
  // JSON gives the cause as a hyphenated key where the text and the page use words. The count is
  // the sum over the three machines.
  EXPECT_GT(causes[0].at("count").as_int64(), 100);
  const std::string html = dir.File("fleet.html");
  std::vector<std::string> page = args;
  page.insert(page.begin() + 1, {"--html", html});
  run(page, T("2026-12-16 00:00:00.000"));
  EXPECT_THAT(ReadFile(html),
              Searches("<td>tokyo, frankfurt, newyork</td><td>connect refused x [0-9]+</td>"));
}

}  // namespace
}  // namespace report

namespace report {
namespace {

// In the fleet, a machine is neither up nor down while not monitored: its stretches are listed
// and drawn as such, and no outage is laid over them.
TEST(FleetCoverage, AStoppedMachineIsNotMonitoredThere) {
  TempDir dir;
  // The call returns an error that is false on success, hence the inverted assertion.
  ASSERT_FALSE(platform::fs::MkdirAll(dir.File("stopped"), 0755));
  ASSERT_FALSE(platform::fs::MkdirAll(dir.File("steady"), 0755));
  fixture::Unwatched u = fixture::WriteUnwatched(dir.File("stopped"));
  fixture::Options o;
  o.scenario = false;
  // Both logs start at the same time, so the steady machine can be compared with the stopped one
  // over the same hours. It runs once, for 28,800 s.
  o.start = u.start;
  o.runSeconds = 8 * 3600;
  o.secondRunSeconds = 0;
  o.fileBytes = 4 << 20;
  o.gzBackups = 0;
  fixture::Write(dir.File("steady"), o);
  const std::string html = dir.File("fleet.html");
  // The order of the folders sets the machine numbers in the page: "stopped" is 0 and "steady" is
  // 1.
  RunResult text = run({"--fleet", "--html", html, dir.File("stopped"), dir.File("steady")},
                       u.start + 24 * kHourMs);
  ASSERT_EQ(text.status, 0) << text.err;
  for (const Gap& g : u.gaps) {
    EXPECT_THAT(text.out, HasSubstr(FormatUtc(g.start) + " to " + FormatUtc(g.end)));
  }
  // Sharing takes two machines, and neither the stopped one's own outage nor its gaps may be
  // counted as one.
  EXPECT_THAT(text.out, HasSubstr("Shared outages (two or more machines at once: the API or a "
                                  "network they share):\n  none\n"));
  const std::string page = ReadFile(html);
  size_t drawn = 0;
  // Restarts one character past each hit, so every occurrence is counted once.
  for (size_t at = page.find("class=\"cell gap\" data-machine=\"0\""); at != std::string::npos;
       at = page.find("class=\"cell gap\" data-machine=\"0\"", at + 1)) {
    ++drawn;
  }
  // One drawn stretch for each gap; the check below makes sure that none spills over to the steady
  // machine.
  EXPECT_EQ(drawn, 3u);
  EXPECT_EQ(page.find("class=\"cell gap\" data-machine=\"1\""), std::string::npos);
  EXPECT_THAT(page, HasSubstr("</span>not monitored</span>"));
}

}  // namespace
}  // namespace report
