// The report as Prometheus metrics, relative --since, atomic output files, and the fleet report.

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/fs/fs.h"
#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"
#include "tools/report/test_util.h"

namespace report {
namespace {

using platform::testsupport::CaptureWriter;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

using test::run;
using test::RunResult;
using test::T;

// Builds one log line from readable parts: T turns the stamp into milliseconds, and the fields
// come as comma-separated text such as "id=A0,took=20ms", or empty for none. Callers join the
// results with + and add no line break, so each result has to bring its own.
std::string L(std::string_view stamp, std::string_view level, std::string_view message,
              std::string_view fields = {}) {
  return fixture::Line(T(stamp), platform::log::ParseLevel(level).value(), message,
                       fixture::FieldsOf(fields));
}

// --- the exposition format ------------------------------------------------------------------

struct Exposition {
  // The key is the sample's text up to the space before the value, so a lookup has to give the
  // labels in the order in which the report writes them.
  std::map<std::string, double> samples;  // "name{labels}" as written
  // Collected rather than asserted, so the parser can be used anywhere and the caller shows all
  // breaches at once; the tests expect this list to be empty.
  std::vector<std::string> problems;
};

// Reads the text format strictly: HELP, then TYPE gauge, then the family's samples, each
// "name[{labels}] value" with no time stamp.
Exposition parseExposition(const std::string& text) {
  // Works line by line with three pieces of state: the name from the last HELP, the family now
  // open, and whether its TYPE has been seen. A line that breaks the order or the syntax goes into
  // problems and reading goes on.
  Exposition e;
  // Static, so the pattern is compiled once for all calls. A label value may hold a backslash only
  // as part of an escaped backslash, quote or n, and the value at the end may hold no space, which
  // is what rules out a time stamp after it.
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\[\\"n])*")*\})? ([^ ]+)$)");
  std::istringstream in(text);
  std::string line, family, helped;
  bool typed = false;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // Takes the word after "# HELP ", which is 7 characters long. With no space after the name,
      // npos minus 7 is still a huge count, so substr takes the rest of the line.
      helped = line.substr(7, line.find(' ', 7) - 7);
      // A new HELP closes the previous family, so a sample that comes before the matching TYPE
      // line is reported.
      typed = false;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // TYPE has to name the family of the HELP just read and has to say gauge; a counter, a
      // summary or a TYPE without its HELP is a problem.
      if (line != "# TYPE " + helped + " gauge") e.problems.push_back("bad TYPE: " + line);
      // The family opens even after a bad TYPE line, so one mistake there is not reported again
      // for each of its samples.
      family = helped;
      typed = true;
      continue;
    }
    std::smatch m;
    // Blank lines and other comments end up here too, because only HELP, TYPE and samples are
    // accepted.
    if (!std::regex_match(line, m, kSample)) {
      e.problems.push_back("not a sample without time stamp: " + line);
      continue;
    }
    // The name has to equal the family's name exactly, so a sample with a suffix such as _sum or
    // _count would count as outside its family.
    if (!typed || m[1] != family) e.problems.push_back("sample outside its family: " + line);
    // The value is the pattern's last group. Counting from the end keeps this right when groups
    // for the labels are added or removed.
    std::string value = m[m.size() - 1];
    // Cuts the value and the space before it: "dravlik_outages 2" has 17 characters, and 17 - 1 -
    // 1 = 15 leaves "dravlik_outages". If a name comes twice, the later value stays. Text that is
    // not a number makes stod throw, which fails the test.
    e.samples[line.substr(0, line.size() - value.size() - 1)] =
        value == "NaN" ? std::nan("") : std::stod(value);
  }
  return e;
}

// GoogleTest builds a new object for each test, so each one gets its own folder and a newly
// written log set. The tally says what was written, and the tests compare the report with it
// instead of with fixed totals.
class GeneratedSet : public ::testing::Test {
 protected:
  void SetUp() override { tally_ = fixture::Write(dir_.Path(), fixture::Options{}); }
  TempDir dir_;
  fixture::Tally tally_;
};

TEST_F(GeneratedSet, PrometheusGaugesMatchWhatWasWritten) {
  // The time passed as now is fixed, so the result does not depend on the clock of the machine
  // that runs the test.
  RunResult res = run({"--format", "prometheus", dir_.Path()}, T("2026-12-16 00:00:00.000"));
  EXPECT_EQ(res.status, 1) << res.err;  // the scenario's garbage lines
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  int64_t finished = 0, ok = 0;
  // Tasks by connect limit: the fixture's runs give A 4 s and B 2 s.
  const std::map<std::string, std::string> limits{{"A", "4s"}, {"B", "2s"}};
  // The tally knows the tasks by letter while the report labels them by connect limit, so each
  // letter is translated through limits; a letter missing there makes at() throw and fails the
  // test.
  for (const auto& [task, c] : tally_.tasks) {
    // Looks up one outcome's sample for this task. at() throws when the sample is absent, so a
    // metric that is not written cannot pass as a zero.
    auto at = [&](std::string_view outcome) {
      return e.samples.at("dravlik_probes{task=\"" + limits.at(task) + "\",outcome=\"" +
                          std::string(outcome) + "\"}");
    };
    EXPECT_EQ(at("success"), c.ok) << task;
    EXPECT_EQ(at("failure"), c.failed) << task;
    EXPECT_EQ(at("unfinished"), c.unfinished) << task;
    EXPECT_EQ(at("disputed"), 0) << task;
    // Unfinished probes stay out of this sum because the availability ratio divides by finished
    // probes only.
    finished += c.ok + c.failed;
    ok += c.ok;
  }
  int64_t failures = 0;
  // The tally joins the status code to the stage, while the metric has a label for each.
  // "http-status-" is 12 characters long, so "http-status-503" becomes stage "http-status" with
  // code "503".
  for (const auto& [key, count] : tally_.failedByStage) {
    std::string sample =
        key.starts_with("http-status-")
            ? "dravlik_failures{stage=\"http-status\",code=\"" + key.substr(12) + "\"}"
            : "dravlik_failures{stage=\"" + key + "\"}";
    // Asserted before the lookup, so that a missing sample fails with the whole output shown
    // rather than with an exception from at().
    ASSERT_TRUE(e.samples.count(sample)) << sample << "\n" << res.out;
    EXPECT_EQ(e.samples.at(sample), count) << sample;
    failures += count;
  }
  // Adding up the samples the report wrote, rather than those looked up above, also catches
  // failures under a stage that the tally does not have.
  double summed = 0;
  for (const auto& [name, v] : e.samples) {
    if (name.starts_with("dravlik_failures{")) summed += v;
  }
  EXPECT_EQ(summed, failures);  // every stage listed, the ones that never failed at 0
  EXPECT_EQ(e.samples.at("dravlik_failures{stage=\"proxy\"}"), 1);
  // Compared with a small tolerance because the ratio has been through decimal text on its way
  // here.
  EXPECT_NEAR(e.samples.at("dravlik_availability_ratio"),
              static_cast<double>(ok) / static_cast<double>(finished), 1e-9);
  EXPECT_EQ(e.samples.at("dravlik_outages"), 2);
  // The tally's times are milliseconds and the metric is in seconds, hence the division. The 10 s
  // allow for the report's outage edges not falling exactly on the tally's.
  EXPECT_NEAR(
      e.samples.at("dravlik_outages_duration_seconds"),
      (tally_.outage1End - tally_.outage1Start + tally_.outage2End - tally_.outage2Start) / 1000.0,
      10);
  EXPECT_EQ(e.samples.at("dravlik_outage_in_progress"), 0);
  EXPECT_EQ(e.samples.at("dravlik_run_info{host=\"api-gateway.example\",interval=\"2s\"}"), 1);
  // In seconds, so the bounds below mean 20 to 60 ms. The comparison with the 90th percentile
  // holds whatever latencies were generated, since percentiles cannot fall as they rise in rank.
  double p50 = e.samples.at("dravlik_success_latency_seconds{percentile=\"50\"}");
  EXPECT_GT(p50, 0.020);
  EXPECT_LT(p50, 0.060);
  EXPECT_LE(p50, e.samples.at("dravlik_success_latency_seconds{percentile=\"90\"}"));
  // The same garbage lines that made the exit status 1 have to be counted here, neither dropped
  // silently nor taken for records.
  EXPECT_EQ(e.samples.at("dravlik_skipped_lines"), tally_.garbageLines);
}

// A hand-written log whose times are known to the millisecond.
struct Ending {
  // Becomes the last part of the test's name, so it may hold only characters that GoogleTest
  // allows there, such as letters and digits.
  const char* name;
  // A complete log line that is appended to the part both cases share, so it has to be the newest
  // record and has to belong to id B2.
  std::string lastB;  // task B's last outcome
  // Also selects the expected times in the test: above 0 means that B2 failed, so it has to agree
  // with lastB.
  double inProgress;
  double outages;
};

class PrometheusEnding : public ::testing::TestWithParam<Ending> {};

// A0 and B0 succeed, then A1, B1 and A2 are refused, and the case's last line decides how B2 ends.
// All else in the log stays the same, so any difference between the cases comes from that one
// outcome.
TEST_P(PrometheusEnding, TimesAreUnixSecondsInTheLogsZoneAndAnOutageInProgressIsFlagged) {
  const Ending& c = GetParam();
  TempDir dir;
  const std::string refused =
      "send request failed (09902): Get \"https://x\": dial tcp 192.0.2.1:443: connect: "
      "connection refused";
  // The host in the request record holds a quote and a backslash, two characters that have to be
  // escaped inside a label value.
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
  // The zone as seconds east of UTC: none, +08:00 and -05:30 (-5 * 3600 - 1800 = -19800). The last
  // one shows that neither the sign nor the half hour is lost.
  for (int64_t offset : {int64_t{0}, int64_t{8 * 3600}, int64_t{-5 * 3600 - 1800}}) {
    RunResult res = run({"--format=prometheus", dir.Path()}, T("2026-12-15 10:05:00.000"), offset);
    ASSERT_EQ(res.status, 0) << res.err;
    Exposition e = parseExposition(res.out);
    EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
    // The stamps are local, so the zone is subtracted to reach Unix time: at +08:00 the local
    // 10:00:01.030 is 02:00:01.030 UTC, 28800 s earlier than the stamp read as UTC.
    const double shift = static_cast<double>(offset);
    // While B2 fails, the newest success is still B0's at 10:00:01.030; once it recovers, it is
    // B2's own at 10:00:07.050. The tolerance is just above the precision of a double at this size
    // and far below one millisecond.
    EXPECT_NEAR(
        e.samples.at("dravlik_last_success_timestamp_seconds"),
        T(c.inProgress > 0 ? "2026-12-15 10:00:01.030" : "2026-12-15 10:00:07.050") / 1000.0 -
            shift,
        1e-6);
    // B2 ends last in both cases, so this metric moves on with failures too, unlike the time of
    // the last success.
    EXPECT_NEAR(
        e.samples.at("dravlik_last_probe_timestamp_seconds"),
        T(c.inProgress > 0 ? "2026-12-15 10:00:07.004" : "2026-12-15 10:00:07.050") / 1000.0 -
            shift,
        1e-6);
    EXPECT_EQ(e.samples.at("dravlik_outage_in_progress"), c.inProgress);
    // One in both cases: an outage is counted from the time it shows and not only after it has
    // ended.
    EXPECT_EQ(e.samples.at("dravlik_outages"), c.outages);
    // The label value's quote and backslash escaped as the format wants them.
    EXPECT_EQ(e.samples.at(R"(dravlik_run_info{host="we\"ird\\host.test",interval="3s"})"), 1)
        << res.out;
  }
}

// StillFailing leaves every probe since 10:00:04 failed, so the outage is open. In Recovered, B2's
// success ends the same outage.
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

// The log holds a start record and nothing else, so each metric has to show its value for "nothing
// known" rather than vanish or fail.
TEST(Prometheus, NoProbesMeansNoSuccessTimeAndNoAvailability) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "start connection checking"));
  RunResult res = run({"--format", "prometheus", dir.Path()}, T("2026-12-15 10:05:00.000"));
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  // Checked with isnan because NaN equals nothing, not even itself, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(e.samples.at("dravlik_availability_ratio")));
  EXPECT_EQ(e.samples.at("dravlik_last_success_timestamp_seconds"), 0);
  // Without the record that names the request, the sample is still written, with both labels
  // empty.
  EXPECT_EQ(e.samples.at("dravlik_run_info{host=\"\",interval=\"\"}"), 1);
  // The brace limits this to samples, so HELP and TYPE lines of the family would be allowed to
  // stay.
  EXPECT_THAT(res.out, Not(HasSubstr("dravlik_success_latency_seconds{")));
}

// --- the recent counts: the 5 minutes before now ---------------------------------------------

// Two tasks whose outcomes lie inside, outside and exactly on the edges of the windows below.
std::string recentLog() {
  // The three messages lead to three different stages: connect-refused, tls-timeout and
  // http-status with code 503.
  const std::string refused =
      "send request failed (09902): Get \"https://api.test/x\": dial tcp 192.0.2.1:443: connect: "
      "connection refused";
  const std::string tlsTimeout =
      "send request failed (09902): Get \"https://api.test/x\": TLS handshake timeout";
  const std::string busy = "got http code 503 (09903), raw: busy";
  // Begin and outcome lie on different sides of an edge for some probes. A1 begins at 10:04:59.900
  // and ends at 10:05:00.000, so a count by begin time would give other numbers than the count by
  // outcome that is tested.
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
  // The end of the five minutes as a stamp; an outcome at exactly this time still counts, one a
  // millisecond later does not.
  std::string now;
  std::string since;                       // as the timer gives it, or a time
  std::array<double, 4> probes;            // A success, A failure, B success, B failure
  std::map<std::string, double> failures;  // every dravlik_recent_failures sample
};

// GoogleTest finds this function through the type's namespace and prints the case's name in
// messages instead of the struct's raw content.
void PrintTo(const RecentCase& c, std::ostream* os) { *os << c.name; }

class PrometheusRecent : public ::testing::TestWithParam<RecentCase> {};

// Five minutes back from now, both ends included. With now at 10:05:00.000 the span starts at
// 10:00:00.000 and holds A0 and A1 as successes and B0 and B1 as failures; with now at
// 10:15:00.002 it starts at 10:10:00.002 and just misses B3.
TEST_P(PrometheusRecent, CountsTheOutcomesOfTheFiveMinutesBeforeNow) {
  const RecentCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("dravlik.log"), recentLog());
  RunResult res = run({"--format", "prometheus", "--since", c.since, dir.Path()}, T(c.now));
  ASSERT_EQ(res.status, 0) << res.err;
  Exposition e = parseExposition(res.out);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << res.out;
  // Starts from the failure samples and adds the four probe samples, which are expected even at
  // zero. The result is the full set of recent samples that may appear.
  std::map<std::string, double> want = c.failures;
  const char* const kProbes[] = {"task=\"A\",outcome=\"success\"", "task=\"A\",outcome=\"failure\"",
                                 "task=\"B\",outcome=\"success\"",
                                 "task=\"B\",outcome=\"failure\""};
  for (size_t i = 0; i < 4; ++i) {
    want["dravlik_recent_probes{" + std::string(kProbes[i]) + "}"] = c.probes[i];
  }
  std::map<std::string, double> got;
  for (const auto& [name, v] : e.samples) {
    // Gathers all samples with this prefix, so that comparing the two maps catches an unexpected
    // sample as well as a missing or wrong one.
    if (name.starts_with("dravlik_recent_")) got[name] = v;
  }
  EXPECT_EQ(got, want) << res.out;
}

// These constants are used as map keys, so spelling, label order and escaping have to match the
// output exactly.
const std::string kRefused =
    R"(dravlik_recent_failures{stage="connect-refused",cause="connect refused"})";
const std::string kTls =
    R"(dravlik_recent_failures{stage="tls-timeout",cause="TLS handshake time-out"})";
// Only the http-status stage carries a code label, and its cause names the code as well.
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

// Any change to the output fails here, even one that a parser would accept. Someone who changes a
// metric on purpose has to change the pinned text with it, and the files in packaging that use the
// name.
TEST(Prometheus, ExpositionOfASmallLogIsPinned) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"), recentLog());
  // The last argument puts the log in zone +01:00, so the newest outcome, B3 at 10:10:00.001 local
  // time, appears as 09:10:00.001 UTC, which is 1797325800.001.
  RunResult res = run({"--format", "prometheus", "--since", "1h", dir.Path()},
                      T("2026-12-15 10:10:00.000"), 3600);
  ASSERT_EQ(res.status, 0) << res.err;
  // Some of the pinned numbers can be checked by hand. A0, A1 and B3 succeed and five probes fail,
  // so availability is 3 / 8 = 0.375. The window runs from 10:00:10 to A4's begin at 10:10:30,
  // which is 620 s. Of these 608.879 s were not watched, and the remaining 11.121 s divided by 620
  // give the monitored ratio.
  EXPECT_EQ(res.out, kPinnedExposition);
}

#ifndef _WIN32
// The same output through Prometheus's own checker, where it is installed (scripts/setup/setup.sh
// installs it for the test command).
TEST_F(GeneratedSet, PromtoolAcceptsTheMetrics) {
  // The shell's "command -v" gives status 0 only when the program is found, so a machine without
  // it skips the test instead of failing it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  std::string file = dir_.File("dravlik.prom");
  RunResult res =
      run({"--format", "prometheus", "--output", file, dir_.Path()}, T("2026-12-16 00:00:00.000"));
  // Status 1 is normal for this log set because of its garbage lines; only 2 means that the report
  // could not be made.
  ASSERT_NE(res.status, 2) << res.err;
  // promtool reads the metrics from standard input. Its own output goes to a file, so that a
  // failure can show what it objected to.
  std::string cmd =
      "promtool check metrics <'" + file + "' >'" + dir_.File("promtool.out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  // The exit status can be read from the raw value only if the command ended by itself, so this
  // has to be checked first.
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir_.File("promtool.out")) << ReadFile(file);
}
#endif

#ifndef _WIN32
// Logs with the probe's detail produce further families, such as phase times and certificate
// expiry, which the generated set of the test above need not contain.
TEST(Prometheus, PromtoolAcceptsTheDetailMetrics) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  TempDir dir;
  fixture::Write(dir.Path(), fixture::DetailOptions());
  std::string file = dir.File("dravlik.prom");
  RunResult res =
      run({"--format", "prometheus", "--output", file, dir.Path()}, T("2026-12-16 00:00:00.000"));
  ASSERT_NE(res.status, 2) << res.err;
  const std::string text = ReadFile(file);
  // Seconds again: the 90th percentile of the TLS phase is 6.5 ms.
  EXPECT_THAT(text, HasSubstr("dravlik_phase_seconds{phase=\"tls\",percentile=\"90\"} 0.0065\n"));
  // The line break in front makes this match the sample itself and not the HELP or TYPE line,
  // where the name comes later. The space after it means that the sample has no labels.
  EXPECT_THAT(text, HasSubstr("\ndravlik_certificate_expiry_timestamp_seconds "));
  std::string cmd =
      "promtool check metrics <'" + file + "' >'" + dir.File("promtool.out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir.File("promtool.out"));
}
#endif

// --- relative --since and the files it reads -------------------------------------------------

TEST(RelativeSince, ReadsOnlyTheFilesThatCanHoldTheSpanAndCountsAsTheFullRead) {
  // Each span is reported twice: once relative, which may leave out old files, and once as the
  // same moment written as a time, which reads all of them. The counts have to agree although the
  // files read do not.
  TempDir dir;
  fixture::Options o;
  o.scenario = false;
  o.gzBackups = 3;
  // Small files make the log rotate often, so that even a short span leaves many backups that need
  // not be read; the assertion on the number of files below makes sure of it.
  o.fileBytes = 16 * 1024;
  o.runSeconds = 3600;
  o.secondRunSeconds = 0;
  fixture::Tally tally = fixture::Write(dir.Path(), o);
  ASSERT_GT(tally.files.size(), 40u);
  const Millis now = T("2026-12-15 11:00:00.000");
  for (std::string span : {"5m", "12m30s", "30m"}) {
    RunResult rel = run({"--format", "json", "--since", span, dir.Path()}, now);
    ASSERT_EQ(rel.status, 0) << rel.err;
    // Nanoseconds to milliseconds: "5m" is 300,000,000,000 ns, so 300,000 ms are taken from now.
    Millis since = now - platform::ParseDuration(span)->Nanoseconds() / 1'000'000;
    std::string absolute = FormatStamp(since);
    RunResult full = run({"--format", "json", "--since", absolute, dir.Path()}, now);
    ASSERT_EQ(full.status, 0) << full.err;
    json::object a = json::parse(rel.out).as_object(), b = json::parse(full.out).as_object();
    // The same probes counted, from fewer files: dravlik.log and the backups rotated since.
    // Those files no longer hold the run's task records, so they count the tasks by letter,
    // the full read by connect limit: the same counts under the names the full read's run
    // gives the letters.
    json::object byLetter;
    // The newest run in the full read gives each letter its connect limit, and the limit is the
    // key of that task's counts. If task A has "4s", the counts under "4s" are copied to "A".
    for (const json::value& t : b.at("runs").as_array().back().at("tasks").as_array()) {
      byLetter[t.at("task").as_string()] = b.at("tasks").at(t.at("dial_timeout").as_string());
      // The display name was made from the connect limit, so it has to be rewritten by letter too
      // before the two objects can be equal.
      byLetter[t.at("task").as_string()].as_object()["text"] =
          "task " + std::string(t.at("task").as_string());
    }
    EXPECT_EQ(a.at("tasks"), byLetter) << span;
    // Confirms that the absolute form read everything, without which the comparison above would
    // show nothing about leaving files out.
    EXPECT_EQ(b.at("files").as_array().size(), tally.files.size());
    // Starts at 1 for dravlik.log, the file still being written, which has no stamp in its name
    // and is skipped in the loop.
    size_t want = 1;
    for (const std::string& f : tally.files) {
      if (f == "dravlik.log") continue;
      // A backup's name has its time after the 8 characters of "dravlik-". Setting positions 10,
      // 13 and 16 turns "2026-12-15T10-05-00.123" into "2026-12-15 10:05:00.123", the form that T
      // reads.
      std::string stamp = f.substr(8, 23);
      stamp[10] = ' ';
      stamp[13] = ':';
      stamp[16] = ':';
      // The stamp is the time of rotation, so a backup stamped before the span begins holds only
      // older lines, while one stamped at or after it may hold some that count.
      if (T(stamp) >= since) ++want;
    }
    EXPECT_EQ(a.at("files").as_array().size(), want) << span;
    EXPECT_LT(want, tally.files.size()) << span;
  }
  // A span has to reach back from now, so a negative one and one of no length are both refused as
  // usage errors.
  EXPECT_EQ(run({"--since", "-5m", dir.Path()}, now).status, 2);
  EXPECT_EQ(run({"--since", "0s", dir.Path()}, now).status, 2);
}

// --- --output ---------------------------------------------------------------------------------

TEST(Output, ReplacesTheFileWholeThroughATemporaryOne) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=A0,took=20ms"));
  std::string target = dir.File("dravlik.prom");
  // The old file is over 100,000 characters long, so writing over it in place without cutting it
  // would leave some of the old text behind for the checks below to find.
  WriteFile(target, "old content that is longer than anything the report writes... " +
                        std::string(100000, 'x'));
  RunResult res = run({"--format", "prometheus", "--output", target, dir.File("dravlik.log")},
                      T("2026-12-15 10:05:00.000"));
  EXPECT_EQ(res.status, 0) << res.err;
  // With --output the report goes to the file alone, and standard output stays empty.
  EXPECT_EQ(res.out, "");
  std::string got = ReadFile(target);
  EXPECT_THAT(got, ::testing::StartsWith("# HELP "));
  EXPECT_THAT(got, Not(HasSubstr("old content")));
  // The temporary file is gone once the run ends, because it became the target.
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  // A folder that does not exist: exit status 2, nothing left behind.
  res = run({"--output", dir.File("missing/report.txt"), dir.File("dravlik.log")},
            T("2026-12-15 10:05:00.000"));
  EXPECT_EQ(res.status, 2);
  // The message has to name the path the user gave, so that the mistake can be found from it.
  EXPECT_THAT(res.err, HasSubstr("missing/report.txt"));
}

// --- the fleet --------------------------------------------------------------------------------

struct ZoneCase {
  std::string arg;
  // Whether the argument is accepted; when it is false, name and offset are not looked at.
  bool ok;
  std::string name;
  // Seconds east of UTC, so zones west of it are negative.
  int64_t offset;
};

class MachineArg : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(MachineArg, FolderNameAndZone) {
  const ZoneCase& c = GetParam();
  auto m = ParseMachineArg(c.arg);
  ASSERT_EQ(m.ok(), c.ok) << c.arg;
  // A refused argument has no machine in it, so the checks through m-> must not be reached.
  if (!c.ok) return;
  EXPECT_EQ(m->name, c.name);
  EXPECT_EQ(m->utcOffsetSeconds, c.offset);
}

// The offset is hours * 3600 + minutes * 60: "+0530" gives 18000 + 1800 = 19800. A closing slash
// is dropped from the name, and a folder without a zone counts as UTC. Refused are an hour of 19,
// a missing sign, a single digit, 60 minutes and an empty folder.
INSTANTIATE_TEST_SUITE_P(
    Table, MachineArg,
    ::testing::Values(ZoneCase{"logs/tokyo=+09:00", true, "tokyo", 32400},
                      ZoneCase{"logs/ny/=-05:00", true, "ny", -18000},
                      ZoneCase{"in=+0530", true, "in", 19800},
                      ZoneCase{"x=-0330", true, "x", -12600}, ZoneCase{"x=Z", true, "x", 0},
                      ZoneCase{"/srv/a", true, "a", 0}, ZoneCase{"x=+19:00", false, "", 0},
                      ZoneCase{"x=08:00", false, "", 0}, ZoneCase{"x=+8", false, "", 0},
                      ZoneCase{"x=+08:60", false, "", 0}, ZoneCase{"=+08:00", false, "", 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Machines with given outages (UTC), for the correlation alone.
Fleet fleetOf(const std::vector<std::vector<std::pair<Millis, Millis>>>& outages) {
  Fleet f;
  for (size_t i = 0; i < outages.size(); ++i) {
    Machine m;
    // Machines are named a, b, c by position, which the expected strings such as "ab" rely on.
    m.name = std::string(1, static_cast<char>('a' + i));
    m.utcOffsetSeconds = static_cast<int64_t>(i) * 3600;  // the report's times are local
    for (const auto& [a, b] : outages[i]) {
      Interval iv;
      // Each machine gets a zone of its own, i hours east, so equal UTC times are stored
      // differently. Machine b's outage from 5 to 30 ms is stored as 3600005 to 3600030, and
      // Correlate has to undo this to find an overlap.
      iv.start = a + m.utcOffsetSeconds * 1000;
      iv.end = b + m.utcOffsetSeconds * 1000;
      iv.cause = Stage::ConnectRefused;
      m.report.outages.push_back(iv);
    }
    f.machines.push_back(std::move(m));
  }
  // Has to come after all machines are in place, because it compares their outages with each other
  // and fills f.shared and f.alone.
  Correlate(f);
  return f;
}

struct CorrelationCase {
  const char* name;
  // One list for each machine, in the order a, b, c, with start and end in UTC milliseconds.
  std::vector<std::vector<std::pair<Millis, Millis>>> outages;
  // Shared intervals as (start, end, machines), and outages of one machine alone as
  // (machine, start).
  std::vector<std::tuple<Millis, Millis, std::string>> shared;
  std::vector<std::pair<std::string, Millis>> alone;
};

void PrintTo(const CorrelationCase& c, std::ostream* os) { *os << c.name; }

class Correlation : public ::testing::TestWithParam<CorrelationCase> {};

TEST_P(Correlation, SharedIntervalsAndOutagesOfOneMachineAlone) {
  const CorrelationCase& c = GetParam();
  Fleet f = fleetOf(c.outages);
  std::vector<std::tuple<Millis, Millis, std::string>> shared;
  for (const SharedOutage& s : f.shared) {
    std::string names;
    // A shared outage refers to its machines by their position in f.machines, so they are turned
    // into names; positions 0 and 1 give "ab".
    for (size_t i : s.machines) names += f.machines[i].name;
    shared.emplace_back(s.start, s.end, names);
  }
  std::vector<std::pair<std::string, Millis>> alone;
  for (const MachineOutage& o : f.alone) alone.emplace_back(f.machines[o.machine].name, o.start);
  // Vectors compare in order, so this also checks the order of the results: in SharedAndLocal, c's
  // outage at 0 comes before a's at 500, by time and not by machine.
  EXPECT_EQ(shared, c.shared);
  EXPECT_EQ(alone, c.alone);
}

// An interval is shared while at least two machines are down. In SharedAndLocal, a, b and c
// overlap in turn from 110 to 200 and form one interval, although which machines are down changes.
// After 200 only c is down, yet its outage is not listed as alone because part of it was shared.
// Touching at one instant is enough, giving an interval of length 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Correlation,
    ::testing::Values(
        CorrelationCase{"NoOutages", {{}, {}}, {}, {}},
        CorrelationCase{"ApartInTime", {{{0, 10}}, {{20, 30}}}, {}, {{"a", 0}, {"b", 20}}},
        CorrelationCase{"Overlapping", {{{0, 10}}, {{5, 30}}}, {{5, 10, "ab"}}, {}},
        CorrelationCase{"Touching", {{{0, 10}}, {{10, 30}}}, {{10, 10, "ab"}}, {}},
        CorrelationCase{"OneInsideAnother",
                        {{{0, 100}}, {{20, 30}}, {{50, 60}}},
                        {{20, 30, "ab"}, {50, 60, "ac"}},
                        {}},
        // b is alone between the two overlaps: two shared intervals, not one.
        CorrelationCase{"ThreeChained",
                        {{{0, 10}}, {{8, 20}}, {{15, 40}}},
                        {{8, 10, "ab"}, {15, 20, "bc"}},
                        {}},
        CorrelationCase{"SharedAndLocal",
                        {{{100, 200}, {500, 520}}, {{110, 190}}, {{0, 5}, {150, 400}}},
                        {{110, 200, "abc"}},
                        {{"c", 0}, {"a", 500}}}),
    [](const auto& info) { return std::string(info.param.name); });

class GeneratedFleet : public ::testing::Test {
 protected:
  // The fixture writes one folder for each machine and returns the matching command line
  // arguments, folder and zone joined by an equals sign.
  void SetUp() override { args_ = fixture::WriteFleet(dir_.Path()); }
  TempDir dir_;
  std::vector<std::string> args_;
};

TEST_F(GeneratedFleet, ZonesAreAlignedAndTheSharedOutageIsToldFromTheLocalOne) {
  std::vector<std::string> args = {"--fleet", "--format", "json"};
  args.insert(args.end(), args_.begin(), args_.end());
  RunResult res = run(args, T("2026-12-16 00:00:00.000"));
  ASSERT_EQ(res.status, 0) << res.err;
  json::object o = json::parse(res.out).as_object();
  const json::array& machines = o.at("machines").as_array();
  ASSERT_EQ(machines.size(), 4u);
  std::vector<std::string> names;
  for (const json::value& m : machines) names.emplace_back(m.at("name").as_string());
  // The order matters to the rest of the test, which takes machines[1] as frankfurt and
  // machines[3] as saopaulo, the one without an outage.
  EXPECT_THAT(names, ::testing::ElementsAre("tokyo", "frankfurt", "newyork", "saopaulo"));
  EXPECT_EQ(machines[3].at("availability").as_double(), 100.0);
  EXPECT_EQ(machines[1].at("outages").as_int64(), 2);
  EXPECT_EQ(machines[1].at("dominant_stage").as_string(), "connect-refused");
  EXPECT_EQ(machines[3].at("dominant_stage").as_string(), "");
  // Every machine's span starts at 01:00Z, whatever its zone.
  for (const json::value& m : machines) {
    // Compares the first 17 characters, up to and including the minute, so the seconds of the
    // first probe may differ between machines.
    EXPECT_EQ(std::string(m.at("first").as_string()).substr(0, 17), "2026-12-15 01:00:") << m;
  }
  // The fleet's times end in Z, which T does not take, so the letter is checked and cut off before
  // the conversion.
  auto utc = [](const json::value& v) {
    std::string s(v.as_string());
    EXPECT_EQ(s.back(), 'Z');
    return T(s.substr(0, s.size() - 1));
  };
  const json::array& shared = o.at("shared_outages").as_array();
  ASSERT_EQ(shared.size(), 1u) << res.out;
  // The difference is in milliseconds, so the edges may be up to 2.1 s away from the nominal ones.
  EXPECT_NEAR(utc(shared[0].at("start")), T("2026-12-15 01:20:00.000"), 2100);
  EXPECT_NEAR(utc(shared[0].at("end")), T("2026-12-15 01:24:00.000"), 2100);
  EXPECT_EQ(shared[0].at("machines"), json::parse(R"(["tokyo","frankfurt","newyork"])"));
  const json::array& alone = o.at("single_machine_outages").as_array();
  ASSERT_EQ(alone.size(), 1u) << res.out;
  EXPECT_EQ(alone[0].at("machine").as_string(), "frankfurt");
  EXPECT_EQ(alone[0].at("cause").as_string(), "connect-refused");
  EXPECT_NEAR(utc(alone[0].at("start")), T("2026-12-15 01:40:00.000"), 2100);
  EXPECT_NEAR(utc(alone[0].at("end")), T("2026-12-15 01:43:00.000"), 2100);

  // Without the zones the logs' local times scatter the outages: none is shared any more.
  std::vector<std::string> plain = {"--fleet", "--format", "json"};
  // Cuts each argument at its last equals sign, which leaves the folder alone, so that each
  // machine's local times are read as UTC.
  for (const std::string& a : args_) plain.push_back(a.substr(0, a.rfind('=')));
  json::object p = json::parse(run(plain, T("2026-12-16 00:00:00.000")).out).as_object();
  EXPECT_TRUE(p.at("shared_outages").as_array().empty());
  // Four: the outage that three machines share falls apart into three, and frankfurt's own makes
  // the fourth.
  EXPECT_EQ(p.at("single_machine_outages").as_array().size(), 4u);
}

TEST_F(GeneratedFleet, TextAndHtmlShowEveryMachineOnOneAxis) {
  std::string html = dir_.File("fleet.html");
  // One run gives both outputs: the text on standard output and the page in the file.
  std::vector<std::string> args = {"--fleet", "--html", html};
  args.insert(args.end(), args_.begin(), args_.end());
  RunResult res = run(args, T("2026-12-16 00:00:00.000"));
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("3 machines: tokyo, frankfurt, newyork"));
  // frankfurt's own outage, in UTC. Plain text checks: GoogleTest's regular expressions on
  // Windows know no character classes.
  const size_t local = res.out.find("frankfurt  connect refused");
  ASSERT_NE(local, std::string::npos) << res.out;
  // Goes back to the start of the line that holds the match. Had it been the first line, rfind
  // would give npos, and adding 1 makes that 0, which is also right.
  const size_t lineStart = res.out.rfind('\n', local) + 1;
  EXPECT_THAT(res.out.substr(lineStart, local - lineStart),
              ::testing::StartsWith("  2026-12-15 01:4"));
  std::string page = ReadFile(html);
  std::set<std::string> strips;
  // Group 1 is the machine's position and group 2 the cell's left edge. The counts of probes are
  // optional, so cells with and without them are both matched.
  std::regex cell(
      "data-machine=\"([0-9]+)\" (?:data-ok=\"[0-9]+\" data-failed=\"[0-9]+\" )?x=\"([0-9.]+)\"");
  // A start value beyond any real position: if no cell matches at all, it stays and the check near
  // 150 fails.
  double minX = 1e9;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it) {
    strips.insert((*it)[1]);
    minX = std::min(minX, std::stod((*it)[2]));
  }
  // A set, so the many cells of one machine count once and the size is the number of machines
  // drawn.
  EXPECT_EQ(strips.size(), 4u);
  EXPECT_NEAR(minX, 150, 2);  // all start at the axis' left end: the zones were applied
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n') > 10, true);
  EXPECT_THAT(page, HasSubstr("class=\"shared\" x="));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));  // nothing fetched
  EXPECT_THAT(page, Not(HasSubstr(" src=")));
}

// Status 2 is for a command line that cannot be carried out: no folder, an impossible zone, or an
// output that the fleet report does not offer. The empty folder is a valid request with an
// incomplete answer, so it gives 1 and still prints a report.
TEST(FleetUsage, BadArgumentsAreUsageErrors) {
  TempDir dir;
  const Millis now = T("2026-12-16 00:00:00.000");
  EXPECT_EQ(run({"--fleet"}, now).status, 2);
  EXPECT_EQ(run({"--fleet", dir.Path() + "=+25:00"}, now).status, 2);
  EXPECT_EQ(run({"--fleet", "--csv", dir.File("x.csv"), dir.Path()}, now).status, 2);
  EXPECT_EQ(run({"--fleet", "--format", "prometheus", dir.Path()}, now).status, 2);
  // A folder without logs is reported, and the others still are.
  RunResult res = run({"--fleet", dir.Path()}, now);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.out, HasSubstr("no log files found"));
}

// --- packaging/: the files that use the metrics ------------------------------------------------

#ifndef _WIN32
std::string source(std::string_view rel) {
  // The build has to define DRAVLIK_SOURCE_DIR as a string, since the packaging files are read
  // from the source tree.
  return std::string(DRAVLIK_SOURCE_DIR) + "/" + std::string(rel);
}

// The metric names the exporter writes, from a generated log set's exposition.
std::set<std::string> exportedNames() {
  // Two log sets are needed because some families appear only when the log holds the probe's
  // detail; the texts are joined and the names taken from both.
  TempDir dir;
  fixture::Write(dir.Path(), fixture::Options{});
  std::string text = run({"--format", "prometheus", dir.Path()}, T("2026-12-16 00:00:00.000")).out;
  // And those of a log with the probe's detail.
  TempDir detail;
  fixture::Write(detail.Path(), fixture::DetailOptions());
  text += run({"--format", "prometheus", detail.Path()}, T("2026-12-16 00:00:00.000")).out;
  std::set<std::string> names;
  // Read from the HELP lines and not from the samples, so a family without a sample in these logs
  // is still known. The pattern takes lower-case letters and underscores only, so a metric name
  // with a digit would need it widened, here and in namesIn.
  std::regex help("# HELP ([a-z_]+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), help); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// Finds the names wherever they stand, in expressions, descriptions and comments alike, so a text
// that mentions a metric has to spell it as the exporter does.
std::set<std::string> namesIn(const std::string& text) {
  std::set<std::string> names;
  std::regex metric("dravlik_[a-z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), metric);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(Contrib, AlertRulesUseExportedMetricsAndPassPromtool) {
  const std::string rules = source("packaging/prometheus/dravlik-alerts.yml");
  std::string text = ReadFile(rules);
  // Without this, a file that is missing or empty would pass the loop over the used names, which
  // would have nothing to check.
  ASSERT_FALSE(text.empty()) << rules;
  std::set<std::string> exported = exportedNames();
  std::set<std::string> used = namesIn(text);
  for (const char* want : {"dravlik_availability_ratio", "dravlik_last_success_timestamp_seconds",
                           "dravlik_outage_in_progress"}) {
    EXPECT_TRUE(used.count(want)) << want;
  }
  // Runs before the search for promtool, so a renamed metric is caught even on a machine where the
  // rest is skipped.
  for (const std::string& name : used) EXPECT_TRUE(exported.count(name)) << name;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  TempDir dir;
  std::string cmd = "promtool check rules '" + rules + "' >'" + dir.File("out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir.File("out"));
}

// A command's exit status and what it wrote (standard output and error).
struct Ran {
  // Stays at -1 when the command did not end by itself, which no expected exit status equals.
  int status = -1;
  std::string out;
};

// Both output streams go to shell.out in the given folder, so a second call with the same folder
// replaces the first one's output; the result holds its own copy.
Ran shell(const std::string& command, const TempDir& dir) {
  const std::string out = dir.File("shell.out");
  int raw = std::system((command + " >'" + out + "' 2>&1").c_str());
  Ran r;
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = ReadFile(out);
  return r;
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The names matched by a regular expression's first group, in order of appearance.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  // The set sorts the names and keeps each one once, so callers can compare it with an expected
  // set but learn nothing about order or number of uses. The pattern has to contain at least one
  // group.
  std::set<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// Recording rules' names ("zone:dravlik_machines:count"): they hold colons, metrics never do.
const char* const kRecordedName = R"(([a-z_]+:[a-z_]+:[a-z_]+))";

// The dravlik_ metric names in a text that are not part of a recording rule's name.
std::set<std::string> metricsIn(std::string text) {
  // Recorded names are blanked first, because "zone:dravlik_machines:count" contains
  // "dravlik_machines", which namesIn would report as a metric that nothing exports.
  text = std::regex_replace(text, std::regex(kRecordedName), " ");
  return namesIn(text);
}

const char* const kFleetRules = "packaging/prometheus/dravlik-fleet-rules.yml";
const char* const kFleetRuleTests = "packaging/prometheus/tests/dravlik-fleet-rules.test.yml";
const char* const kAlertmanager = "packaging/alertmanager/dravlik-alertmanager.yml";

TEST(Contrib, FleetRulesUseExportedMetricsAndPassPromtool) {
  const std::string rules = source(kFleetRules);
  std::string text = ReadFile(rules);
  ASSERT_FALSE(text.empty()) << rules;
  std::set<std::string> exported = exportedNames();
  std::set<std::string> used = metricsIn(text);
  for (const char* want :
       {"dravlik_outage_in_progress", "dravlik_recent_probes", "dravlik_recent_failures"}) {
    EXPECT_TRUE(used.count(want)) << want;
  }
  for (const std::string& name : used) EXPECT_TRUE(exported.count(name)) << name;
  // The names other files (dashboards, Alertmanager, docs/monitoring.md) are written against.
  EXPECT_EQ(
      matches(text, R"(- record: ([a-z_:]+))"),
      (std::set<std::string>{"zone:dravlik_machines:count", "zone:dravlik_machines_in_outage:count",
                             "zone:dravlik_recent_failure:ratio", "dravlik:machines:count",
                             "dravlik:machines_in_outage:count", "dravlik:recent_failure:ratio"}));
  // Both checks compare whole sets, so a rule that is added, removed or renamed has to be changed
  // here and wherever else its name is used.
  EXPECT_EQ(matches(text, R"(- alert: ([A-Za-z]+))"),
            (std::set<std::string>{"DravlikSharedOutage", "DravlikFleetOutage",
                                   "DravlikMachineMetricsGone"}));
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool check rules '" + rules + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
}

// A copy of packaging/prometheus with one text of the fleet rules replaced, for promtool.
std::string brokenRulesCopy(const TempDir& dir, const std::string& from, const std::string& to) {
  // Keeps the layout of packaging/prometheus, because promtool looks for the rule files named in a
  // test relative to that test's own folder; this way it loads the changed copy.
  std::filesystem::create_directories(dir.File("prometheus/tests"));
  std::string rules = ReadFile(source(kFleetRules));
  size_t at = rules.find(from);
  // If the text no longer occurs, the rules would be copied unchanged and nothing would be broken.
  // This is EXPECT and not ASSERT because ASSERT works only in functions that return void.
  EXPECT_NE(at, std::string::npos) << from;
  // Replaces each occurrence. The search continues behind the inserted text, so a replacement that
  // contains the searched text cannot make it loop for ever.
  for (; at != std::string::npos; at = rules.find(from, at + to.size())) {
    rules.replace(at, from.size(), to);
  }
  WriteFile(dir.File("prometheus/dravlik-fleet-rules.yml"), rules);
  WriteFile(dir.File("prometheus/dravlik-alerts.yml"),
            ReadFile(source("packaging/prometheus/dravlik-alerts.yml")));
  WriteFile(dir.File("prometheus/tests/dravlik-fleet-rules.test.yml"),
            ReadFile(source(kFleetRuleTests)));
  return dir.File("prometheus/tests/dravlik-fleet-rules.test.yml");
}

struct BrokenRule {
  const char* name;
  // The first has to match the rule file character by character, line breaks and indentation
  // included; an empty second text removes it.
  std::string from, to;
};

void PrintTo(const BrokenRule& c, std::ostream* os) { *os << c.name; }

class FleetRuleTests : public ::testing::TestWithParam<BrokenRule> {};

// The counterpart of the broken cases: the unchanged rules have to pass, otherwise a failure with
// a changed rule would say nothing about the change.
TEST(Contrib, FleetRuleTestsPass) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool test rules '" + source(kFleetRuleTests) + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS"));
}

// The rules' tests fail when a rule is broken: they test the rules, not themselves.
TEST_P(FleetRuleTests, CatchTheBrokenRule) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const BrokenRule& c = GetParam();
  // Two folders: copy holds the changed rules and their tests, dir only the command's output.
  TempDir dir, copy;
  std::string tests = brokenRulesCopy(copy, c.from, c.to);
  Ran broken = shell("promtool test rules '" + tests + "'", dir);
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("FAILED"));
}

// Each entry changes one rule in a way that keeps it plausible, so a case that passes here shows
// that a scenario in the rule tests depends on that detail. Rewording the rules file means
// changing the matching text in this table.
INSTANTIATE_TEST_SUITE_P(
    Table, FleetRuleTests,
    ::testing::Values(
        // One machine alone would be a shared outage.
        BrokenRule{"OneMachineShares", "zone:dravlik_machines_in_outage:count >= 2",
                   "zone:dravlik_machines_in_outage:count >= 1"},
        // The cause counted over every machine of the zone, not the ones in the outage.
        BrokenRule{"CauseOfEveryMachine",
                   " and on (instance, zone) (dravlik_outage_in_progress == 1)", ""},
        // The machines in an outage counted as the zone's machines.
        BrokenRule{"ZoneSizeWrong", "count by (zone) (dravlik_outage_in_progress)",
                   "sum by (zone) (dravlik_outage_in_progress)"},
        // A third of the fleet taken for a fleet outage.
        BrokenRule{"FleetShareTooLow", "0.75 * dravlik:machines:count",
                   "0.3 * dravlik:machines:count"},
        // The machines listed without a separator.
        BrokenRule{"MachinesListed", "{{ if $i }}, {{ end }}", ""},
        // An outage that shows once counted as a shared one (a flapping machine).
        BrokenRule{"FlappingCounts", "expr: sum by (zone) (dravlik_outage_in_progress)",
                   "expr: sum by (zone) (max_over_time(dravlik_outage_in_progress[3m]))"},
        // A machine that still reports taken for one whose metrics are gone.
        BrokenRule{"GoneWhileReporting", "unless on (instance, zone) dravlik_outage_in_progress",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

const char* const kAlertRuleTests = "packaging/prometheus/tests/dravlik-alerts.test.yml";

TEST(Contrib, AlertRuleTestsPass) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool test rules '" + source(kAlertRuleTests) + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS"));
}

class AlertRuleTests : public ::testing::TestWithParam<BrokenRule> {};

// The detail alerts' tests fail when one of those alerts is broken.
TEST_P(AlertRuleTests, CatchTheBrokenRule) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const BrokenRule& c = GetParam();
  TempDir dir, copy;
  std::filesystem::create_directories(copy.File("prometheus/tests"));
  std::string rules = ReadFile(source("packaging/prometheus/dravlik-alerts.yml"));
  // Changes the first occurrence only, unlike brokenRulesCopy, so the text in the table has to
  // lead to the intended alert.
  size_t at = rules.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  rules.replace(at, c.from.size(), c.to);
  WriteFile(copy.File("prometheus/dravlik-alerts.yml"), rules);
  // The test file is copied unchanged next to the changed rules, so the difference in outcome can
  // come only from the rule.
  WriteFile(copy.File("prometheus/tests/dravlik-alerts.test.yml"),
            ReadFile(source(kAlertRuleTests)));
  Ran broken = shell(
      "promtool test rules '" + copy.File("prometheus/tests/dravlik-alerts.test.yml") + "'", dir);
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("FAILED"));
}

// The expiry limits are in seconds: 14 * 86400 is 1,209,600 and 7 * 86400 is 604,800. A
// certificate with ten days left, 864,000 s, meets the first limit but not the second, so the
// shorter one would stay silent.
INSTANTIATE_TEST_SUITE_P(
    Table, AlertRuleTests,
    ::testing::Values(
        // A week taken for the two weeks' notice.
        BrokenRule{"ExpiryTooLate", "< 14 * 86400", "< 7 * 86400"},
        // Only while the certificate record is in the hour read.
        BrokenRule{"OnlyWhileRecorded",
                   "last_over_time(dravlik_certificate_expiry_timestamp_seconds[14d])",
                   "dravlik_certificate_expiry_timestamp_seconds"},
        // Twice the baseline taken for three times.
        BrokenRule{"TwiceTheBaseline", "> 3 * avg_over_time", "> 2 * avg_over_time"},
        // The floor dropped: a handshake of 40 ms after 20 ms fires.
        BrokenRule{"NoFloor",
                   "\n          and dravlik_phase_seconds{phase=\"tls\",percentile=\"90\"} > 0.05",
                   ""},
        // The baseline taken from the same hour, which the slow probes are part of.
        BrokenRule{"BaselineOfTheSameHour", "[1h] offset 1h", "[10m]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Contrib, AlertmanagerExampleInhibitsTheMachinesOwnAlertsDuringASharedOutage) {
  const std::string config = source(kAlertmanager);
  std::string text = ReadFile(config);
  ASSERT_FALSE(text.empty()) << config;
  // The inhibitions name alerts that the rule files define.
  std::set<std::string> alerts = matches(
      ReadFile(source("packaging/prometheus/dravlik-alerts.yml")) + ReadFile(source(kFleetRules)),
      R"(- alert: ([A-Za-z]+))");
  // Accepts both the equality and the pattern form of the matcher, but the quoted value has to be
  // a single name made of letters.
  std::set<std::string> named = matches(text, R"(alertname=~?\"([A-Za-z]+)\")");
  EXPECT_EQ(named, (std::set<std::string>{"DravlikSharedOutage", "DravlikFleetOutage",
                                          "DravlikOutageInProgress"}));
  // An inhibition that names an alert no rule defines would be valid to Alertmanager and would
  // never act, so the names are compared with the rule files here.
  for (const std::string& a : named) EXPECT_TRUE(alerts.count(a)) << a;
  // Limits the inhibition to alerts with the same zone, so a shared outage in one zone does not
  // silence a machine in another.
  EXPECT_THAT(text, HasSubstr("equal: [zone]"));
  EXPECT_THAT(text, HasSubstr("group_by: [alertname, zone]"));
  EXPECT_THAT(text, HasSubstr("send_resolved: true"));
  if (!installed("amtool")) {
    GTEST_SKIP() << "amtool is not installed (Debian package prometheus-alertmanager)";
  }
  TempDir dir;
  Ran r = shell("amtool check-config '" + config + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  // Taken from amtool's own summary, so adding or removing an inhibition changes this number.
  EXPECT_THAT(r.out, HasSubstr("2 inhibit rules"));
  // The checker refuses what Alertmanager would: a misspelt key.
  std::string broken = std::regex_replace(text, std::regex("target_matchers"), "target_matcher");
  WriteFile(dir.File("broken.yml"), broken);
  Ran b = shell("amtool check-config '" + dir.File("broken.yml") + "'", dir);
  // Shows that amtool's verdict above means something. If the key had not been in the file, the
  // copy would be unchanged, accepted, and fail here.
  EXPECT_NE(b.status, 0) << b.out;
}

// Every query of the dashboard (its panels' and its annotations') reads metrics the report
// writes, recording rules of the fleet rules, or alerts those rules define.
TEST(Contrib, DashboardIsJsonOverExportedMetrics) {
  std::string text = ReadFile(source("packaging/grafana/dravlik-dashboard.json"));
  // With an error code the parser does not throw, so a broken file gives a message that can be
  // read.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::set<std::string> exported = exportedNames();
  const std::string rules = ReadFile(source(kFleetRules));
  std::set<std::string> recorded = matches(rules, R"(- record: ([a-z_:]+))");
  std::set<std::string> alerts =
      matches(rules + ReadFile(source("packaging/prometheus/dravlik-alerts.yml")),
              R"(- alert: ([A-Za-z]+))");
  ASSERT_FALSE(recorded.empty());
  std::set<std::string> allRecorded, allAlerts;
  // Sorts the names in a query into metrics, recorded names and alert names, and checks each
  // against what defines it. The last two are also gathered over all queries for the checks at the
  // end.
  auto check = [&](const std::string& expr) {
    std::set<std::string> metrics = metricsIn(expr);
    std::set<std::string> rec = matches(expr, kRecordedName);
    std::set<std::string> named = matches(expr, R"(alertname=~?\"([A-Za-z]+)\")");
    // A query in which none of the three kinds is found would pass the loops below without a
    // check, so it is an error by itself.
    EXPECT_FALSE(metrics.empty() && rec.empty() && named.empty()) << expr;
    for (const std::string& name : metrics)
      EXPECT_TRUE(exported.count(name)) << name << " in " << expr;
    for (const std::string& name : rec) {
      EXPECT_TRUE(recorded.count(name)) << name << " in " << expr;
      allRecorded.insert(name);
    }
    for (const std::string& name : named) {
      EXPECT_TRUE(alerts.count(name)) << name << " in " << expr;
      allAlerts.insert(name);
    }
  };
  int exprs = 0;
  for (const json::value& panel : v.at("panels").as_array()) {
    // Gives a null pointer when the key is absent, where at() would throw, because a panel is
    // allowed to have no queries if it is a row.
    const json::value* targets = panel.as_object().if_contains("targets");
    if (targets == nullptr) {
      EXPECT_EQ(panel.at("type").as_string(), "row") << panel;  // only a row has no query
      continue;
    }
    for (const json::value& target : targets->as_array()) {
      ++exprs;
      check(std::string(target.at("expr").as_string()));
    }
  }
  // Guards against a dashboard whose queries have moved elsewhere in the JSON, which would leave
  // the loop above with little or nothing to check.
  EXPECT_GE(exprs, 5);
  for (const json::value& a : v.at("annotations").at("list").as_array()) {
    // An annotation has to have a query: without expr, at() throws and the test fails.
    check(std::string(a.at("expr").as_string()));
  }
  // The fleet row: machines in an outage by zone, and the shared outages as annotations.
  EXPECT_TRUE(allRecorded.count("zone:dravlik_machines_in_outage:count"));
  EXPECT_TRUE(allAlerts.count("DravlikSharedOutage"));
}

// "Key=Value" settings of a unit file's section (the last one for a key given twice).
std::map<std::string, std::string> unitSettings(const std::string& path, std::string_view section) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Kept with its brackets, which is why the comparison below adds them to the wanted
      // section's name.
      current = line;
      continue;
    }
    // Splits at the first equals sign, so a value may contain more of them: "Environment=A=b"
    // gives the key Environment and the value "A=b". Lines are not joined, so a setting that the
    // tests read has to stand on one line.
    size_t eq = line.find('=');
    if (current == "[" + std::string(section) + "]" && eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// The metrics unit must run as the probe's dynamic user to read its owner-only log.
TEST(Contrib, MetricsServiceRunsAsTheProbesUserOverItsStateDirectory) {
  // Read with the operator [] below, which gives an empty string for a key that the file does not
  // have, and adds that key to the map.
  auto probe = unitSettings(source("packaging/systemd/dravlik.service"), "Service");
  auto metrics = unitSettings(source("packaging/systemd/dravlik-metrics.service"), "Service");
  ASSERT_FALSE(probe.empty());
  ASSERT_FALSE(metrics.empty());
  for (const char* key : {"DynamicUser", "User", "StateDirectory"}) {
    EXPECT_EQ(metrics[key], probe[key]) << key;
  }
  EXPECT_EQ(probe["DynamicUser"], "yes");
  // The working directory is where the probe's log lies, and systemd creates StateDirectory below
  // /var/lib, so the two settings have to name the same place.
  EXPECT_EQ(probe["WorkingDirectory"], "/var/lib/" + probe["StateDirectory"]);
  // It reads the probe's working directory and writes into the probe's runtime directory, which
  // it may write to.
  EXPECT_THAT(metrics["ExecStart"], HasSubstr(" " + probe["WorkingDirectory"]));
  ASSERT_FALSE(probe["RuntimeDirectory"].empty());
  EXPECT_THAT(metrics["ExecStart"],
              HasSubstr("--output /run/" + probe["RuntimeDirectory"] + "/dravlik.prom"));
  EXPECT_EQ(metrics["ReadWritePaths"], "/run/" + probe["RuntimeDirectory"]);
  // systemd removes a unit's runtime directory when the unit stops, so a metrics unit that
  // declared it as its own could take dravlik.prom away after each run. count() can tell that the
  // key is absent only as long as metrics["RuntimeDirectory"] has not been read before.
  EXPECT_EQ(metrics.count("RuntimeDirectory"), 0u);
  EXPECT_THAT(metrics["ExecStart"], HasSubstr("--format prometheus --since "));
  auto timer = unitSettings(source("packaging/systemd/dravlik-metrics.timer"), "Timer");
  // The recent metrics look back five minutes, so with a run each minute an outcome shows in
  // several runs in a row and one missed run loses none.
  EXPECT_EQ(timer["OnUnitActiveSec"], "1min");
}
#endif

}  // namespace
}  // namespace report
