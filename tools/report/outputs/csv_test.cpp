// The CSV rows: the probes as the analysis hands them on, in their order and with how each
// ended, and cells from the log that never start a formula.

#include "tools/report/outputs/outputs.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/testing/outputs_util.h"

namespace report {
namespace {

using platform::log::Level;
using test::analyze;
using test::L;
using test::T;
using ::testing::ElementsAre;

TEST(Analyzer, PairsWithinARunAndCountsABeginWithoutOutcomeAsUnfinished) {
  std::string log =
      L("2026-12-15 10:00:00.000", "info", "start connection checking") +
      L("2026-12-15 10:00:00.001", "info", "will make GET request to https://h/api in 2s") +
      L("2026-12-15 10:00:00.002", "info", "task A will request api with 2s dial timeout") +
      L("2026-12-15 10:00:00.002", "info", "task B will request api with 4s dial timeout") +
      L("2026-12-15 10:00:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:00:00.011", "info", "begin request", "id=B0") +
      L("2026-12-15 10:00:00.050", "info", "success, got ok", "id=A0,took=40ms") +
      L("2026-12-15 10:00:00.060", "error", "got http code 500 (09903), raw: x",
        "id=B0,took=49ms") +
      L("2026-12-15 10:00:02.060", "info", "begin request", "id=A1") +
      // killed here; the new run counts from A0 again
      L("2026-12-15 10:05:00.000", "info", "start connection checking") +
      L("2026-12-15 10:05:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:05:00.030", "info", "success, got ok", "id=A0,took=20ms");
  std::vector<Probe> probes;
  std::vector<std::string> rows;
  Report r = analyze(log, {}, &probes, &rows);
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_EQ(r.runs[0].method, "GET");
  EXPECT_EQ(r.runs[0].url, "https://h/api");
  EXPECT_EQ(r.runs[0].interval, "2s");
  EXPECT_THAT(r.runs[0].tasks, ElementsAre(std::pair<std::string, std::string>{"A", "2s"},
                                           std::pair<std::string, std::string>{"B", "4s"}));
  EXPECT_EQ(r.runs[0].probes, 3);
  EXPECT_EQ(r.runs[0].unfinished, 1);
  EXPECT_EQ(r.runs[1].probes, 1);
  EXPECT_EQ(r.total.ok, 2);
  EXPECT_EQ(r.total.failed, 1);
  EXPECT_EQ(r.total.unfinished, 1);
  // By connect limit: the first run's A is the 2-s task; the second run names no limits, so
  // its A stays apart.
  EXPECT_EQ(r.tasks["2s"].ok, 1);
  EXPECT_EQ(r.tasks["2s"].unfinished, 1);
  EXPECT_EQ(r.tasks["4s"].failed, 1);
  EXPECT_EQ(r.tasks["A"].ok, 1);
  EXPECT_EQ(r.tasks.size(), 3u);
  ASSERT_EQ(r.stages.size(), 1u);
  EXPECT_EQ(r.stages[0].stage, Stage::HttpStatus);
  EXPECT_EQ(r.stages[0].httpCode, 500);
  EXPECT_EQ(*r.first, T("2026-12-15 10:00:00.010"));
  EXPECT_EQ(*r.last, T("2026-12-15 10:05:00.030"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "1,A0,A,2026-12-15 10:00:00.010,2026-12-15 10:00:00.050,40.000,ok,,,,2s\r\n");
  EXPECT_EQ(rows[1],
            "1,B0,B,2026-12-15 10:00:00.011,2026-12-15 10:00:00.060,49.000,failed,"
            "http-status,500,x,4s\r\n");
  EXPECT_EQ(rows[2], "1,A1,A,2026-12-15 10:00:02.060,,,unfinished,,,,2s\r\n");
  EXPECT_EQ(rows[3].substr(0, 6), "2,A0,A");
}

// Probe ids are kept by the matching in a copy of their own, copied by pieces that depend on
// the length: every length up to the longest kept comes back whole, told from ids that differ
// only in their middle, and a longer id is skipped.
TEST(Analyzer, IdsOfEveryLengthAreKeptWhole) {
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking");
  std::vector<std::string> ids;
  for (size_t n = 1; n <= Analyzer::kMaxId + 1; ++n) {
    // One task ("q") and digits: two ids of one length differ in a middle digit.
    const std::string id = "q" + std::string(n - 1, '1');
    std::string twin = id;
    if (n >= 3) twin[n / 2] = '2';
    log += L("2026-12-15 10:00:01.000", "info", "begin request", "id=" + id);
    ids.push_back(id);
    if (twin != id) {
      log += L("2026-12-15 10:00:01.000", "info", "begin request", "id=" + twin);
      ids.push_back(twin);
    }
    log += L("2026-12-15 10:00:02.000", "info", "success, got ok", "id=" + id + ",took=1s");
  }
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  // The id past the longest: its begin, its twin's and its success.
  EXPECT_EQ(r.skippedRecords, 3);
  std::vector<std::string> okIds, unfinishedIds;
  for (const std::string& row : rows) {
    const std::string id = row.substr(2, row.find(',', 2) - 2);
    (row.find(",ok,") != std::string::npos ? okIds : unfinishedIds).push_back(id);
  }
  std::vector<std::string> wantOk, wantUnfinished;
  for (const std::string& i : ids) {
    if (i.size() > Analyzer::kMaxId) continue;
    const bool twin = i.find('2') != std::string::npos;
    (twin ? wantUnfinished : wantOk).push_back(i);
  }
  std::sort(okIds.begin(), okIds.end());
  std::sort(wantOk.begin(), wantOk.end());
  std::sort(unfinishedIds.begin(), unfinishedIds.end());
  std::sort(wantUnfinished.begin(), wantUnfinished.end());
  EXPECT_EQ(okIds, wantOk);
  EXPECT_EQ(unfinishedIds, wantUnfinished);
}

// The matching on orders other than the usual "a begin, then its own outcome": each case is a
// list of steps 10 ms apart ("s": a start; "b A0": a begin; "o A0": a success, "f A0": a
// failure, both with took=5ms; "b A*64": the begins of A0 to A63, and so for the others), and
// the probes handed on, in their order, with how each ended.
struct OrderCase {
  std::string name;
  std::vector<std::string> steps;
  std::vector<std::string> want;  // "<id> <outcome>" in the order handed on
  int64_t unmatched = 0;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class MatchingOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MatchingOrders, ProbesAreHandedOnAsTheirRecordsSay) {
  const OrderCase& c = GetParam();
  std::string log;
  Millis t = T("2026-12-15 10:00:00.000");
  for (const std::string& step : c.steps) {
    t += 10;
    if (step == "s") {
      log += fixture::Line(t, Level::Info, "start connection checking", {});
      continue;
    }
    std::vector<std::string> ids{step.substr(2)};
    if (const size_t star = ids[0].find('*'); star != std::string::npos) {
      const std::string task = ids[0].substr(0, star);
      const int n = std::stoi(ids[0].substr(star + 1));
      ids.clear();
      for (int i = 0; i < n; ++i) ids.push_back(task + std::to_string(i));
    }
    for (const std::string& id : ids) {
      if (step[0] == 'b') {
        log += fixture::Line(t, Level::Info, "begin request", fixture::FieldsOf("id=" + id));
      } else {
        log +=
            fixture::Line(t, step[0] == 'o' ? Level::Info : Level::Error,
                          step[0] == 'o' ? "success, got ok" : "got http code 500 (09903), raw: x",
                          fixture::FieldsOf("id=" + id + ",took=5ms"));
      }
    }
  }
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  std::vector<std::string> got;
  for (const std::string& row : rows) {
    // "<run>,<id>,<task>,<begin>,<end>,<took>,<outcome>,..."
    std::vector<std::string> cells;
    std::stringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 7u) << row;
    got.push_back(cells[1] + " " + cells[6]);
  }
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(r.unmatched, c.unmatched);
}

// "<task><i> <how>" for i from `from` up to `to`.
std::vector<std::string> Ended(const std::string& task, int from, int to, const std::string& how) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(task + std::to_string(i) + " " + how);
  return v;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Analyzer, MatchingOrders,
    ::testing::Values(
        OrderCase{"TwoTasksInterleaved",
                  {"s", "b A0", "b B0", "o A0", "f B0", "b A1", "b B1", "f B1", "o A1", "b B2"},
                  {"A0 ok", "B0 failed", "B1 failed", "A1 ok", "B2 unfinished"}},
        OrderCase{"OutcomesInTheOtherOrder",
                  {"s", "b A0", "b B0", "o B0", "o A0", "b A1", "b B1"},
                  {"B0 ok", "A0 ok", "A1 unfinished", "B1 unfinished"}},
        OrderCase{"ASecondOutcomeDisputes",
                  {"s", "b A0", "b B0", "o A0", "o B0", "f A0", "b A1", "b B1"},
                  {"A0 disputed", "B0 ok", "A1 unfinished", "B1 unfinished"}},
        OrderCase{
            "ASecondOutcomeAfterOtherTasksOutcomesDisputes",
            {"s", "b A0", "b B0", "b C0", "o A0", "o B0", "o C0", "o A0", "b C1", "b B1", "b A1"},
            {"A0 disputed", "B0 ok", "C0 ok", "C1 unfinished", "B1 unfinished", "A1 unfinished"}},
        OrderCase{"ABeginAgainAfterItsOutcomeDisputes",
                  {"s", "b A0", "o A0", "b A0", "b A1"},
                  {"A0 disputed", "A1 unfinished"}},
        OrderCase{"TheSameIdBegunTwiceLeavesTheFirstUnfinished",
                  {"s", "b A0", "b B0", "b A0", "o A0", "o B0"},
                  {"A0 unfinished", "A0 ok", "B0 ok"}},
        OrderCase{"AnOutcomeWithoutItsBeginInARunThatStarted",
                  {"s", "b A0", "o A1", "o B7", "o A0"},
                  {"A0 ok"},
                  2},
        OrderCase{"AnOutcomeAfterARestartIsNotItsProbes",
                  {"s", "b A0", "b B0", "s", "o A0", "b B0", "o B0"},
                  {"A0 unfinished", "B0 unfinished", "B0 ok"},
                  1},
        OrderCase{"ALogThatBeginsInsideARun",
                  {"o A0", "o B3", "b A1", "o A1", "o A2", "b B4"},
                  {"A0 ok", "B3 ok", "A1 ok", "B4 unfinished"},
                  1},
        OrderCase{"TooManyInFlightPushesOutTheOldest",
                  {"s", "b A*64", "b B0", "o A0", "o B0", "o A63"},
                  Joined({{"A0 unfinished", "B0 ok", "A63 ok"}, Ended("A", 1, 63, "unfinished")}),
                  1},
        OrderCase{"AnOutcomeForAProbePushedOutIsNotMatched",
                  {"s", "b A*64", "b A64", "o A0", "o A64"},
                  Joined({{"A0 unfinished", "A64 ok"}, Ended("A", 1, 64, "unfinished")}),
                  1},
        // A task that never begins again: past the most held the oldest is handed on anyway,
        // and a second outcome after that is read as a probe of its own.
        OrderCase{"OutcomesPastTheMostHeld",
                  {"o A*130", "o A0"},
                  Joined({Ended("A", 0, 130, "ok"), {"A0 ok"}})}),
    [](const auto& info) { return info.param.name; });

struct CsvCase {
  std::string error;
  std::string cell;  // the last cell of the row
};

TEST(HostileLog, CsvCellsFromTheLogNeverStartAFormula) {
  for (const CsvCase& c : std::vector<CsvCase>{{"=HYPERLINK(\"http://x.test\",\"y\")",
                                                "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"y\"\")\""},
                                               {"+1", "'+1"},
                                               {"-1+2", "'-1+2"},
                                               {"@SUM(A1)", "'@SUM(A1)"},
                                               {"\tx", "'\tx"},
                                               {"\rx", "\"'\rx\""},
                                               {"a=1", "a=1"}}) {
    Probe p;
    p.run = 1;
    p.id = "A0";
    p.task = "A";
    p.end = 1;
    p.stage = Stage::Other;
    p.error = c.error;
    std::string row = CsvRow(p);
    // The error, then the connect limit (none: the probe's key is its letter).
    EXPECT_EQ(row.substr(row.rfind(",other,,") + 8), c.cell + ",\r\n") << c.error;
  }
  // Ids and tasks come from the log too.
  std::vector<std::string> rows;
  analyze(
      L("2026-12-15 10:00:00.000", "info", "begin request", "id=-A0") +
          L("2026-12-15 10:00:00.010", "error",
            "got http code 503 (09903), raw: =HYPERLINK(\"http://x.test\")", "id=-A0,took=10ms"),
      {}, nullptr, &rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("1,'-A0,'-A,"));
  EXPECT_THAT(rows[0], ::testing::EndsWith(",\"'=HYPERLINK(\"\"http://x.test\"\")\",\r\n"));
}

}  // namespace
}  // namespace report
