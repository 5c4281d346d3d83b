/*
 * Checks that a context without a deadline hands back the cap, that a derived context cannot
 * outlast its parent, and that a passed deadline leaves zero time.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Context, BackgroundNeverExpiresAndReturnsTheCap) {
  Context c = Context::Background();
  EXPECT_FALSE(c.Expired());
  EXPECT_FALSE(c.Deadline().has_value());
  EXPECT_EQ(c.Remaining(3 * Second), 3 * Second);
}

TEST(Context, TheEarlierDeadlineWins) {
  auto now = Context::Clock::now();
  Context outer = Context::Background().WithDeadline(now + std::chrono::hours(1));
  Context inner = outer.WithDeadline(now + std::chrono::hours(2));
  EXPECT_EQ(*inner.Deadline(), now + std::chrono::hours(1));
  // An earlier point does replace the parent's deadline, even one already past.
  EXPECT_EQ(*outer.WithDeadline(now - std::chrono::seconds(1)).Deadline(),
            now - std::chrono::seconds(1));
}

TEST(Context, PassedDeadlineIsExpiredWithNothingRemaining) {
  // A deadline set in the past makes the test independent of sleeping.
  Context c = Context::Background().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(c.Expired());
  EXPECT_EQ(c.Remaining(Second), Duration(0));
}

}  // namespace
}  // namespace platform
