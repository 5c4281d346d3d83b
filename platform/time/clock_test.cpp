#include "platform/time/clock.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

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
  EXPECT_EQ(c.yearDay, 60);
  EXPECT_EQ(c.utcOffsetSeconds, 0);
}

TEST(Clock, FromUtcCivilRejectsImpossibleFields) {
  struct Case {
    int y, mo, d, h, mi, s;
  };
  for (Case c : {Case{2023, 13, 1, 0, 0, 0}, Case{2023, 0, 1, 0, 0, 0}, Case{2023, 2, 30, 0, 0, 0},
                 Case{2023, 2, 29, 0, 0, 0}, Case{2023, 4, 31, 0, 0, 0}, Case{2023, 1, 0, 0, 0, 0},
                 Case{2023, 1, 1, 24, 0, 0}, Case{2023, 1, 1, 0, 60, 0},
                 Case{2023, 1, 1, 0, 0, 60}}) {
    EXPECT_FALSE(FromUtcCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, 0).ok())
        << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
  }
}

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
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "<+08>-8", 1);
  tzset();
  auto t = FromUtcCivil(2024, 12, 31, 20, 0, 0, 0);
  ASSERT_TRUE(t.ok());
  CivilTime c = InLocal(*t);
  EXPECT_EQ(c.year, 2025);
  EXPECT_EQ(c.yearDay, 1);
  EXPECT_EQ(c.hour, 4);
  EXPECT_EQ(c.utcOffsetSeconds, 8 * 3600);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace platform
