// The fleet report through the whole program: the zones applied, a shared outage told from a
// local one, the text and the page, and the arguments it refuses.

#include "tools/report/report.h"

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using test::run;
using test::RunResult;
using test::T;

// Runs the whole program with --fleet over folders of generated logs and checks its exit status,
// JSON, text and HTML. Each test on the generated fleet gets newly written folders, puts its own
// options in front of the arguments that name them, and passes a fixed current time to the run.
// Expected times are in UTC, so a machine whose zone was not applied shows up as shifted. The
// usage checks at the end need no generated logs and work on an empty folder.
class GeneratedFleet : public ::testing::Test {
 protected:
  void SetUp() override { args_ = fixture::WriteFleet(dir_.Path()); }
  TempDir dir_;
  // Each argument ends in '=' and a zone. Cutting at the last '=' gives the same folder without
  // its zone.
  std::vector<std::string> args_;
};

TEST_F(GeneratedFleet, ZonesAreAlignedAndTheSharedOutageIsToldFromTheLocalOne) {
  std::vector<std::string> args = {"--fleet", "--format", "json"};
  args.insert(args.end(), args_.begin(), args_.end());
  RunResult res = run(args, T("2026-12-16 00:00:00.000"));
  // Stops the test here on failure, since parsing an empty or partial output would throw and hide
  // the error text.
  ASSERT_EQ(res.status, 0) << res.err;
  json::object o = json::parse(res.out).as_object();
  const json::array& machines = o.at("machines").as_array();
  ASSERT_EQ(machines.size(), 4u);
  std::vector<std::string> names;
  for (const json::value& m : machines) names.emplace_back(m.at("name").as_string());
  // The order counts: the checks below take frankfurt as index 1 and saopaulo as index 3.
  EXPECT_THAT(names, ::testing::ElementsAre("tokyo", "frankfurt", "newyork", "saopaulo"));
  EXPECT_EQ(machines[3].at("availability").as_double(), 100.0);
  // The outage it shares with two other machines and the one of its own.
  EXPECT_EQ(machines[1].at("outages").as_int64(), 2);
  EXPECT_EQ(machines[1].at("dominant_stage").as_string(), "connect-refused");
  // A machine without failures has an empty stage, not a missing key.
  EXPECT_EQ(machines[3].at("dominant_stage").as_string(), "");
  // Every machine's span starts at 01:00Z, whatever its zone.
  for (const json::value& m : machines) {
    // The 17 characters reach through the colon after the minutes, so the seconds may differ.
    EXPECT_EQ(std::string(m.at("first").as_string()).substr(0, 17), "2026-12-15 01:00:") << m;
  }
  // T() is given stamps without a zone mark, so the 'Z' is checked first and then cut off.
  auto utc = [](const json::value& v) {
    std::string s(v.as_string());
    EXPECT_EQ(s.back(), 'Z');
    return T(s.substr(0, s.size() - 1));
  };
  const json::array& shared = o.at("shared_outages").as_array();
  ASSERT_EQ(shared.size(), 1u) << res.out;
  EXPECT_NEAR(utc(shared[0].at("start")), T("2026-12-15 01:20:00.000"), 2100);
  EXPECT_NEAR(utc(shared[0].at("end")), T("2026-12-15 01:24:00.000"), 2100);
  // Arrays compare in order, so this also proves that saopaulo is not listed.
  EXPECT_EQ(shared[0].at("machines"), json::parse(R"(["tokyo","frankfurt","newyork"])"));
  const json::array& alone = o.at("single_machine_outages").as_array();
  ASSERT_EQ(alone.size(), 1u) << res.out;
  EXPECT_EQ(alone[0].at("machine").as_string(), "frankfurt");
  EXPECT_EQ(alone[0].at("cause").as_string(), "connect-refused");
  EXPECT_NEAR(utc(alone[0].at("start")), T("2026-12-15 01:40:00.000"), 2100);
  EXPECT_NEAR(utc(alone[0].at("end")), T("2026-12-15 01:43:00.000"), 2100);

  // Without the zones the logs' local times scatter the outages: none is shared any more.
  std::vector<std::string> plain = {"--fleet", "--format", "json"};
  for (const std::string& a : args_) plain.push_back(a.substr(0, a.rfind('=')));
  json::object p = json::parse(run(plain, T("2026-12-16 00:00:00.000")).out).as_object();
  EXPECT_TRUE(p.at("shared_outages").as_array().empty());
  // The shared outage falls apart into one for each of its three machines, and frankfurt's own
  // makes four.
  EXPECT_EQ(p.at("single_machine_outages").as_array().size(), 4u);
}

TEST_F(GeneratedFleet, TextAndHtmlShowEveryMachineOnOneAxis) {
  std::string html = dir_.File("fleet.html");
  std::vector<std::string> args = {"--fleet", "--html", html};
  args.insert(args.end(), args_.begin(), args_.end());
  RunResult res = run(args, T("2026-12-16 00:00:00.000"));
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_THAT(res.out, HasSubstr("3 machines: tokyo, frankfurt, newyork"));
  // frankfurt's own outage, in UTC. Plain text checks: GoogleTest's regular expressions on
  // Windows know no character classes.
  const size_t local = res.out.find("frankfurt  connect refused");
  ASSERT_NE(local, std::string::npos) << res.out;
  // If no line break comes before the match, npos + 1 wraps to 0, the start of the text.
  const size_t lineStart = res.out.rfind('\n', local) + 1;
  EXPECT_THAT(res.out.substr(lineStart, local - lineStart),
              ::testing::StartsWith("  2026-12-15 01:4"));
  std::string page = ReadFile(html);
  std::set<std::string> strips;
  // The ok and failed counts are optional in the pattern, so cells without them are matched too.
  std::regex cell(
      "data-machine=\"([0-9]+)\" (?:data-ok=\"[0-9]+\" data-failed=\"[0-9]+\" )?x=\"([0-9.]+)\"");
  double minX = 1e9;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it) {
    strips.insert((*it)[1]);
    minX = std::min(minX, std::stod((*it)[2]));
  }
  // Many cells carry the same machine number; the set leaves one entry per strip.
  EXPECT_EQ(strips.size(), 4u);
  EXPECT_NEAR(minX, 150, 2);  // all start at the axis' left end: the zones were applied
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n') > 10, true);
  EXPECT_THAT(page, HasSubstr("class=\"shared\" x="));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("https://")));  // nothing fetched
  EXPECT_THAT(page, Not(HasSubstr(" src=")));
}

TEST(FleetUsage, BadArgumentsAreUsageErrors) {
  TempDir dir;
  const Millis now = T("2026-12-16 00:00:00.000");
  EXPECT_EQ(run({"--fleet"}, now).status, 2);
  EXPECT_EQ(run({"--fleet", dir.Path() + "=+25:00"}, now).status, 2);
  // The same folder without the extra option ends with status 1 below, so the 2 here comes from
  // the option.
  EXPECT_EQ(run({"--fleet", "--csv", dir.File("x.csv"), dir.Path()}, now).status, 2);
  EXPECT_EQ(run({"--fleet", "--format", "prometheus", dir.Path()}, now).status, 2);
  // A folder without logs is reported, and the others still are.
  RunResult res = run({"--fleet", dir.Path()}, now);
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.out, HasSubstr("no log files found"));
}

}  // namespace
}  // namespace report
