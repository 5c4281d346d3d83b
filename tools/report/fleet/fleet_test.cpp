// The machines of a fleet as the command line names them, and the outages they share.

#include "tools/report/fleet/fleet.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace report {
namespace {

// Checks the two steps that come before a fleet report is rendered: reading a machine argument and
// sorting outages into shared ones and those of one machine alone. Both are tables of cases run
// through parameterized tests. For the second, fleetOf builds the machines by hand from UTC
// outages, stores them in a different local zone per machine and runs Correlate, so the expected
// UTC values come out only if the zone shift is taken off again.
struct ZoneCase {
  std::string arg;
  bool ok;
  std::string name;
  int64_t offset;
};

class MachineArg : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(MachineArg, FolderNameAndZone) {
  const ZoneCase& c = GetParam();
  auto m = ParseMachineArg(c.arg);
  // An assertion rather than an expectation, because the lines below read the Machine, which
  // exists only when parsing succeeded.
  ASSERT_EQ(m.ok(), c.ok) << c.arg;
  if (!c.ok) return;
  EXPECT_EQ(m->name, c.name);
  EXPECT_EQ(m->utcOffsetSeconds, c.offset);
}

// The offset is signed seconds: +0530 gives 5 * 3600 + 30 * 60 = 19800. "x=+8" fails for being
// under three characters, and "=+08:00" for leaving no folder.
INSTANTIATE_TEST_SUITE_P(
    Table, MachineArg,
    ::testing::Values(ZoneCase{"logs/tokyo=+09:00", true, "tokyo", 32400},
                      ZoneCase{"logs/ny/=-05:00", true, "ny", -18000},
                      ZoneCase{"in=+0530", true, "in", 19800},
                      ZoneCase{"x=-0330", true, "x", -12600}, ZoneCase{"x=Z", true, "x", 0},
                      ZoneCase{"/srv/a", true, "a", 0}, ZoneCase{"x=+19:00", false, "", 0},
                      ZoneCase{"x=08:00", false, "", 0}, ZoneCase{"x=+8", false, "", 0},
                      ZoneCase{"x=+08:60", false, "", 0}, ZoneCase{"=+08:00", false, "", 0}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Machines with given outages (UTC), for the correlation alone.
Fleet fleetOf(const std::vector<std::vector<std::pair<Millis, Millis>>>& outages) {
  Fleet f;
  for (size_t i = 0; i < outages.size(); ++i) {
    Machine m;
    m.name = std::string(1, static_cast<char>('a' + i));
    // Machine b is one hour east, so its UTC 5 is stored as 3600005.
    m.utcOffsetSeconds = static_cast<int64_t>(i) * 3600;  // the report's times are local
    for (const auto& [a, b] : outages[i]) {
      Interval iv;
      iv.start = a + m.utcOffsetSeconds * 1000;
      iv.end = b + m.utcOffsetSeconds * 1000;
      iv.cause = Stage::ConnectRefused;
      // Only the times and the single cause are set, so these cases do not cover merged causes or
      // the fleet's span.
      m.report.outages.push_back(iv);
    }
    f.machines.push_back(std::move(m));
  }
  Correlate(f);
  return f;
}

struct CorrelationCase {
  const char* name;
  std::vector<std::vector<std::pair<Millis, Millis>>> outages;
  // Shared intervals as (start, end, machines), and outages of one machine alone as
  // (machine, start).
  std::vector<std::tuple<Millis, Millis, std::string>> shared;
  std::vector<std::pair<std::string, Millis>> alone;
};

// GoogleTest finds this by name and prints the case's name instead of the struct's raw bytes.
void PrintTo(const CorrelationCase& c, std::ostream* os) { *os << c.name; }

class Correlation : public ::testing::TestWithParam<CorrelationCase> {};

TEST_P(Correlation, SharedIntervalsAndOutagesOfOneMachineAlone) {
  const CorrelationCase& c = GetParam();
  Fleet f = fleetOf(c.outages);
  std::vector<std::tuple<Millis, Millis, std::string>> shared;
  for (const SharedOutage& s : f.shared) {
    std::string names;
    for (size_t i : s.machines) names += f.machines[i].name;
    shared.emplace_back(s.start, s.end, names);
  }
  std::vector<std::pair<std::string, Millis>> alone;
  for (const MachineOutage& o : f.alone) alone.emplace_back(f.machines[o.machine].name, o.start);
  // Comparing whole vectors checks the order as well: shared intervals by time, lone outages by
  // start.
  EXPECT_EQ(shared, c.shared);
  EXPECT_EQ(alone, c.alone);
}

// In SharedAndLocal, b's start at 110 makes two machines down, c joins at 150, b leaves at 190,
// and a's end at 200 leaves only c, which closes 110 to 200. c's outage runs on to 400 but took
// part, so it is not listed as alone. In Touching, the start at 10 is handled before the end at
// 10, which gives an interval of no length.
INSTANTIATE_TEST_SUITE_P(
    Table, Correlation,
    ::testing::Values(
        CorrelationCase{"NoOutages", {{}, {}}, {}, {}},
        CorrelationCase{"ApartInTime", {{{0, 10}}, {{20, 30}}}, {}, {{"a", 0}, {"b", 20}}},
        CorrelationCase{"Overlapping", {{{0, 10}}, {{5, 30}}}, {{5, 10, "ab"}}, {}},
        CorrelationCase{"Touching", {{{0, 10}}, {{10, 30}}}, {{10, 10, "ab"}}, {}},
        CorrelationCase{"OneInsideAnother",
                        {{{0, 100}}, {{20, 30}}, {{50, 60}}},
                        {{20, 30, "ab"}, {50, 60, "ac"}},
                        {}},
        // b is alone between the two overlaps: two shared intervals, not one.
        CorrelationCase{"ThreeChained",
                        {{{0, 10}}, {{8, 20}}, {{15, 40}}},
                        {{8, 10, "ab"}, {15, 20, "bc"}},
                        {}},
        CorrelationCase{"SharedAndLocal",
                        {{{100, 200}, {500, 520}}, {{110, 190}}, {{0, 5}, {150, 400}}},
                        {{110, 200, "abc"}},
                        {{"c", 0}, {"a", 500}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace report
