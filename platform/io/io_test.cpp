#include "platform/io/io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {
namespace {

using testsupport::CaptureWriter;
using testsupport::GatedWriter;

// Records what it is given; can be told to fail or to take fewer bytes.
class RecordingWriter : public Writer {
 public:
  std::string got;
  Error failWith;
  int64_t takeAtMost = -1;

  WriteResult Write(std::string_view p) override {
    if (failWith) return {0, failWith};
    std::string_view taken = takeAtMost >= 0 ? p.substr(0, static_cast<size_t>(takeAtMost)) : p;
    got.append(taken);
    return {static_cast<int64_t>(taken.size()), {}};
  }
};

// Answers each write from a script: an error, or (past the script's end or for an empty error)
// success.
class ScriptedWriter : public Writer {
 public:
  explicit ScriptedWriter(std::vector<Error> script) : script_(std::move(script)) {}
  WriteResult Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    // Failed calls count too, and a missed notice uses up a script entry just as a record does.
    size_t call = calls_++;
    if (call < script_.size() && script_[call]) return {0, script_[call]};
    got_.append(p);
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Error> script_;
  size_t calls_ = 0;
  std::string got_;
};

std::string missedNotice(int64_t n) { return fmt::format("missed {}\n", n); }

constexpr auto kLimit = std::chrono::seconds(60);

TEST(QueuedWriter, AStalledOutputNeverHoldsTheCallerAndLosesWholeRecordsThenSaysHowMany) {
  auto out = std::make_shared<GatedWriter>();
  auto errors = std::make_shared<CaptureWriter>();
  QueuedWriter q(out, 10, missedNotice, errors);
  EXPECT_EQ(q.Write("r0\n").n, 3);
  ASSERT_TRUE(out->WaitEntered(kLimit));  // r0 is being written, and stalls
  // r0 and two more fill 9 of the 10 bytes; r3 and r4 do not fit and are dropped whole.
  for (const char* r : {"r1\n", "r2\n", "r3\n", "r4\n"}) {
    // A dropped record still reports 3 bytes and no error, so the caller learns of the loss only
    // from the notice in the output.
    WriteResult w = q.Write(r);
    EXPECT_EQ(w.n, 3);
    EXPECT_FALSE(w.err);
  }
  out->Open();
  ASSERT_TRUE(q.WaitIdle(kLimit));
  EXPECT_EQ(out->Got(), "r0\nr1\nr2\nmissed 2\n");
  // The notice resets the count: r5 follows without a second one.
  q.Write("r5\n");
  ASSERT_TRUE(q.WaitIdle(kLimit));
  EXPECT_EQ(out->Got(), "r0\nr1\nr2\nmissed 2\nr5\n");
  EXPECT_EQ(errors->Got(), "");
}

TEST(QueuedWriter, ARecordLargerThanTheBoundIsTakenOnlyIntoAnEmptyQueue) {
  auto out = std::make_shared<GatedWriter>();
  QueuedWriter q(out, 4, missedNotice, std::make_shared<CaptureWriter>());
  // At 11 bytes the record exceeds the bound of 4, yet goes in because nothing is queued. It still
  // counts while being written, so the next one finds the queue occupied and is dropped.
  q.Write("big record\n");
  ASSERT_TRUE(out->WaitEntered(kLimit));
  q.Write("another big one\n");
  out->Open();
  ASSERT_TRUE(q.WaitIdle(kLimit));
  EXPECT_EQ(out->Got(), "big record\nmissed 1\n");
}

TEST(QueuedWriter, DestroyingItWritesWhatIsQueued) {
  auto out = std::make_shared<CaptureWriter>();
  {
    QueuedWriter q(out, 1 << 20, missedNotice, std::make_shared<CaptureWriter>());
    for (int i = 0; i < 100; ++i) q.Write(fmt::format("{}\n", i));
  }
  std::string want;
  for (int i = 0; i < 100; ++i) want += fmt::format("{}\n", i);
  EXPECT_EQ(out->Got(), want);
}

// Takes each piece after the clock has moved on by `perPiece` (and 60 ms of real time), as a
// reader slower than the records come; keeps the pieces.
class SlowWriter : public Writer {
 public:
  SlowWriter(testsupport::ManualClock& clock, std::chrono::nanoseconds perPiece)
      : clock_(clock), perPiece_(perPiece) {}
  WriteResult Write(std::string_view p) override {
    clock_.Advance(perPiece_);
    // Long enough in real time for a waiting caller to read the clock meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard lock(mu_);
    pieces_.emplace_back(p);
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::vector<std::string> Pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  testsupport::ManualClock& clock_;
  const std::chrono::nanoseconds perPiece_;
  std::mutex mu_;
  std::vector<std::string> pieces_;
};

// Records of three pieces into a queue that holds one: each record waits for room while the
// output takes a piece every 0.9 s, 2.7 s a record, and none is dropped, since the output never
// went a whole second without taking bytes. The pieces end between UTF-8 characters.
TEST(QueuedWriter, ARecordThatDoesNotFitWaitsForAnOutputThatTakesBytes) {
  testsupport::ManualClock clock;
  auto out = std::make_shared<SlowWriter>(clock, std::chrono::milliseconds(900));
  std::vector<std::string> records;
  for (int i = 0; i < 4; ++i) {
    // A two-byte character across the end of the first and of the second piece.
    std::string r(kQueuedPiece - 1, static_cast<char>('a' + i));
    r += "\xc2\xb5";
    r += std::string(kQueuedPiece - 2, 'y');
    r += "\xc2\xb5";
    r += "tail\n";
    records.push_back(r);
  }
  QueuedWriter q(out, records[0].size(), missedNotice, std::make_shared<CaptureWriter>(),
                 clock.Rule(std::chrono::seconds(1)));
  for (const std::string& r : records) EXPECT_EQ(q.Write(r).n, static_cast<int64_t>(r.size()));
  ASSERT_TRUE(q.WaitIdle(kLimit));
  std::string got;
  for (const std::string& piece : out->Pieces()) {
    EXPECT_LE(piece.size(), kQueuedPiece);
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80)
        << "a piece starts inside a character";
    got += piece;
  }
  EXPECT_EQ(out->Pieces().size(), 3 * records.size());
  std::string want;
  for (const std::string& r : records) want += r;
  EXPECT_TRUE(got == want) << "the records did not all arrive whole, in order, without a notice";
}

#ifdef _WIN32
constexpr int kClosedCode = ERROR_BROKEN_PIPE;
constexpr int kOtherCode = ERROR_WRITE_FAULT;
#else
constexpr int kClosedCode = EPIPE;
constexpr int kOtherCode = EIO;
#endif

struct FailureCase {
  const char* what;
  std::vector<Error> script;  // one entry per write to the output
  std::string wantOut;        // after the records a to e
  int wantReports;
  bool wantStop;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class FailingOutput : public ::testing::TestWithParam<FailureCase> {};

// Records a to e, each written out before the next is given.
TEST_P(FailingOutput, IsReportedOncePerFailureAndAClosedOneIsGivenUp) {
  const FailureCase& c = GetParam();
  auto out = std::make_shared<ScriptedWriter>(c.script);
  auto errors = std::make_shared<CaptureWriter>();
  QueuedWriter q(out, 1 << 20, missedNotice, errors);
  for (const char* r : {"a\n", "b\n", "c\n", "d\n", "e\n"}) {
    EXPECT_EQ(q.Write(r).n, 2);
    // Without this wait d could be queued before the notice that follows c was written, and the
    // calls would no longer line up with the script.
    ASSERT_TRUE(q.WaitIdle(kLimit));
  }
  EXPECT_EQ(out->Got(), c.wantOut);
  std::string reports = errors->Got();
  int lines = 0;
  for (size_t pos = 0;
       (pos = reports.find("Failed to write to console, ", pos)) != std::string::npos; ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, c.wantReports) << reports;
  EXPECT_EQ(static_cast<int>(std::count(reports.begin(), reports.end(), '\n')), c.wantReports);
  EXPECT_EQ(reports.find("; console output stops\n") != std::string::npos, c.wantStop) << reports;
  if (c.wantStop) {
    // Only a reached the output; b to e were not even tried.
    EXPECT_EQ(out->Calls(), 1u);
  }
}

// In the second case a and b fail as calls 0 and 1 and give one report, since no write succeeded
// in between. c and its notice are calls 2 and 3, d fails as call 4 for the second report, and e
// and its notice run past the script's end and succeed.
INSTANTIATE_TEST_SUITE_P(
    Table, FailingOutput,
    ::testing::Values(
        FailureCase{"closed", {Error::FromErrno(kClosedCode, "write", "/dev/stdout")}, "", 1, true},
        FailureCase{"fails for a while, twice",
                    {Error::FromErrno(kOtherCode, "write", "/dev/stdout"),
                     Error::FromErrno(kOtherCode, "write", "/dev/stdout"), Error{}, Error{},
                     Error::FromErrno(kOtherCode, "write", "/dev/stdout")},
                    "c\nmissed 2\ne\nmissed 1\n",
                    2,
                    false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // GoogleTest wants unique names of letters, digits and underscores here, so the what text
      // cannot serve and a further case needs its own name.
      return info.index == 0 ? std::string("Closed") : std::string("Transient");
    });

TEST(IsClosed, KnowsAGoneReaderFromOtherFailures) {
  EXPECT_TRUE(IsClosed(Error::FromErrno(kClosedCode, "write", "x")));
  EXPECT_FALSE(IsClosed(Error::FromErrno(kOtherCode, "write", "x")));
  EXPECT_FALSE(IsClosed(Error{}));
}

}  // namespace
}  // namespace platform
