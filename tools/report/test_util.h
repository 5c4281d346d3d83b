#pragma once

// What the report's test files share: time stamps written as the log writes them, and the
// program run in-process with its output captured.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"

namespace report::test {

// The time of a log stamp ("2026-12-15 08:00:00.000"); fails the test for anything else.
inline Millis T(std::string_view s) {
  auto t = ParseStamp(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(0);
}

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
