// The report's pages as a person sees them: each page, with page_check.js injected into a copy,
// opened in headless Chromium (Debian's chromium), whose DOM dump carries what the script read
// from the laid-out page: legend and cell colours, the axis labels, the tables' columns and the
// counts of the sections. Chromium loads only the local copy; every network feature of its own
// is switched off, and the test runs inside the stage's network namespace.

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tests/support/child.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using namespace std::chrono_literals;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
namespace json = boost::json;

constexpr const char* kChromium = "/usr/bin/chromium";

// The text of the last element with this id in an HTML dump, entities decoded.
std::string elementText(const std::string& dom, const std::string& id) {
  const std::string open = "<pre id=\"" + id + "\">";
  size_t a = dom.rfind(open);  // the script's own text names it first
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = dom.find("</pre>", a);
  std::string s = dom.substr(a, b - a), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    for (auto [entity, c] :
         {std::pair{"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}}) {
      if (s.compare(i, std::strlen(entity), entity) == 0) {
        out += c;
        i += std::strlen(entity) - 1;
        break;
      }
    }
  }
  return out;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) {
      GTEST_SKIP() << kChromium
                   << " is not installed (Debian package chromium; scripts/setup/setup.sh "
                      "--test installs it)";
    }
  }

  // What page_check.js found on a copy of `html` with `edit` applied.
  json::object check(const std::string& html, const std::function<void(std::string&)>& edit = {}) {
    std::string page = ReadFile(html);
    if (edit) edit(page);
    const std::string script = ReadFile(DRAVLIK_PAGE_CHECK_JS);
    EXPECT_FALSE(script.empty());
    const size_t end = page.rfind("</body>");
    EXPECT_NE(end, std::string::npos);
    page.insert(end, "<script>\n" + script + "\n</script>\n");
    const std::string copy = dir_.File("copy-" + std::to_string(++copies_) + ".html");
    EXPECT_TRUE(WriteFile(copy, page));
    TempDir profile;
    probe::e2e::Child chromium(probe::e2e::ChildOptions{
        .argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--disable-extensions",
                 "--user-data-dir=" + profile.Path(), "--window-size=1100,1400", "--dump-dom",
                 "file://" + copy},
        .env = probe::e2e::ChildEnvironment({"HOME=" + profile.Path()}),
        .cwd = dir_.Path(),
        .outFile = copy + ".dom",
        .errFile = copy + ".err"});
    const int status = chromium.WaitExit(90s);
    EXPECT_EQ(status, 0) << ReadFile(copy + ".err");
    const std::string found = elementText(ReadFile(copy + ".dom"), "page-check");
    EXPECT_FALSE(found.empty()) << "no result in Chromium's DOM dump: " << ReadFile(copy + ".err");
    if (found.empty()) return {};
    return json::parse(found).as_object();
  }

  static std::vector<std::string> problems(const json::object& o) {
    std::vector<std::string> out;
    if (const json::value* p = o.if_contains("problems")) {
      for (const json::value& v : p->as_array()) out.emplace_back(v.as_string());
    }
    return out;
  }

  // The single-machine page of a log set, and the fleet page.
  std::string page(const std::string& name, std::vector<std::string> args) {
    const std::string html = dir_.File(name + ".html");
    args.insert(args.begin(), {"--html", html});
    test::RunResult r = test::run(args, *ParseStamp("2027-01-06 00:00:00.000"));
    EXPECT_LE(r.status, 1) << r.err;
    return html;
  }

  TempDir dir_;
  int copies_ = 0;
};

TEST_F(Pages, WhatAPersonSeesAgreesOnEveryPage) {
  TempDir scenario, unwatched, fleet;
  fixture::Write(scenario.Path(), {});
  fixture::WriteUnwatched(unwatched.Path());
  std::vector<std::string> fleetArgs = fixture::WriteFleet(fleet.Path());
  fleetArgs.insert(fleetArgs.begin(), "--fleet");
  for (auto [name, html] : {std::pair{"scenario", page("scenario", {scenario.Path()})},
                            {"unwatched", page("unwatched", {unwatched.Path()})},
                            {"fleet", page("fleet", fleetArgs)}}) {
    json::object o = check(html);
    EXPECT_THAT(problems(o), ::testing::IsEmpty()) << name;
    // The checks looked at something: legends with cells, labels, tables, counts.
    const json::object& seen = o.at("seen").as_object();
    EXPECT_GE(seen.at("legends").as_int64(), 1) << name;
    EXPECT_GE(seen.at("cells").as_int64(), 20) << name;
    EXPECT_GE(seen.at("ticks").as_int64(), 3) << name;
    EXPECT_GE(seen.at("tables").as_int64(), 2) << name;
    EXPECT_GE(seen.at("counts").as_int64(), 2) << name;
  }
}

// The checks fail where the page is wrong: a legend colour that no cell has, an axis label
// written twice.
TEST_F(Pages, TheChecksCatchAWrongLegendAndARepeatedLabel) {
  TempDir logs;
  fixture::Write(logs.Path(), {});
  const std::string html = page("scenario", {logs.Path()});
  json::object legend = check(html, [](std::string& p) {
    const size_t legend = p.find("<div class=\"legend share\"");
    ASSERT_NE(legend, std::string::npos);
    const size_t colour = p.find("background:#", legend);
    p.replace(colour + std::string("background:#").size(), 6, "f2c745");
  });
  EXPECT_THAT(::testing::PrintToString(problems(legend)), HasSubstr("is used by no cell"));
  json::object repeated = check(html, [](std::string& p) {
    const std::string tick = "class=\"axis tick\"";
    const size_t first = p.find(tick), second = p.find(tick, first + 1);
    ASSERT_NE(second, std::string::npos);
    auto label = [&](size_t at) {
      const size_t a = p.find('>', at) + 1;
      return std::pair{a, p.find('<', a) - a};
    };
    auto [a1, n1] = label(first);
    auto [a2, n2] = label(second);
    p.replace(a2, n2, p.substr(a1, n1));
  });
  EXPECT_THAT(::testing::PrintToString(problems(repeated)), HasSubstr("labels repeat"));
}

}  // namespace
}  // namespace report
