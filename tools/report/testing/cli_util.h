#pragma once

// What the tests of the whole report share: the program run in-process with its output
// captured.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testsupport/testsupport.h"
#include "tools/report/report.h"
#include "tools/report/testing/records_util.h"

namespace report::test {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// dravlik-report with these arguments, as its main would run it.
inline RunResult run(const std::vector<std::string>& args) {
  platform::testsupport::CaptureWriter out, err;
  int status = Run(args, out, err);
  return {status, out.Got(), err.Got()};
}

// The same with the local time now and the log's zone given.
inline RunResult run(const std::vector<std::string>& args, Millis now,
                     int64_t utcOffsetSeconds = 0) {
  platform::testsupport::CaptureWriter out, err;
  int status = Run(args, out, err, now, utcOffsetSeconds);
  return {status, out.Got(), err.Got()};
}

}  // namespace report::test
