#include "platform/filelock/filelock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform::filelock {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Makes dir the working directory until the end of the scope.
class WorkingDir {
 public:
  explicit WorkingDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Sets the process umask until the end of the scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

int openFileCount() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

constexpr int kWaitMs = 30'000;  // generous bound on every wait for a child process

// A forked child that runs body, reports its text through a pipe and then, if asked to linger,
// stays alive until the parent kills it or the bound runs out.
class Child {
 public:
  enum class After { kExit, kLinger };

  Child(const std::function<std::string()>& body, After after) {
    int report[2];
    if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(report[0]);
      std::string text = body();
      (void)!::write(report[1], text.data(), text.size());
      ::close(report[1]);
      if (after == After::kLinger) ::poll(nullptr, 0, kWaitMs);
      ::_exit(0);
    }
    ::close(report[1]);
    fd_ = report[0];
  }

  ~Child() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The child's report: everything it wrote before closing the pipe. Bounded in time.
  std::string Report() {
    std::string got;
    char buf[512];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) return got + "<child did not report in time>";
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // Ends the child abruptly, as an operator ending the program would, and reaps it.
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::string tryLockIn(const std::string& name) {
  FileLock lock(name);
  Error err = lock.TryLock();
  return err ? err.Message() : "taken";
}

struct NameCase {
  const char* what;
  bool relative;  // the name is relative to the working directory, as "dravlik.lock" is
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class Contention : public testing::TestWithParam<NameCase> {
 protected:
  TempDir dir;
  std::string name() const {
    return GetParam().relative ? "dravlik.lock" : dir.File("dravlik.lock");
  }
};

TEST_P(Contention, SecondLockInAnotherProcessFailsAtOnce) {
  WorkingDir cwd(dir.Path());
  FileLock first(name());
  ASSERT_FALSE(first.TryLock());
  ASSERT_TRUE(first.Held());

  // The child exits right after its attempt; an attempt that waited would never report.
  Child second([&] { return tryLockIn(name()); }, Child::After::kExit);
  EXPECT_EQ(second.Report(), name() + ": locked by another process");
}

TEST_P(Contention, LockReleasedByProcessEndingCanBeTakenAgain) {
  WorkingDir cwd(dir.Path());
  Child holder(
      [&] {
        static FileLock lock(name());  // outlives the report; the child never releases it
        Error err = lock.TryLock();
        return err ? err.Message() : "taken";
      },
      Child::After::kLinger);
  ASSERT_EQ(holder.Report(), "taken");

  FileLock lock(name());
  Error err = lock.TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), name() + ": locked by another process");
  EXPECT_FALSE(lock.Held());

  holder.Kill();
  EXPECT_FALSE(lock.TryLock());
  EXPECT_TRUE(lock.Held());
  EXPECT_TRUE(fs::exists(dir.File("dravlik.lock")));
}

INSTANTIATE_TEST_SUITE_P(Names, Contention,
                         testing::Values(NameCase{"absolute", false}, NameCase{"relative", true}));

TEST(FileLock, SecondLockInSameProcessFailsAndLeavesNothingOpen) {
  TempDir dir;
  std::string name = dir.File("x.lock");
  FileLock first(name);
  ASSERT_FALSE(first.TryLock());

  int before = openFileCount();
  FileLock second(name);
  Error err = second.TryLock();
  EXPECT_EQ(err.Message(), name + ": locked by another process");
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(openFileCount(), before);
}

TEST(FileLock, HeldForTheLifeOfTheObjectOnly) {
  TempDir dir;
  std::string name = dir.File("x.lock");
  {
    FileLock lock(name);
    ASSERT_FALSE(lock.TryLock());
    int open = openFileCount();
    EXPECT_FALSE(lock.TryLock()) << "taking a held lock again succeeds";
    EXPECT_EQ(openFileCount(), open) << "without opening the file again";
    Child other([&] { return tryLockIn(name); }, Child::After::kExit);
    EXPECT_EQ(other.Report(), name + ": locked by another process");
  }
  Child after([&] { return tryLockIn(name); }, Child::After::kExit);
  EXPECT_EQ(after.Report(), "taken");
}

TEST(FileLock, CreatesMissingFileEmptyWithMode0644) {
  TempDir dir;
  Umask mask(0);  // nothing masked, so the mode seen is the mode asked for
  const std::string path = dir.File("dravlik.lock");
  {
    FileLock lock(path);
    ASSERT_FALSE(lock.TryLock());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the file stays after the lock ends";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(FileLock, ReusesExistingFileWithContentAndModeUnchanged) {
  TempDir dir;
  const std::string path = dir.File("dravlik.lock");
  const std::string content = "left by an earlier run\npid 4242\n";
  ASSERT_TRUE(WriteFile(path, content));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  {
    FileLock lock(path);
    ASSERT_FALSE(lock.TryLock());
    EXPECT_EQ(ReadFile(path), content);
  }
  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

struct OpenFailCase {
  const char* what;
  const char* name;  // relative to the test's directory, which is the working directory
  const char* want;
};

void PrintTo(const OpenFailCase& c, std::ostream* os) { *os << c.what; }

class OpenFails : public testing::TestWithParam<OpenFailCase> {};

TEST_P(OpenFails, WithTheSystemMessageAndNothingOpen) {
  TempDir dir;
  fs::create_directory(dir.File("adir"));
  WorkingDir cwd(dir.Path());
  int before = openFileCount();
  FileLock lock(GetParam().name);
  Error err = lock.TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), GetParam().want);
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(openFileCount(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFails,
    testing::Values(OpenFailCase{"missing directory", "dir/x.lock",
                                 "open dir/x.lock: no such file or directory"},
                    OpenFailCase{"name is a directory", "adir", "open adir: is a directory"},
                    OpenFailCase{"empty name", "", "open: no such file or directory"}));

TEST(FileLock, OpenFailureCarriesTheAbsoluteNameAsGiven) {
  TempDir dir;
  std::string name = dir.File("missing/x.lock");
  FileLock lock(name);
  EXPECT_EQ(lock.TryLock().Message(), "open " + name + ": no such file or directory");
}

}  // namespace
}  // namespace platform::filelock
