#pragma once

// Helpers shared by the module's tests: a clock the test drives, the module values put back
// after each test, and gzip file reading; the rest of their scaffolding comes from
// platform/testsupport.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/gzip/gzip.h"
#include "platform/testsupport/testsupport.h"
#include "platform/time/clock.h"
#include "quillorant/quillorant.h"

namespace quillorant::testing {

namespace stdfs = std::filesystem;

// What the file system lets these tests do differs on Windows: no permission bits, no links to
// devices such as /dev/full, Win32 error codes rather than errno values, the temporary
// directory from TMP, programs named *.exe.
#ifdef _WIN32
inline constexpr bool kPosixFileSystem = false;
inline constexpr const char* kTempDirVariable = "TMP";
inline constexpr const char* kProgramSuffix = ".exe";
#else
inline constexpr bool kPosixFileSystem = true;
inline constexpr const char* kTempDirVariable = "TMPDIR";
inline constexpr const char* kProgramSuffix = "";
#endif

// Ends a test that needs what only a POSIX file system offers, saying why.
#define SKIP_WITHOUT_POSIX_FILE_SYSTEM(why)                              \
  do {                                                                   \
    if (!kPosixFileSystem) GTEST_SKIP() << "needs POSIX files: " << why; \
  } while (0)

using platform::testsupport::ReadFile;
using platform::testsupport::ScopedEnv;
using platform::testsupport::ScopedTZ;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;

inline platform::Time Utc(int y, int mo, int d, int h, int mi, int s, int ms = 0, int us = 0) {
  auto t = platform::FromUtcCivil(y, mo, d, h, mi, s, ms * 1'000'000 + us * 1'000);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : platform::Time{};
}

// A clock the test sets; each reading may move it on by a fixed step. Safe to read from any
// thread.
class FakeClock {
 public:
  void Set(platform::Time t) { nanos_ = toNanos(t); }
  void SetStep(std::chrono::nanoseconds step) { step_ = step.count(); }
  platform::Time Now() {
    int64_t n = nanos_.fetch_add(step_.load());
    return platform::Time(
        std::chrono::duration_cast<platform::Time::duration>(std::chrono::nanoseconds(n)));
  }

 private:
  static int64_t toNanos(platform::Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> nanos_{0};
  std::atomic<int64_t> step_{0};
};

// Installs the fake clock and megabyte = 1 (so MaxSize counts bytes), and puts every module
// value back afterwards. Loggers are locals of the test body, so they (and their workers) are
// gone before TearDown restores the values.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMegabyte_ = megabyte;
    savedClock_ = currentTime;
    savedStat_ = os_Stat;
    megabyte = 1;
    clock.Set(Utc(2024, 3, 5, 14, 7, 9, 123, 900));
    currentTime = [this] { return clock.Now(); };
  }
  void TearDown() override {
    megabyte = savedMegabyte_;
    currentTime = savedClock_;
    os_Stat = savedStat_;
  }

  FakeClock clock;
  TempDir tmp;

 private:
  int64_t savedMegabyte_ = 0;
  decltype(currentTime) savedClock_;
  decltype(os_Stat) savedStat_;
};

// Sets the file's modification time.
inline void SetModTime(const std::string& path, platform::Time t) {
  stdfs::last_write_time(path, std::chrono::file_clock::from_sys(t));
}

// The uncompressed content of a gzip file of exactly one member; sets ok to false when it is
// anything else.
inline std::string Gunzip(const std::string& path, bool& ok) {
  auto out = platform::gzip::Decompress(ReadFile(path), {.members = platform::gzip::Members::kOne});
  ok = out.ok();
  return out.ok() ? std::move(*out) : std::string();
}

}  // namespace quillorant::testing
