// The command line: its exit statuses, a relative --since and the files it reads, and --output.

#include "tools/report/report.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testsupport/testsupport.h"
#include "platform/time/duration.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/testing/analysis_util.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using test::L;
using test::run;
using test::RunResult;
using test::T;

// The log holds one finished probe, two well-formed records, so nothing is skipped and the status
// is 0. The status 2 cases are an unknown option, two refused values and a path that was never
// created, where runOne finds no files.
TEST(Program, ExitStatusSaysWhetherAnythingWasSkipped) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=A0,took=20ms"));
  EXPECT_EQ(run({dir.Path()}).status, 0);
  EXPECT_EQ(run({"--bogus", dir.Path()}).status, 2);
  EXPECT_EQ(run({"--since", "soon", dir.Path()}).status, 2);
  EXPECT_EQ(run({"--bucket", "0", dir.Path()}).status, 2);
  EXPECT_EQ(run({dir.File("nothing-here")}).status, 2);
  // Help is answered before any input is collected, so it needs no log folder.
  EXPECT_EQ(run({"--help"}).status, 0);
}

// Each span is read twice against the same now: once relative, which limits the files, and once as
// the equal absolute time, which reads them all. The counts must agree.
TEST(RelativeSince, ReadsOnlyTheFilesThatCanHoldTheSpanAndCountsAsTheFullRead) {
  TempDir dir;
  fixture::Options o;
  o.scenario = false;
  o.gzBackups = 3;
  o.fileBytes = 16 * 1024;
  o.runSeconds = 3600;
  o.secondRunSeconds = 0;
  fixture::Tally tally = fixture::Write(dir.Path(), o);
  // Enough backups that even the 30m span leaves some of them unread; the last check in the loop
  // relies on it.
  ASSERT_GT(tally.files.size(), 40u);
  const Millis now = T("2026-12-15 11:00:00.000");
  for (std::string span : {"5m", "12m30s", "30m"}) {
    RunResult rel = run({"--format", "json", "--since", span, dir.Path()}, now);
    ASSERT_EQ(rel.status, 0) << rel.err;
    // Nanoseconds to milliseconds: 12m30s is 750,000 ms, so since is 10:47:30.000.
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
    for (const json::value& t : b.at("runs").as_array().back().at("tasks").as_array()) {
      // Files the full read's counts, kept by connect limit, under the letter its last run gives
      // that limit.
      byLetter[t.at("task").as_string()] = b.at("tasks").at(t.at("dial_timeout").as_string());
      // The label differs between the two reads as well, so it is rewritten before the objects are
      // compared whole.
      byLetter[t.at("task").as_string()].as_object()["text"] =
          "task " + std::string(t.at("task").as_string());
    }
    EXPECT_EQ(a.at("tasks"), byLetter) << span;
    EXPECT_EQ(b.at("files").as_array().size(), tally.files.size());
    // Starts at 1 for dravlik.log, which the loop passes over because its name has no stamp.
    size_t want = 1;
    for (const std::string& f : tally.files) {
      if (f == "dravlik.log") continue;
      // Cuts the 23-character stamp out of the backup's name, then puts back the space and colons
      // that T expects.
      std::string stamp = f.substr(8, 23);
      stamp[10] = ' ';
      stamp[13] = ':';
      stamp[16] = ':';
      // A backup stamped before since was closed before the span began and can hold none of it;
      // one stamped exactly at since still counts.
      if (T(stamp) >= since) ++want;
    }
    EXPECT_EQ(a.at("files").as_array().size(), want) << span;
    EXPECT_LT(want, tally.files.size()) << span;
  }
  // The argument after --since is taken as its value despite the dash, so -5m is refused as a
  // span, not as an unknown option. A zero span is refused too.
  EXPECT_EQ(run({"--since", "-5m", dir.Path()}, now).status, 2);
  EXPECT_EQ(run({"--since", "0s", dir.Path()}, now).status, 2);
}

TEST(Output, ReplacesTheFileWholeThroughATemporaryOne) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=A0,took=20ms"));
  std::string target = dir.File("dravlik.prom");
  // Far longer than the new report, so a write over the old bytes without truncation would leave a
  // tail of them behind.
  WriteFile(target, "old content that is longer than anything the report writes... " +
                        std::string(100000, 'x'));
  RunResult res = run({"--format", "prometheus", "--output", target, dir.File("dravlik.log")},
                      T("2026-12-15 10:05:00.000"));
  EXPECT_EQ(res.status, 0) << res.err;
  // With --output the report goes to the file alone.
  EXPECT_EQ(res.out, "");
  std::string got = ReadFile(target);
  EXPECT_THAT(got, ::testing::StartsWith("# HELP "));
  EXPECT_THAT(got, Not(HasSubstr("old content")));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  // A folder that does not exist: exit status 2, nothing left behind.
  res = run({"--output", dir.File("missing/report.txt"), dir.File("dravlik.log")},
            T("2026-12-15 10:05:00.000"));
  // The temporary file would sit in the same missing folder, so opening it already fails; the
  // message names the path that was asked for.
  EXPECT_EQ(res.status, 2);
  EXPECT_THAT(res.err, HasSubstr("missing/report.txt"));
}

}  // namespace
}  // namespace report
