/*
 * Checks the compact duration text against a table of nanosecond counts, and the conversion from
 * chrono types. Each row goes through both FormatDuration and the fmt formatter, so the two must
 * agree.
 */
#include "platform/time/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct FormatCase {
  int64_t ns;
  const char* want;
};

class FormatDurationTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatDurationTest, PrintsCompactForm) {
  EXPECT_EQ(FormatDuration(Duration(GetParam().ns)), GetParam().want);
  EXPECT_EQ(fmt::format("{}", Duration(GetParam().ns)), GetParam().want);
}

// The rows sit on both sides of each unit switch: 999 stays in ns while 1,000 becomes 1µs. From
// one minute up, smaller units are kept even when zero, hence 2m0s. The minimum's magnitude, 2^63,
// has no positive int64 counterpart, so its row ends in 808 where the maximum ends in 807.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatDurationTest,
    testing::Values(FormatCase{0, "0s"}, FormatCase{1, "1ns"}, FormatCase{999, "999ns"},
                    FormatCase{1'000, "1\u00b5s"}, FormatCase{1'500, "1.5\u00b5s"},
                    FormatCase{12'345, "12.345\u00b5s"}, FormatCase{999'999, "999.999\u00b5s"},
                    FormatCase{1'000'000, "1ms"}, FormatCase{250'000'000, "250ms"},
                    FormatCase{1'000'001, "1.000001ms"}, FormatCase{999'999'999, "999.999999ms"},
                    FormatCase{1'000'000'000, "1s"}, FormatCase{1'500'000'000, "1.5s"},
                    FormatCase{2'000'000'000, "2s"}, FormatCase{1'000'000'001, "1.000000001s"},
                    FormatCase{59'000'000'000, "59s"}, FormatCase{120'000'000'000, "2m0s"},
                    FormatCase{61'500'000'000, "1m1.5s"}, FormatCase{3'600'000'000'000, "1h0m0s"},
                    FormatCase{3'723'500'000'000, "1h2m3.5s"},
                    FormatCase{100 * 3'600'000'000'000, "100h0m0s"},
                    FormatCase{-1'500'000'000, "-1.5s"}, FormatCase{-999, "-999ns"},
                    FormatCase{-1'500, "-1.5\u00b5s"},
                    FormatCase{std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
                    FormatCase{std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"}));

// The table spells the sign with the same escape as the formatter, so both would change together
// under another literal encoding. Writing the bytes out pins the output to UTF-8.
TEST(Duration, MicroSignIsU00B5) {
  EXPECT_EQ(FormatDuration(Duration(1'500)), "1.5\xc2\xb5s");
}

TEST(Duration, ConvertsFromChrono) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Duration(2s), 2 * Second);
  EXPECT_EQ(Duration(250ms).Nanoseconds(), 250'000'000);
}

}  // namespace
}  // namespace platform
