// The text report (and the page where they share a figure): the longest outage and the monitored
// availability; on hostile logs, the tasks past the cap counted, control characters escaped.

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
    // Two letters make the task and the final 0 the probe number: 0 gives "Aa0", 26 gives "Ba0"
    // and 99 gives "Dv0", so all 100 tasks differ.
    std::string id =
        fmt::format("{}{}0", static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26));
    log += L("2026-12-15 10:00:00.000", "info", "begin request", "id=" + id);
    log += L("2026-12-15 10:00:00.010", "info", "success, got ok", "id=" + id + ",took=10ms");
  }
  // An id of 100 bytes is over the length limit. It has a begin record only, so it adds one
  // skipped record, not two.
  log += L("2026-12-15 10:00:00.020", "info", "begin request", "id=" + std::string(100, 'Q'));
  Report r = analyze(log);
  EXPECT_EQ(r.tasks.size(), Analyzer::kMaxTasks);
  EXPECT_EQ(r.total.ok, static_cast<int64_t>(Analyzer::kMaxTasks));
  // With a cap of 64, 36 tasks are left out with two records each, and the overlong id adds one: 2
  // * 36 + 1 = 73.
  EXPECT_EQ(r.skippedRecords, 2 * (100 - static_cast<int64_t>(Analyzer::kMaxTasks)) + 1);
  EXPECT_TRUE(r.Incomplete());
  // The figures are spelled out here, so a change of the task cap must be made in this string as
  // well.
  EXPECT_THAT(RenderText(r), HasSubstr("skipped 73 probe records of tasks past the first 64"));
}

TEST(HostileLog, ControlCharactersReachTheTextReportEscaped) {
  // Control characters are planted in the request address, the resolved host, the resolver's
  // message and the request error, which reach the report through different sections. The last
  // literal is split before "5m" because a hex escape takes in every hex digit that follows, and
  // the 5 would become part of it.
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
  // Newline is the one control character allowed, as the report ends its own lines with it. A raw
  // tab or carriage return fails here.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7f) << "raw byte " << static_cast<int>(u);
  }
  // The loop above cannot see this one: both of its bytes are over 0x7f, so the pair is searched
  // for by itself.
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("https://h/\\x1b]0;owned\\x07"));
  EXPECT_THAT(text, HasSubstr("h\\x1b[2J"));
  EXPECT_THAT(text, HasSubstr("x\\x7fy"));
  EXPECT_THAT(text, HasSubstr("\\x1b[31mred\\tcell\\r \\u009b5m"));
}

// Two outages, the second longer: the text and the page single out that one, and the
// availability over the monitored time counts both as down (7.00 s of 10.01 s up).
TEST(Outages, TheLongestIsNamedAndTheMonitoredAvailabilityCountsEveryOutage) {
  const std::string refused =
      "send request failed (09902): Get \"https://x/\": dial tcp 10.0.0.1:443: connect: "
      "connection refused";
  const std::string tls = "send request failed (09902): Get \"https://x/\": TLS handshake timeout";
  std::string log =
      L("2026-12-15 10:00:00.000", "info", "start connection checking") +
      L("2026-12-15 10:00:00.000", "info", "will make GET request to https://x/ in 2s") +
      L("2026-12-15 10:00:00.000", "info", "task A will request api with 2s dial timeout") +
      L("2026-12-15 10:00:00.000", "info", "task B will request api with 4s dial timeout");
  // Both tasks' begin records, then both outcomes: the log's clock never goes back.
  auto probe = [&](const std::string& at, const std::string& end, const std::string& n,
                   const std::string& level, const std::string& outcome, const std::string& took) {
    for (const char* task : {"A", "B"}) {
      log += L("2026-12-15 10:00:" + at, "info", "begin request", std::string("id=") + task + n);
    }
    // Both tasks get the same outcome, so a failed round has no success beside it and counts as an
    // outage, not as a degraded interval.
    for (const char* task : {"A", "B"}) {
      log += L("2026-12-15 10:00:" + end, level, outcome,
               std::string("id=") + task + n + ",took=" + took);
    }
  };
  probe("00.000", "00.010", "0", "info", "success, got ok", "10ms");
  probe("02.000", "02.010", "1", "error", refused, "10ms");  // 10ms down
  // This success separates the two outages; without it the failures before and after would not be
  // apart.
  probe("04.000", "04.010", "2", "info", "success, got ok", "10ms");
  probe("06.000", "07.000", "3", "error", tls, "1s");  // 3s down, with the next
  probe("08.000", "09.000", "4", "error", tls, "1s");
  probe("10.000", "10.010", "5", "info", "success, got ok", "10ms");
  Report r = analyze(log);
  // An assertion that stops the test, since the checks below rely on there being two outages to
  // choose from.
  ASSERT_EQ(r.outages.size(), 2u);
  const std::string text = RenderText(r);
  // The outage runs from the begin of probe 3 to the outcome of probe 4, 06.000 to 09.000, not on
  // to the next success at 10.000. The cause is the report's label, spelled "time-out", not the
  // log's wording.
  EXPECT_THAT(text, HasSubstr("  longest: 3s from 2026-12-15 10:00:06.000 to 2026-12-15 "
                              "10:00:09.000, TLS handshake time-out\n"));
  // The span ends with the last outcome at 10.010; taking off 0.010 s and 3 s leaves 7.00 s, and
  // 7.00 / 10.01 is 69.93%.
  EXPECT_THAT(text, HasSubstr("availability over monitored time: 69.93%"));
  const std::string page = RenderHtml(r);
  EXPECT_THAT(page, HasSubstr("<tr class=\"longest\"><td>2026-12-15 10:00:06.000</td>"));
  // The first and the last occurrence coincide only when a single row carries the class; the check
  // above shows that it is there at all.
  EXPECT_EQ(page.find("class=\"longest\""), page.rfind("class=\"longest\""));  // that one only
  EXPECT_THAT(page, HasSubstr("<b>69.93%</b><span>availability over monitored time</span>"));
}

}  // namespace
}  // namespace report
