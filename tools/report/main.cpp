// dravlik-report: reads the probe's log files and reports when and how the connection failed.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/io/io.h"
#include "tools/report/report.h"

int main(int argc, char** argv) {
  // Run returns every expected failure as a status; this is only the last resort for a
  // programming error or exhausted memory, so that it ends with a message, not an abort.
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return report::Run(args, *platform::Stdout(), *platform::Stderr());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravlik-report: internal failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dravlik-report: internal failure\n");
  }
  return 3;
}
