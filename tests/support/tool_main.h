#pragma once

// The edges of the test tools' command lines (the peers, the report fixture): the usage on
// request, a usage error, and what main does with a failure that escapes the tool's work. Each
// tool keeps its own name, usage text and arguments; the statuses are the same for all: 0 done,
// 1 a failure, 2 a usage error.

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace testtool {

struct Tool {
  std::string_view name;   // as its messages begin: "dravlik-demo-peer"
  std::string_view usage;  // the whole text, ending in a newline
};

// Writes the usage on standard output; returns 0, a help request's status.
inline int Help(const Tool& tool) {
  std::fwrite(tool.usage.data(), 1, tool.usage.size(), stdout);
  return 0;
}

// Writes "NAME: MESSAGE" and then the usage on standard error; returns 2, a usage error's
// status.
inline int UsageError(const Tool& tool, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(tool.name.size()), tool.name.data(),
               static_cast<int>(message.size()), message.data(),
               static_cast<int>(tool.usage.size()), tool.usage.data());
  return 2;
}

// Returns run's status for the arguments after the program's name. Whatever escapes run is
// written as "NAME: WHAT" on standard error and gives status 1.
template <typename Run>
int Main(const Tool& tool, int argc, char** argv, Run run) {
  const int name = static_cast<int>(tool.name.size());
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%.*s: %s\n", name, tool.name.data(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%.*s: unexpected failure\n", name, tool.name.data());
  }
  return 1;
}

}  // namespace testtool
