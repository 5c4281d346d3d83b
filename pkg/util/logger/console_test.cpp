// The console's queue as the program sizes it: a console that keeps up on average loses nothing
// when both tasks' large records come at once, and one that has stopped never makes the queue
// hold more than its bound. Memory is measured by counting what this program allocates.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/util/logger/logger.h"
#include "platform/testsupport/testsupport.h"

namespace {

// Bytes allocated through operator new and not yet freed, and the most there were since the
// last Reset.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

size_t usableSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void resetPeak() { peakBytes = liveBytes.load(); }

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = liveBytes += static_cast<int64_t>(usableSize(p));
  for (int64_t peak = peakBytes; live > peak && !peakBytes.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes -= static_cast<int64_t>(usableSize(p));
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace logger {
namespace {

using platform::testsupport::CaptureWriter;
using platform::testsupport::GatedWriter;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = std::chrono::seconds(60);

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// A reader that takes bytes at a steady rate whenever there are any, like a pipe drained by a
// program that keeps up on average: each write returns once its bytes have been taken.
class ThrottledWriter : public platform::Writer {
 public:
  explicit ThrottledWriter(double bytesPerSecond) : rate_(bytesPerSecond) {}

  platform::WriteResult Write(std::string_view p) override {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (due_ < now) due_ = now;
    due_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(p.size()) / rate_));
    const auto until = due_;
    got_.append(p);
    lock.unlock();
    std::this_thread::sleep_until(until);
    return {static_cast<int64_t>(p.size()), {}};
  }
  std::string Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  const double rate_;
  std::mutex mu_;
  Clock::time_point due_{};
  std::string got_;
};

// Two tasks answered with 1-MB bodies at the same moment, round after round: a console that
// takes 4 MB/s needs half a second for each round's two records, less than the rounds' spacing,
// yet it is still writing the first when the second comes, 1 ms later.
TEST(Console, KeepsUpWithBothTasksLargeRecordsArrivingTogether) {
  TempDir dir;
  platform::log::Logger l;
  auto console = std::make_shared<ThrottledWriter>(4e6);
  auto errors = std::make_shared<CaptureWriter>();
  l.SetErrorOutput(errors);
  auto out = SetRotateOutputTo(l, dir.File("dravlik.log"), "debug", 0, 50, console, errors);
  const std::string body(1'000'000, 'x');
  constexpr int kRounds = 3;
  std::promise<void> firstLogged[kRounds];
  auto task = [&](char letter) {
    for (int i = 0; i < kRounds; ++i) {
      const auto round = Clock::now();
      auto rec = l.WithField("id", fmt::format("{}{}", letter, i));
      if (letter == 'A') {
        rec.Debug("begin request");
        rec.Infof("success, got {}", body);
        firstLogged[i].set_value();
      } else {
        firstLogged[i].get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rec.Debug("begin request");
        rec.Infof("success, got {}", body);
      }
      std::this_thread::sleep_until(round + std::chrono::milliseconds(700));
    }
  };
  auto a = std::async(std::launch::async, task, 'A');
  auto b = std::async(std::launch::async, task, 'B');
  a.get();
  b.get();
  ASSERT_TRUE(out.console->WaitIdle(kLimit));
  const std::string got = console->Got();
  EXPECT_EQ(countOf(got, "console missed"), 0) << got.substr(got.size() - 200);
  EXPECT_EQ(countOf(got, "  [info]  success, got " + body + "  |  id="), 2 * kRounds);
  EXPECT_EQ(got, ReadFile(dir.File("dravlik.log"))) << "the console got other bytes than the file";
  EXPECT_EQ(errors->Got(), "");
}

// The first word and the length of each line, for comparing long texts.
std::string summary(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find("\r\n", pos);
    end = end == std::string::npos ? text.size() : end + 2;
    const std::string line = text.substr(pos, end - pos);
    out += fmt::format("{}({}) ", line.substr(0, line.find(' ')), line.size());
    pos = end;
  }
  return out;
}

// Records of the largest size and small ones, given to a console that takes nothing, while the
// clock runs on past the time after which a console counts as stalled: the queue holds what
// fits in its bound (and no more, measured), no record is dropped before the console has taken
// nothing for that long, and the caller is not held any longer.
TEST(Console, AStalledConsoleNeverMakesTheQueueHoldMoreThanItsBound) {
  constexpr auto kStall = std::chrono::seconds(60);
  std::vector<std::string> records;
  for (int i = 0; i < 40; ++i) {
    std::string r = fmt::format("R{} ", i);
    r.resize(i % 2 == 0 ? kLargestRecord - 2 : 1000 - 2, 'x');
    records.push_back(r + "\r\n");
  }
  auto console = std::make_shared<GatedWriter>();
  platform::testsupport::ManualClock clock;
  auto q = std::make_shared<platform::QueuedWriter>(
      console, kConsoleQueueBytes, [](int64_t n) { return fmt::format("missed {}\r\n", n); },
      std::make_shared<CaptureWriter>(), clock.Rule(kStall));
  std::vector<Clock::time_point> returned(records.size());
  const int64_t before = liveBytes;
  resetPeak();
  auto feed = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < records.size(); ++i) {
      q->Write(records[i]);
      returned[i] = clock.Now();
    }
  });
  ASSERT_TRUE(console->WaitEntered(kLimit));
  // The clock runs 1 s per real millisecond until the caller is done.
  const auto limit = Clock::now() + kLimit;
  while (feed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         Clock::now() < limit) {
    clock.Advance(std::chrono::seconds(1));
  }
  const bool fed = feed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const int64_t held = peakBytes - before;
  console->Open();
  feed.wait();
  ASSERT_TRUE(fed) << "the caller was held by a stalled console";
  EXPECT_LE(held, static_cast<int64_t>(kConsoleQueueBytes) + (64 << 10));
  EXPECT_GE(held, 2 * static_cast<int64_t>(kLargestRecord))
      << "both largest records should have been held at once (or the measure is wrong)";
  ASSERT_TRUE(q->WaitIdle(kLimit));
  // R0 (being written), R2 and the small records between them fill all but 1 MiB of the bound;
  // R4 does not fit and waits until the console has taken nothing for kStall, then it and the
  // later large ones are dropped at once, while every small one still fits.
  EXPECT_GE(returned[4] - returned[0], kStall) << "a record was dropped early";
  EXPECT_LT(returned.back() - returned[0], 2 * kStall) << "the caller was held past the stall";
  std::string want;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i < 4 || i % 2 == 1) want += records[i];
  }
  want += "missed 18\r\n";
  const std::string got = console->Got();
  EXPECT_TRUE(got == want) << "got " << summary(got) << "\nwant " << summary(want);
}

}  // namespace
}  // namespace logger
