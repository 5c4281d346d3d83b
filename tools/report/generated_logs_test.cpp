// The whole program on a generated log set: every output against what the generator wrote,
// the files it reads and what it skips.

#include "tools/report/report.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using test::run;
using test::RunResult;

// Runs the whole program on a generated log set and compares its JSON, text, CSV and HTML with the
// tally the generator returned. Every test gets its own folder and tally, so it may add, cut or
// overwrite files without touching the others. Exit status 1 is the normal result here, because
// the set holds garbage lines that the program skips and reports. The tests that change the files
// or name single inputs check what is still read.
class GeneratedLogs : public ::testing::Test {
 protected:
  void SetUp() override { tally_ = fixture::Write(dir_.Path(), fixture::Options{}); }
  TempDir dir_;
  fixture::Tally tally_;
};

TEST_F(GeneratedLogs, TheGeneratorWroteABackupSetWithGzAndLfFiles) {
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_GE(tally_.files.size(), 5u);
  EXPECT_THAT(tally_.files[0], ::testing::EndsWith(".log.gz"));
  EXPECT_THAT(tally_.files[1], ::testing::EndsWith(".log.gz"));
  EXPECT_THAT(tally_.files[2], ::testing::EndsWith(".log"));
  EXPECT_EQ(tally_.files.back(), "dravlik.log");
  EXPECT_EQ(tally_.runs, 2);
  EXPECT_EQ(tally_.garbageLines, 3);
}

TEST_F(GeneratedLogs, JsonReportMatchesWhatWasWritten) {
  RunResult res = run({"--format", "json", dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;  // the garbage lines were skipped
  json::value v = json::parse(res.out);
  const json::object& o = v.as_object();

  EXPECT_EQ(o.at("files").as_array().size(), tally_.files.size());
  EXPECT_EQ(o.at("skipped_lines").as_int64(), tally_.garbageLines);
  EXPECT_TRUE(o.at("warnings").as_array().empty());
  EXPECT_EQ(o.at("runs").as_array().size(), 2u);
  // The tasks by their connect limit: the letters of the fixture's runs name the same limits.
  std::map<std::string, std::string> limits;
  // Maps a task letter to its connect limit, because the report's totals are keyed by the limit
  // while the tally is keyed by the letter. A task seen in both runs is simply written twice.
  for (const json::value& run : o.at("runs").as_array()) {
    for (const json::value& t : run.at("tasks").as_array()) {
      limits[std::string(t.at("task").as_string())] = t.at("dial_timeout").as_string();
    }
  }
  for (const auto& [task, c] : tally_.tasks) {
    // A missing key makes at() throw, so a task absent from the report fails the test too.
    const json::object& t = o.at("tasks").at(limits.at(task)).as_object();
    EXPECT_EQ(t.at("succeeded").as_int64(), c.ok) << task;
    EXPECT_EQ(t.at("failed").as_int64(), c.failed) << task;
    EXPECT_EQ(t.at("unfinished").as_int64(), c.unfinished) << task;
  }
  std::map<std::string, int64_t> stages;
  for (const json::value& s : o.at("stages").as_array()) {
    std::string key(s.at("stage").as_string());
    // HTTP failures are listed once per status code, so the code joins the key: a 503 becomes
    // "http-status-503". Without it the entries would overwrite each other.
    if (key == "http-status") key += "-" + std::to_string(s.at("http_code").as_int64());
    stages[key] = s.at("count").as_int64();
  }
  // Comparing whole maps also catches a stage the generator never wrote.
  EXPECT_EQ(stages, tally_.failedByStage);

  const json::array& outages = o.at("outages").as_array();
  ASSERT_EQ(outages.size(), 2u);
  auto at = [](const json::value& iv, const char* key) {
    return *ParseStamp(std::string(iv.at(key).as_string()));
  };
  // Within one probe period of the windows the scenario set.
  EXPECT_NEAR(at(outages[0], "start"), tally_.outage1Start, 2100);
  // An outage ends where its last failed probe ended, not where the scenario's window closes, so
  // the two differ by the probe timing.
  EXPECT_NEAR(at(outages[0], "end"), tally_.outage1End, 2100);
  EXPECT_EQ(outages[0].at("cause").as_string(), "connect-refused");
  EXPECT_NEAR(at(outages[1], "start"), tally_.outage2Start, 3100);
  EXPECT_NEAR(at(outages[1], "end"), tally_.outage2End, 5100);
  EXPECT_EQ(outages[1].at("cause").as_string(), "std-dns");
  // The TLS time-outs of task B alone, the every-other-probe 503s of task A, and each single
  // failure apart.
  const json::array& degraded = o.at("degraded").as_array();
  // Two longer stretches and 14 single failures. The singles lie too far apart to be joined, so
  // each makes an entry of its own.
  ASSERT_EQ(degraded.size(), 2u + 14u);
  EXPECT_EQ(degraded[0].at("cause").as_string(), "tls-timeout");
  // Task B failed while the other task still succeeded. An outage needs failures from every task
  // with no success between them, so this stretch counts as degraded only.
  EXPECT_EQ(degraded[0].at("tasks").as_string(), limits.at("B"));
  EXPECT_EQ(degraded[1].at("cause").as_string(), "http-status");
  EXPECT_EQ(degraded[1].at("http_code").as_int64(), 503);
  // Successes between joined failures count as probes of the interval: fail, ok, fail, ok, fail
  // gives 5 probes and 3 failed.
  EXPECT_GT(degraded[1].at("probes").as_int64(), degraded[1].at("failed").as_int64());

  const json::array& dns = o.at("dns").as_array();
  ASSERT_FALSE(dns.empty());
  EXPECT_EQ(dns[0].at("path").as_string(), "http-dns");
  EXPECT_EQ(dns[0].at("detail").as_string(), "[203.0.113.10 203.0.113.11]");
}

TEST_F(GeneratedLogs, JsonSchema) {
  // The format is given as one argument with '=' here; the other tests pass it as two.
  RunResult res = run({"--format=json", dir_.Path()});
  json::object o = json::parse(res.out).as_object();
  for (const char* key : {"files", "warnings", "runs", "stages", "outages", "degraded", "dns",
                          "hours", "days", "cells"}) {
    // at() throws on a missing key, so each of these lines checks presence as well as type.
    EXPECT_TRUE(o.at(key).is_array()) << key;
  }
  for (const char* key : {"skipped_lines", "records", "bucket_ms"}) {
    EXPECT_TRUE(o.at(key).is_int64()) << key;
  }
  for (const char* key : {"span", "total", "tasks", "latency_ms"}) {
    EXPECT_TRUE(o.at(key).is_object()) << key;
  }
  for (const char* key : {"succeeded", "failed", "unfinished"}) {
    EXPECT_TRUE(o.at("total").at(key).is_int64()) << key;
  }
  EXPECT_TRUE(o.at("total").at("availability").is_double());
  for (const char* key : {"count", "p50", "p90", "p99", "max"}) {
    EXPECT_TRUE(o.at("latency_ms").at(key).is_number()) << key;
  }
  for (const char* key : {"start", "end", "duration_ms", "probes", "failed", "tasks", "cause",
                          "cause_text", "http_code", "example"}) {
    EXPECT_TRUE(o.at("outages").at(0).as_object().contains(key)) << key;
  }
  for (const char* key : {"start", "succeeded", "failed", "p50_ms", "p90_ms", "failed_by_stage"}) {
    // Only presence is checked, since a value may be null: p50_ms is null in a bucket without a
    // successful probe.
    EXPECT_TRUE(o.at("cells").at(0).as_object().contains(key)) << key;
  }
  const json::object& run0 = o.at("runs").at(0).as_object();
  EXPECT_EQ(run0.at("method").as_string(), "GET");
  EXPECT_EQ(run0.at("url").as_string(), "https://api-gateway.example/api/gateway");
  EXPECT_EQ(run0.at("tasks").as_array().size(), 2u);
  // Only successful probes enter the latency figures, so both counts must agree.
  EXPECT_EQ(o.at("latency_ms").at("count").as_int64(), o.at("total").at("succeeded").as_int64());
}

TEST_F(GeneratedLogs, TextReportNamesWhatWasSkippedAndTheLongestOutage) {
  RunResult res = run({dir_.Path()});
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.out, HasSubstr("skipped 3 lines that are not log records"));
  EXPECT_THAT(res.out, HasSubstr("outages: 2"));
  EXPECT_THAT(res.out, HasSubstr("longest: "));
  EXPECT_THAT(res.out, HasSubstr("connect refused"));
  EXPECT_THAT(res.out, HasSubstr("something nobody expected happened"));
  EXPECT_THAT(res.out, HasSubstr("task with 4s connect limit: "));
  // The restart's pause is the one stretch not monitored.
  EXPECT_THAT(
      res.out,
      HasSubstr("  2026-12-15 10:40:01.535  2026-12-15 10:45:00.000  4m58.465s  stopped\n"));
}

TEST_F(GeneratedLogs, WorkingDirectoryIsTheDefaultAndOtherFilesAreLeftAlone) {
  WriteFile(dir_.File("notes.txt"), "not a log\n");
  // Starts and ends like a backup but has no time stamp in its name, so it must not be picked up.
  WriteFile(dir_.File("dravlik-yesterday.log"), "not a backup name\n");
  std::string cwd = std::filesystem::current_path().string();
  // The working directory belongs to the whole process. It is put back right after the run, before
  // the checks, so that later tests do not start in this test's folder.
  std::filesystem::current_path(dir_.Path());
  RunResult res = run({"--format", "json"});
  std::filesystem::current_path(cwd);
  json::object o = json::parse(res.out).as_object();
  EXPECT_EQ(o.at("files").as_array().size(), tally_.files.size());
  // Had either extra file been read, its line would have raised this count above the tally.
  EXPECT_EQ(o.at("skipped_lines").as_int64(), tally_.garbageLines);
}

TEST_F(GeneratedLogs, CsvHasOneRowPerProbe) {
  std::string csv = dir_.File("out.csv");
  RunResult res = run({"--csv", csv, dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;
  std::string text = ReadFile(csv);
  int64_t probes = 0;
  // Unfinished probes get a row as well, so they belong in the sum.
  for (const auto& [task, c] : tally_.tasks) probes += c.ok + c.failed + c.unfinished;
  // A multi-line 503 body is one quoted field: count rows by their line start.
  std::regex row("(^|\r\n)[0-9]+,[AB][0-9]+,");
  auto rows =
      std::distance(std::sregex_iterator(text.begin(), text.end(), row), std::sregex_iterator());
  EXPECT_EQ(rows, probes);
  EXPECT_EQ(text.substr(0, CsvHeader().size()), CsvHeader());
  EXPECT_THAT(text, HasSubstr(",failed,std-dns,,"));
  EXPECT_THAT(text, HasSubstr(",unfinished,"));
}

TEST_F(GeneratedLogs, ACutGzIsReadAsFarAsItGoesWithAWarning) {
  // The second file is a compressed backup with more files after it, so the test also shows that
  // reading goes on past the damage.
  std::string gz = dir_.File(tally_.files[1]);
  std::string whole = ReadFile(gz);
  // Half of the bytes ends the compressed stream in the middle, while its beginning can still be
  // unpacked.
  WriteFile(gz, whole.substr(0, whole.size() / 2));
  RunResult full = run({"--format", "json", dir_.Path()});
  EXPECT_EQ(full.status, 1);
  json::object o = json::parse(full.out).as_object();
  ASSERT_EQ(o.at("warnings").as_array().size(), 1u);
  EXPECT_THAT(std::string(o.at("warnings").at(0).as_string()),
              HasSubstr("compressed file is cut short"));
  // Unfinished probes are left out on both sides, because the cut can itself leave a probe with a
  // beginning and no result.
  int64_t finished =
      o.at("total").at("succeeded").as_int64() + o.at("total").at("failed").as_int64();
  int64_t written = 0;
  for (const auto& [task, c] : tally_.tasks) written += c.ok + c.failed;
  EXPECT_LT(finished, written);
  // The upper bound shows that something was lost, this one that the other files were still
  // counted.
  EXPECT_GT(finished, written / 2);
}

TEST_F(GeneratedLogs, UnreadableInputsAreNamedAndTheRestIsRead) {
  std::string missing = dir_.File("gone.log");
  RunResult res = run({"--format", "json", missing, dir_.File("dravlik.log")});
  EXPECT_EQ(res.status, 1);
  json::object o = json::parse(res.out).as_object();
  ASSERT_EQ(o.at("warnings").as_array().size(), 1u);
  EXPECT_THAT(std::string(o.at("warnings").at(0).as_string()), HasSubstr("gone.log"));
  // The missing file appears in the warning only, not among the files read.
  EXPECT_EQ(o.at("files").as_array().size(), 1u);
}

TEST_F(GeneratedLogs, HtmlIsSelfContainedWithOneCellPerBucketAndFailuresByStage) {
  std::string html = dir_.File("report.html");
  // One run writes both the page and the JSON, so the cells of one can be counted against the
  // other.
  RunResult res = run({"--html", html, "--bucket", "1m", "--format", "json", dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;
  json::object o = json::parse(res.out).as_object();
  std::string page = ReadFile(html);

  // Script, source, link, style URL and import: none of these ways to pull in another resource may
  // appear in the page.
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("src=")));
  EXPECT_THAT(page, Not(HasSubstr("href=")));
  EXPECT_THAT(page, Not(HasSubstr("url(")));
  EXPECT_THAT(page, Not(HasSubstr("@import")));

  // One strip cell per bucket: the first run, the 5-minute gap and the second run in minutes.
  const json::array& cells = o.at("cells").as_array();
  EXPECT_EQ(o.at("bucket_ms").as_int64(), 60'000);
  std::regex cell("<rect class=\"cell\"[^>]*fill=\"(#[0-9a-f]{6})\"");
  std::vector<std::string> fills;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it) {
    // The cells come in time order, so with one-minute buckets the index is the number of minutes
    // since 10:00.
    fills.push_back((*it)[1]);
  }
  // Must hold before the fixed indexes below are used.
  ASSERT_EQ(fills.size(), cells.size());
  // 10:00 to about 11:30, one cell per minute, the minutes without probes included.
  ASSERT_GE(cells.size(), 90u);
  ASSERT_LE(cells.size(), 92u);
  // Minute 5 (every probe refused) is red, a minute of the restart gap not monitored, an
  // ordinary minute green, the first minute of the second run (DNS down for 40 s) neither.
  EXPECT_EQ(fills[5], "#cf222e");
  // The pause lasts from 10:40:01.535 to 10:45:00, so minute 42 lies wholly inside it. Minute 40
  // would not do, as the first run still reaches into it.
  EXPECT_EQ(fills[42], "#8c959f");
  EXPECT_EQ(fills[2], "#2da44e");
  // With 40 of its 60 seconds failing, the minute is neither all good nor all bad, so either of
  // the two colours between passes.
  EXPECT_THAT(fills[45], ::testing::AnyOf("#f2c744", "#f0883e"));

  // Failure marks: one per stage in each bucket with failures, coloured per stage.
  std::regex mark("<rect class=\"fail stage-([a-z-]+)\"[^>]*fill=\"(#[0-9a-f]{6})\"");
  std::map<std::string, std::set<std::string>> colours;
  int marks = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), mark); it != std::sregex_iterator();
       ++it, ++marks) {
    // A stage drawn in two colours would end up with two entries in its set.
    colours[(*it)[1]].insert((*it)[2]);
  }
  int want = 0;
  for (const json::value& c : cells)
    want += static_cast<int>(c.at("failed_by_stage").as_object().size());
  EXPECT_EQ(marks, want);
  std::set<std::string> distinct;
  for (const auto& [stage, set] : colours) {
    EXPECT_EQ(set.size(), 1u) << stage;
    distinct.insert(*set.begin());
  }
  // Two stages with the same colour would collapse into one entry and make this set the smaller
  // one.
  EXPECT_EQ(distinct.size(), colours.size());  // no two stages share a colour
  EXPECT_EQ(colours.size(), 17u);              // every failure stage of the scenario
  // The latency lines break wherever a bucket has no successful probe (the minute of refused
  // connections, the restart gap): one piece per run of buckets with a median.
  int pieces = 0;
  bool inPiece = false;
  for (const json::value& c : cells) {
    bool has = !c.at("p50_ms").is_null();
    // A piece begins where a bucket with a median follows one without, or at the very start: yes,
    // yes, no, yes makes 2 pieces.
    if (has && !inPiece) ++pieces;
    inPiece = has;
  }
  // The refused minute and the restart gap are two breaks, which leaves at least three pieces.
  EXPECT_GE(pieces, 3);
  for (std::string line : {"p50", "p90"}) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex("<path class=\"" + line + "\" d=\"([^\"]*)\"")));
    std::string d = m[1];
    // In SVG path data an M lifts the pen and starts a new piece, so counting them counts the
    // pieces drawn.
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), pieces) << line;
  }
  // The outage table marks the longest.
  EXPECT_THAT(page, HasSubstr("<tr class=\"longest\">"));
}

}  // namespace
}  // namespace report
