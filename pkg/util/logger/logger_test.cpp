/*
 * Checks the log line byte for byte, the set-up done by SetRotateOutputTo, and the choice of level
 * by name, with in-memory writers as consoles and temporary directories for the files. A console
 * behind the queue is written by another thread, so tests call WaitIdle before reading what it
 * received, whereas the file already has a record when the logging call returns. Tests built on
 * StandardLoggerTest change the process-wide logger, which the fixture resets after each of them.
 */
#include "pkg/util/logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using platform::Duration;
using platform::log::Entry;
using platform::log::Level;
using platform::testsupport::CaptureWriter;
using platform::testsupport::GatedWriter;
using platform::testsupport::ReadFile;
using platform::testsupport::ScopedTZ;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;

// A wait ends as soon as its condition holds, so the full minute is spent only when something
// hangs.
constexpr auto kLimit = std::chrono::seconds(60);

// The date is fixed and in UTC, while the formatter prints local time, so a test that compares
// whole lines must also pin the zone.
platform::Time at(int h, int mi, int s, int ns) {
  return platform::FromUtcCivil(2024, 3, 5, h, mi, s, ns).value();
}

struct LineCase {
  const char* name;
  Level level;
  std::string message;
  platform::log::Fields fields;
  platform::Time time;
  std::string want;
};

class LogFormatterTest : public testing::TestWithParam<LineCase> {};

// Builds the entry by hand and calls the formatter directly, so no logger filters by level and
// even a level without a name reaches it.
TEST_P(LogFormatterTest, LaysOutTheLine) {
  ScopedTZ tz("UTC0");
  platform::log::Logger l;
  const LineCase& c = GetParam();
  Entry e = Entry(l).WithTime(c.time).WithFields(c.fields);
  e.SetLevel(c.level).SetMessage(c.message);
  LogFormatter f;
  // The result is a view into the entry's buffer, so e has to stay alive until the comparison is
  // done.
  auto got = f.Format(e);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, c.want);
}

// An empty message keeps the two spaces after the bracket, so with a field four spaces stand
// before the bar. 999'999'999 ns stays at .999 without moving to the next second, and a CR LF or
// an invalid UTF-8 byte inside a message passes through unescaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFormatterTest,
    testing::Values(
        LineCase{"NoFields",
                 Level::Info,
                 "start connection checking",
                 {},
                 at(14, 7, 9, 123'456'789),
                 "2024-03-05 14:07:09.123  [info]  start connection checking\r\n"},
        LineCase{"OneField",
                 Level::Info,
                 "begin request",
                 {{"id", "A0"}},
                 at(14, 7, 9, 0),
                 "2024-03-05 14:07:09.000  [info]  begin request  |  id=A0\r\n"},
        LineCase{"TwoFields",
                 Level::Error,
                 "send request failed (09902): x",
                 {{"id", "B17"}, {"took", "2.5s"}},
                 at(14, 7, 9, 0),
                 "2024-03-05 14:07:09.000  [error]  send request failed (09902): x  |  "
                 "id=B17,took=2.5s\r\n"},
        LineCase{"EmptyMessage",
                 Level::Warning,
                 "",
                 {},
                 at(0, 0, 0, 0),
                 "2024-03-05 00:00:00.000  [warning]  \r\n"},
        LineCase{"EmptyMessageWithField",
                 Level::Debug,
                 "",
                 {{"id", "A1"}},
                 at(0, 0, 0, 0),
                 "2024-03-05 00:00:00.000  [debug]    |  id=A1\r\n"},
        LineCase{"LevelSevenIsUnknown",
                 static_cast<Level>(7),
                 "m",
                 {},
                 at(0, 0, 0, 0),
                 "2024-03-05 00:00:00.000  [unknown]  m\r\n"},
        LineCase{"MillisecondsTruncatedAndPadded",
                 Level::Info,
                 "m",
                 {},
                 at(9, 5, 7, 40'900'000),
                 "2024-03-05 09:05:07.040  [info]  m\r\n"},
        LineCase{"MessageWrittenByteForByte",
                 Level::Info,
                 "success, got \"a\"\r\nb\xc2\xb5 \xff",
                 {},
                 at(9, 5, 7, 999'999'999),
                 "2024-03-05 09:05:07.999  [info]  success, got \"a\"\r\nb\xc2\xb5 \xff\r\n"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(LogFormatter, UsesTheLocalZone) {
  // POSIX zone strings count hours west of Greenwich, so -8 means eight hours east: 20:00 UTC on
  // the 5th prints as 04:00 on the 6th.
  ScopedTZ tz("<+08>-8");
  platform::log::Logger l;
  Entry e = Entry(l).WithTime(at(20, 0, 0, 0));
  e.SetLevel(Level::Info).SetMessage("m");
  LogFormatter f;
  EXPECT_EQ(*f.Format(e), "2024-03-06 04:00:00.000  [info]  m\r\n");
}

TEST(LogFormatter, DurationFieldPrintsCompact) {
  ScopedTZ tz("UTC0");
  platform::log::Logger l;
  // 1'500 nanoseconds are 1.5 microseconds; the two escaped bytes in the expected line are the
  // micro sign in UTF-8.
  Entry e =
      Entry(l).WithTime(at(0, 0, 0, 0)).WithField("id", "A0").WithField("took", Duration(1'500));
  e.SetLevel(Level::Info).SetMessage("m");
  LogFormatter f;
  EXPECT_EQ(*f.Format(e), "2024-03-05 00:00:00.000  [info]  m  |  id=A0,took=1.5\xc2\xb5s\r\n");
}

struct LimitCase {
  int64_t size, count;
  int64_t wantMaxSize, wantMaxBackups;
};

TEST(SetRotateOutput, ConfiguresTheRotatingWriterAndTouchesNoFile) {
  TempDir dir;
  // Zero and negative values select the defaults 10 and 20; 1 is the smallest value taken as
  // given, tried once as size and once as count.
  for (LimitCase c : {LimitCase{0, 0, 10, 20}, LimitCase{-5, -1, 10, 20}, LimitCase{1, 50, 1, 50},
                      LimitCase{3, 1, 3, 1}}) {
    platform::log::Logger l;
    const std::string file = dir.File("dravlik.log");
    auto out =
        SetRotateOutputTo(l, file, "debug", c.size, c.count, std::make_shared<CaptureWriter>());
    ASSERT_TRUE(out.rotating);
    EXPECT_EQ(out.rotating->Filename, file);
    EXPECT_EQ(out.rotating->MaxSize, c.wantMaxSize) << c.size;
    EXPECT_EQ(out.rotating->MaxBackups, c.wantMaxBackups) << c.count;
    EXPECT_TRUE(out.rotating->LocalTime);
    EXPECT_TRUE(out.rotating->Daily);
    EXPECT_EQ(out.rotating->MaxAge, 0);
    EXPECT_FALSE(out.rotating->Compress);
    EXPECT_EQ(l.GetLevel(), Level::Debug);
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(SetRotateOutput, WritesEachLineToTheFileThenTheConsole) {
  TempDir dir;
  platform::log::Logger l;
  auto console = std::make_shared<CaptureWriter>();
  const std::string file = dir.File("dravlik.log");
  auto out = SetRotateOutputTo(l, file, "debug", 0, 50, console);
  l.Info("start connection checking");
  l.WithField("id", "A0").Debug("begin request");
  // Without this wait the comparison below would race with the thread that writes the console.
  ASSERT_TRUE(out.console->WaitIdle(kLimit));
  std::string content = ReadFile(file);
  // Equal down to the timestamps, because a record is formatted once and the same bytes go to
  // both.
  EXPECT_EQ(content, console->Got());
  EXPECT_NE(content.find("  [info]  start connection checking\r\n"), std::string::npos);
  EXPECT_NE(content.find("  [debug]  begin request  |  id=A0\r\n"), std::string::npos);
  EXPECT_EQ(out.rotating->Flush().Message(), "");
}

TEST(SetRotateOutput, ALineTheFileRefusesStillReachesTheConsole) {
  TempDir dir;
  // A regular file where the log's directory should be: the file cannot be created.
  ASSERT_TRUE(WriteFile(dir.File("blocker"), "x"));
  platform::log::Logger l;
  auto console = std::make_shared<CaptureWriter>();
  auto errors = std::make_shared<CaptureWriter>();
  // The logger reports the file's failure here, apart from the console, so the two texts can be
  // checked separately.
  l.SetErrorOutput(errors);
  auto out = SetRotateOutputTo(l, dir.File("blocker/dravlik.log"), "info", 0, 0, console);
  l.Info("kept on the console");
  ASSERT_TRUE(out.console->WaitIdle(kLimit));
  EXPECT_TRUE(console->Got().ends_with("  [info]  kept on the console\r\n")) << console->Got();
  // A reverse search from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(errors->Got().rfind("Failed to write to log, ", 0), 0u) << errors->Got();
  EXPECT_EQ(errors->Got().back(), '\n');
}

// Counts occurrences that do not overlap, resuming after each match. part must not be empty: the
// position would then never advance and the loop would not end.
int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// A console nobody reads (a full pipe, a console window with a selection in it) must not stop
// the file or the probes: the console's records wait in a bounded queue, the ones beyond it are
// dropped, and the console is told how many once it drains.
TEST(SetRotateOutput, AStalledConsoleHoldsUpNeitherTheCallersNorTheFile) {
  TempDir dir;
  platform::log::Logger l;
  auto console = std::make_shared<GatedWriter>();
  const std::string file = dir.File("dravlik.log");
  // A record takes 51 to 53 bytes here, so 300 of them come to nearly 16'000, far more than a
  // queue of 4000 bytes can hold while the console is shut.
  auto out =
      SetRotateOutputTo(l, file, "debug", 0, 50, console, std::make_shared<CaptureWriter>(), 4000);
  constexpr int kRecords = 300;
  // The records are logged from a second thread so that a blocked caller shows up as a timeout
  // below instead of hanging the test.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) l.WithField("id", fmt::format("A{}", i)).Info("record");
  });
  bool finished = done.wait_for(kLimit) == std::future_status::ready;
  console->Open();  // let a stalled caller go in any case
  done.wait();
  // Checked only after the gate is open and the thread has finished: an earlier return would block
  // in the destructor of the future, which waits for its task.
  ASSERT_TRUE(finished) << "the callers waited for the console";
  EXPECT_EQ(countLines(ReadFile(file), "  [info]  record  |  id=A"), kRecords);

  ASSERT_TRUE(out.console->WaitIdle(kLimit));
  std::string got = console->Got();
  const int shown = countLines(got, "  [info]  record  |  id=A");
  // Some records must get through and some must be dropped, or the count checked below would prove
  // little.
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, kRecords);
  static const std::regex missedLine(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  \[warning\]  console missed (\d+) records\r\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got, m, missedLine)) << got.substr(got.size() - 200);
  // A record is either shown or counted as missed: with 77 shown, the line has to say 223.
  EXPECT_EQ(std::stoi(m[1]), kRecords - shown);
  EXPECT_EQ(ReadFile(file).find("console missed"), std::string::npos);
}

TEST(SetRotateOutput, AClosedConsoleIsReportedOnceAndTheFileKeepsEveryRecord) {
  TempDir dir;
  platform::log::Logger l;
  auto errors = std::make_shared<CaptureWriter>();
  l.SetErrorOutput(errors);
  // Fails each write the way a pipe without a reader does. The number differs by platform because
  // FromErrno takes a Win32 code on Windows and an errno value elsewhere.
  class ClosedWriter : public platform::Writer {
   public:
    platform::WriteResult Write(std::string_view) override {
#ifdef _WIN32
      return {0, platform::Error::FromErrno(109 /* ERROR_BROKEN_PIPE */, "write", "/dev/stdout")};
#else
      return {0, platform::Error::FromErrno(EPIPE, "write", "/dev/stdout")};
#endif
    }
  };
  const std::string file = dir.File("dravlik.log");
  // errors collects the logger's reports as well as the queue's, so the single line expected below
  // also shows that the file reported no failure.
  auto out = SetRotateOutputTo(l, file, "debug", 0, 50, std::make_shared<ClosedWriter>(), errors);
  for (int i = 0; i < 5; ++i) {
    l.Infof("record {}", i);
    // Draining after each record gives the failed console a new occasion to be reported, which
    // makes "once" a real check.
    ASSERT_TRUE(out.console->WaitIdle(kLimit));
  }
  EXPECT_EQ(countLines(ReadFile(file), "  [info]  record "), 5);
  const std::string said = errors->Got();
  EXPECT_EQ(said.rfind("Failed to write to console, write /dev/stdout: ", 0), 0u) << said;
  EXPECT_TRUE(said.ends_with("; console output stops\n")) << said;
  // One newline means one report for all five records.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Points the process-wide logger at a capture writer and resets it afterwards, as it outlives each
// test. The capture writer is installed without a queue, so its text can be read at once unless a
// test calls SetRotateOutputTo itself.
class StandardLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    console_ = std::make_shared<CaptureWriter>();
    std_().SetFormatter(std::make_shared<LogFormatter>());
    std_().SetOutput(console_);
    std_().SetLevel(Level::Info);
  }
  // Sets fixed values instead of restoring saved ones. Replacing the output also makes the logger
  // let go of a rotating writer that a test installed.
  void TearDown() override {
    std_().SetFormatter(std::make_shared<platform::log::TextFormatter>());
    std_().SetOutput(platform::Stderr());
    std_().SetLevel(Level::Info);
  }
  static platform::log::Logger& std_() { return platform::log::StandardLogger(); }
  std::shared_ptr<CaptureWriter> console_;
};

TEST_F(StandardLoggerTest, SetLogLevelAcceptsNamesInAnyCase) {
  struct Case {
    const char* name;
    Level want;
  };
  for (Case c :
       {Case{"DEBUG", Level::Debug}, Case{"Warn", Level::Warning}, Case{"warning", Level::Warning},
        Case{"error", Level::Error}, Case{"TRACE", Level::Trace}}) {
    // Starting from info, which no case expects, exposes a name that changes nothing.
    std_().SetLevel(Level::Info);
    SetLogLevel(std_(), c.name);
    EXPECT_EQ(std_().GetLevel(), c.want) << c.name;
  }
  // An accepted name logs no warning.
  EXPECT_EQ(console_->Got(), "");
}

TEST_F(StandardLoggerTest, UnknownLevelNameWarnsInTheLineFormAndSetsInfo) {
  // The warning goes to the standard logger, which is also the one being set here, so the capture
  // writer sees it.
  SetLogLevel(std_(), "verbose");
  EXPECT_EQ(std_().GetLevel(), Level::Info);
  std::string got = console_->Got();
  EXPECT_NE(got.find("  [warning]  parse level failed, use [info] level: not a valid level: "
                     "\"verbose\"\r\n"),
            std::string::npos)
      << got;
}

TEST_F(StandardLoggerTest, ConcurrentRecordsLandWholeInOneFileInTheConsolesOrder) {
  // Shrink the size unit so that a 1-unit file holds a few dozen lines: many rotations.
  int64_t savedMegabyte = quillorant::megabyte;
  // This is a global of the rotating writer, so it is changed before the first record and put back
  // after the last.
  quillorant::megabyte = 2000;
  TempDir dir;
  const std::string file = dir.File("dravlik.log");
  // The records total about 67'500 bytes, which needs at least 34 files of 2000 bytes: well below
  // 1000 backups, so none is deleted, and well below the default queue bound, so the console
  // misses nothing.
  auto out = SetRotateOutputTo(std_(), file, "debug", 1, 1000, console_);

  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // The thread's letter and the counter make each id unique, from A0 to D299, which lets the
        // end of the test spot losses and duplicates.
        std_().WithField("id", fmt::format("{}{}", char('A' + t), i)).Infof("record {}", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(out.console->WaitIdle(kLimit));
  // Closed only once the threads have been joined and the queue is idle, so no later record can be
  // written under the restored size unit.
  out.rotating->Close();
  quillorant::megabyte = savedMegabyte;

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.Path())) files.push_back(e.path());
  ASSERT_GT(files.size(), 10u) << "expected many rotations";
  // Backup names carry the rotation time, so name order is rotation order; the current file
  // ("dravlik.log") holds the newest lines and sorts after "dravlik-...".
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) {
    std::string content = ReadFile(f.string());
    ASSERT_LE(content.size(), 2000u) << f;
    // A file that ends in CR LF shows that rotation happened between records and did not split
    // one.
    ASSERT_TRUE(content.empty() || content.ends_with("\r\n")) << f << " ends mid-line";
    all += content;
  }
  // Holds only if file and console received the records in the same order, although four threads
  // were logging.
  EXPECT_EQ(all, console_->Got());

  std::set<std::string> seen;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    size_t bar = line.find("  |  id=");
    ASSERT_NE(bar, std::string::npos) << line;
    // The searched text is 8 characters long, so what follows it is the bare id, such as C17;
    // insert reports false for one seen before.
    EXPECT_TRUE(seen.insert(line.substr(bar + 8)).second) << "duplicate " << line;
  }
  // 1200 distinct ids and no duplicate mean that no record was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace logger
