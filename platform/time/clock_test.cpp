/*
 * Exercises conversions between UTC calendar fields and Time, the local-zone breakdown and the RFC
 * 3339 text. Most tests build a Time with FromUtcCivil and break it down again, so a mistake in
 * either direction shows up as a field that differs. The text test fills a CivilTime by hand and
 * needs no conversion.
 */
#include "platform/time/clock.h"

#include <cstdlib>
#include <ctime>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform {
namespace {

TEST(Clock, FromUtcCivilRoundTripsThroughInUtc) {
  auto t = FromUtcCivil(2024, 2, 29, 23, 59, 58, 123'456'789);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  CivilTime c = InUtc(*t);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.minute, 59);
  EXPECT_EQ(c.second, 58);
  EXPECT_EQ(c.nanosecond, 123'456'789);
  // 31 days of January plus 29 makes 60, because yearDay counts from 1.
  EXPECT_EQ(c.yearDay, 60);
  EXPECT_EQ(c.utcOffsetSeconds, 0);
}

TEST(Clock, FromUtcCivilRejectsImpossibleFields) {
  struct Case {
    int y, mo, d, h, mi, s;
  };
  // Each case breaks one field, mostly by a single step past its limit. 29 February appears with
  // 2023, which is not a leap year.
  for (Case c : {Case{2023, 13, 1, 0, 0, 0}, Case{2023, 0, 1, 0, 0, 0}, Case{2023, 2, 30, 0, 0, 0},
                 Case{2023, 2, 29, 0, 0, 0}, Case{2023, 4, 31, 0, 0, 0}, Case{2023, 1, 0, 0, 0, 0},
                 Case{2023, 1, 1, 24, 0, 0}, Case{2023, 1, 1, 0, 60, 0},
                 Case{2023, 1, 1, 0, 0, 60}}) {
    EXPECT_FALSE(FromUtcCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, 0).ok())
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

TEST(Clock, FromUtcCivilRefusesTimesOutsideTheNanosecondRange) {
  struct Case {
    int y, mo, d, h, mi, s, ns;
    bool ok;
  };
  // A signed 64-bit nanosecond count spans 2^63 ns either side of 1970, about 9223372036.85 s. The
  // accepted rows are the first and last representable instants, and the rows one nanosecond
  // beyond them must fail.
  for (Case c :
       {Case{1012, 3, 5, 14, 7, 9, 0, false}, Case{1677, 9, 21, 0, 12, 43, 145'224'191, false},
        Case{1677, 9, 21, 0, 12, 43, 145'224'192, true},
        Case{2262, 4, 11, 23, 47, 16, 854'775'807, true},
        Case{2262, 4, 11, 23, 47, 16, 854'775'808, false}, Case{2262, 4, 12, 0, 0, 0, 0, false},
        Case{9999, 12, 31, 23, 59, 59, 999'999'999, false}, Case{0, 1, 1, 0, 0, 0, 0, false},
        Case{-1, 1, 1, 0, 0, 0, 0, false}}) {
    auto t = FromUtcCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
    ASSERT_EQ(t.ok(), c.ok) << c.y << "-" << c.mo << "-" << c.d << " " << c.ns;
    if (c.ok) {
      CivilTime back = InUtc(*t);
      EXPECT_EQ(back.year, c.y);
      EXPECT_EQ(back.nanosecond, c.ns);
    } else {
      EXPECT_EQ(t.error().Message(), fmt::format("year out of range: {}", c.y));
    }
  }
}

// This instant is -500,000,000 ns from the epoch. Seconds must round down to -1, leaving
// +500,000,000 ns; truncating toward zero would give second 0 and a negative remainder.
TEST(Clock, BeforeEpochKeepsNonNegativeNanoseconds) {
  auto t = FromUtcCivil(1969, 12, 31, 23, 59, 59, 500'000'000);
  ASSERT_TRUE(t.ok());
  CivilTime c = InUtc(*t);
  EXPECT_EQ(c.second, 59);
  EXPECT_EQ(c.nanosecond, 500'000'000);
}

TEST(Clock, RFC3339ShowsZOrOffset) {
  CivilTime c{2024, 3, 5, 14, 7, 9, 0, 65, 0};
  EXPECT_EQ(FormatRFC3339(c), "2024-03-05T14:07:09Z");
  c.utcOffsetSeconds = 8 * 3600;
  EXPECT_EQ(FormatRFC3339(c), "2024-03-05T14:07:09+08:00");
  c.utcOffsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339(c), "2024-03-05T14:07:09-05:30");
}

TEST(Clock, InLocalFollowsTZ) {
  // POSIX TZ offsets count west as positive, so -8 means eight hours east. 20:00 UTC on 31
  // December becomes 04:00 on 1 January, which moves the year and yearDay too.
  testsupport::ScopedTZ tz("<+08>-8");
  auto t = FromUtcCivil(2024, 12, 31, 20, 0, 0, 0);
  ASSERT_TRUE(t.ok());
  CivilTime c = InLocal(*t);
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.yearDay, 1);
  EXPECT_EQ(c.hour, 4);
  EXPECT_EQ(c.utcOffsetSeconds, 8 * 3600);
}

}  // namespace
}  // namespace platform
