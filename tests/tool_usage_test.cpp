// The programs people run by hand (the report, its fixture, the demonstration peer): a help
// request is answered on standard output with status 0, bad arguments on standard error with
// the usage and status 2.
#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using ::testing::HasSubstr;

#ifdef DRAVLIK_REPORT_TOOLS_DIR
// Runs each row of a table as one test: the row's program is started through the shell with its
// output streams sent to files in a temporary directory, then its exit status and both texts are
// checked. The row's flag picks which stream must hold the usage, and the other must stay empty.
// The suite exists only where DRAVLIK_REPORT_TOOLS_DIR is defined.
struct ToolCase {
  std::string tool;
  std::string args;
  int status;
  bool usageOnStdout;  // else on standard error, with nothing on standard output
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ToolCase's namespace.
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.tool << " " << c.args; }

class ToolUsage : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolUsage, HelpOnStandardOutputAndBadArgumentsOnStandardError) {
  const ToolCase& c = GetParam();
  TempDir dir;
  std::string args = c.args;
  // Each search restarts at the front, so the directory's path must not itself contain "DIR".
  for (size_t at; (at = args.find("DIR")) != std::string::npos;) args.replace(at, 3, dir.Path());
  std::string path = c.tool == "dravlik-demo-peer" ? std::string(DRAVLIK_DEMO_PEER)
                     : c.tool == "dravlik-report-fixture"
                         ? std::string(DRAVLIK_REPORT_FIXTURE)
                         : std::string(DRAVLIK_REPORT_TOOLS_DIR) + "/" + c.tool;
  // The arguments stay unquoted so that the shell splits them: "DIR 1 2" arrives as three, an
  // empty string as none.
  std::string cmd =
      path + " " + args + " >'" + dir.File("out") + "' 2>'" + dir.File("err") + "' </dev/null";
  int raw = std::system(cmd.c_str());
  // WEXITSTATUS means something only after a normal exit. A program the shell cannot find gives
  // 127, which fails the status check below.
  ASSERT_TRUE(WIFEXITED(raw)) << cmd << ": " << raw;
  EXPECT_EQ(WEXITSTATUS(raw), c.status) << cmd;
  std::string out = ReadFile(dir.File("out")), err = ReadFile(dir.File("err"));
  // The trailing blank keeps "dravlik-report" from matching the usage of "dravlik-report-fixture".
  std::string usage = "Usage: " + c.tool + " ";
  if (c.usageOnStdout) {
    EXPECT_THAT(out, ::testing::StartsWith(usage));
    EXPECT_EQ(err, "");
  } else {
    // The leading newline demands a message line before the usage.
    EXPECT_THAT(err, HasSubstr("\n" + usage));
    EXPECT_EQ(out, "");
  }
}

// Test names come from the row's index, Case0 to Case15, so a row inserted midway renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolUsage,
    ::testing::Values(ToolCase{"dravlik-report", "--help", 0, true},
                      ToolCase{"dravlik-report", "--bogus DIR", 2, false},
                      ToolCase{"dravlik-report", "--format", 2, false},
                      ToolCase{"dravlik-report", "--fleet", 2, false},
                      ToolCase{"dravlik-report", "--format prometheus --fleet DIR", 2, false},
                      ToolCase{"dravlik-report-fixture", "--help", 0, true},
                      ToolCase{"dravlik-report-fixture", "-h", 0, true},
                      ToolCase{"dravlik-report-fixture", "", 2, false},
                      ToolCase{"dravlik-report-fixture", "DIR lots", 2, false},
                      ToolCase{"dravlik-report-fixture", "--size DIR", 2, false},
                      ToolCase{"dravlik-report-fixture", "--fleet", 2, false},
                      ToolCase{"dravlik-report-fixture", "--fleet DIR 5", 2, false},
                      ToolCase{"dravlik-demo-peer", "--help", 0, true},
                      ToolCase{"dravlik-demo-peer", "", 2, false},
                      ToolCase{"dravlik-demo-peer", "DIR 0", 2, false},
                      ToolCase{"dravlik-demo-peer", "DIR 1 2", 2, false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });
#endif

}  // namespace
}  // namespace report
