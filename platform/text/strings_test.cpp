#include "platform/text/strings.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(ToLower, LowersAsciiCapitalsOnlyAndKeepsEveryOtherByte) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Encoding", "content-encoding"},
      {"HTTPS://API.Example.COM:443", "https://api.example.com:443"},
      {"@[`{ 09az", "@[`{ 09az"},                  // the neighbours of 'A'..'Z' and 'a'..'z'
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 É and é stay as they are
      {"\xFF\x80\xC0", "\xFF\x80\xC0"},            // negative chars: no lookup outside a table
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  static_assert(ToLower('Q') == 'q' && ToLower('q') == 'q' && ToLower('\xC9') == '\xC9');
}

TEST(Trim, DropsAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  example.com ", "example.com"},
      {"\ta b\r\n", "a b"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // a Latin-1 no-break space byte is not ASCII space
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

TEST(ParseDigits, ReadsOneToNineDigitsAndNothingElse) {
  struct Case {
    std::string_view in;
    int want;
  };
  const Case cases[] = {
      {"0", 0},         {"07", 7},          {"2027", 2027}, {"999999999", 999'999'999},
      {"", -1},         {"1234567890", -1},  // ten digits could overflow
      {"+1", -1},       {"-1", -1},         {" 1", -1},     {"1 ", -1},
      {"1a", -1},       {"/:", -1},  // the neighbours of '0' and '9'
      {"\xD9\xA3", -1},              // an Arabic-Indic digit is not an ASCII one
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDigits(c.in), c.want) << c.in;
  static_assert(ParseDigits("042") == 42);
}

}  // namespace
}  // namespace platform::text
