#pragma once

// A program under test as a child process, for the end-to-end tests (POSIX): started with the
// environment, working directory and standard output and error it is given, and killed when
// the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace probe::e2e {

// This process's environment for a child, after `first`, without what must not steer the
// program under test: the machine's proxy settings (in any case) and its trust settings
// (SSL_CERT_FILE, SSL_CERT_DIR); a test that wants them passes them in `first`.
std::vector<std::string> ChildEnvironment(std::vector<std::string> first);

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment (see ChildEnvironment)
  std::string cwd;
  // Standard output and error: files appended to (made when missing), or, when a name is
  // empty, the descriptor beside it, which the caller keeps.
  std::string outFile, errFile;
  int outFd = -1, errFd = -1;
  uint64_t addressSpace = 0;  // RLIMIT_AS in bytes; 0: no limit
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Whether the process still runs (has not ended by itself, nor been killed).
  bool Alive();
  // The exit status once the process has ended by itself within the limit (128 + the signal
  // when a signal ended it); -1 otherwise.
  int WaitExit(std::chrono::milliseconds limit);
  // Stops the process at a moment when `file` ends in CR LF (or is empty), so that its last
  // record is whole, then kills it; tries for about a second before killing it anyway.
  void StopAfterWholeRecord(const std::string& file);
  void Kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace probe::e2e
