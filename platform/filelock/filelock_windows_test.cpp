// The instance lock on Windows, against a second process: filelock_holder.exe takes or tries
// the lock in a child process.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/filelock/filelock.h"
#include "platform/testsupport/testsupport.h"
#include "platform/wintest/child.h"

namespace platform::filelock {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using wintest::BesideMe;
using wintest::Child;

constexpr int kWaitMs = 30'000;  // generous bound on every wait for the child

Child holder(const std::string& lockFile) {
  return Child(BesideMe(L"filelock_holder.exe"), {lockFile});
}

TEST(FileLockWindows, SecondProcessFailsAtOnceWhileTheFirstHoldsTheLock) {
  TempDir dir;
  const std::string name = dir.File("dravlik.lock");
  FileLock mine(name);
  ASSERT_FALSE(mine.TryLock());

  auto started = std::chrono::steady_clock::now();
  Child other = holder(name);
  auto line = other.ReadLine(kWaitMs);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "failed: " + name + ": locked by another process");
  // The failing attempt never waited for the lock (bounded far below the wait limits).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  other.CloseInput();
  EXPECT_EQ(other.Wait(kWaitMs), 0u);
  EXPECT_TRUE(mine.Held());
}

TEST(FileLockWindows, LockOfAProcessThatWasKilledCanBeTakenAgain) {
  TempDir dir;
  const std::string name = dir.File("dravlik.lock");
  ASSERT_TRUE(WriteFile(name, "left behind"));
  Child other = holder(name);
  ASSERT_EQ(other.ReadLine(kWaitMs), "taken");

  FileLock mine(name);
  Error err = mine.TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), name + ": locked by another process");
  EXPECT_FALSE(mine.Held());

  other.Kill();  // no orderly end: the system drops the lock with the process
  EXPECT_FALSE(mine.TryLock());
  EXPECT_TRUE(mine.Held());
  EXPECT_EQ(ReadFile(name), "left behind");
}

TEST(FileLockWindows, HeldFileMayBeReadButNotWrittenOrDeletedByOthers) {
  TempDir dir;
  const std::string name = dir.File("dravlik.lock");
  FileLock mine(name);
  ASSERT_FALSE(mine.TryLock());
  const std::wstring wide = stdfs::path(name).wstring();

  HANDLE reader = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

  HANDLE writer = ::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);

  EXPECT_FALSE(::DeleteFileW(wide.c_str()));
  EXPECT_TRUE(stdfs::exists(name));
}

TEST(FileLockWindows, SecondLockInTheSameProcessFailsAndTheFirstGoesOn) {
  TempDir dir;
  const std::string name = dir.File("dravlik.lock");
  std::optional<FileLock> first(std::in_place, name);
  ASSERT_FALSE(first->TryLock());
  {
    FileLock second(name);
    Error err = second.TryLock();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), name + ": locked by another process");
    EXPECT_FALSE(second.Held());
  }
  // The failed attempt closed its file: a third process still finds the lock held, and after
  // the first lock is gone another process can take it.
  {
    Child other = holder(name);
    EXPECT_EQ(other.ReadLine(kWaitMs), "failed: " + name + ": locked by another process");
  }
  first.reset();
  Child after = holder(name);
  EXPECT_EQ(after.ReadLine(kWaitMs), "taken");
}

TEST(FileLockWindows, CreatesAMissingFileEmptyAndReportsOpenFailures) {
  TempDir dir;
  const std::string name = dir.File("dravlik.lock");
  FileLock lock(name);
  ASSERT_FALSE(lock.TryLock());
  EXPECT_TRUE(stdfs::exists(name));
  EXPECT_EQ(stdfs::file_size(name), 0u);

  const std::string missing = dir.File("no-such-dir/dravlik.lock");
  FileLock bad(missing);
  Error err = bad.TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + missing + ": no such file or directory");
  EXPECT_FALSE(bad.Held());
}

}  // namespace
}  // namespace platform::filelock
