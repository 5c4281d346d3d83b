/*
 * Checks ParseDuration with one table of texts that must give an exact nanosecond count and one of
 * texts that must be refused. A last test feeds FormatDuration's output back into the parser,
 * tying the two functions together. The refusal table asks only for some non-empty message, so
 * rewording an error does not break it.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/time/duration.h"

namespace platform {
namespace {

struct ValidCase {
  const char* text;
  int64_t ns;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the case's text
// in place of the struct's raw bytes.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseDurationValid : public testing::TestWithParam<ValidCase> {};

TEST_P(ParseDurationValid, ReadsExactNanoseconds) {
  Result<Duration> got = ParseDuration(GetParam().text);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Nanoseconds(), GetParam().ns);
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// In the row with thirty 3s, the exact product is just under 20,000,000,000 ns and truncates to
// 19,999,999,999; rounding would give the wrong count. The row of leading zeros shows that the
// overflow check looks at the value and not at the number of digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDurationValid,
    testing::Values(
        // A lone zero, with or without sign, needs no unit.
        ValidCase{"0", 0}, ValidCase{"+0", 0}, ValidCase{"-0", 0}, ValidCase{"0s", 0},
        ValidCase{"-0s", 0},
        // Every unit, both micro spellings included.
        ValidCase{"7ns", 7}, ValidCase{"7us", 7'000}, ValidCase{"7\u00b5s", 7'000},
        ValidCase{"7\u03bcs", 7'000}, ValidCase{"500ms", 500'000'000},
        ValidCase{"2s", 2'000'000'000}, ValidCase{"3m", 180'000'000'000},
        ValidCase{"1h", 3'600'000'000'000},
        // Signs and fractions.
        ValidCase{"+5s", 5'000'000'000}, ValidCase{"-3s", -3'000'000'000},
        ValidCase{"1.5s", 1'500'000'000}, ValidCase{".5s", 500'000'000},
        ValidCase{"1.s", 1'000'000'000}, ValidCase{"-1.5h", -5'400'000'000'000},
        ValidCase{"0.000000001s", 1}, ValidCase{"1.5ns", 1},  // below a nanosecond truncates
        // Several pieces, in any order, units repeated.
        ValidCase{"1m30s", 90'000'000'000}, ValidCase{"1h2m3.5s", 3'723'500'000'000},
        ValidCase{"30s1m", 90'000'000'000}, ValidCase{"1s1s", 2'000'000'000},
        ValidCase{"1.5s250ms", 1'750'000'000}, ValidCase{"-1m30s", -90'000'000'000},
        // Fractions exact where floating point would lose nanoseconds.
        ValidCase{"0.1h", 360'000'000'000}, ValidCase{"1.000000001s", 1'000'000'001},
        ValidCase{"2562047.788015215h", 9'223'372'036'854'774'000},
        ValidCase{"0.333333333333333333333333333333m", 19'999'999'999},
        ValidCase{"0.000000000000000000000000000001h", 0},
        ValidCase{"00000000000000000000000000000001s", 1'000'000'000},
        // The ends of the range.
        ValidCase{"9223372036854775807ns", kMax}, ValidCase{"-9223372036854775808ns", kMin},
        ValidCase{"2562047h47m16.854775807s", kMax}, ValidCase{"-2562047h47m16.854775808s", kMin},
        ValidCase{"9223372036.854775807s", kMax}));

class ParseDurationInvalid : public testing::TestWithParam<const char*> {};

TEST_P(ParseDurationInvalid, IsAnError) {
  Result<Duration> got = ParseDuration(GetParam());
  ASSERT_FALSE(got.ok()) << "parsed as " << got->Nanoseconds();
  EXPECT_FALSE(got.error().Message().empty());
}

// "00" fails because only a single 0 may omit its unit, and "1.5.5s" because the second point ends
// the unit text while it is still empty. 9223372036854775808ns is 2^63, which passes the magnitude
// checks shared with negative values and is refused only by the final check for positive ones. In
// the last row each piece fits alone but their sum does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDurationInvalid,
    testing::Values("", "+", "-", "1", "00", "-1", "1.5", "s", ".s", ".", "1.5.5s", "abc", "1x",
                    "1 s", " 1s", "1s ", "1S", "1sec", "1hr", "1m30", "--1s", "+-1s", "1e3s",
                    "1,5s", "\u00b5s", "1\u00b5", "1\xb5s",
                    // Past the int64 nanosecond range, by a little and by a lot.
                    "9223372036854775808ns", "-9223372036854775809ns", "2562047h47m16.854775808s",
                    "9223372036.854775808s", "2562048h", "9223372036854775807s",
                    "99999999999999999999ns", "100000000000000000000000h",
                    "9223372036854775807ns1ns", "2562047h2562047h"));

// The values cover plain and fractional units, several pieces, a sign ahead of several pieces (-90
// s prints as -1m30s) and both ends of the range.
TEST(ParseDuration, RoundTripsTheCompactForm) {
  for (int64_t ns : {int64_t{1}, int64_t{1'500}, int64_t{250'000'000}, int64_t{1'000'000'001},
                     int64_t{3'723'500'000'000}, int64_t{-90'000'000'000}, kMax, kMin}) {
    std::string text = FormatDuration(Duration(ns));
    Result<Duration> got = ParseDuration(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(got->Nanoseconds(), ns) << text;
  }
}

}  // namespace
}  // namespace platform
