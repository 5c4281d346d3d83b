// The command line's spellings, values and usage errors, read without running a report.

#include "tools/report/command_line.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using test::T;
using ::testing::HasSubstr;

// A fixed now, so that spans back from it give known times: 90m is 15:00.
Millis now() { return T("2027-01-04 16:30:00.000"); }

// The defaults are those of a fresh Command, so a case lists only what its arguments change, and
// every field it leaves out is still checked. The designated initializers must follow the order of
// the fields.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  // Compared whole, so a reworded message has to be changed here as well.
  std::string error;  // the usage error ParseCommand returns; empty: none
  // What the command holds when there is no error.
  bool help = false;
  std::string format = "text";
  std::string csvPath = "", htmlPath = "", outputPath = "";
  bool fleet = false;
  std::vector<std::string> inputs = {};
  // since is the moment, sinceBack the length of a relative span; an absolute time sets the first
  // alone.
  std::optional<Millis> since = std::nullopt, sinceBack = std::nullopt;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of ParseCase. A
// failure then prints the case's name, not the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCommandTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandTest, ReadsTheSpellings) {
  const ParseCase& c = GetParam();
  platform::Result<Command> got = ParseCommand(c.args, now());
  // A failed parse returns no Command, so there are no fields to compare and the test ends here.
  if (!c.error.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  // Has to be an ASSERT: the lines below read the Command, which exists only on success.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->help, c.help);
  EXPECT_EQ(got->format, c.format);
  EXPECT_EQ(got->csvPath, c.csvPath);
  EXPECT_EQ(got->htmlPath, c.htmlPath);
  EXPECT_EQ(got->outputPath, c.outputPath);
  EXPECT_EQ(got->fleet, c.fleet);
  EXPECT_EQ(got->inputs, c.inputs);
  EXPECT_EQ(got->options.since, c.since);
  // Tells a span from an absolute time that falls on the same moment, which since alone can't do.
  EXPECT_EQ(got->sinceBack, c.sinceBack);
}

// The function at the end turns each case's name into part of the test's name, so names must be
// unique and made of letters, digits and underscores. Cases with an error leave the other fields
// at their defaults, as those aren't compared.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseCommandTest,
    ::testing::Values(
        ParseCase{.name = "Nothing"},
        ParseCase{.name = "ValueAfterEqualsOrNext",
                  .args = {"--format=json", "--csv", "p.csv", "-html", "p.html", "-output=o"},
                  .format = "json",
                  .csvPath = "p.csv",
                  .htmlPath = "p.html",
                  .outputPath = "o"},
        // The next argument is the value whatever it looks like.
        ParseCase{.name = "ValueThatLooksLikeAnOption",
                  .args = {"--csv", "--html", "d"},
                  .csvPath = "--html",
                  .inputs = {"d"}},
        ParseCase{.name = "EmptyValue", .args = {"--output=", "d"}, .inputs = {"d"}},
        ParseCase{.name = "LastValueWins",
                  .args = {"--format", "json", "--format", "prometheus"},
                  .format = "prometheus"},
        ParseCase{.name = "InputsAmongOptions",
                  .args = {"a", "--fleet", "b", "-", "--", "--format", "-x"},
                  .fleet = true,
                  .inputs = {"a", "b", "-", "--format", "-x"}},
        ParseCase{.name = "ShortHelp", .args = {"-h"}, .help = true},
        ParseCase{.name = "LongHelpOneDash", .args = {"-help"}, .help = true},
        // What follows --help is not read, not even a wrong option.
        ParseCase{.name = "HelpStopsTheReading",
                  .args = {"--csv", "c", "--help", "--bogus", "--format", "yaml"},
                  .help = true,
                  .csvPath = "c"},
        ParseCase{.name = "HelpAsAnInput", .args = {"--", "--help"}, .inputs = {"--help"}},
        ParseCase{.name = "AbsoluteSince",
                  .args = {"--since", "2027-01-04T12:00"},
                  .since = T("2027-01-04 12:00:00.000")},
        ParseCase{.name = "SinceSpanBack",
                  .args = {"--since", "90m"},
                  .since = T("2027-01-04 15:00:00.000"),
                  .sinceBack = 90 * 60'000},
        ParseCase{.name = "LetterWithTwoDashes", .args = {"--h"}, .error = "unknown option --h"},
        ParseCase{.name = "LetterWithValue", .args = {"-h=1"}, .error = "unknown option -h=1"},
        ParseCase{.name = "SwitchWithValue",
                  .args = {"--fleet=1", "d"},
                  .error = "unknown option --fleet=1"},
        ParseCase{
            .name = "HelpWithValue", .args = {"--help=1"}, .error = "unknown option --help=1"},
        ParseCase{.name = "ThreeDashes",
                  .args = {"---format", "json"},
                  .error = "unknown option ---format"},
        ParseCase{.name = "NoName", .args = {"--=x"}, .error = "unknown option --=x"},
        // Named without its dashes and the value it lacks.
        ParseCase{.name = "MissingValue",
                  .args = {"--format", "json", "-until"},
                  .error = "option --until needs a value"},
        // Of two wrong options, the first one given.
        ParseCase{.name = "FirstErrorWins",
                  .args = {"--format", "yaml", "--bogus"},
                  .error = "--format is text, json or prometheus (--html FILE and --csv FILE "
                           "write the page and the rows)"},
        ParseCase{.name = "UnknownBeforeBadValue",
                  .args = {"--bogus", "--format", "yaml"},
                  .error = "unknown option --bogus"},
        ParseCase{.name = "BadValueBeforeHelp",
                  .args = {"--bucket", "999us", "--help"},
                  .error = "invalid --bucket \"999us\": want a duration of 1ms or more"},
        ParseCase{.name = "FormatThatIsAFile",
                  .args = {"-format=csv"},
                  .error = "--format csv is a file: use --csv FILE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Filled by position in the table below, so the order of the fields matters.
struct CheckCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // empty: none
};

// As for ParseCase: the name is shown when a case fails.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckCommandTest : public ::testing::TestWithParam<CheckCase> {};

// Goes through ParseCommand rather than building a Command by hand, so the checks see what a real
// command line gives them.
TEST_P(CheckCommandTest, TellsTheFirstConflict) {
  const CheckCase& c = GetParam();
  platform::Result<Command> got = ParseCommand(c.args, now());
  // Each case must parse without an error, or the message compared below would not be
  // CheckCommand's.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // One comparison serves both outcomes, as an Error that holds no failure has an empty message.
  EXPECT_EQ(CheckCommand(*got).Message(), c.error);
}

// Several cases break two rules at once to pin the order of the checks. In FleetCsvBeforeFormat
// the format stands first on the line, yet --csv is reported: the order is CheckCommand's, not
// that of the arguments. SinceEqualsUntil puts both ends at 15:30 and must pass.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckCommandTest,
    ::testing::Values(
        CheckCase{"OneMachine", {"--csv", "c", "--format", "prometheus"}, ""},
        CheckCase{"Fleet", {"--fleet", "--html", "h", "a", "b"}, ""},
        CheckCase{"SinceEqualsUntil", {"--since", "1h", "--until", "1h"}, ""},
        CheckCase{"SinceAfterUntilBeforeFleet",
                  {"--fleet", "--csv", "c", "--since", "2027-01-02", "--until", "2027-01-01"},
                  "--since 2027-01-02 00:00:00.000 is after --until 2027-01-01 00:00:00.000"},
        CheckCase{"FleetCsvBeforeFormat",
                  {"--fleet", "--format", "prometheus", "--csv", "c"},
                  "--csv is for one machine's logs, not --fleet"},
        CheckCase{"FleetFormatBeforeInputs",
                  {"--fleet", "--format", "prometheus"},
                  "--format prometheus is for one machine's logs"},
        CheckCase{"FleetWithoutFolders", {"--fleet"}, "--fleet needs one folder per machine"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every option of the table is in the usage text, at the start of a line.
TEST(Usage, ListsEveryOption) {
  // Built once from the same table that ParseCommand searches, so the text is checked as users get
  // it.
  const std::string usage = Usage();
  // Written out by hand, so a new row of the table has to be added here to be covered. --help is
  // left out because its row has no usage lines.
  for (const char* option :
       {"--format", "--output", "--csv", "--html", "--since", "--until", "--bucket", "--fleet"}) {
    // The line break and two spaces tie the match to the start of an option's own line, as --csv
    // and --html are also mentioned inside other lines' text. The space after the name rules out a
    // longer name that merely begins the same way.
    EXPECT_THAT(usage, HasSubstr(std::string("\n  ") + option + " ")) << option;
  }
  // These two hold the fixed parts in place around the rows: the head opens the text and the exit
  // statuses close it, line end included.
  EXPECT_TRUE(usage.starts_with("Usage: dravlik-report [options]"));
  EXPECT_TRUE(usage.ends_with("3 for an internal failure.\n"));
}

}  // namespace
}  // namespace report
