// The report as Prometheus metrics: the gauges against what was written, the times and the
// zone, the recent counts, the whole exposition pinned, and Prometheus's own checker.

#include "tools/report/report.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/testing/analysis_util.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using test::L;
using test::run;
using test::RunResult;
using test::T;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the report on log directories in Prometheus format and checks the metrics it prints. Most
// tests follow one path: write a log into a temporary directory, run the command with a fixed
// "now" (and sometimes a zone offset), parse the output, then look samples up by their exact text.
// The expected numbers come from the fixture's tally, from hand-written logs with known times, or
// from one pinned text. The parser gathers format problems instead of stopping at the first, so a
// test can show them together with the output. Two further tests pass the output to promtool when
// it is installed.
struct Exposition {
  std::map<std::string, double> samples;  // "name{labels}" as written
  std::vector<std::string> problems;
};

// Reads the text format strictly: HELP, then TYPE gauge, then the family's samples, each
// "name[{labels}] value" with no time stamp.
Exposition parseExposition(const std::string& text) {
  Exposition e;
  // Compiled once and kept between calls. A label value may hold a quote, backslash or newline
  // only in escaped form. The value is the last group and may hold no space, so a time stamp after
  // it makes the whole line fail to match.
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")*\})? ([^ ]+)$)");
  std::istringstream in(text);
  std::string line, family, helped;
  bool typed = false;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // The family name lies between "# HELP " (7 characters) and the next space. Without a help
      // text, find gives npos and substr takes the rest of the line.
      helped = line.substr(7, line.find(' ', 7) - 7);
      // A new HELP closes the family before it: until its own TYPE line comes, any sample is
      // reported as a problem.
      typed = false;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // TYPE must name the family of the HELP just before it, and only gauge is accepted, so a
      // counter or summary in the output shows up as a problem.
      if (line != "# TYPE " + helped + " gauge") e.problems.push_back("bad TYPE: " + line);
      family = helped;
      typed = true;
      continue;
    }
    std::smatch m;
    // An empty line or any other comment line ends up here too, since neither is a sample.
    if (!std::regex_match(line, m, kSample)) {
      e.problems.push_back("not a sample without time stamp: " + line);
      continue;
    }
    // The name must equal the family exactly. Suffixed names such as those of a histogram's
    // buckets would be reported.
    if (!typed || m[1] != family) e.problems.push_back("sample outside its family: " + line);
    // The value is the pattern's last group, taken from the end so that the optional label groups
    // before it need no counting.
    std::string value = m[m.size() - 1];
    // The key is the line without its value and the space before it: "dravlik_outages 2" gives
    // "dravlik_outages" with 2. Labels stay as written, escapes and order included, so lookups
    // must spell them the same way. A repeated key overwrites the earlier value, and text that is
    // no number makes stod throw.
    e.samples[line.substr(0, line.size() - value.size() - 1)] =
        value == "NaN" ? std::nan("") : std::stod(value);
  }
  return e;
}

// Each test gets its own fixture object, hence a new directory and a newly written log set. The
// tally returned by the writer is the expected side of the comparisons, independent of the
// report's own counting.
class GeneratedSet : public ::testing::Test {
 protected:
  void SetUp() override { tally_ = fixture::Write(dir_.Path(), fixture::Options{}); }
  TempDir dir_;
  fixture::Tally tally_;
};

TEST_F(GeneratedSet, PrometheusGaugesMatchWhatWasWritten) {
  RunResult res = run({"--format", "prometheus", dir_.Path()}, T("2026-12-16 00:00:00.000"));
  EXPECT_EQ(res.status, 1) << res.err;  // the scenario's garbage lines
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  int64_t finished = 0, ok = 0;
  // Tasks by connect limit: the fixture's runs give A 4 s and B 2 s.
  const std::map<std::string, std::string> limits{{"A", "4s"}, {"B", "2s"}};
  for (const auto& [task, c] : tally_.tasks) {
    // Looks up one outcome of the current task. The metrics name a task by its connect limit here,
    // so the tally's "A" is looked up as "4s". A missing sample makes at() throw, which fails the
    // test.
    auto at = [&](std::string_view outcome) {
      return e.samples.at("dravlik_probes{task=\"" + limits.at(task) + "\",outcome=\"" +
                          std::string(outcome) + "\"}");
    };
    EXPECT_EQ(at("success"), c.ok) << task;
    EXPECT_EQ(at("failure"), c.failed) << task;
    EXPECT_EQ(at("unfinished"), c.unfinished) << task;
    EXPECT_EQ(at("disputed"), 0) << task;
    // Unfinished probes stay out of the sum: the availability checked below is successes over
    // successes plus failures.
    finished += c.ok + c.failed;
    ok += c.ok;
  }
  int64_t failures = 0;
  // The tally keeps the status code within its key, the metrics in a label of its own:
  // "http-status-503" is looked up as stage "http-status" with code "503", the prefix being 12
  // characters long.
  for (const auto& [key, count] : tally_.failedByStage) {
    std::string sample =
        key.starts_with("http-status-")
            ? "dravlik_failures{stage=\"http-status\",code=\"" + key.substr(12) + "\"}"
            : "dravlik_failures{stage=\"" + key + "\"}";
    // Asserted first, so that a missing stage is reported with the output rather than as an
    // exception from at() on the next line.
    ASSERT_TRUE(e.samples.count(sample)) << sample << "\n" << res.out;
    EXPECT_EQ(e.samples.at(sample), count) << sample;
    failures += count;
  }
  // The loop above only looks at stages the tally knows. Summing what the report printed also
  // catches failures put under a stage the tally does not have.
  double summed = 0;
  for (const auto& [name, v] : e.samples) {
    // The brace belongs to the prefix: it limits the sum to labelled samples of exactly this
    // family.
    if (name.starts_with("dravlik_failures{")) summed += v;
  }
  EXPECT_EQ(summed, failures);  // every stage listed, the ones that never failed at 0
  EXPECT_EQ(e.samples.at("dravlik_failures{stage=\"proxy\"}"), 1);
  EXPECT_NEAR(e.samples.at("dravlik_availability_ratio"),
              static_cast<double>(ok) / static_cast<double>(finished), 1e-9);
  EXPECT_EQ(e.samples.at("dravlik_outages"), 2);
  // The tally's times are in milliseconds, the gauge in seconds. The 10 s of tolerance leave room
  // between the scenario's outage bounds and those the report finds from the probes.
  EXPECT_NEAR(
      e.samples.at("dravlik_outages_duration_seconds"),
      (tally_.outage1End - tally_.outage1Start + tally_.outage2End - tally_.outage2Start) / 1000.0,
      10);
  EXPECT_EQ(e.samples.at("dravlik_outage_in_progress"), 0);
  EXPECT_EQ(e.samples.at("dravlik_run_info{host=\"api-gateway.example\",interval=\"2s\"}"), 1);
  // Latencies are in seconds, so the median has to lie between 20 and 60 ms. Only a range and the
  // order of the percentiles are checked, not exact values.
  double p50 = e.samples.at("dravlik_success_latency_seconds{percentile=\"50\"}");
  EXPECT_GT(p50, 0.020);
  EXPECT_LT(p50, 0.060);
  EXPECT_LE(p50, e.samples.at("dravlik_success_latency_seconds{percentile=\"90\"}"));
  EXPECT_EQ(e.samples.at("dravlik_skipped_lines"), tally_.garbageLines);
}

// A hand-written log whose times are known to the millisecond.
struct Ending {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // characters googletest allows there.
  const char* name;
  std::string lastB;  // task B's last outcome
  // The expected gauge, 1 or 0. The test also picks the expected last success and last probe times
  // by it, so a new case has to fit one of those two sets of times.
  double inProgress;
  // Expected number of outages; one still in progress counts as well, so it is 1 in both cases.
  double outages;
};

class PrometheusEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(PrometheusEnding, TimesAreUnixSecondsInTheLogsZoneAndAnOutageInProgressIsFlagged) {
  const Ending& c = GetParam();
  TempDir dir;
  const std::string refused =
      "send request failed (09902): Get \"https://x\": dial tcp 192.0.2.1:443: connect: "
      "connection refused";
  // Two tasks go through three rounds: both succeed, both fail, then A fails and the parameter
  // supplies B's ending. With B failing too the outage stays open; with B succeeding it ends. The
  // host holds a quote and a backslash so that label escaping gets tested.
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "start connection checking") +
                L("2026-12-15 10:00:00.001", "info",
                  "will make GET request to https://we\"ird\\host.test/api in 3s") +
                L("2026-12-15 10:00:01.000", "info", "begin request", "id=A0") +
                L("2026-12-15 10:00:01.000", "info", "begin request", "id=B0") +
                L("2026-12-15 10:00:01.020", "info", "success, got ok", "id=A0,took=20ms") +
                L("2026-12-15 10:00:01.030", "info", "success, got ok", "id=B0,took=30ms") +
                L("2026-12-15 10:00:04.000", "info", "begin request", "id=A1") +
                L("2026-12-15 10:00:04.000", "info", "begin request", "id=B1") +
                L("2026-12-15 10:00:04.002", "error", refused, "id=A1,took=2ms") +
                L("2026-12-15 10:00:04.003", "error", refused, "id=B1,took=3ms") +
                L("2026-12-15 10:00:07.000", "info", "begin request", "id=A2") +
                L("2026-12-15 10:00:07.000", "info", "begin request", "id=B2") +
                L("2026-12-15 10:00:07.002", "error", refused, "id=A2,took=2ms") + c.lastB);
  // UTC, 8 hours east and 5 hours 30 minutes west. The log text stays the same, so only the
  // conversion to Unix time may change.
  for (int64_t offset : {int64_t{0}, int64_t{8 * 3600}, int64_t{-5 * 3600 - 1800}}) {
    RunResult res = run({"--format=prometheus", dir.Path()}, T("2026-12-15 10:05:00.000"), offset);
    ASSERT_EQ(res.status, 0) << res.err;
    Exposition e = parseExposition(res.out);
    EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
    // Local time is ahead of UTC by the offset, so it is subtracted: 10:00:01.030 at +8 h is
    // 02:00:01.030 UTC.
    const double shift = static_cast<double>(offset);
    // With the outage open, the last success is B0's at 10:00:01.030; after the recovery it is
    // B2's at 10:00:07.050. The tolerance is far below the log's millisecond but above the
    // rounding of a double of this size.
    EXPECT_NEAR(
        e.samples.at("dravlik_last_success_timestamp_seconds"),
        T(c.inProgress > 0 ? "2026-12-15 10:00:01.030" : "2026-12-15 10:00:07.050") / 1000.0 -
            shift,
        1e-6);
    // Failures count as finished probes here: with the outage open, the newest is B2's failure at
    // 10:00:07.004, not A2's 2 ms earlier.
    EXPECT_NEAR(
        e.samples.at("dravlik_last_probe_timestamp_seconds"),
        T(c.inProgress > 0 ? "2026-12-15 10:00:07.004" : "2026-12-15 10:00:07.050") / 1000.0 -
            shift,
        1e-6);
    EXPECT_EQ(e.samples.at("dravlik_outage_in_progress"), c.inProgress);
    EXPECT_EQ(e.samples.at("dravlik_outages"), c.outages);
    // The label value's quote and backslash escaped as the format wants them.
    EXPECT_EQ(e.samples.at(R"(dravlik_run_info{host="we\"ird\\host.test",interval="3s"})"), 1)
        << res.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrometheusEnding,
    ::testing::Values(
        Ending{"StillFailing",
               L("2026-12-15 10:00:07.004", "error",
                 "send request failed (09902): Get \"https://x\": dial tcp 192.0.2.1:443: "
                 "connect: connection refused",
                 "id=B2,took=4ms"),
               1, 1},
        Ending{"Recovered",
               L("2026-12-15 10:00:07.050", "info", "success, got ok", "id=B2,took=50ms"), 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The log holds only a start line, with neither a request announcement nor a probe. The gauges
// must still be present, with values that mean "nothing known".
TEST(Prometheus, NoProbesMeansNoSuccessTimeAndNoAvailability) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "start connection checking"));
  RunResult res = run({"--format", "prometheus", dir.Path()}, T("2026-12-15 10:05:00.000"));
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  // NaN keeps "nothing finished" apart from a ratio of 0, where every probe failed. It is unequal
  // even to itself, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(e.samples.at("dravlik_availability_ratio")));
  EXPECT_EQ(e.samples.at("dravlik_last_success_timestamp_seconds"), 0);
  EXPECT_EQ(e.samples.at("dravlik_run_info{host=\"\",interval=\"\"}"), 1);
  // The brace makes this look for samples only; the family's HELP and TYPE lines would not match.
  EXPECT_THAT(res.out, Not(HasSubstr("dravlik_success_latency_seconds{")));
}

// --- the recent counts: the 5 minutes before now ---------------------------------------------

// Two tasks whose outcomes lie inside, outside and exactly on the edges of the windows below.
std::string recentLog() {
  // Three kinds of failure, one for each stage the recent counts are checked on: connect-refused,
  // tls-timeout and http-status.
  const std::string refused =
      "send request failed (09902): Get \"https://api.test/x\": dial tcp 192.0.2.1:443: connect: "
      "connection refused";
  const std::string tlsTimeout =
      "send request failed (09902): Get \"https://api.test/x\": TLS handshake timeout";
  const std::string busy = "got http code 503 (09903), raw: busy";
  // It is the outcome's time that places a probe in a window, not its beginning. A1 begins at
  // 10:04:59.900 and succeeds at 10:05:00.000, so a window starting at 10:05:00.000 counts it.
  // Moving any of these times changes the expected tables and the pinned exposition below.
  return L("2026-12-15 10:00:00.000", "info", "start connection checking") +
         L("2026-12-15 10:00:00.001", "info", "will make GET request to https://api.test/x in 3s") +
         L("2026-12-15 10:00:10.000", "info", "begin request", "id=A0") +
         L("2026-12-15 10:00:10.000", "info", "begin request", "id=B0") +
         L("2026-12-15 10:00:10.003", "error", refused, "id=B0,took=3ms") +
         L("2026-12-15 10:00:10.020", "info", "success, got ok", "id=A0,took=20ms") +
         L("2026-12-15 10:04:59.900", "info", "begin request", "id=A1") +
         L("2026-12-15 10:04:59.900", "info", "begin request", "id=B1") +
         L("2026-12-15 10:04:59.999", "error", refused, "id=B1,took=99ms") +
         L("2026-12-15 10:05:00.000", "info", "success, got ok", "id=A1,took=100ms") +
         L("2026-12-15 10:07:00.000", "info", "begin request", "id=A2") +
         L("2026-12-15 10:07:00.000", "info", "begin request", "id=B2") +
         L("2026-12-15 10:07:00.050", "error", busy, "id=B2,took=50ms") +
         L("2026-12-15 10:07:10.000", "error", tlsTimeout, "id=A2,took=10s") +
         L("2026-12-15 10:09:59.000", "info", "begin request", "id=A3") +
         L("2026-12-15 10:09:59.000", "info", "begin request", "id=B3") +
         L("2026-12-15 10:10:00.000", "error", busy, "id=A3,took=1s") +
         L("2026-12-15 10:10:00.001", "info", "success, got ok", "id=B3,took=1001ms") +
         L("2026-12-15 10:10:30.000", "info", "begin request", "id=A4");
}

struct RecentCase {
  const char* name;
  // The time the report is made; the recent window is the 5 minutes up to it, both ends included.
  std::string now;
  std::string since;                       // as the timer gives it, or a time
  std::array<double, 4> probes;            // A success, A failure, B success, B failure
  std::map<std::string, double> failures;  // every dravlik_recent_failures sample
};

// Found by googletest through the type's namespace, so it has to stay beside RecentCase. A failing
// case is then shown by its name.
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class PrometheusRecent : public ::testing::TestWithParam<RecentCase> {};

// The two maps are compared whole, so a missing sample, a wrong count and an unexpected extra
// stage all fail.
TEST_P(PrometheusRecent, CountsTheOutcomesOfTheFiveMinutesBeforeNow) {
  const RecentCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("dravlik.log"), recentLog());
  RunResult res = run({"--format", "prometheus", "--since", c.since, dir.Path()}, T(c.now));
  ASSERT_EQ(res.status, 0) << res.err;
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  std::map<std::string, double> want = c.failures;
  // In the order of RecentCase::probes; the two arrays are walked with the same index.
  const char* const kProbes[] = {"task=\"A\",outcome=\"success\"", "task=\"A\",outcome=\"failure\"",
                                 "task=\"B\",outcome=\"success\"",
                                 "task=\"B\",outcome=\"failure\""};
  for (size_t i = 0; i < 4; ++i) {
    // Wanted even at zero: a task seen by the report keeps its recent samples when nothing fell
    // into the window, while a stage without failures has none.
    want["dravlik_recent_probes{" + std::string(kProbes[i]) + "}"] = c.probes[i];
  }
  std::map<std::string, double> got;
  for (const auto& [name, v] : e.samples) {
    // Takes both recent families, probes and failures, and leaves the whole-window ones aside.
    if (name.starts_with("dravlik_recent_")) got[name] = v;
  }
  EXPECT_EQ(got, want) << res.out;
}

// These are map keys, so they must match the output's text before the value, label order included:
// stage, then cause, then a code for http-status alone.
const std::string kRefused =
    R"(dravlik_recent_failures{stage="connect-refused",cause="connect refused"})";
const std::string kTls =
    R"(dravlik_recent_failures{stage="tls-timeout",cause="TLS handshake time-out"})";
const std::string k503 =
    R"(dravlik_recent_failures{stage="http-status",cause="HTTP status 503",code="503"})";

// BothEdges: 10:05:00.000 (A1) is in, 10:04:59.999 (B1) and 10:10:00.001 (B3, after now) are
// out; the unfinished A4 is never counted. NoneRecent: the tasks at zero, no failure sample.
// WithinSince: only the probes the report considers; --since leaves out A0 and B0.
INSTANTIATE_TEST_SUITE_P(
    Table, PrometheusRecent,
    ::testing::Values(
        RecentCase{
            "BothEdges", "2026-12-15 10:10:00.000", "1h", {1, 2, 0, 1}, {{kTls, 1}, {k503, 2}}},
        RecentCase{"FirstMinutes", "2026-12-15 10:05:00.000", "1h", {2, 0, 0, 2}, {{kRefused, 2}}},
        RecentCase{"LastOutcomes", "2026-12-15 10:15:00.000", "1h", {0, 1, 1, 0}, {{k503, 1}}},
        RecentCase{"NoneRecent", "2026-12-15 10:15:00.002", "1h", {0, 0, 0, 0}, {}},
        RecentCase{"WithinSince",
                   "2026-12-15 10:05:00.000",
                   "2026-12-15 10:04",
                   {1, 0, 0, 1},
                   {{kRefused, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole exposition of a small log, byte for byte: the families' names, help texts, label
// order and number formats are what dashboards and rules were written against.
const std::string kPinnedExposition =
    R"exp(# HELP dravlik_probes Probes that began in the window read, by task and outcome (success, failure, unfinished: no outcome logged, disputed: more than one outcome).
# TYPE dravlik_probes gauge
dravlik_probes{task="A",outcome="success"} 2
dravlik_probes{task="A",outcome="failure"} 2
dravlik_probes{task="A",outcome="unfinished"} 1
dravlik_probes{task="A",outcome="disputed"} 0
dravlik_probes{task="B",outcome="success"} 1
dravlik_probes{task="B",outcome="failure"} 3
dravlik_probes{task="B",outcome="unfinished"} 0
dravlik_probes{task="B",outcome="disputed"} 0
# HELP dravlik_failures Failed probes in the window read by the stage that failed (the report's stage keys; stage http-status also has the status code).
# TYPE dravlik_failures gauge
dravlik_failures{stage="http-dns"} 0
dravlik_failures{stage="std-dns"} 0
dravlik_failures{stage="connect-refused"} 2
dravlik_failures{stage="connect-timeout"} 0
dravlik_failures{stage="connect-failed"} 0
dravlik_failures{stage="proxy"} 0
dravlik_failures{stage="tls-timeout"} 1
dravlik_failures{stage="certificate"} 0
dravlik_failures{stage="tls"} 0
dravlik_failures{stage="send"} 0
dravlik_failures{stage="response-timeout"} 0
dravlik_failures{stage="response"} 0
dravlik_failures{stage="body"} 0
dravlik_failures{stage="redirects"} 0
dravlik_failures{stage="request"} 0
dravlik_failures{stage="other"} 0
dravlik_failures{stage="http-status",code="503"} 2
# HELP dravlik_availability_ratio Share of the finished probes in the window read that succeeded (NaN: none finished).
# TYPE dravlik_availability_ratio gauge
dravlik_availability_ratio 0.375
# HELP dravlik_success_latency_seconds Latency of the successful probes in the window read by percentile (100: the slowest). A gauge, not a summary: the label is not named quantile.
# TYPE dravlik_success_latency_seconds gauge
dravlik_success_latency_seconds{percentile="50"} 0.09988
dravlik_success_latency_seconds{percentile="90"} 1.001
dravlik_success_latency_seconds{percentile="99"} 1.001
dravlik_success_latency_seconds{percentile="100"} 1.001
# HELP dravlik_last_probe_timestamp_seconds When the newest finished probe in the window read ended (Unix time; 0: none).
# TYPE dravlik_last_probe_timestamp_seconds gauge
dravlik_last_probe_timestamp_seconds 1797325800.001
# HELP dravlik_last_success_timestamp_seconds When the newest successful probe in the window read ended (Unix time; 0: none).
# TYPE dravlik_last_success_timestamp_seconds gauge
dravlik_last_success_timestamp_seconds 1797325800.001
# HELP dravlik_outages Outages in the window read: intervals in which every finished probe of every task failed.
# TYPE dravlik_outages gauge
dravlik_outages 1
# HELP dravlik_outages_duration_seconds Total duration of the outages in the window read.
# TYPE dravlik_outages_duration_seconds gauge
dravlik_outages_duration_seconds 180
# HELP dravlik_outage_in_progress 1 when the newest finished probe belongs to an outage that has not ended.
# TYPE dravlik_outage_in_progress gauge
dravlik_outage_in_progress 0
# HELP dravlik_run_info The API host and the pause between requests of the newest run of the probe whose start is in the files read (empty when none is).
# TYPE dravlik_run_info gauge
dravlik_run_info{host="api.test",interval="3s"} 1
# HELP dravlik_window_seconds The span from the first to the last probe in the window read.
# TYPE dravlik_window_seconds gauge
dravlik_window_seconds 620
# HELP dravlik_monitored_ratio Share of the window's span (first to last probe) that a running probe watched: not between runs, not silent for longer than the request limit plus the interval plus 5 s, not where the clock stepped back (NaN: no span).
# TYPE dravlik_monitored_ratio gauge
dravlik_monitored_ratio 0.01793709677419355
# HELP dravlik_not_monitored_seconds Seconds of the window's span that no running probe watched.
# TYPE dravlik_not_monitored_seconds gauge
dravlik_not_monitored_seconds 608.879
# HELP dravlik_skipped_lines Lines of the files read that are not log records.
# TYPE dravlik_skipped_lines gauge
dravlik_skipped_lines 0
# HELP dravlik_recent_probes Probes whose outcome was logged in the 5 minutes before the report was made, by task and outcome (success, failure).
# TYPE dravlik_recent_probes gauge
dravlik_recent_probes{task="A",outcome="success"} 1
dravlik_recent_probes{task="A",outcome="failure"} 2
dravlik_recent_probes{task="B",outcome="success"} 0
dravlik_recent_probes{task="B",outcome="failure"} 1
# HELP dravlik_recent_failures The failed ones of dravlik_recent_probes by the stage that failed (the report's stage key, and its name as cause; stage http-status also has the status code). Only stages that failed have a sample.
# TYPE dravlik_recent_failures gauge
dravlik_recent_failures{stage="tls-timeout",cause="TLS handshake time-out"} 1
dravlik_recent_failures{stage="http-status",cause="HTTP status 503",code="503"} 2
)exp";

// A change to a name, help text, label order or number format fails here even when the values are
// right. B3 succeeds 1 ms after "now": it counts in dravlik_probes and gives the last success
// time, but not in dravlik_recent_probes. The ratio 0.375 is 3 successes out of 8 finished probes.
TEST(Prometheus, ExpositionOfASmallLogIsPinned) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"), recentLog());
  // One hour back reaches before the log's first line, so the whole log is read. The zone is one
  // hour east: 10:10:00.001 in the log is 09:10:00.001 UTC, printed as 1797325800.001.
  RunResult res = run({"--format", "prometheus", "--since", "1h", dir.Path()},
                      T("2026-12-15 10:10:00.000"), 3600);
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, kPinnedExposition);
}

#ifndef _WIN32
// The same output through Prometheus's own checker, where it is installed (scripts/setup/setup.sh
// installs it for the test command).
TEST_F(GeneratedSet, PromtoolAcceptsTheMetrics) {
  // The shell's own lookup; a nonzero status means the tool is not on the path, and the test is
  // skipped rather than failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  // Written into the directory being read. Its name is neither that of the current log nor of a
  // backup, so the input search passes over it.
  std::string file = dir_.File("dravlik.prom");
  RunResult res =
      run({"--format", "prometheus", "--output", file, dir_.Path()}, T("2026-12-16 00:00:00.000"));
  // Not an equality with 0: the garbage lines of this set already give status 1, and the metrics
  // are written all the same.
  ASSERT_NE(res.status, 2) << res.err;
  // The checker reads the metrics from standard input. Its output and its errors both go to a
  // file, in that order of redirection, so that a failure can show them.
  std::string cmd =
      "promtool check metrics <'" + file + "' >'" + dir_.File("promtool.out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  // The raw value is a wait status. WEXITSTATUS means something only after a normal exit, hence
  // the assertion before it.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir_.File("promtool.out")) << ReadFile(file);
}
#endif

#ifndef _WIN32
// Covers metrics that the pinned exposition does not have, phase times and certificate expiry,
// which come from a log set written with the detail options.
TEST(Prometheus, PromtoolAcceptsTheDetailMetrics) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  // Its own directory rather than the GeneratedSet fixture, which would already have filled it
  // with the default options.
  TempDir dir;
  fixture::Write(dir.Path(), fixture::DetailOptions());
  std::string file = dir.File("dravlik.prom");
  RunResult res =
      run({"--format", "prometheus", "--output", file, dir.Path()}, T("2026-12-16 00:00:00.000"));
  ASSERT_NE(res.status, 2) << res.err;
  const std::string text = ReadFile(file);
  // The closing newline is part of the match, so a longer number such as 0.00651 would not pass.
  EXPECT_THAT(text, HasSubstr("dravlik_phase_seconds{phase=\"tls\",percentile=\"90\"} 0.0065\n"));
  // The newline in front and the space behind match the start of a sample line; in the HELP and
  // TYPE lines the name follows a space instead. The value itself is left open.
  EXPECT_THAT(text, HasSubstr("\ndravlik_certificate_expiry_timestamp_seconds "));
  std::string cmd =
      "promtool check metrics <'" + file + "' >'" + dir.File("promtool.out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir.File("promtool.out"));
}
#endif

}  // namespace
}  // namespace report
