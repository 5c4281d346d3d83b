/*
 * Tests the backup pass from its parts up to the running worker: reading stamps out of names,
 * pruning by count and age, compression, and the thread that does this work. The pruning and
 * compression tests lay out files in tmp, set the Logger's fields and call millRunOnce or
 * compressLogFile on the test's own thread, so the directory can be compared as soon as the call
 * returns. The worker tests start passes through Write and call waitMillIdle before looking at the
 * files; the destructor test relies on the join instead.
 */
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillorant/internal.h"
#include "quillorant/quillorant.h"
#include "quillorant/test_util.h"

namespace quillorant {
namespace {

using namespace quillorant::testing;
using Files = std::map<std::string, std::string>;
using platform::Time;

// ---- names -----------------------------------------------------------------------------

struct NameCase {
  std::string name, prefix, ext;
  bool ok;
  Time want;
  // An empty message still requires the parse to fail; it only leaves the wording open.
  std::string message;  // checked when not empty
};

class TimeFromName : public ::testing::TestWithParam<NameCase> {};

TEST_P(TimeFromName, ReadsTheStampAsUtcOrSaysWhyNot) {
  const NameCase& c = GetParam();
  auto t = timeFromName(c.name, c.prefix, c.ext);
  ASSERT_EQ(t.ok(), c.ok) << c.name << (t.ok() ? "" : ": " + t.error().Message());
  if (c.ok) {
    EXPECT_EQ(*t, c.want) << c.name;
  } else if (!c.message.empty()) {
    EXPECT_EQ(t.error().Message(), c.message) << c.name;
  }
}

// Fixes the prefix to "dravlik-" and the extension to ".log"; rows that need another pair spell
// out a NameCase.
NameCase bad(std::string name, std::string message = "") {
  return {std::move(name), "dravlik-", ".log", false, {}, std::move(message)};
}

// "ab-x" starts with "ab-" and ends with "-x", yet has 4 characters where the two need 5, so the
// stamp's length would wrap below zero without its own check. "+024" is refused because only the
// characters 0 to 9 count as digits. 29 February passes in 2024 and fails in 2023, which shows
// that the calendar is checked and not just the layout.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeFromName,
    ::testing::Values(
        NameCase{"dravlik-2024-03-05T14-07-09.123.log", "dravlik-", ".log", true,
                 Utc(2024, 3, 5, 14, 7, 9, 123), ""},
        NameCase{"dravlik-2024-02-29T23-59-59.999.log", "dravlik-", ".log", true,
                 Utc(2024, 2, 29, 23, 59, 59, 999), ""},
        NameCase{"dravlik-2024-03-05T14-07-09.123.log.gz", "dravlik-", ".log.gz", true,
                 Utc(2024, 3, 5, 14, 7, 9, 123), ""},
        NameCase{"app-2024-03-05T00-00-00.000", "app-", "", true, Utc(2024, 3, 5, 0, 0, 0), ""},
        NameCase{"-2024-03-05T00-00-00.000.log", "-", ".log", true, Utc(2024, 3, 5, 0, 0, 0), ""},
        bad("other-2024-03-05T14-07-09.123.log", "mismatched prefix"),
        bad("dravlik.log", "mismatched prefix"),
        bad("dravlik-2024-03-05T14-07-09.123.txt", "mismatched extension"),
        bad("dravlik-2024-03-05T14-07-09.123.log.gz", "mismatched extension"),
        NameCase{"ab-x", "ab-", "-x", false, {}, ""},  // prefix and extension overlap
        bad("dravlik-2024-03-05T14-07-09.log"),        // no milliseconds
        bad("dravlik-2024-03-05T14-07-09.1234.log"), bad("dravlik-2024-3-05T14-07-09.123.log"),
        bad("dravlik-2024-03-05 14-07-09.123.log"), bad("dravlik-+024-03-05T14-07-09.123.log"),
        bad("dravlik-2024-13-05T14-07-09.123.log"), bad("dravlik-2023-02-30T14-07-09.123.log"),
        bad("dravlik-2023-02-29T14-07-09.123.log"), bad("dravlik-2024-03-05T24-00-00.000.log"),
        bad("dravlik-2024-03-05T14-60-09.123.log"), bad("dravlik-2024-03-05T14-07-60.123.log"),
        bad("dravlik-.log"),
        // Outside the years a time stamp can hold.
        bad("dravlik-1012-03-05T14-07-09.123.log",
            "parsing time \"1012-03-05T14-07-09.123\": year out of range: 1012"),
        bad("dravlik-9999-12-31T23-59-59.999.log",
            "parsing time \"9999-12-31T23-59-59.999\": year out of range: 9999")));

TEST(PrefixAndExt, SplitsTheLastElement) {
  struct Case {
    const char* filename;
    const char* prefix;
    const char* ext;
  };
  // The split is at the last dot of the last path element: "a.b.c" gives "a.b-" and ".c". In
  // "logs/.log" the whole element is extension, which leaves the bare dash as prefix.
  for (Case c : {Case{"/var/log/dravlik.log", "dravlik-", ".log"}, Case{"app", "app-", ""},
                 Case{"logs/.log", "-", ".log"}, Case{"a.b.c", "a.b-", ".c"}}) {
    Logger l;
    l.Filename = c.filename;
    auto [prefix, ext] = LoggerInternals::prefixAndExt(l);
    EXPECT_EQ(prefix, c.prefix) << c.filename;
    EXPECT_EQ(ext, c.ext) << c.filename;
  }
}

// ---- pruning ---------------------------------------------------------------------------

// Backup number i: one minute apart, larger i newer.
std::string nth(int i, std::string_view suffix = "") {
  // Minutes carry into hours, so nth(61) is stamped T01-01-00. The stamp stays a valid time for i
  // from 0 to 1439.
  return fmt::format("dravlik-2024-01-01T{:02d}-{:02d}-00.000.log{}", i / 60, i % 60, suffix);
}

// The files laid out before one pass, in no particular order, and those of them that must be gone
// after it.
struct CountCase {
  const char* what;
  int64_t maxBackups;
  std::vector<std::string> present, removed;
};

// GoogleTest finds this overload by the argument's type and prints the description in place of the
// struct's contents.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.what; }

std::vector<CountCase> countCases() {
  std::vector<CountCase> out;
  // The loop makes nth(0) to nth(50), 51 names. Newest first, the 51st name counted is nth(0), the
  // only one beyond the limit.
  CountCase distinct{"51 distinct names, keep 50", 50, {}, {nth(0)}};
  for (int i = 0; i <= 50; ++i) distinct.present.push_back(nth(i));
  out.push_back(distinct);

  // 100 files but 50 names once .gz is taken off, so the count never passes 50 and nothing goes.
  CountCase twins{"50 names with their compressed twins", 50, {}, {}};
  for (int i = 0; i < 50; ++i) {
    twins.present.push_back(nth(i));
    twins.present.push_back(nth(i, ".gz"));
  }
  out.push_back(twins);

  // Both forms of nth(5) count as one name and nth(1) makes the second, so three files stay under
  // a limit of 2.
  out.push_back({"a, its twin and an older b, keep 2", 2, {nth(5), nth(5, ".gz"), nth(1)}, {}});
  // nth(3) and its twin use one place and nth(2) the other; nth(1) raises the count to 3 and is
  // removed.
  out.push_back({"three names, twin of the newest, keep 2",
                 2,
                 {nth(1), nth(2), nth(3), nth(3, ".gz")},
                 {nth(1)}});
  // nth(2) fills the single place. Either form of nth(1) raises the count to 2, and its twin finds
  // it still at 2, so both are removed whichever comes first.
  out.push_back({"twin of the oldest goes with it",
                 1,
                 {nth(1), nth(1, ".gz"), nth(2)},
                 {nth(1), nth(1, ".gz")}});
  // A count of -1 gets past the early return, which asks for 0, but not into the pruning, which
  // asks for more than 0.
  out.push_back({"negative count only lists", -1, {nth(1), nth(2), nth(3)}, {}});
  return out;
}

class CountRule : public ModuleTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountRule, KeepsTheNewestNames) {
  const CountCase& c = GetParam();
  // The current log carries no stamp, so it is neither counted nor removed, whatever the limit.
  WriteFile(tmp.File("dravlik.log"), "current");
  Files want{{"dravlik.log", "current"}};
  for (const std::string& name : c.present) {
    // Each backup holds its own name, so the comparison below also notices a file whose content
    // was changed or exchanged.
    WriteFile(tmp.File(name), name);
    want[name] = name;
  }
  for (const std::string& name : c.removed) want.erase(name);
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxBackups = c.maxBackups;
  EXPECT_FALSE(LoggerInternals::millRunOnce(l)) << c.what;
  EXPECT_EQ(tmp.Files(), want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, CountRule, ::testing::ValuesIn(countCases()),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                           // Test names allow letters, digits and underscores only, so the
                           // descriptions, with their spaces and commas, cannot serve; PrintTo
                           // shows them instead.
                           return fmt::format("Case{}", info.index);
                         });

TEST_F(ModuleTest, AgeCutOffKeepsEqualAndRemovesAMillisecondOlder) {
  // Two days back from here is 8 March 12:00:00.000. The pass removes what is strictly earlier, so
  // a stamp equal to the cut-off stays and 11:59:59.999 goes.
  clock.Set(Utc(2024, 3, 10, 12, 0, 0));
  const std::string equal = "dravlik-2024-03-08T12-00-00.000.log";
  const std::string older = "dravlik-2024-03-08T11-59-59.999.log";
  // The older backup is present plain and compressed, since the age rule has to remove both forms.
  for (const auto& name : {equal, older, older + ".gz"}) WriteFile(tmp.File(name), "x");
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxAge = 2;
  EXPECT_FALSE(LoggerInternals::millRunOnce(l));
  EXPECT_EQ(tmp.Files(), (Files{{equal, "x"}}));
}

TEST_F(ModuleTest, AgeRuleReadsLocalStampsAsUtc) {
  // In POSIX notation the sign counts westward, so this zone, named +08, is 8 hours ahead of UTC.
  ScopedTZ tz("<+08>-8");
  // Made at 02:00 UTC on the 9th, stamped 10:00 local; read as 10:00 UTC it is 18 hours old
  // at 04:00 UTC on the 10th, although 26 hours have passed.
  const std::string stamped10 = "dravlik-2024-03-09T10-00-00.000.log";
  // With a limit of one day the cut-off is 04:00 UTC on the 9th. This stamp, read as UTC, lies one
  // millisecond before it and is removed.
  const std::string stamped03 = "dravlik-2024-03-09T03-59-59.999.log";
  WriteFile(tmp.File(stamped10), "x");
  WriteFile(tmp.File(stamped03), "x");
  clock.Set(Utc(2024, 3, 10, 4, 0, 0));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.LocalTime = true;
  l.MaxAge = 1;
  EXPECT_FALSE(LoggerInternals::millRunOnce(l));
  EXPECT_EQ(tmp.Files(), (Files{{stamped10, "x"}}));
}

TEST_F(ModuleTest, NamesOutsideTheBackupFormatAreNeverTouched) {
  clock.Set(Utc(2030, 1, 1, 0, 0, 0));  // every real backup is far past the age limit
  // Each content says why the name beside it is not a backup name; the current log is there as
  // well.
  Files untouched{{"dravlik.log", "current"},
                  {"other-2024-03-05T14-07-09.123.log", "other prefix"},
                  {"dravlik-2024-03-05T14-07-09.123.txt", "other extension"},
                  {"dravlik-2024-03-05T14-07-09.log", "no milliseconds"},
                  {"dravlik-2023-02-30T14-07-09.123.log", "30 February"},
                  {"dravlik-2024-03-05T14-07-09.123.log.bak", "extra suffix"}};
  for (const auto& [name, content] : untouched) WriteFile(tmp.File(name), content);
  // A directory whose name is a perfect backup name. The pass skips it by its kind, not by its
  // name, and the file inside shows that it survived.
  const std::string dirLike = "dravlik-2024-03-05T14-07-09.123.log";
  stdfs::create_directory(tmp.File(dirLike));
  WriteFile(tmp.File(dirLike + "/inside"), "i");
  // The only true backup is within the count of 1 but past the age limit. Its disappearance shows
  // that the pass did its work, and no .gz of it may appear, as removal takes it out of the list
  // for compression.
  WriteFile(tmp.File("dravlik-2024-03-05T14-07-09.124.log"), "a real backup");

  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxBackups = 1;
  l.MaxAge = 1;
  l.Compress = true;
  EXPECT_FALSE(LoggerInternals::millRunOnce(l));
  EXPECT_EQ(tmp.Files(), untouched);
  EXPECT_EQ(ReadFile(tmp.File(dirLike + "/inside")), "i");
}

TEST_F(ModuleTest, PassWithNothingConfiguredDoesNotListAndOnlyNegativeCountDoes) {
  WriteFile(tmp.File("plain"), "p");  // the log directory is a regular file: listing fails
  Logger l;
  l.Filename = tmp.File("plain/dravlik.log");
  // With count, age and compression all off, the pass returns before it lists the directory, so
  // the unusable path gives no error.
  EXPECT_FALSE(LoggerInternals::millRunOnce(l));
  l.MaxBackups = -1;
  EXPECT_EQ(LoggerInternals::millRunOnce(l).Message(),
            "can't read log file directory: open " + tmp.File("plain") + ": not a directory");
  EXPECT_EQ(tmp.Files(), (Files{{"plain", "p"}}));
}

// ---- compression -----------------------------------------------------------------------

std::string someLines() {
  std::string s;
  // Long and repetitive, so that it shrinks to well under a quarter, with CRLF line ends that must
  // come back unchanged.
  for (int i = 0; i < 3000; ++i)
    s += fmt::format("2024-03-05 14:07:09.{:03d}  [info]  line {}\r\n", i % 1000, i);
  return s;
}

TEST_F(ModuleTest, CompressionWritesOneGzipMemberWithAFixedHeader) {
  const std::string content = someLines();
  const std::string name = "dravlik-2024-03-05T14-07-09.123.log";
  WriteFile(tmp.File(name), content);
  // The mode is set on the source because compressLogFile creates the .gz with the mode it finds
  // there.
  if (kPosixFileSystem) stdfs::permissions(tmp.File(name), stdfs::perms(0640));
  // This content is not gzip data at all: a pass that opened or packed the file again would change
  // it, while one that goes by the suffix leaves it alone.
  WriteFile(tmp.File("dravlik-2024-03-05T14-07-08.000.log.gz"), "already compressed");

  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.Compress = true;
  ASSERT_FALSE(LoggerInternals::millRunOnce(l));
  EXPECT_FALSE(stdfs::exists(tmp.File(name)));
  EXPECT_EQ(ReadFile(tmp.File("dravlik-2024-03-05T14-07-08.000.log.gz")), "already compressed");

  const std::string gz = tmp.File(name + ".gz");
  if (kPosixFileSystem) {
    EXPECT_EQ(platform::fs::Stat(gz)->mode, 0640u);
  }
  const std::string bytes = ReadFile(gz);
  // A gzip member has a 10-byte header and an 8-byte trailer, so fewer than 18 bytes cannot be
  // one. The check also keeps the header comparison from running on a short string.
  ASSERT_GE(bytes.size(), 18u);
  // ID1 ID2, deflate, no flags (no name, comment, extra, header CRC), mtime 0, XFL 0, OS 255
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_LT(bytes.size(), content.size() / 4);
  bool ok = false;
  EXPECT_EQ(Gunzip(gz, ok), content);
  EXPECT_TRUE(ok);
  // A second opinion from the system's own gzip where it is installed, as Gunzip comes from the
  // test helpers.
  if (kPosixFileSystem && stdfs::exists("/bin/gzip")) {
    EXPECT_EQ(std::system(("/bin/gzip -t '" + gz + "'").c_str()), 0);
  }
}

TEST_F(ModuleTest, RemovedBackupsAreNotCompressed) {
  WriteFile(tmp.File(nth(1)), "old");
  WriteFile(tmp.File(nth(2)), "new");
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxBackups = 1;
  l.Compress = true;
  ASSERT_FALSE(LoggerInternals::millRunOnce(l));
  Files files = tmp.Files();
  // One file, not two: nth(1) must be deleted outright, leaving neither itself nor a compressed
  // form.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.contains(nth(2, ".gz")));
}

// setUp may redirect src or dst as well as change the directory. message is called after it and so
// builds the expected text from the final paths.
struct CompressFault {
  const char* what;
  std::function<void(const TempDir&, std::string& src, std::string& dst)> setUp;
  std::function<std::string(const std::string& src, const std::string& dst)> message;
  bool posixOnly = false;  // made with errno values, /dev/full or POSIX read semantics
};

void PrintTo(const CompressFault& c, std::ostream* os) { *os << c.what; }

class CompressFaults : public ModuleTest, public ::testing::WithParamInterface<CompressFault> {};

TEST_P(CompressFaults, LeaveTheSourceAndNoCompressedFile) {
  const CompressFault& c = GetParam();
  if (c.posixOnly) SKIP_WITHOUT_POSIX_FILE_SYSTEM(c.what);
  std::string src = tmp.File("b.log"), dst = tmp.File("b.log.gz");
  WriteFile(src, someLines());
  c.setUp(tmp, src, dst);
  // Taken after setUp, so that whatever the fault itself put in the directory belongs to the
  // expected state.
  Files before = tmp.Files();
  before.erase("b.log.gz");  // a link in the way is removed along with the partial file
  EXPECT_EQ(compressLogFile(src, dst).Message(), c.message(src, dst)) << c.what;
  EXPECT_EQ(tmp.Files(), before) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompressFaults,
    ::testing::Values(
        CompressFault{
            "source missing",
            [](const TempDir& t, std::string& src, std::string&) { src = t.File("none.log"); },
            [](const std::string& src, const std::string&) {
              return "failed to open log file: open " + src + ": no such file or directory";
            }},
        CompressFault{"status query fails",
                      [](const TempDir&, std::string&, std::string&) {
                        // The source has been opened by the time os_Stat is asked, and the
                        // destination has not, so this failure returns before there is anything to
                        // clean up.
                        os_Stat =
                            [](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
                          return platform::Error::FromErrno(EACCES, "stat", p);
                        };
                      },
                      [](const std::string& src, const std::string&) {
                        return "failed to stat log file: stat " + src + ": permission denied";
                      },
                      true},
        CompressFault{
            "destination directory missing",
            [](const TempDir& t, std::string&, std::string& dst) { dst = t.File("none/b.log.gz"); },
            [](const std::string&, const std::string& dst) {
              return "failed to open compressed log file: open " + dst +
                     ": no such file or directory";
            }},
        CompressFault{"reading fails while copying",
                      [](const TempDir& t, std::string& src, std::string&) {
                        // On POSIX a directory can be opened for reading and queried; only the
                        // first read fails. By then the destination exists, so the case exercises
                        // its removal.
                        src = t.File("dir.log");
                        stdfs::create_directory(src);
                      },
                      [](const std::string& src, const std::string&) {
                        return "failed to compress log file: read " + src + ": is a directory";
                      },
                      true},
        CompressFault{"writing the compressed file fails",
                      [](const TempDir&, std::string&, std::string& dst) {
                        // /dev/full can be opened but refuses writes with "no space left on
                        // device". Removing dst takes away the link, not the device.
                        stdfs::create_symlink("/dev/full", dst);
                      },
                      [](const std::string&, const std::string& dst) {
                        return "failed to compress log file: write " + dst +
                               ": no space left on device";
                      },
                      true}),
    [](const ::testing::TestParamInfo<CompressFault>& info) {
      return fmt::format("Case{}", info.index);
    });

TEST_F(ModuleTest, FailedCompressionIsRetriedByTheNextPass) {
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("a link to /dev/full");
  const std::string name = nth(1);
  const std::string content = someLines();
  WriteFile(tmp.File(name), content);
  // The first pass writes through this link and fails, then removes it while cleaning up. That
  // clears the way for the second pass to create a regular file under the same name.
  stdfs::create_symlink("/dev/full", tmp.File(name + ".gz"));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.Compress = true;
  EXPECT_EQ(
      LoggerInternals::millRunOnce(l).Message(),
      "failed to compress log file: write " + tmp.File(name + ".gz") + ": no space left on device");
  EXPECT_EQ(tmp.Files(), (Files{{name, content}}));

  // The same Logger, unchanged: nothing is remembered about the failure, the backup is simply
  // listed again because it is still there without .gz.
  EXPECT_FALSE(LoggerInternals::millRunOnce(l));
  bool ok = false;
  EXPECT_EQ(Gunzip(tmp.File(name + ".gz"), ok), content);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(stdfs::exists(tmp.File(name)));
}

// ---- the worker ------------------------------------------------------------------------

TEST_F(ModuleTest, RotationsSignalTheWorkerWhichPrunesAndCompresses) {
  // Names resolve milliseconds only, so the clock has to move between rotations to keep the backup
  // names apart.
  clock.SetStep(std::chrono::milliseconds(1));
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  // Each four-byte write fills the file and the next one rotates it. Five writes leave "eeee"
  // current and make four backups, of which "aaaa" and "bbbb" must go.
  l.MaxSize = 4;
  l.MaxBackups = 2;
  l.Compress = true;
  // Setting the fields starts no thread; mill() does so at the first signal.
  EXPECT_FALSE(LoggerInternals::workerStarted(l));
  for (std::string_view s : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) ASSERT_FALSE(l.Write(s).err);
  // Signals that arrive while one is pending merge, so the number of passes varies from run to
  // run. Only the state once the worker is idle is fixed, and listing earlier would race with it.
  ASSERT_TRUE(LoggerInternals::waitMillIdle(l, std::chrono::seconds(60)));
  Files files = tmp.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files["dravlik.log"], "eeee");
  std::string kept;
  for (const auto& [name, raw] : files) {
    if (name == "dravlik.log") continue;
    ASSERT_TRUE(name.ends_with(".log.gz")) << name;
    bool ok = false;
    kept += Gunzip(tmp.File(name), ok);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(kept, "ccccdddd");  // names sort by time: the two newest backups, oldest first
}

// What a pass throws is one line on standard error; the worker lives on and the next pass
// does its work.
TEST_F(ModuleTest, WhatAPassThrowsIsOneLineOnStandardErrorAndTheWorkerGoesOn) {
  // The capture replaces descriptor 2, which the Windows standard error handle does not follow.
  SKIP_WITHOUT_POSIX_FILE_SYSTEM("standard error captured through its descriptor");
  const std::string backup = tmp.File("dravlik-2024-03-01T10-00-00.000.log");
  WriteFile(backup, "old");
  const std::thread::id testThread = std::this_thread::get_id();
  // Shared with the hook, which keeps its own reference, and atomic because the worker reads it
  // while the test thread changes it.
  auto exploding = std::make_shared<std::atomic<bool>>(true);
  os_Stat = [testThread,
             exploding](const std::string& p) -> platform::Result<platform::fs::FileInfo> {
    // Only calls from other threads throw, so a status query made by Write on the test thread
    // still gets its answer.
    if (std::this_thread::get_id() != testThread && *exploding) {
      throw std::runtime_error("status query exploded");
    }
    return platform::fs::Stat(p);
  };
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.Compress = true;
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(l.Write("a").err);  // the first open signals a pass
  // The result is kept and asserted after the capture has ended, since a failing ASSERT returns at
  // once and would lose the captured text.
  bool idle = LoggerInternals::waitMillIdle(l, std::chrono::seconds(60));
  std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idle);
  EXPECT_EQ(said, "quillorant: backup pass failed: status query exploded\n");
  // The exception leaves compressLogFile before the destination is opened and long before the
  // source is removed.
  EXPECT_EQ(ReadFile(backup), "old");

  *exploding = false;
  ASSERT_FALSE(l.Close());
  ASSERT_FALSE(l.Write("b").err);  // opening again signals the next pass
  ASSERT_TRUE(LoggerInternals::waitMillIdle(l, std::chrono::seconds(60)));
  Files files = tmp.Files();
  EXPECT_EQ(files.count(platform::fs::Base(backup)), 0u);
  EXPECT_EQ(files.count(platform::fs::Base(backup) + ".gz"), 1u);
  // Opening the log again appends, so the second write follows the first in the same file.
  EXPECT_EQ(files["dravlik.log"], "ab");
}

TEST_F(ModuleTest, DestroyingALoggerStopsItsWorker) {
  clock.SetStep(std::chrono::milliseconds(1));
  // Repeated because the moment at which the destructor meets the worker differs from round to
  // round: waiting, signalled or in a pass.
  for (int i = 0; i < 20; ++i) {
    Logger l;
    l.Filename = tmp.File("dravlik.log");
    l.MaxSize = 2;
    l.MaxBackups = 1;
    l.Compress = true;
    // Two bytes reach the limit of 2, so each write after the first rotates and signals, right up
    // to the destructor.
    for (int k = 0; k < 5; ++k) ASSERT_FALSE(l.Write("ab").err);
    ASSERT_TRUE(LoggerInternals::workerStarted(l));
  }  // each destructor joins a worker that may be mid-pass
  Logger last;
  last.Filename = tmp.File("dravlik.log");
  last.MaxBackups = 1;
  last.Compress = true;
  // A stopped worker drops a pending signal, so backups may be left over. This pass, run on the
  // test thread, prunes them to one, leaving that backup and the current log.
  EXPECT_FALSE(LoggerInternals::millRunOnce(last));
  EXPECT_EQ(tmp.Files().size(), 2u);
}

}  // namespace
}  // namespace quillorant
