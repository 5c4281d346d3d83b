/*
 * Drives a rotating log file through writes, flushes and closes on real files, then compares the
 * directory's contents, name by name and byte by byte, with what the rules call for. Under the
 * shared fixture one unit of MaxSize is a single byte unless a test sets megabyte itself, so
 * limits such as 10 or 200 are byte counts. Time comes from a fake clock that stands still until a
 * test sets or steps it, which makes backup names predictable. Private state such as the tracked
 * size and day is read through LoggerInternals. Failures are provoked by replacing os_Stat or by
 * arranging links, directories and process limits before the write that is to meet them.
 */
#include "quillorant/quillorant.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillorant/internal.h"
#include "quillorant/test_util.h"

namespace quillorant {
namespace {

using namespace quillorant::testing;
using Files = std::map<std::string, std::string>;
using platform::Time;

// The first rotation in a test that leaves the clock alone gets this stamp; a further one at the
// same instant has to move on to a later free one.
constexpr char kStamp[] = "2024-03-05T14-07-09.123";  // the fake clock's start, in UTC

// ---- backup names ----------------------------------------------------------------------

struct BackupNameCase {
  std::string name;
  // With local time the date can differ as well as the hour: in the test's zone, UTC+8, 20:00 UTC
  // on 31 December 2024 is stamped 2025-01-01T04-00-00.
  bool local;
  Time at;
  std::string want;
};

class BackupName : public ModuleTest, public ::testing::WithParamInterface<BackupNameCase> {};

TEST_P(BackupName, FollowsTheNameFormat) {
  // POSIX zone strings give the offset to add to local time to reach UTC, so -8 means eight hours
  // ahead of UTC. Pinning it keeps the local rows independent of the machine's zone.
  ScopedTZ tz("<+08>-8");
  const BackupNameCase& c = GetParam();
  clock.Set(c.at);
  EXPECT_EQ(backupName(c.name, c.local), c.want);
}

// The stamp goes before the last dot of the last path element. ".log" is therefore all extension
// and leaves an empty prefix, while the dots in "run.d/app" and "a.b\c" belong to a directory and
// do not split the name; slash and backslash both count as separators.
INSTANTIATE_TEST_SUITE_P(
    Table, BackupName,
    ::testing::Values(BackupNameCase{"dravlik.log", false, Utc(2024, 3, 5, 14, 7, 9, 123, 900),
                                     "dravlik-2024-03-05T14-07-09.123.log"},
                      // finer digits are dropped, never rounded
                      BackupNameCase{"dravlik.log", false, Utc(2024, 3, 5, 14, 7, 9, 999, 999),
                                     "dravlik-2024-03-05T14-07-09.999.log"},
                      BackupNameCase{"/var/log/app", false, Utc(2024, 3, 5, 14, 7, 9, 123),
                                     "/var/log/app-2024-03-05T14-07-09.123"},
                      BackupNameCase{".log", false, Utc(2024, 3, 5, 14, 7, 9, 123),
                                     "-2024-03-05T14-07-09.123.log"},
                      BackupNameCase{"logs/a.b.log", false, Utc(2024, 3, 5, 14, 7, 9, 5),
                                     "logs/a.b-2024-03-05T14-07-09.005.log"},
                      BackupNameCase{"run.d/app", false, Utc(2024, 3, 5, 14, 7, 9, 0),
                                     "run.d/app-2024-03-05T14-07-09.000"},
                      BackupNameCase{"a.b\\c", false, Utc(2024, 3, 5, 14, 7, 9, 0),
                                     "a.b\\c-2024-03-05T14-07-09.000"},
                      BackupNameCase{"dravlik.log", true, Utc(2024, 12, 31, 20, 0, 0, 42),
                                     "dravlik-2025-01-01T04-00-00.042.log"},
                      BackupNameCase{"dravlik.log", false, Utc(2024, 12, 31, 20, 0, 0, 42),
                                     "dravlik-2024-12-31T20-00-00.042.log"}));

// ---- sizes -----------------------------------------------------------------------------

TEST_F(ModuleTest, MaxIsMaxSizeMegabytesAndZeroMeansHundred) {
  Logger l;
  // Sets the real unit instead of the fixture's one byte, so the default comes out as 104,857,600
  // bytes and the overflow row below has something to overflow with.
  megabyte = 1024 * 1024;
  EXPECT_EQ(LoggerInternals::max(l), 100 * 1024 * 1024);
  l.MaxSize = 10;
  EXPECT_EQ(LoggerInternals::max(l), 10 * 1024 * 1024);
  l.MaxSize = -1;
  EXPECT_EQ(LoggerInternals::max(l), -1024 * 1024);
  l.MaxSize = INT64_MAX / 2;  // saturates instead of wrapping around
  EXPECT_EQ(LoggerInternals::max(l), INT64_MAX);
}

TEST_F(ModuleTest, WriteOfExactlyTheMaximumFitsAndOneMoreByteIsRefused) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 10;
  // Eleven bytes can never fit a ten-byte file, so the length is tested before the file is opened
  // and no rotation is tried.
  auto r = l.Write("0123456789a");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(tmp.Files(), Files{});  // nothing opened

  // On a file that does not exist yet, a write of exactly the maximum just creates it. An existing
  // file that the first write brings to the maximum is rotated instead, as the FirstWrite table
  // shows.
  r = l.Write("0123456789");
  EXPECT_EQ(r.n, 10);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "0123456789"}}));
}

TEST_F(ModuleTest, WriteThatReachesTheMaximumStaysAndOneByteMoreRotatesFirst) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 10;
  EXPECT_EQ(l.Write("0123").n, 4);
  // 4 + 6 = 10 is not past the maximum, so the file stays. The next byte would make 11, and the
  // rotation happens before that byte is written, which is why it lands alone in the new file.
  EXPECT_EQ(l.Write("456789").n, 6);
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "0123456789"}}));
  EXPECT_EQ(l.Write("x").n, 1);
  EXPECT_EQ(tmp.Files(),
            (Files{{"dravlik.log", "x"}, {fmt::format("dravlik-{}.log", kStamp), "0123456789"}}));
  // The count starts again with the new file: 1, not 11.
  EXPECT_EQ(LoggerInternals::size(l), 1);
}

TEST_F(ModuleTest, ZeroMaxSizeMeansHundredUnitsAndNegativeRefusesEveryWrite) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  // MaxSize is left at zero, so the limit is 100 units of one byte and 100 bytes just fit.
  EXPECT_EQ(l.Write(std::string(100, 'a')).n, 100);
  EXPECT_EQ(l.Write(std::string(101, 'a')).err.Message(),
            "write length 101 exceeds maximum file size 100");

  Logger neg;
  neg.Filename = tmp.File("neg.log");
  neg.MaxSize = -1;
  // Even an empty write is refused here, because its length 0 is greater than the limit of -1.
  auto r = neg.Write("");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write length 0 exceeds maximum file size -1");
  EXPECT_FALSE(stdfs::exists(tmp.File("neg.log")));
}

struct ExistingCase {
  // Bytes already in the file before the Logger opens it.
  int64_t existing;
  std::string write;
  // True when existing plus the write's length is at least 10: 6 + 4 rotates, 6 + 3 does not, and
  // a file already at 10 rotates even for an empty write.
  bool rotates;
};

class FirstWrite : public ModuleTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(FirstWrite, RotatesAnExistingFileWhenItWouldReachTheMaximum) {
  const ExistingCase& c = GetParam();
  const std::string old(c.existing, 'o');
  WriteFile(tmp.File("dravlik.log"), old);
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 10;
  EXPECT_EQ(l.Write(c.write).n, static_cast<int64_t>(c.write.size()));
  Files want = c.rotates
                   ? Files{{"dravlik.log", c.write}, {fmt::format("dravlik-{}.log", kStamp), old}}
                   : Files{{"dravlik.log", old + c.write}};
  EXPECT_EQ(tmp.Files(), want);
  const std::string current = (c.rotates ? "" : old) + c.write;
  // A continued file brings its old length into the count, 6 + 3 = 9 for instance, so that later
  // limit tests include bytes written before this Logger existed.
  EXPECT_EQ(LoggerInternals::size(l), static_cast<int64_t>(current.size()));
}

// The open test is >= where the write test is >: an existing file plus the first write that
// just reaches the maximum is rotated.
INSTANTIATE_TEST_SUITE_P(Table, FirstWrite,
                         ::testing::Values(ExistingCase{6, "abcd", true},
                                           ExistingCase{6, "abc", false},
                                           ExistingCase{10, "", true}, ExistingCase{0, "", false},
                                           ExistingCase{9, "", false}));

// ---- days ------------------------------------------------------------------------------

struct DayCase {
  const char* what;
  bool local;
  // When the two one-byte writes are made; the file is created by the first one.
  Time first, second;
  bool rotates;
  // The stamp tells when the file was moved aside, not when its contents were written: a record of
  // 5 March ends up in a backup named 2024-03-06.
  std::string backupStamp;  // when it rotates
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the struct's
// namespace; without it a failing row would be shown as raw bytes.
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.what; }

class DailyWrites : public ModuleTest, public ::testing::WithParamInterface<DayCase> {};

TEST_P(DailyWrites, RotateWhenTheDayOfTheYearChanges) {
  ScopedTZ tz("<+08>-8");
  const DayCase& c = GetParam();
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  // Far above the two bytes written, so that size cannot cause a rotation and only the day can.
  l.MaxSize = 1000;
  l.Daily = true;
  l.LocalTime = c.local;
  clock.Set(c.first);
  ASSERT_FALSE(l.Write("a").err);
  clock.Set(c.second);
  ASSERT_FALSE(l.Write("b").err);
  Files want =
      c.rotates ? Files{{"dravlik.log", "b"}, {fmt::format("dravlik-{}.log", c.backupStamp), "a"}}
                : Files{{"dravlik.log", "ab"}};
  EXPECT_EQ(tmp.Files(), want) << c.what;
}

// The new-year row goes from the last day number of a year to the first, so the rotation must
// react to any difference, not just to a larger number. In the fourth row UTC changes its date,
// but locally the writes fall at 07:00 and 09:00 of the same 6 March.
INSTANTIATE_TEST_SUITE_P(
    Table, DailyWrites,
    ::testing::Values(DayCase{"UTC midnight", false, Utc(2024, 3, 5, 23, 59, 59, 500),
                              Utc(2024, 3, 6, 0, 0, 0, 250), true, "2024-03-06T00-00-00.250"},
                      DayCase{"same UTC day", false, Utc(2024, 3, 5, 0, 0, 0, 0),
                              Utc(2024, 3, 5, 23, 59, 59, 999), false, ""},
                      // local midnight in UTC+8 is 16:00 UTC
                      DayCase{"local midnight", true, Utc(2024, 3, 5, 15, 59, 59, 0),
                              Utc(2024, 3, 5, 16, 0, 0, 500), true, "2024-03-06T00-00-00.500"},
                      DayCase{"UTC midnight is no local midnight", true, Utc(2024, 3, 5, 23, 0, 0),
                              Utc(2024, 3, 6, 1, 0, 0), false, ""},
                      DayCase{"new year", false, Utc(2023, 12, 31, 23, 0, 0),
                              Utc(2024, 1, 1, 1, 0, 0), true, "2024-01-01T01-00-00.000"}));

struct ModifiedCase {
  const char* what;
  // The file's modification time decides which day an existing file belongs to, since no Logger
  // was there to remember it.
  Time modified, now;
  bool daily, rotates;
};

void PrintTo(const ModifiedCase& c, std::ostream* os) { *os << c.what; }

class ExistingFileDay : public ModuleTest, public ::testing::WithParamInterface<ModifiedCase> {};

TEST_P(ExistingFileDay, FileFromAnotherDayIsRotatedByTheFirstWriteWhenDaily) {
  const ModifiedCase& c = GetParam();
  WriteFile(tmp.File("dravlik.log"), "old\n");
  // Must follow the write above, which would otherwise set the modification time to the present.
  SetModTime(tmp.File("dravlik.log"), c.modified);
  clock.Set(c.now);
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 1000;
  l.Daily = c.daily;
  ASSERT_FALSE(l.Write("new\n").err);
  Files files = tmp.Files();
  EXPECT_EQ(files.size(), c.rotates ? 2u : 1u) << c.what;
  EXPECT_EQ(files["dravlik.log"], c.rotates ? "new\n" : "old\nnew\n") << c.what;
  const Time dayOf = c.daily ? c.now : c.modified;  // without Daily the file keeps its own day
  // LocalTime stays false, so the expected day number is worked out in UTC too.
  EXPECT_EQ(LoggerInternals::day(l), platform::InUtc(dayOf).yearDay) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExistingFileDay,
    ::testing::Values(ModifiedCase{"yesterday, daily", Utc(2024, 3, 4, 12, 0, 0),
                                   Utc(2024, 3, 5, 9, 0, 0), true, true},
                      ModifiedCase{"yesterday, not daily", Utc(2024, 3, 4, 12, 0, 0),
                                   Utc(2024, 3, 5, 9, 0, 0), false, false},
                      ModifiedCase{"31 December to 1 January", Utc(2023, 12, 31, 23, 0, 0),
                                   Utc(2024, 1, 1, 0, 0, 1), true, true},
                      // only the day of the year counts, not the year
                      ModifiedCase{"same day a year earlier", Utc(2022, 6, 1, 8, 0, 0),
                                   Utc(2023, 6, 1, 9, 0, 0), true, false}));

// ---- lifecycle -------------------------------------------------------------------------

TEST_F(ModuleTest, CloseThenWriteContinuesTheSameFile) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  ASSERT_FALSE(l.Write("one\n").err);
  EXPECT_FALSE(l.Flush());
  EXPECT_FALSE(l.Close());
  EXPECT_FALSE(LoggerInternals::fileOpen(l));
  // Closing twice is allowed: with nothing open the call succeeds and changes nothing.
  EXPECT_FALSE(l.Close());
  ASSERT_FALSE(l.Write("two\n").err);
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "one\ntwo\n"}}));
  // The second open takes the 4 bytes already there into the count: 4 + 4 = 8. Counting from zero
  // would let the file grow past its limit after each reopening.
  EXPECT_EQ(LoggerInternals::size(l), 8);
}

TEST_F(ModuleTest, FlushAndCloseBeforeAnyWriteCreateNothing) {
  Logger l;
  // A missing subdirectory shows that neither call gets as far as making directories, which
  // belongs to opening the file.
  l.Filename = tmp.File("sub/dravlik.log");
  EXPECT_FALSE(l.Flush());
  EXPECT_FALSE(l.Close());
  // Construction, Flush and Close do not start the worker thread; opening the file by a first
  // Write does, even by an empty one, as the next test shows.
  EXPECT_FALSE(LoggerInternals::workerStarted(l));
  EXPECT_FALSE(stdfs::exists(tmp.File("sub")));
}

TEST_F(ModuleTest, EmptyFirstWriteOpensTheFileAndStartsTheWorker) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  // An empty write is not a shortcut past the open step: the file is created and the result is a
  // count of 0 without an error.
  auto r = l.Write("");
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(LoggerInternals::fileOpen(l));
  EXPECT_TRUE(LoggerInternals::workerStarted(l));
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", ""}}));
}

TEST_F(ModuleTest, ModesNewFileDirectoriesAndCopiedOnRotation) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("permission bits");
  Logger l;
  l.Filename = tmp.File("a/b/dravlik.log");
  l.MaxSize = 4;
  ASSERT_FALSE(l.Write("1234").err);
  EXPECT_EQ(platform::fs::Stat(tmp.File("a"))->mode, 0755u);
  EXPECT_EQ(platform::fs::Stat(tmp.File("a/b"))->mode, 0755u);
  EXPECT_EQ(platform::fs::Stat(tmp.File("a/b/dravlik.log"))->mode, 0600u);
  // Changed while the Logger has the file open. The new file must take the mode that the old one
  // has at rotation, 0640, and not fall back to the 0600 used for a first file.
  stdfs::permissions(tmp.File("a/b/dravlik.log"), stdfs::perms(0640));
  // 4 + 1 > 4, so this byte rotates the file and makes a new one.
  ASSERT_FALSE(l.Write("5").err);
  EXPECT_EQ(platform::fs::Stat(tmp.File("a/b/dravlik.log"))->mode, 0640u);
  EXPECT_EQ(ReadFile(tmp.File(fmt::format("a/b/dravlik-{}.log", kStamp))), "1234");
}

TEST_F(ModuleTest, RotationsWithinOneMillisecondNeverReplaceABackup) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 2;
  // A compressed backup already holds the first candidate name.
  WriteFile(tmp.File("dravlik-2024-03-05T14-07-09.124.log.gz"), "gz");
  // The clock stands still, so each rotation starts its search at .123. "bb" moves "aa" there;
  // "cc" finds .123 taken and .124 taken by its compressed form, so "bb" goes to .125; "dd" sends
  // "cc" to .126. A name counts as free only if neither the plain nor the .gz file exists.
  for (std::string_view s : {"aa", "bb", "cc", "dd"}) ASSERT_FALSE(l.Write(s).err);
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "dd"},
                                {"dravlik-2024-03-05T14-07-09.123.log", "aa"},
                                {"dravlik-2024-03-05T14-07-09.124.log.gz", "gz"},
                                {"dravlik-2024-03-05T14-07-09.125.log", "bb"},
                                {"dravlik-2024-03-05T14-07-09.126.log", "cc"}}));
}

TEST_F(ModuleTest, EmptyFilenameFallsBackToTheTemporaryDirectory) {
  // The default name is built from the running program's base name, so renaming the test binary
  // means changing this expectation.
  const std::string name = std::string("quillorant_test") + kProgramSuffix + "-quillorant.log";
  {
    // Declared before the Logger and therefore destroyed after it: the variable keeps pointing
    // into the test's directory for as long as the Logger lives.
    ScopedEnv tempDir(kTempDirVariable, tmp.Path().c_str());
    Logger l;
    EXPECT_EQ(LoggerInternals::filename(l), tmp.File(name));
    EXPECT_EQ(LoggerInternals::dir(l), tmp.Path());
    EXPECT_FALSE(l.Write("x").err);
    EXPECT_EQ(ReadFile(tmp.File(name)), "x");
  }
  Logger bare;
  bare.Filename = "dravlik.log";
  // A name without a directory part yields "." and not an empty string, so there is still a
  // directory to search for backups.
  EXPECT_EQ(LoggerInternals::dir(bare), ".");
}

// ---- failures --------------------------------------------------------------------------

struct FaultCase {
  const char* what;
  // Prepares the directory (and os_Stat) and returns the log file's path.
  std::function<std::string(const TempDir&)> setUp;
  // A function rather than a string, because the message contains paths in the temporary
  // directory, which exists only once the test runs.
  std::function<std::string(const TempDir&)> wantMessage;
  bool posixOnly = false;  // made with errno values, links or POSIX path semantics
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class Faults : public ModuleTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AreReportedWithNothingOpenAndNothingWritten) {
  const FaultCase& c = GetParam();
  if (c.posixOnly) SKIP_WITHOUT_POSIX_FILE_SYSTEM(c.what);
  Logger l;
  l.Filename = c.setUp(tmp);
  l.MaxSize = 10;
  // Taken after setUp, so that the files it lays out are part of the expected state and only
  // changes made by the Logger show up.
  Files before = tmp.Files();
  auto r = l.Write("data");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), c.wantMessage(tmp)) << c.what;
  EXPECT_FALSE(LoggerInternals::fileOpen(l));
  // The refused write must leave existing content as it was and no empty or half-made file behind.
  EXPECT_EQ(tmp.Files(), before) << c.what;
}

// The error of a file that is not there, the one status failure that the Logger answers by
// creating the file instead of giving up.
platform::Error enoent(const std::string& path) {
  return platform::Error::FromErrno(ENOENT, "stat", path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        FaultCase{"status query fails",
                  [](const TempDir& t) {
                    WriteFile(t.File("dravlik.log"), "old");
                    // Any error but "no such file" means the state of the file is unknown. It must
                    // not be taken for a missing file, or a new log would be started although
                    // "old" is there.
                    os_Stat = [](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
                      return platform::Error::FromErrno(EACCES, "stat", p);
                    };
                    return t.File("dravlik.log");
                  },
                  [](const TempDir& t) {
                    return "error getting log file info: stat " + t.File("dravlik.log") +
                           ": permission denied";
                  },
                  true},
        FaultCase{"a path component is a regular file",
                  [](const TempDir& t) {
                    WriteFile(t.File("plain"), "p");
                    // The query fails with ENOTDIR, which is kept apart from ENOENT: the error is
                    // returned as it is, and no directory is made.
                    return t.File("plain/dravlik.log");
                  },
                  [](const TempDir& t) {
                    return "error getting log file info: stat " + t.File("plain/dravlik.log") +
                           ": not a directory";
                  },
                  true},
        FaultCase{"directories cannot be made",
                  [](const TempDir& t) {
                    WriteFile(t.File("plain"), "p");
                    // The real query would already fail with ENOTDIR, as in the row above.
                    // Reporting the file as missing carries the Logger on to the step under test,
                    // the making of directories.
                    os_Stat = [](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
                      return enoent(p);
                    };
                    return t.File("plain/sub/dravlik.log");
                  },
                  [](const TempDir& t) {
                    // The message names the component that stands in the way, not the full path
                    // that was asked for.
                    return "can't make directories for new logfile: mkdir " + t.File("plain") +
                           ": not a directory";
                  }},
        FaultCase{"the new file cannot be created",
                  [](const TempDir& t) {
                    // A link whose target directory does not exist. The status query follows it
                    // and reports a missing file, the log's own directory is there already, and so
                    // the failure comes only when the file is created through the link.
                    stdfs::create_symlink(t.File("missing/target.log"), t.File("dravlik.log"));
                    return t.File("dravlik.log");
                  },
                  [](const TempDir& t) {
                    return "can't open new logfile: open " + t.File("dravlik.log") +
                           ": no such file or directory";
                  },
                  true},
        FaultCase{"the status query fails between open and rotation",
                  [](const TempDir& t) {
                    WriteFile(t.File("dravlik.log"), "0123456789");
                    // Held by shared_ptr because std::function copies its target; a plain counter
                    // in the lambda would be counted separately in each copy.
                    auto calls = std::make_shared<int>(0);
                    os_Stat =
                        [calls](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
                      // The first query sees the real 10-byte file, and 10 + 4 >= 10 asks for a
                      // rotation, whose own query then fails. Nothing has been renamed by then.
                      // Unlike a failed rename, this failure does not send the record into the
                      // current file: the count is 0.
                      if (++*calls == 1) return platform::fs::Stat(p);
                      return platform::Error::FromErrno(EIO, "stat", p);
                    };
                    return t.File("dravlik.log");
                  },
                  [](const TempDir& t) {
                    return "error getting log file info: stat " + t.File("dravlik.log") +
                           ": input/output error";
                  },
                  true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
      // wording in "what" cannot serve as one.
      return fmt::format("Case{}", info.index);
    });

// ---- a rotation that cannot rename --------------------------------------------------------

struct BlockedRotationCase {
  const char* what;
  std::string content;  // the log file before the first write
  // In bytes. The size row is at its limit before the first write; the day row has 1000 to spare,
  // so only the change of day can rotate it.
  int64_t maxSize;
  bool daily;
  bool yesterday;  // the file was last written the day before the fake clock's day
};

void PrintTo(const BlockedRotationCase& c, std::ostream* os) { *os << c.what; }

class BlockedRotation : public ModuleTest,
                        public ::testing::WithParamInterface<BlockedRotationCase> {};

// A directory at each backup name the rotations would use makes every rename fail (as a viewer
// holding the file on Windows, or an immutable directory, would); the records still go into the
// current file, and the rename is tried again no sooner than a second later.
TEST_P(BlockedRotation, KeepsWritingTheCurrentFileAndRetriesAtMostOnceASecond) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("a rename onto a directory");
  const BlockedRotationCase& c = GetParam();
  const Time t0 = Utc(2024, 3, 5, 14, 7, 9, 123);
  clock.Set(t0);
  const std::string log = tmp.File("dravlik.log");
  WriteFile(log, c.content);
  if (c.yesterday) SetModTime(log, Utc(2024, 3, 4, 12, 0, 0));
  // The names that the tries at t0 and one second later will choose. The name for two seconds
  // later is left free, so the third try succeeds.
  const std::string blocked0 = tmp.File("dravlik-2024-03-05T14-07-09.123.log");
  const std::string blocked1 = tmp.File("dravlik-2024-03-05T14-07-10.123.log");
  for (const std::string& d : {blocked0, blocked1}) {
    // POSIX refuses to rename a regular file onto a directory, with EISDIR, and the message
    // expected below shows that error.
    stdfs::create_directory(d);
    WriteFile(d + "/x", "x");
  }
  // Hide the obstacles from the name search so the renames meet them.
  os_Stat = [](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
    // Only backup names contain "dravlik-"; the log is "dravlik.log" and keeps its real status.
    // Were the directories visible, the Logger would step to the next free stamp and the rename
    // would succeed.
    if (p.find("dravlik-") != std::string::npos) {
      return platform::Error::FromErrno(ENOENT, "stat", p);
    }
    return platform::fs::Stat(p);
  };
  Logger l;
  l.Filename = log;
  l.MaxSize = c.maxSize;
  l.Daily = c.daily;

  auto r = l.Write("a");
  // Count and error come together here: the byte was written although err is set. A caller who
  // repeats the write on any error would log the record twice, so n has to decide.
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.err.Message(),
            "can't rename log file: rename " + log + " " + blocked0 + ": is a directory");
  EXPECT_EQ(ReadFile(log), c.content + "a");

  r = l.Write("b");  // same instant: no new try
  EXPECT_EQ(r.n, 1);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The last millisecond of the waiting time: still no new try, hence no error, and the record
  // joins the others past the limit.
  clock.Set(t0 + std::chrono::milliseconds(999));
  r = l.Write("c");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadFile(log), c.content + "abc");

  clock.Set(t0 + std::chrono::seconds(1));
  r = l.Write("d");  // a second later: tried again, and blocked again
  EXPECT_EQ(r.n, 1);
  EXPECT_EQ(r.err.Message(),
            "can't rename log file: rename " + log + " " + blocked1 + ": is a directory");
  EXPECT_EQ(ReadFile(log), c.content + "abcd");

  clock.Set(t0 + std::chrono::seconds(2));
  r = l.Write("e");
  EXPECT_FALSE(r.err) << r.err.Message();
  // With the rename done, "e" opens a new file and everything gathered meanwhile, "abcd" included,
  // moves to the backup in one piece.
  EXPECT_EQ(ReadFile(log), "e");
  EXPECT_EQ(ReadFile(tmp.File("dravlik-2024-03-05T14-07-11.123.log")), c.content + "abcd");
  // Shows that the Logger is back to normal: the new file has room for a second byte and belongs
  // to the current day, so no further rotation is due in either row.
  r = l.Write("f");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadFile(log), "ef");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockedRotation,
    ::testing::Values(BlockedRotationCase{"the file is full", "0123456789", 10, false, false},
                      BlockedRotationCase{"the day has changed", "old\n", 1000, true, true}),
    [](const ::testing::TestParamInfo<BlockedRotationCase>& info) {
      // Tied to the order of the table: index 0 is the full file, the other the changed day.
      return info.index == 0 ? std::string("Size") : std::string("Day");
    });

// ---- a full disk -----------------------------------------------------------------------------

#ifndef _WIN32
// The process's file size limit stands in for a full disk: the write that crosses it is taken
// in part, then refused.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Going past the limit raises SIGXFSZ, which kills the process by default. Ignoring it makes
    // the write call return instead, so this has to come before the limit is set.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on; a lowered hard limit could not be undone.
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  // The limit goes back before the signal handler does, so that no write in between can meet the
  // low limit with the default action in place. Both settings belong to the whole process, not
  // just to the file under test.
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(ModuleTest, ARecordTheDiskTakesOnlyInPartIsCutOffAndNeverMergesWithTheNext) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("a file size limit");
  const std::string first(60, '1'), second(60, '2'), third(30, '3');
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 1000;
  platform::WriteResult r;
  {
    // The limit lasts for this block only; the comparisons and the third write below run without
    // it.
    ScopedFileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    EXPECT_FALSE(l.Write(first).err);
    r = l.Write(second);  // 40 of its bytes fit
  }
  // The count is 0 and not 40: the part that was taken has been cut off again, so a caller can
  // treat the record as not written at all.
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write " + tmp.File("dravlik.log") + ": short write");
  EXPECT_EQ(ReadFile(tmp.File("dravlik.log")), first);
  // The tracked size goes back along with the file. Left at 100, it would bring on the next
  // rotation too early.
  EXPECT_EQ(LoggerInternals::size(l), 60);
  // Lands at offset 60, directly after the first record, with neither remains of the second nor a
  // gap before it.
  EXPECT_FALSE(l.Write(third).err);
  EXPECT_EQ(ReadFile(tmp.File("dravlik.log")), first + third);
}
#endif  // a file size limit needs POSIX

// ---- a record cut by a kill -------------------------------------------------------------------

struct CutCase {
  const char* what;
  std::string before;  // the file as the last run left it
  // Given to Logger::RecordEnd; empty switches the cutting off, so the last row keeps its
  // unfinished "b".
  std::string recordEnd;
  std::string want;  // after one more record, "new\r\n"
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class CutRecord : public ModuleTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutRecord, IsCutOffWhenTheFileIsOpenedSoTheNextRecordStartsALine) {
  const CutCase& c = GetParam();
  ASSERT_TRUE(WriteFile(tmp.File("dravlik.log"), c.before));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  // 1,048,576 bytes, well above the longest prepared file, so no row rotates and the result can be
  // read from a single file.
  l.MaxSize = 1 << 20;
  l.RecordEnd = c.recordEnd;
  ASSERT_FALSE(l.Write("new\r\n").err);
  const std::string got = ReadFile(tmp.File("dravlik.log"));
  // Compared by hand instead of with EXPECT_EQ, which would print the whole content, 200,000 bytes
  // for one row. Only the last 40 bytes are shown.
  EXPECT_TRUE(got == c.want) << c.what << ": ends "
                             << got.substr(got.size() > 40 ? got.size() - 40 : 0);
  EXPECT_EQ(LoggerInternals::size(l), static_cast<int64_t>(c.want.size()));
}

// A block of the backward search is 64 KiB.
const std::string kLongCut = "a\r\n" + std::string(200'000, 'x');
// Counted back from the end of the file, one block of 65,536 bytes takes the 65,535 y's and the
// LF, and the CR falls into the next. The search must look across the seam to recognise the pair.
const std::string kAcrossBlocks = "a\r\n" + std::string(64 * 1024 - 1, 'y');

// A record counts as whole only if the complete end is there. A lone CR does not keep "b", nor
// does the bare LF inside a body. If no end is found, the file is cut to nothing and the new
// record becomes its first.
INSTANTIATE_TEST_SUITE_P(
    Table, CutRecord,
    ::testing::Values(
        CutCase{"whole records", "a\r\nb\r\n", "\r\n", "a\r\nb\r\nnew\r\n"},
        CutCase{"cut in a record", "a\r\nb\r\n2024-03-05 14:07:09.123  [info]  success, got xx",
                "\r\n", "a\r\nb\r\nnew\r\n"},
        CutCase{"cut between CR and LF", "a\r\nb\r", "\r\n", "a\r\nnew\r\n"},
        CutCase{"a cut record longer than a block", kLongCut, "\r\n", "a\r\nnew\r\n"},
        CutCase{"the last end across two blocks", kAcrossBlocks, "\r\n", "a\r\nnew\r\n"},
        CutCase{"no whole record at all", "2024-03-05 14:07", "\r\n", "new\r\n"},
        CutCase{"a body's LF is no record end", "a\r\nb\nc", "\r\n", "a\r\nnew\r\n"},
        CutCase{"without a record end, plain append", "a\r\nb", "", "a\r\nbnew\r\n"}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
      return fmt::format("Case{}", info.index);
    });

// The cut comes before the size test: a file that is full only with its cut record continues,
// and one that rotates at once goes to its backup without the cut record.
TEST_F(ModuleTest, ACutRecordIsCutOffBeforeTheFileIsRotatedOrContinued) {
  // Ten bytes, of which six form a whole record. Tested before the cut, 10 + 5 >= 12 would rotate
  // the file; after it, 6 + 5 = 11 lets it continue.
  ASSERT_TRUE(WriteFile(tmp.File("dravlik.log"), "0123\r\n6789"));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 12;
  l.RecordEnd = "\r\n";
  ASSERT_FALSE(l.Write("new\r\n").err);  // 6 + 5 < 12: continued
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "0123\r\nnew\r\n"}}));
  // The cut is made only when the file is opened, so it has to be closed for the next Write to
  // look at the new content.
  ASSERT_FALSE(l.Close());
  ASSERT_TRUE(WriteFile(tmp.File("dravlik.log"), "0123\r\n56789"));
  ASSERT_FALSE(l.Write("next\r\n").err);  // 6 + 6 >= 12: rotated
  EXPECT_EQ(tmp.Files(), (Files{{"dravlik.log", "next\r\n"},
                                {fmt::format("dravlik-{}.log", kStamp), "0123\r\n"}}));
}

// ---- space reserved ahead ---------------------------------------------------------------------

#ifndef _WIN32
int64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  // st_blocks counts units of 512 bytes whatever the file system's own block size. It includes
  // space that is reserved past the end, which the file's length does not show.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// The space is reserved a megabyte ahead, but the file's size, its limit and its backups know
// only the bytes written; a rotation gives back what was reserved.
TEST_F(ModuleTest, SpaceReservedAheadNeitherCountsTowardTheSizeNorStaysWithABackup) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("allocated blocks");
  // Uses the real unit: a reservation of a megabyte stands out clearly from ordinary block
  // rounding, one of a few bytes would not.
  megabyte = 1 << 20;
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 2;
  const std::string record = std::string(98, 'r') + "\r\n";
  {
    namespace fs = platform::fs;
    // Tries a reservation on a file of its own first, since whether it works depends on the file
    // system behind the temporary directory. The block around it closes the probe before it is
    // removed.
    auto probe =
        fs::File::Open(tmp.File("probe"), fs::OpenFlags::WriteOnly | fs::OpenFlags::Create, 0600);
    ASSERT_TRUE(probe.ok());
    // Reserve returns an error value, so true means that it failed.
    if (probe->Reserve(1 << 20)) {
      GTEST_SKIP() << "the file system of " << tmp.Path() << " cannot reserve";
    }
  }
  stdfs::remove(tmp.File("probe"));
  ASSERT_FALSE(l.Write(record).err);
  EXPECT_GE(allocatedBytes(tmp.File("dravlik.log")), 1 << 20) << "nothing reserved ahead";
  // Reserving must not lengthen the file: 1 MiB is allocated, yet readers see 100 bytes and no run
  // of zeros after them.
  EXPECT_EQ(stdfs::file_size(tmp.File("dravlik.log")), record.size());
  EXPECT_FALSE(l.Close());
  // 100 bytes need only a block or so. The bound of 512 KiB leaves the file system room for its
  // own habits and still catches a kept megabyte.
  EXPECT_LT(allocatedBytes(tmp.File("dravlik.log")), 512 << 10) << "closing kept the reservation";
  ASSERT_FALSE(l.Write(record).err);  // continued at the size written, not the size reserved
  EXPECT_EQ(LoggerInternals::size(l), 2 * static_cast<int64_t>(record.size()));
  // At 1.5 MiB the file is reserved up to its limit, 2 MiB; the next record does not fit and
  // rotates it, and the backup keeps no reserved space.
  const int64_t half = 3 << 19;
  // Two records, 200 bytes, are there already, so this write brings the file to exactly 1,572,864
  // bytes.
  ASSERT_FALSE(l.Write(std::string(half - 2 * record.size(), 'b')).err);
  EXPECT_EQ(LoggerInternals::size(l), half);
  EXPECT_GE(allocatedBytes(tmp.File("dravlik.log")), 2 << 20);
  const std::string next(600 << 10, 'n');
  // 1,572,864 + 614,400 = 2,187,264 is past the limit of 2,097,152, so the file is rotated first
  // and the new one holds this write alone.
  ASSERT_FALSE(l.Write(next).err);
  const std::string backup = tmp.File(fmt::format("dravlik-{}.log", kStamp));
  EXPECT_EQ(stdfs::file_size(backup), static_cast<uintmax_t>(half));
  // Up to the limit, 512 KiB were reserved past the data. The slack of 256 KiB is half of that, so
  // a reservation left in place would still be noticed.
  EXPECT_LE(allocatedBytes(backup), half + (256 << 10)) << "the backup kept the reservation";
  EXPECT_EQ(ReadFile(tmp.File("dravlik.log")), next);
  EXPECT_EQ(LoggerInternals::size(l), static_cast<int64_t>(next.size()));
}
#endif  // allocated blocks are POSIX's

// ---- a log file deleted or moved ---------------------------------------------------------------

struct VanishCase {
  const char* what;
  // Runs while the Logger has the file open and changes the directory without its knowledge.
  std::function<void(const TempDir&)> act;
  Files want;  // after "a", the act, Flush and "b"
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.what; }

class Vanished : public ModuleTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(Vanished, FlushOpensTheLogFileAgainUnderItsName) {
  // Windows keeps the name of a deleted file that is still open until it is closed.
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("a file deleted or moved while it is open");
  const VanishCase& c = GetParam();
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 1000;
  ASSERT_FALSE(l.Write("a").err);
  c.act(tmp);
  EXPECT_FALSE(l.Flush()) << c.what;
  // The name must be back right after Flush, before another record is written.
  EXPECT_EQ(tmp.Files().count("dravlik.log"), 1u) << c.what;
  ASSERT_FALSE(l.Write("b").err);
  EXPECT_EQ(tmp.Files(), c.want) << c.what;
}

// On POSIX an open file outlives its name: without the reopening, "b" would follow the moved file
// into kept.log, or vanish with the deleted one. What was written before stays where it went, so
// the new file does not get "a" again.
INSTANTIATE_TEST_SUITE_P(
    Table, Vanished,
    ::testing::Values(
        VanishCase{"deleted", [](const TempDir& t) { stdfs::remove(t.File("dravlik.log")); },
                   Files{{"dravlik.log", "b"}}},
        VanishCase{
            "moved",
            [](const TempDir& t) { stdfs::rename(t.File("dravlik.log"), t.File("kept.log")); },
            Files{{"dravlik.log", "b"}, {"kept.log", "a"}}},
        VanishCase{"replaced by another file",
                   [](const TempDir& t) {
                     // The rename frees the name, and the write below then makes a different file
                     // under it. Checking that the name exists would not be enough; it has to lead
                     // to the file that is open. The other file is continued, not emptied.
                     stdfs::rename(t.File("dravlik.log"), t.File("kept.log"));
                     WriteFile(t.File("dravlik.log"), "other\n");
                   },
                   Files{{"dravlik.log", "other\nb"}, {"kept.log", "a"}}},
        VanishCase{"left in place", [](const TempDir&) {}, Files{{"dravlik.log", "ab"}}}),
    [](const ::testing::TestParamInfo<VanishCase>& info) {
      return fmt::format("Case{}", info.index);
    });

TEST_F(ModuleTest, FailedFileWriteIsReturnedAndCounted) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("a link to /dev/full");
  // Opening this device works, but writing to it fails with ENOSPC, a full disk without filling
  // one.
  stdfs::create_symlink("/dev/full", tmp.File("dravlik.log"));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 1000;
  auto r = l.Write("data");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write " + tmp.File("dravlik.log") + ": no space left on device");
  // A record that was not written must not count toward the limit.
  EXPECT_EQ(LoggerInternals::size(l), 0);
  EXPECT_FALSE(l.Close());
}

// ---- many writers ----------------------------------------------------------------------

struct ConcurrencyCase {
  const char* what;
  bool steppingClock;  // each clock reading one millisecond later: names strictly increase
  // Zero keeps every backup, which lets the test demand each line from the first to the last.
  int64_t maxBackups;
  bool compress;
};

void PrintTo(const ConcurrencyCase& c, std::ostream* os) { *os << c.what; }

class ManyWriters : public ModuleTest, public ::testing::WithParamInterface<ConcurrencyCase> {};

// Lines "w<thread> <seq> <padding>\n". Pruning removes whole backups, oldest first, so what
// survives of each thread is an unbroken run of its last lines; without pruning, everything.
TEST_P(ManyWriters, EveryLineLandsWholeInExactlyOneFile) {
  const ConcurrencyCase& c = GetParam();
  constexpr int kThreads = 4, kLines = 400;
  if (c.steppingClock) {
    // Pruning judges age by the stamp in the name, so a strict order of stamps is needed for the
    // claim that the last lines of a thread are the ones that survive.
    clock.SetStep(std::chrono::milliseconds(1));
  } else {
    // Several rotations can fall into one millisecond of the real clock, so these rows also put
    // the search for a free backup name under load.
    currentTime = platform::Now;
  }
  {
    // The inner block destroys the Logger, and with it joins the worker, before the directory is
    // read.
    Logger l;
    l.Filename = tmp.File("c.log");
    l.MaxSize = 200;
    l.MaxBackups = c.maxBackups;
    l.Compress = c.compress;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value; by reference, the threads would read the loop
      // variable while it changes.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // The padding length follows from the sequence number, so a reader can work out what
          // each line must look like and detect mixed ones. The longest line has 44 bytes, so none
          // is refused under the limit of 200.
          std::string line = fmt::format("w{} {} {}\n", t, i, std::string(i % 37, 'x'));
          auto r = l.Write(line);
          if (r.err || r.n != static_cast<int64_t>(line.size())) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The last rotation may have left work for the worker. Listing the files before it is done
    // could show a backup too many or one not yet compressed. The time limit turns a stuck worker
    // into a failure instead of a hang.
    ASSERT_TRUE(LoggerInternals::waitMillIdle(l, std::chrono::seconds(60)));
    EXPECT_FALSE(l.Close());
  }

  std::vector<std::vector<int>> seen(kThreads);
  int backups = 0;
  for (const auto& [name, raw] : tmp.Files()) {
    std::string content = raw;
    if (name != "c.log") {
      ++backups;
    }
    if (name.ends_with(".gz")) {
      bool ok = false;
      content = Gunzip(tmp.File(name), ok);
      ASSERT_TRUE(ok) << name;
    } else {
      // With compression on, only the current file may be plain; each backup must have been
      // replaced by its .gz form.
      EXPECT_FALSE(c.compress && name != "c.log") << name << " left uncompressed";
    }
    // The limit holds for what was written, so a compressed backup is measured after unpacking.
    EXPECT_LE(content.size(), 200u) << name;
    ASSERT_TRUE(content.empty() || content.back() == '\n') << name << " ends mid-line";
    size_t pos = 0;
    while (pos < content.size()) {
      // Always finds one: the check above made sure that non-empty content ends with a newline.
      size_t nl = content.find('\n', pos);
      std::string line = content.substr(pos, nl - pos);
      pos = nl + 1;
      int t = -1, i = -1, used = 0;
      // %n stores how many characters were read and does not add to the return value, hence 2. The
      // offset marks where the padding begins, at the end of the line if there is none.
      ASSERT_EQ(std::sscanf(line.c_str(), "w%d %d %n", &t, &i, &used), 2)
          << "split or mixed line: " << line;
      // Has to come before seen[t] is used: a damaged line could give a thread number outside the
      // vector.
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line;
      EXPECT_EQ(line.substr(used), std::string(i % 37, 'x')) << "split or mixed line: " << line;
      seen[t].push_back(i);
    }
  }
  if (c.maxBackups > 0) {
    EXPECT_LE(backups, c.maxBackups) << c.what;
  }
  for (int t = 0; t < kThreads; ++t) {
    // Files are visited by name and not by age, so the numbers are sorted before gaps are looked
    // for; a repeated line then shows up as two equal neighbours.
    std::sort(seen[t].begin(), seen[t].end());
    if (seen[t].empty()) {
      // A thread that finished early may have had all its lines in pruned backups.
      EXPECT_GT(c.maxBackups, 0) << c.what << ": thread " << t << " lost everything";
      continue;
    }
    if (c.maxBackups <= 0) {
      EXPECT_EQ(seen[t].front(), 0) << c.what << ": lines lost";
    }
    // Whole backups go, oldest first, so if any line of a thread is left, its last one must be
    // too.
    EXPECT_EQ(seen[t].back(), kLines - 1) << c.what;
    for (size_t k = 1; k < seen[t].size(); ++k) {
      // A step of exactly one rules out both a lost line, where the difference is larger, and one
      // written twice, where it is zero.
      ASSERT_EQ(seen[t][k], seen[t][k - 1] + 1) << c.what << ": thread " << t << " gap or repeat";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ManyWriters,
                         ::testing::Values(ConcurrencyCase{"pruned to 3", true, 3, false},
                                           ConcurrencyCase{"real clock, all kept", false, 0, false},
                                           ConcurrencyCase{"real clock, compressed", false, 0,
                                                           true}),
                         [](const ::testing::TestParamInfo<ConcurrencyCase>& info) {
                           return fmt::format("Case{}", info.index);
                         });

}  // namespace
}  // namespace quillorant
