// Time stamps as the log writes them, the times the command line takes, and spans in
// milliseconds.

#include "tools/report/records/records.h"

#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "tools/report/testing/records_util.h"

namespace report {
namespace {

using test::T;

TEST(Stamp, RoundTripsAndRefusesWhatIsNotTheLayout) {
  // The samples cover a leap day and both sides of zero: the last one is -1 ms.
  for (std::string_view s : {"2026-12-15 16:03:13.042", "2024-02-29 23:59:59.999",
                             "1970-01-01 00:00:00.000", "1969-12-31 23:59:59.999"}) {
    auto t = ParseStamp(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatStamp(*t), s);
  }
  // One day is 86,400,000 ms, and the stamps differ by one millisecond more.
  EXPECT_EQ(*ParseStamp("2026-12-15 16:03:13.042") - *ParseStamp("2026-12-14 16:03:13.041"),
            86'400'001);
  // Each text breaks one rule, such as month 13, hour 24 or a letter in the seconds. The "T" form
  // is refused here, though ParseTimeArg takes it.
  for (std::string_view s :
       {"2026-12-15 16:03:13", "2026-13-15 16:03:13.042", "2023-02-29 10:00:00.000",
        "2026-12-15 24:00:00.000", "2026-12-15 16:60:00.000", "2026-12-15T16:03:13.042",
        "2026-12-15 16:03:1x.042", ""}) {
    EXPECT_FALSE(ParseStamp(s)) << s;
  }
}

TEST(Stamp, TimeArgumentsMayLeaveOutTheFinerParts) {
  EXPECT_EQ(*ParseTimeArg("2026-12-15"), T("2026-12-15 00:00:00.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15 10:05"), T("2026-12-15 10:05:00.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15T10:05:07"), T("2026-12-15 10:05:07.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15 10:05:07.250"), T("2026-12-15 10:05:07.250"));
  EXPECT_FALSE(ParseTimeArg("yesterday").ok());
  // An hour without minutes has 13 characters, a length that is not completed, so ParseStamp
  // refuses it.
  EXPECT_FALSE(ParseTimeArg("2026-12-15 10").ok());
}

TEST(Durations, MillisecondsFormatExactlyAtAnySize) {
  EXPECT_EQ(FormatMillis(0), "0s");
  EXPECT_EQ(FormatMillis(250), "250ms");
  EXPECT_EQ(FormatMillis(3'723'500), "1h2m3.5s");
  // This span is 253,402,300,799,999 ms, past the nanosecond range, so it takes the branch that
  // formats by hand.
  EXPECT_EQ(FormatMillis(T("9999-12-31 23:59:59.999") - T("1970-01-01 00:00:00.000")),
            "70389527h59m59.999s");
  // The same branch with a minus sign, and .990 shortened to .99.
  EXPECT_EQ(FormatMillis(T("1970-01-01 00:00:00.000") - T("9999-12-31 23:59:59.990")),
            "-70389527h59m59.99s");
  // Saturation lands on the largest whole millisecond, slightly below INT64_MAX nanoseconds.
  EXPECT_EQ(ToDuration(INT64_MAX / 2).Nanoseconds(), INT64_MAX / 1'000'000 * 1'000'000);
}

}  // namespace
}  // namespace report
