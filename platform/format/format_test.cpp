/*
 * Pins the exact bytes produced by the List and Rune formatters, ValidUtf8 and Quote. Expected
 * values are written as byte escapes where encoding matters, so the checks don't depend on the
 * encoding of the source file. The two text functions are run on some of the same malformed
 * sequences, which shows where one replaces and the other escapes.
 */
#include "platform/format/format.h"

#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Format, ListsPrintBracketedAndSpaceSeparated) {
  // The vectors are named because List holds only a reference to its vector.
  const std::vector<std::string> two{"1.2.3.4", "5.6.7.8"}, none, blank{"", "a"};
  EXPECT_EQ(fmt::format("{}", List{two}), "[1.2.3.4 5.6.7.8]");
  EXPECT_EQ(fmt::format("{}", List{none}), "[]");
  EXPECT_EQ(fmt::format("{}", List{blank}), "[ a]");
  // The standard type keeps {fmt}'s own form in a file that includes its ranges support.
  EXPECT_EQ(fmt::format("{}", two), "[\"1.2.3.4\", \"5.6.7.8\"]");
}

TEST(Format, RunePrintsUtf8) {
  EXPECT_EQ(fmt::format("task {} x", Rune{'A'}), "task A x");
  EXPECT_EQ(fmt::format("{}", Rune{0xB5}), "\xc2\xb5");
  EXPECT_EQ(fmt::format("{}", Rune{0x1F600}), "\xf0\x9f\x98\x80");
  // A surrogate has no UTF-8 form, so the bytes of U+FFFD are expected.
  EXPECT_EQ(fmt::format("{}", Rune{0xD800}), "\xef\xbf\xbd");
}

// Line breaks inside an argument pass through "{}" unchanged; escaping happens only where a caller
// uses Quote.
TEST(Format, IntegersAndTextMixLikeTheMessages) {
  EXPECT_EQ(fmt::format("{}{}", Rune{'B'}, int64_t{17}), "B17");
  EXPECT_EQ(fmt::format("got http code {} (09903), raw: {}", 404, "x\r\ny"),
            "got http code 404 (09903), raw: x\r\ny");
}

TEST(Format, ValidUtf8ReplacesOnlyBytesThatAreNotUtf8) {
  // Some literals are split, as in "a\x9b" "b", because a hex escape takes in all hex digits that
  // follow and would swallow the b. Each rejected byte gives its own replacement, so the
  // three-byte surrogate becomes three.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \x1b[31m text", "plain \x1b[31m text"},  // control bytes are valid UTF-8
      {"\xc2\xb5 \xf0\x9f\x98\x80", "\xc2\xb5 \xf0\x9f\x98\x80"},
      {"a\x9b" "b", "a\xef\xbf\xbd" "b"},  // a lone continuation byte
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidUtf8(in), want) << Quote(in);
}

// Both fields are std::string so that a case can contain a NUL byte, which needs the constructor
// with an explicit length.
struct QuoteCase {
  std::string in;
  std::string want;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesLikeADoubleQuotedLiteral) { EXPECT_EQ(Quote(GetParam().in), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteTest,
    testing::Values(QuoteCase{"", "\"\""}, QuoteCase{"abc", "\"abc\""},
                    QuoteCase{"GET", "\"GET\""}, QuoteCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                    QuoteCase{"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
                    QuoteCase{std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
                    QuoteCase{"\xc2\xb5s", "\"\xc2\xb5s\""},
                    QuoteCase{"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
                    QuoteCase{"\xff", "\"\\xff\""}, QuoteCase{"\xc2", "\"\\xc2\""},
                    QuoteCase{"\xc0\xaf", "\"\\xc0\\xaf\""},
                    QuoteCase{"\xc2\x85", "\"\\u0085\""},
                    QuoteCase{"\xe2\x80\xa8", "\"\\u2028\""}));

}  // namespace
}  // namespace platform
