// The files that use the metrics (the alert and fleet rules, the Alertmanager example, the
// dashboard, the metrics unit) against the metrics the report writes, and through the engines'
// own checkers where they are installed.

#include "tools/report/report.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/wait.h>
#endif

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
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
namespace json = boost::json;
using test::run;
using test::T;

#ifndef _WIN32
std::string source(std::string_view rel) {
  return std::string(DRAVLIK_SOURCE_DIR) + "/" + std::string(rel);
}

// The metric names the exporter writes, from a generated log set's exposition.
std::set<std::string> exportedNames() {
  TempDir dir;
  fixture::Write(dir.Path(), fixture::Options{});
  std::string text = run({"--format", "prometheus", dir.Path()}, T("2026-12-16 00:00:00.000")).out;
  // And those of a log with the probe's detail.
  TempDir detail;
  fixture::Write(detail.Path(), fixture::DetailOptions());
  text += run({"--format", "prometheus", detail.Path()}, T("2026-12-16 00:00:00.000")).out;
  std::set<std::string> names;
  std::regex help("# HELP ([a-z_]+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), help); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::set<std::string> namesIn(const std::string& text) {
  std::set<std::string> names;
  std::regex metric("dravlik_[a-z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), metric);
       it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

TEST(Contrib, AlertRulesUseExportedMetricsAndPassPromtool) {
  const std::string rules = source("packaging/prometheus/dravlik-alerts.yml");
  std::string text = ReadFile(rules);
  ASSERT_FALSE(text.empty()) << rules;
  std::set<std::string> exported = exportedNames();
  std::set<std::string> used = namesIn(text);
  for (const char* want : {"dravlik_availability_ratio", "dravlik_last_success_timestamp_seconds",
                           "dravlik_outage_in_progress"}) {
    EXPECT_TRUE(used.count(want)) << want;
  }
  for (const std::string& name : used) EXPECT_TRUE(exported.count(name)) << name;
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  TempDir dir;
  std::string cmd = "promtool check rules '" + rules + "' >'" + dir.File("out") + "' 2>&1";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << ReadFile(dir.File("out"));
}

// A command's exit status and what it wrote (standard output and error).
struct Ran {
  int status = -1;
  std::string out;
};

Ran shell(const std::string& command, const TempDir& dir) {
  const std::string out = dir.File("shell.out");
  int raw = std::system((command + " >'" + out + "' 2>&1").c_str());
  Ran r;
  if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  r.out = ReadFile(out);
  return r;
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The names matched by a regular expression's first group, in order of appearance.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// Recording rules' names ("zone:dravlik_machines:count"): they hold colons, metrics never do.
const char* const kRecordedName = R"(([a-z_]+:[a-z_]+:[a-z_]+))";

// The dravlik_ metric names in a text that are not part of a recording rule's name.
std::set<std::string> metricsIn(std::string text) {
  text = std::regex_replace(text, std::regex(kRecordedName), " ");
  return namesIn(text);
}

const char* const kFleetRules = "packaging/prometheus/dravlik-fleet-rules.yml";
const char* const kFleetRuleTests = "packaging/prometheus/tests/dravlik-fleet-rules.test.yml";
const char* const kAlertmanager = "packaging/alertmanager/dravlik-alertmanager.yml";

TEST(Contrib, FleetRulesUseExportedMetricsAndPassPromtool) {
  const std::string rules = source(kFleetRules);
  std::string text = ReadFile(rules);
  ASSERT_FALSE(text.empty()) << rules;
  std::set<std::string> exported = exportedNames();
  std::set<std::string> used = metricsIn(text);
  for (const char* want :
       {"dravlik_outage_in_progress", "dravlik_recent_probes", "dravlik_recent_failures"}) {
    EXPECT_TRUE(used.count(want)) << want;
  }
  for (const std::string& name : used) EXPECT_TRUE(exported.count(name)) << name;
  // The names other files (dashboards, Alertmanager, docs/monitoring.md) are written against.
  EXPECT_EQ(
      matches(text, R"(- record: ([a-z_:]+))"),
      (std::set<std::string>{"zone:dravlik_machines:count", "zone:dravlik_machines_in_outage:count",
                             "zone:dravlik_recent_failure:ratio", "dravlik:machines:count",
                             "dravlik:machines_in_outage:count", "dravlik:recent_failure:ratio"}));
  EXPECT_EQ(matches(text, R"(- alert: ([A-Za-z]+))"),
            (std::set<std::string>{"DravlikSharedOutage", "DravlikFleetOutage",
                                   "DravlikMachineMetricsGone"}));
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool check rules '" + rules + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
}

// A copy of packaging/prometheus with one text of the fleet rules replaced, for promtool.
std::string brokenRulesCopy(const TempDir& dir, const std::string& from, const std::string& to) {
  std::filesystem::create_directories(dir.File("prometheus/tests"));
  std::string rules = ReadFile(source(kFleetRules));
  size_t at = rules.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = rules.find(from, at + to.size())) {
    rules.replace(at, from.size(), to);
  }
  WriteFile(dir.File("prometheus/dravlik-fleet-rules.yml"), rules);
  WriteFile(dir.File("prometheus/dravlik-alerts.yml"),
            ReadFile(source("packaging/prometheus/dravlik-alerts.yml")));
  WriteFile(dir.File("prometheus/tests/dravlik-fleet-rules.test.yml"),
            ReadFile(source(kFleetRuleTests)));
  return dir.File("prometheus/tests/dravlik-fleet-rules.test.yml");
}

struct BrokenRule {
  const char* name;
  std::string from, to;
};

void PrintTo(const BrokenRule& c, std::ostream* os) { *os << c.name; }

class FleetRuleTests : public ::testing::TestWithParam<BrokenRule> {};

TEST(Contrib, FleetRuleTestsPass) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool test rules '" + source(kFleetRuleTests) + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS"));
}

// The rules' tests fail when a rule is broken: they test the rules, not themselves.
TEST_P(FleetRuleTests, CatchTheBrokenRule) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const BrokenRule& c = GetParam();
  TempDir dir, copy;
  std::string tests = brokenRulesCopy(copy, c.from, c.to);
  Ran broken = shell("promtool test rules '" + tests + "'", dir);
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("FAILED"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FleetRuleTests,
    ::testing::Values(
        // One machine alone would be a shared outage.
        BrokenRule{"OneMachineShares", "zone:dravlik_machines_in_outage:count >= 2",
                   "zone:dravlik_machines_in_outage:count >= 1"},
        // The cause counted over every machine of the zone, not the ones in the outage.
        BrokenRule{"CauseOfEveryMachine",
                   " and on (instance, zone) (dravlik_outage_in_progress == 1)", ""},
        // The machines in an outage counted as the zone's machines.
        BrokenRule{"ZoneSizeWrong", "count by (zone) (dravlik_outage_in_progress)",
                   "sum by (zone) (dravlik_outage_in_progress)"},
        // A third of the fleet taken for a fleet outage.
        BrokenRule{"FleetShareTooLow", "0.75 * dravlik:machines:count",
                   "0.3 * dravlik:machines:count"},
        // The machines listed without a separator.
        BrokenRule{"MachinesListed", "{{ if $i }}, {{ end }}", ""},
        // An outage that shows once counted as a shared one (a flapping machine).
        BrokenRule{"FlappingCounts", "expr: sum by (zone) (dravlik_outage_in_progress)",
                   "expr: sum by (zone) (max_over_time(dravlik_outage_in_progress[3m]))"},
        // A machine that still reports taken for one whose metrics are gone.
        BrokenRule{"GoneWhileReporting", "unless on (instance, zone) dravlik_outage_in_progress",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

const char* const kAlertRuleTests = "packaging/prometheus/tests/dravlik-alerts.test.yml";

TEST(Contrib, AlertRuleTestsPass) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  TempDir dir;
  Ran r = shell("promtool test rules '" + source(kAlertRuleTests) + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("SUCCESS"));
}

class AlertRuleTests : public ::testing::TestWithParam<BrokenRule> {};

// The detail alerts' tests fail when one of those alerts is broken.
TEST_P(AlertRuleTests, CatchTheBrokenRule) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const BrokenRule& c = GetParam();
  TempDir dir, copy;
  std::filesystem::create_directories(copy.File("prometheus/tests"));
  std::string rules = ReadFile(source("packaging/prometheus/dravlik-alerts.yml"));
  size_t at = rules.find(c.from);
  ASSERT_NE(at, std::string::npos) << c.from;
  rules.replace(at, c.from.size(), c.to);
  WriteFile(copy.File("prometheus/dravlik-alerts.yml"), rules);
  WriteFile(copy.File("prometheus/tests/dravlik-alerts.test.yml"),
            ReadFile(source(kAlertRuleTests)));
  Ran broken = shell(
      "promtool test rules '" + copy.File("prometheus/tests/dravlik-alerts.test.yml") + "'", dir);
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("FAILED"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlertRuleTests,
    ::testing::Values(
        // A week taken for the two weeks' notice.
        BrokenRule{"ExpiryTooLate", "< 14 * 86400", "< 7 * 86400"},
        // Only while the certificate record is in the hour read.
        BrokenRule{"OnlyWhileRecorded",
                   "last_over_time(dravlik_certificate_expiry_timestamp_seconds[14d])",
                   "dravlik_certificate_expiry_timestamp_seconds"},
        // Twice the baseline taken for three times.
        BrokenRule{"TwiceTheBaseline", "> 3 * avg_over_time", "> 2 * avg_over_time"},
        // The floor dropped: a handshake of 40 ms after 20 ms fires.
        BrokenRule{"NoFloor",
                   "\n          and dravlik_phase_seconds{phase=\"tls\",percentile=\"90\"} > 0.05",
                   ""},
        // The baseline taken from the same hour, which the slow probes are part of.
        BrokenRule{"BaselineOfTheSameHour", "[1h] offset 1h", "[10m]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Contrib, AlertmanagerExampleInhibitsTheMachinesOwnAlertsDuringASharedOutage) {
  const std::string config = source(kAlertmanager);
  std::string text = ReadFile(config);
  ASSERT_FALSE(text.empty()) << config;
  // The inhibitions name alerts that the rule files define.
  std::set<std::string> alerts = matches(
      ReadFile(source("packaging/prometheus/dravlik-alerts.yml")) + ReadFile(source(kFleetRules)),
      R"(- alert: ([A-Za-z]+))");
  std::set<std::string> named = matches(text, R"(alertname=~?\"([A-Za-z]+)\")");
  EXPECT_EQ(named, (std::set<std::string>{"DravlikSharedOutage", "DravlikFleetOutage",
                                          "DravlikOutageInProgress"}));
  for (const std::string& a : named) EXPECT_TRUE(alerts.count(a)) << a;
  EXPECT_THAT(text, HasSubstr("equal: [zone]"));
  EXPECT_THAT(text, HasSubstr("group_by: [alertname, zone]"));
  EXPECT_THAT(text, HasSubstr("send_resolved: true"));
  if (!installed("amtool")) {
    GTEST_SKIP() << "amtool is not installed (Debian package prometheus-alertmanager)";
  }
  TempDir dir;
  Ran r = shell("amtool check-config '" + config + "'", dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("2 inhibit rules"));
  // The checker refuses what Alertmanager would: a misspelt key.
  std::string broken = std::regex_replace(text, std::regex("target_matchers"), "target_matcher");
  WriteFile(dir.File("broken.yml"), broken);
  Ran b = shell("amtool check-config '" + dir.File("broken.yml") + "'", dir);
  EXPECT_NE(b.status, 0) << b.out;
}

// Every query of the dashboard (its panels' and its annotations') reads metrics the report
// writes, recording rules of the fleet rules, or alerts those rules define.
TEST(Contrib, DashboardIsJsonOverExportedMetrics) {
  std::string text = ReadFile(source("packaging/grafana/dravlik-dashboard.json"));
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::set<std::string> exported = exportedNames();
  const std::string rules = ReadFile(source(kFleetRules));
  std::set<std::string> recorded = matches(rules, R"(- record: ([a-z_:]+))");
  std::set<std::string> alerts =
      matches(rules + ReadFile(source("packaging/prometheus/dravlik-alerts.yml")),
              R"(- alert: ([A-Za-z]+))");
  ASSERT_FALSE(recorded.empty());
  std::set<std::string> allRecorded, allAlerts;
  auto check = [&](const std::string& expr) {
    std::set<std::string> metrics = metricsIn(expr);
    std::set<std::string> rec = matches(expr, kRecordedName);
    std::set<std::string> named = matches(expr, R"(alertname=~?\"([A-Za-z]+)\")");
    EXPECT_FALSE(metrics.empty() && rec.empty() && named.empty()) << expr;
    for (const std::string& name : metrics)
      EXPECT_TRUE(exported.count(name)) << name << " in " << expr;
    for (const std::string& name : rec) {
      EXPECT_TRUE(recorded.count(name)) << name << " in " << expr;
      allRecorded.insert(name);
    }
    for (const std::string& name : named) {
      EXPECT_TRUE(alerts.count(name)) << name << " in " << expr;
      allAlerts.insert(name);
    }
  };
  int exprs = 0;
  for (const json::value& panel : v.at("panels").as_array()) {
    const json::value* targets = panel.as_object().if_contains("targets");
    if (targets == nullptr) {
      EXPECT_EQ(panel.at("type").as_string(), "row") << panel;  // only a row has no query
      continue;
    }
    for (const json::value& target : targets->as_array()) {
      ++exprs;
      check(std::string(target.at("expr").as_string()));
    }
  }
  EXPECT_GE(exprs, 5);
  for (const json::value& a : v.at("annotations").at("list").as_array()) {
    check(std::string(a.at("expr").as_string()));
  }
  // The fleet row: machines in an outage by zone, and the shared outages as annotations.
  EXPECT_TRUE(allRecorded.count("zone:dravlik_machines_in_outage:count"));
  EXPECT_TRUE(allAlerts.count("DravlikSharedOutage"));
}

// "Key=Value" settings of a unit file's section (the last one for a key given twice).
std::map<std::string, std::string> unitSettings(const std::string& path, std::string_view section) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile(path));
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      current = line;
      continue;
    }
    size_t eq = line.find('=');
    if (current == "[" + std::string(section) + "]" && eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// The metrics unit must run as the probe's dynamic user to read its owner-only log.
TEST(Contrib, MetricsServiceRunsAsTheProbesUserOverItsStateDirectory) {
  auto probe = unitSettings(source("packaging/systemd/dravlik.service"), "Service");
  auto metrics = unitSettings(source("packaging/systemd/dravlik-metrics.service"), "Service");
  ASSERT_FALSE(probe.empty());
  ASSERT_FALSE(metrics.empty());
  for (const char* key : {"DynamicUser", "User", "StateDirectory"}) {
    EXPECT_EQ(metrics[key], probe[key]) << key;
  }
  EXPECT_EQ(probe["DynamicUser"], "yes");
  EXPECT_EQ(probe["WorkingDirectory"], "/var/lib/" + probe["StateDirectory"]);
  // It reads the probe's working directory and writes into the probe's runtime directory, which
  // it may write to.
  EXPECT_THAT(metrics["ExecStart"], HasSubstr(" " + probe["WorkingDirectory"]));
  ASSERT_FALSE(probe["RuntimeDirectory"].empty());
  EXPECT_THAT(metrics["ExecStart"],
              HasSubstr("--output /run/" + probe["RuntimeDirectory"] + "/dravlik.prom"));
  EXPECT_EQ(metrics["ReadWritePaths"], "/run/" + probe["RuntimeDirectory"]);
  EXPECT_EQ(metrics.count("RuntimeDirectory"), 0u);
  EXPECT_THAT(metrics["ExecStart"], HasSubstr("--format prometheus --since "));
  auto timer = unitSettings(source("packaging/systemd/dravlik-metrics.timer"), "Timer");
  EXPECT_EQ(timer["OnUnitActiveSec"], "1min");
}
#endif

}  // namespace
}  // namespace report
