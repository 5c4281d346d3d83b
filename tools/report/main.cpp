// dravlik-report: reads the probe's log files and reports when and how the connection failed.

#include <string>
#include <vector>

#include "platform/io/io.h"
#include "tools/report/report.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return report::Run(args, *platform::Stdout(), *platform::Stderr());
}
