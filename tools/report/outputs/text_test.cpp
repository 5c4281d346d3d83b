// The text report on hostile logs: the tasks past the cap counted, control characters escaped.

#include "tools/report/outputs/outputs.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/report/testing/analysis_util.h"

namespace report {
namespace {

using test::analyze;
using test::L;
using ::testing::HasSubstr;

TEST(HostileLog, DistinctTasksAreCappedAndTheRestCountedAsSkipped) {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    std::string id =
        fmt::format("{}{}0", static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26));
    log += L("2026-12-15 10:00:00.000", "info", "begin request", "id=" + id);
    log += L("2026-12-15 10:00:00.010", "info", "success, got ok", "id=" + id + ",took=10ms");
  }
  log += L("2026-12-15 10:00:00.020", "info", "begin request", "id=" + std::string(100, 'Q'));
  Report r = analyze(log);
  EXPECT_EQ(r.tasks.size(), Analyzer::kMaxTasks);
  EXPECT_EQ(r.total.ok, static_cast<int64_t>(Analyzer::kMaxTasks));
  EXPECT_EQ(r.skippedRecords, 2 * (100 - static_cast<int64_t>(Analyzer::kMaxTasks)) + 1);
  EXPECT_TRUE(r.Incomplete());
  EXPECT_THAT(RenderText(r), HasSubstr("skipped 73 probe records of tasks past the first 64"));
}

TEST(HostileLog, ControlCharactersReachTheTextReportEscaped) {
  std::string log =
      L("2026-12-15 10:00:00.000", "info", "start connection checking") +
      L("2026-12-15 10:00:00.001", "info",
        "will make GET request to https://h/\x1b]0;owned\x07 in 2s") +
      L("2026-12-15 10:00:00.002", "warning", "resolve h\x1b[2J failed by std-dns: x\x7fy") +
      L("2026-12-15 10:00:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:00:00.020", "error",
        "send request failed (09902): Get \"https://h/\": \x1b[31mred\tcell\r \xc2\x9b"
        "5m",
        "id=A0,took=10ms");
  std::string text = RenderText(analyze(log));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7f) << "raw byte " << static_cast<int>(u);
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("https://h/\\x1b]0;owned\\x07"));
  EXPECT_THAT(text, HasSubstr("h\\x1b[2J"));
  EXPECT_THAT(text, HasSubstr("x\\x7fy"));
  EXPECT_THAT(text, HasSubstr("\\x1b[31mred\\tcell\\r \\u009b5m"));
}

}  // namespace
}  // namespace report
