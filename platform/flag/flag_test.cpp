/*
 * Drives the option parser at two levels and checks outcomes, bound variables, leftover arguments
 * and written text. Most tests use a FlagSet of their own whose messages go to a CaptureWriter;
 * two tables of argument vectors, one for parses that succeed and one for parses that stop early,
 * run against the same five registered options. The last group goes through Parse(argc, argv) and
 * the process-wide set, which is registered during static initialisation and shared by those
 * tests. Since that entry point ends the process on help or error, those two outcomes are checked
 * as exit tests.
 */
#include "platform/flag/flag.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform::flag {
namespace {

using namespace std::chrono_literals;

using testsupport::CaptureWriter;

// The probe's options, registered in its order, with a stand-in default host.
struct Settings {
  // Field order matters: defaults() and the "all five" case fill this struct by position, four
  // texts first and the duration last. Swapping two of the texts would still compile but would
  // move expected values to the wrong option.
  std::string host, uri, method, data;
  Duration itv;
};

// Hands the addresses of the fields of s to the set, so s must stay in place while the set is
// parsed. The defaults are written into s here, before any parse.
void registerProbeOptions(FlagSet& set, Settings& s) {
  set.StringVar(&s.host, "host", "gateway.example", "server host");
  set.StringVar(&s.uri, "uri", "/api/gateway", "request uri");
  set.DurationVar(&s.itv, "itv", 2s, "request interval");
  set.StringVar(&s.method, "method", "GET", "request method");
  set.StringVar(&s.data, "data", "", "request data");
}

// The options stand in order of name, data to uri, although registration starts with host and ends
// with data. The data entry has no default part because its default is the empty text. The first
// line must match the name given to the set in the fixture.
const char kProbeUsage[] =
    "Usage of /opt/dravlik/dravlik:\n"
    "  -data string\n"
    "    \trequest data\n"
    "  -host string\n"
    "    \tserver host (default \"gateway.example\")\n"
    "  -itv duration\n"
    "    \trequest interval (default 2s)\n"
    "  -method string\n"
    "    \trequest method (default \"GET\")\n"
    "  -uri string\n"
    "    \trequest uri (default \"/api/gateway\")\n";

// Google Test builds a new fixture for each test, so values set by one parse, leftover arguments
// and captured output don't carry over to the next table case.
class ProbeFlags : public testing::Test {
 protected:
  // Declared before set because members are initialised in declaration order and the set's
  // initialiser takes this pointer. The test keeps its own share so that it can read what the set
  // wrote.
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  FlagSet set{"/opt/dravlik/dravlik", out};
  Settings s;
  void SetUp() override { registerProbeOptions(set, s); }
};

TEST_F(ProbeFlags, UsageTextHasExactLayout) { EXPECT_EQ(set.Usage(), kProbeUsage); }

// No parse happens here: the values must already be in the bound variables once registration
// returns.
TEST_F(ProbeFlags, RegistrationSetsDefaults) {
  EXPECT_EQ(s.host, "gateway.example");
  EXPECT_EQ(s.uri, "/api/gateway");
  EXPECT_EQ(s.itv, 2 * Second);
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.data, "");
}

// One successful parse: want holds the full expected state of the variables, not just the changed
// ones, and rest is what Args() must return.
struct OkCase {
  const char* what;
  std::vector<std::string> args;
  Settings want;
  std::vector<std::string> rest;
};

// Google Test finds this by argument-dependent lookup and prints the case's label for the
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const OkCase& c, std::ostream* os) { *os << c.what; }

// Must repeat the defaults of registerProbeOptions. Values go by field order, so "GET" and "" are
// method and data, and the duration comes last although it is registered third.
Settings defaults() { return {"gateway.example", "/api/gateway", "GET", "", 2 * Second}; }
// Applies one change to a copy of the defaults, so a table row states only what differs. The
// parameter is a plain function pointer, which a lambda converts to only when it captures nothing.
Settings with(void (*change)(Settings&)) {
  Settings s = defaults();
  change(s);
  return s;
}

// Adds the parameter through WithParamInterface because ProbeFlags already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class ParseOk : public ProbeFlags, public testing::WithParamInterface<OkCase> {};

TEST_P(ParseOk, SetsValuesAndKeepsTheRest) {
  const OkCase& c = GetParam();
  // Stops the test on a wrong outcome, since the variables would then say little, and shows the
  // captured message, which names the rejected argument.
  ASSERT_EQ(set.Parse(c.args), ParseOutcome::kOk) << out->Got();
  EXPECT_EQ(out->Got(), "");
  // All five fields are compared in each case, so an option that writes into another option's
  // variable is noticed even when its own value is right.
  EXPECT_EQ(s.host, c.want.host);
  EXPECT_EQ(s.uri, c.want.uri);
  EXPECT_EQ(s.itv, c.want.itv);
  EXPECT_EQ(s.method, c.want.method);
  EXPECT_EQ(s.data, c.want.data);
  EXPECT_EQ(set.Args(), c.rest);
}

// The name ends at the first equals sign, so "-data=a=b=c" gives data the value "a=b=c". A
// separate value is taken whatever it looks like: in "-method -data" the second argument is the
// method, not an option. Among arguments that end the options, "--" is dropped while "-", an empty
// text and an ordinary word stay in rest. What follows them isn't examined, so "-bogus" after
// "pos" is no error.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseOk,
    testing::Values(
        OkCase{"no arguments", {}, defaults(), {}},
        OkCase{"one dash, separate value",
               {"-host", "a.example"},
               with([](Settings& s) { s.host = "a.example"; }),
               {}},
        OkCase{"two dashes, separate value",
               {"--host", "a.example"},
               with([](Settings& s) { s.host = "a.example"; }),
               {}},
        OkCase{"one dash, joined value", {"-uri=/x"}, with([](Settings& s) { s.uri = "/x"; }), {}},
        OkCase{
            "two dashes, joined value", {"--uri=/x"}, with([](Settings& s) { s.uri = "/x"; }), {}},
        OkCase{"value keeps later equals signs",
               {"-data=a=b=c"},
               with([](Settings& s) { s.data = "a=b=c"; }),
               {}},
        OkCase{"empty joined value", {"-method="}, with([](Settings& s) { s.method = ""; }), {}},
        OkCase{
            "empty separate value", {"-method", ""}, with([](Settings& s) { s.method = ""; }), {}},
        OkCase{"value of any text",
               {"-data", "{\"k\": \"v\"}\n\t\u00e9"},
               with([](Settings& s) { s.data = "{\"k\": \"v\"}\n\t\u00e9"; }),
               {}},
        OkCase{"value that looks like an option",
               {"-method", "-data"},
               with([](Settings& s) { s.method = "-data"; }),
               {}},
        OkCase{"duration", {"-itv", "500ms"}, with([](Settings& s) { s.itv = 500ms; }), {}},
        OkCase{"joined duration", {"--itv=1m30s"}, with([](Settings& s) { s.itv = 90s; }), {}},
        OkCase{"negative duration", {"-itv", "-3s"}, with([](Settings& s) { s.itv = -3s; }), {}},
        OkCase{"lone zero duration",
               {"-itv", "0"},
               with([](Settings& s) { s.itv = Duration(0); }),
               {}},
        OkCase{"last value wins",
               {"-host", "a", "--host=b", "-itv", "1s", "-itv=3s"},
               with([](Settings& s) {
                 // Both spellings reach the same option: "-host a" is replaced by "--host=b", and
                 // the 1s interval by 3s.
                 s.host = "b";
                 s.itv = 3s;
               }),
               {}},
        OkCase{"all five",
               {"-host", "h", "-uri", "/u", "-itv", "1.5s", "-method", "POST", "-data", "d"},
               Settings{"h", "/u", "POST", "d", 1500ms},
               {}},
        OkCase{"stops at first non-option", {"x", "-itv", "5s"}, defaults(), {"x", "-itv", "5s"}},
        OkCase{"stops after options at non-option",
               {"-host", "a", "pos", "-bogus"},
               with([](Settings& s) { s.host = "a"; }),
               {"pos", "-bogus"}},
        OkCase{"stops at lone dash", {"-", "-itv", "5s"}, defaults(), {"-", "-itv", "5s"}},
        OkCase{"stops at empty argument", {"", "-itv", "5s"}, defaults(), {"", "-itv", "5s"}},
        OkCase{"double dash ends options and is dropped",
               {"-uri", "/a", "--", "-itv", "5s"},
               with([](Settings& s) { s.uri = "/a"; }),
               {"-itv", "5s"}},
        OkCase{"trailing double dash", {"--"}, defaults(), {}}));

// One parse that ends early. Help and errors share this type because both finish by writing the
// usage text.
struct FailCase {
  const char* what;
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string line;  // the error line before the usage text; empty for help
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class ParseStops : public ProbeFlags, public testing::WithParamInterface<FailCase> {};

TEST_P(ParseStops, WritesLineThenUsageInOneWrite) {
  const FailCase& c = GetParam();
  EXPECT_EQ(set.Parse(c.args), c.outcome);
  // Help has no line of its own, so its expected output is the usage text alone; an error line is
  // followed by one line break and then the usage.
  std::string want = c.line.empty() ? std::string(kProbeUsage) : c.line + "\n" + kProbeUsage;
  EXPECT_EQ(out->Got(), want);
  // The text would compare equal even if line and usage were written separately, so the count is
  // what pins down the single write.
  EXPECT_EQ(out->Writes().size(), 1u);
}

// Arguments are handled from left to right, so "-help" ends the parse before "-bogus" is seen. In
// that case "-itv 5s" has already been read, yet the expected usage still says "default 2s": the
// text shows the registered default, not the variable's current value.
INSTANTIATE_TEST_SUITE_P(Help, ParseStops,
                         testing::Values(FailCase{"-h", {"-h"}, ParseOutcome::kHelp, ""},
                                         FailCase{"-help", {"-help"}, ParseOutcome::kHelp, ""},
                                         FailCase{"--h", {"--h"}, ParseOutcome::kHelp, ""},
                                         FailCase{"--help", {"--help"}, ParseOutcome::kHelp, ""},
                                         FailCase{"help after options, before an unknown one",
                                                  {"-itv", "5s", "-help", "-bogus"},
                                                  ParseOutcome::kHelp,
                                                  ""}));

// Messages about a parsed name show it with one dash however it was typed, so "--bogus=1" is
// reported as "-bogus"; syntax errors repeat the whole argument, as in "--=x". A duration needs a
// unit, so "5" fails although "0" is accepted by the successful cases. Counted in nanoseconds,
// 3000000h is about 1.08e19, above the int64 maximum of about 9.22e18. Bad values are quoted with
// escapes, which keeps control characters out of the message.
INSTANTIATE_TEST_SUITE_P(
    Errors, ParseStops,
    testing::Values(
        FailCase{
            "undefined", {"-bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus"},
        FailCase{"undefined, two dashes and a value",
                 {"--bogus=1"},
                 ParseOutcome::kError,
                 "flag provided but not defined: -bogus"},
        FailCase{"undefined after defined",
                 {"-host", "a", "-x", "1"},
                 ParseOutcome::kError,
                 "flag provided but not defined: -x"},
        FailCase{"names are case-sensitive",
                 {"-HOST", "a"},
                 ParseOutcome::kError,
                 "flag provided but not defined: -HOST"},
        FailCase{
            "text option last", {"-host"}, ParseOutcome::kError, "flag needs an argument: -host"},
        FailCase{"duration option last",
                 {"-uri", "/a", "--itv"},
                 ParseOutcome::kError,
                 "flag needs an argument: -itv"},
        FailCase{"bad duration",
                 {"-itv", "abc"},
                 ParseOutcome::kError,
                 "invalid value \"abc\" for flag -itv: parse error"},
        FailCase{"empty duration",
                 {"-itv="},
                 ParseOutcome::kError,
                 "invalid value \"\" for flag -itv: parse error"},
        FailCase{"duration missing unit",
                 {"--itv", "5"},
                 ParseOutcome::kError,
                 "invalid value \"5\" for flag -itv: parse error"},
        FailCase{"duration past int64",
                 {"-itv=3000000h"},
                 ParseOutcome::kError,
                 "invalid value \"3000000h\" for flag -itv: parse error"},
        FailCase{"value quoted with escapes",
                 {"-itv", "a\"b\\c\td\x01"},
                 ParseOutcome::kError,
                 "invalid value \"a\\\"b\\\\c\\td\\x01\" for flag -itv: parse error"},
        FailCase{"three dashes", {"---x"}, ParseOutcome::kError, "bad flag syntax: ---x"},
        FailCase{"empty name with value", {"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x"},
        FailCase{"two dashes, empty name with value",
                 {"--=x"},
                 ParseOutcome::kError,
                 "bad flag syntax: --=x"},
        FailCase{"bad syntax after good options",
                 {"-host", "a", "---"},
                 ParseOutcome::kError,
                 "bad flag syntax: ---"}));

// Built-in help applies only when no option has the name. Once registered, both names take values
// like other options and no usage text is written.
TEST(FlagSet, OptionsNamedHOrHelpAreOrdinaryOptions) {
  auto out = std::make_shared<CaptureWriter>();
  FlagSet set("prog", out);
  std::string h, help;
  set.StringVar(&h, "h", "", "host");
  set.StringVar(&help, "help", "", "help text");
  ASSERT_EQ(set.Parse({"-h", "x", "--help=y"}), ParseOutcome::kOk);
  EXPECT_EQ(h, "x");
  EXPECT_EQ(help, "y");
  EXPECT_EQ(out->Got(), "");
}

// Registration order is b, a, c, d, so the sorted output shows that names decide the order. The
// default of 90s prints as 1m30s, while the zero duration and the empty text print no default
// part.
TEST(FlagSet, UsageShowsOnlyNonZeroDefaultsInTheirPrintedForm) {
  FlagSet set("p", std::make_shared<CaptureWriter>());
  std::string a, b;
  Duration c, d;
  set.StringVar(&a, "b-text", "say \"hi\"\n", "quoted");
  set.DurationVar(&c, "a-dur", 90s, "compact");
  set.DurationVar(&d, "c-zero", Duration(0), "zero");
  set.StringVar(&b, "d-empty", "", "empty");
  EXPECT_EQ(set.Usage(),
            "Usage of p:\n"
            "  -a-dur duration\n"
            "    \tcompact (default 1m30s)\n"
            "  -b-text string\n"
            "    \tquoted (default \"say \\\"hi\\\"\\n\")\n"
            "  -c-zero duration\n"
            "    \tzero\n"
            "  -d-empty string\n"
            "    \tempty\n");
}

// The second parse has no arguments, so anything left in Args() could only come from the first
// one.
TEST(FlagSet, ArgsAreResetByEachParse) {
  FlagSet set("p", std::make_shared<CaptureWriter>());
  ASSERT_EQ(set.Parse({"a", "b"}), ParseOutcome::kOk);
  ASSERT_EQ(set.Parse({}), ParseOutcome::kOk);
  EXPECT_TRUE(set.Args().empty());
}

// The first "host" succeeds and makes the next two registrations duplicates. Names are shared
// across option types, so a duration can't reuse the name of a text option either.
TEST(FlagSet, RejectsBadOrRepeatedNamesAtRegistration) {
  FlagSet set("p", std::make_shared<CaptureWriter>());
  std::string v;
  Duration d;
  set.StringVar(&v, "host", "", "");
  EXPECT_THROW(set.StringVar(&v, "host", "", ""), std::logic_error);
  EXPECT_THROW(set.DurationVar(&d, "host", Duration(0), ""), std::logic_error);
  EXPECT_THROW(set.StringVar(&v, "", "", ""), std::logic_error);
  EXPECT_THROW(set.StringVar(&v, "-x", "", ""), std::logic_error);
  EXPECT_THROW(set.StringVar(&v, "a=b", "", ""), std::logic_error);
}

// The process-wide set, registered at static-initialisation time as the program does.
std::string cmdHost;
Duration cmdItv;
// Variables in one source file are initialised in order of definition, so this must stay below
// cmdHost and cmdItv: earlier, the lambda would assign to a string not yet constructed. The bool
// exists to give the registration calls an initialiser to run in.
const bool cmdRegistered = [] {
  StringVar(&cmdHost, "host", "gateway.example", "server host");
  DurationVar(&cmdItv, "itv", 2s, "request interval");
  return true;
}();

// The name comes from the first argument the tests pass, and the list holds just the two options
// registered above. Registering another option in the process-wide set within this test program
// would change this text.
const char kCmdUsage[] =
    "Usage of ./dravlik:\n"
    "  -host string\n"
    "    \tserver host (default \"gateway.example\")\n"
    "  -itv duration\n"
    "    \trequest interval (default 2s)\n";

// Takes args by value because argv needs writable char pointers; they point into this copy and are
// valid until the function returns. The first element plays the program name. The closing null
// pointer follows the convention for argv and isn't counted in argc.
void parseCommandLine(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parse(static_cast<int>(args.size()), argv.data());
}

// Reads the shared variables before a successful parse has changed them in this process, so it
// depends on running ahead of SuccessReturnsWithValuesSet. The exit tests between them parse in a
// child process and leave these values alone.
TEST(CommandLine, RegisteredAtStaticInitialisation) {
  ASSERT_TRUE(cmdRegistered);
  EXPECT_EQ(cmdHost, "gateway.example");
  EXPECT_EQ(cmdItv, 2 * Second);
}

// EXPECT_EXIT runs the statement in a child process and matches what it wrote to standard error.
// Eq compares the whole text, so extra output fails the test too.
TEST(CommandLine, HelpPrintsUsageToStandardErrorAndExitsZero) {
  EXPECT_EXIT(parseCommandLine({"./dravlik", "-help"}), testing::ExitedWithCode(0),
              testing::Eq(std::string(kCmdUsage)));
}

TEST(CommandLine, ErrorPrintsLineAndUsageAndExitsTwo) {
  EXPECT_EXIT(
      parseCommandLine({"./dravlik", "-itv", "abc"}), testing::ExitedWithCode(2),
      testing::Eq("invalid value \"abc\" for flag -itv: parse error\n" + std::string(kCmdUsage)));
}

// Runs in the test process itself, so the changed values, name and arguments stay in the
// process-wide set afterwards.
TEST(CommandLine, SuccessReturnsWithValuesSet) {
  parseCommandLine({"./dravlik", "-host", "a.example", "-itv=5s", "rest"});
  EXPECT_EQ(cmdHost, "a.example");
  EXPECT_EQ(cmdItv, 5 * Second);
  EXPECT_EQ(CommandLine().Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(CommandLine().Name(), "./dravlik");
}

}  // namespace
}  // namespace platform::flag
