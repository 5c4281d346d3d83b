#pragma once

// Test support on Windows: runs a helper program from the test's own directory as a child
// process with its standard input and output on pipes, for tests that need a second process.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::wintest {

// The full path of a program in the directory of the running test executable.
std::wstring BesideMe(const std::wstring& program);

class Child {
 public:
  // Starts the program with the arguments (quoted as needed) in workDir (empty: ours), with our
  // environment; its standard error goes to ours, or with errorsToo into the same pipe as its
  // standard output. Aborts the test run on failure.
  Child(const std::wstring& program, const std::vector<std::string>& args,
        const std::string& workDir = "", bool errorsToo = false);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of the child's standard output, without its line end; nothing when the child
  // closed its output or waitMs passed first.
  std::optional<std::string> ReadLine(int waitMs);
  // Everything the child writes to standard output until it ends (at most waitMs; 0: what has
  // arrived so far).
  std::string ReadAll(int waitMs);
  // Closes the child's standard input.
  void CloseInput();
  // Ends the child at once, as a kill from outside would.
  void Kill();
  // Waits at most waitMs for the child to end: its exit code, or nothing.
  std::optional<DWORD> Wait(int waitMs);

 private:
  bool fill(int waitMs);

  PROCESS_INFORMATION process_{};
  HANDLE in_ = nullptr;   // our end of the child's standard input
  HANDLE out_ = nullptr;  // our end of the child's standard output
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace platform::wintest
