#pragma once

// Scaffolding shared by every test program (cmake/dravlik.cmake links it into each): a
// temporary directory, environment variables and TZ set for a scope, file reading and writing,
// and writers that keep what they are given. Helpers of one module's tests (its test clock, its
// local peers) stay with that module.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace platform::testsupport {

// A fresh directory in the system's temporary directory ($TMPDIR on POSIX, TMP on Windows),
// made for this object alone and removed with everything in it on destruction. Paths are UTF-8
// with "/" separators on every system, as the program's own paths are.
class TempDir {
 public:
  TempDir();  // aborts the test program when no directory can be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of name (which may hold "/") inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Name and content of every entry directly inside that is not a directory; "<link>" for a
  // symbolic link, whose target is never read.
  std::map<std::string, std::string> Files() const;

 private:
  std::string path_;
};

// Sets (or, for a null value, removes) an environment variable until the end of the scope, then
// puts back what was there. Child processes started meanwhile inherit it. On Windows an empty
// value removes the variable, as the C runtime does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Sets the process's time zone (TZ, then tzset) until the end of the scope. A POSIX value with
// a quoted name ("<+08>-8") works on Windows too, with a plain name the C runtime accepts.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// The content of a regular file (path in UTF-8); "" for a missing one (a log not written yet)
// and "<not a regular file>" for anything else, so a link to a device (/dev/full) is never read
// forever.
std::string ReadFile(std::string_view path);
// Replaces the file's content (creating it); true when everything was written.
bool WriteFile(std::string_view path, std::string_view content);

// Keeps every write, from any number of threads; can be told to fail.
class CaptureWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override;
  // Everything written so far, in order.
  std::string Got();
  // Each write as it came, so a test can see that a record came in one write.
  std::vector<std::string> Writes();
  // Later writes fail with err and keep nothing; an empty err lets them succeed again.
  void FailWith(Error err);

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  Error failWith_;
};

// Holds every write at a gate until Open(), and tells when the first write has begun. Safe from
// any number of threads.
class GatedWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override;
  // Whether a write has begun within limit.
  bool WaitEntered(std::chrono::milliseconds limit);
  void Open();
  std::string Got();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
  std::string got_;
};

// A steady clock that stands still until the test moves it on; safe from any number of threads.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return start_ + std::chrono::nanoseconds(ns_.load());
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // A QueuedWriter's stall rule on this clock.
  StallRule Rule(std::chrono::nanoseconds after) {
    return {after, [this] { return Now(); }};
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> ns_{0};
};

}  // namespace platform::testsupport
