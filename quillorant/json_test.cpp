/*
 * Checks the configuration's JSON form in both directions. The first test compares ToJSON of a
 * Logger that has already written with a literal object, then reads it into a second Logger. The
 * others feed parsed text to FromJSON, first with input it must tolerate, then with input it must
 * refuse, and look at the fields afterwards.
 */
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "quillorant/quillorant.h"
#include "quillorant/test_util.h"

namespace quillorant {
namespace {

using namespace quillorant::testing;

TEST_F(ModuleTest, JsonCarriesTheConfigurationUnderLowerCaseKeysOnly) {
  Logger l;
  l.Filename = tmp.File("dravlik.log");
  l.MaxSize = 10;
  l.MaxAge = 7;
  l.MaxBackups = 50;
  l.LocalTime = true;
  l.Compress = true;
  l.Daily = true;
  ASSERT_FALSE(l.Write("state\n").err);  // size, file and day must not show

  // Objects compare equal whatever the order of their keys, but an extra or missing key makes them
  // differ, so a leaked size or day would fail here.
  boost::json::value want = boost::json::parse(
      R"({"filename":")" + tmp.File("dravlik.log") +
      R"(","maxsize":10,"maxage":7,"maxbackups":50,"localtime":true,"compress":true,"daily":true})");
  EXPECT_EQ(ToJSON(l), want);

  Logger copy;
  ASSERT_FALSE(FromJSON(ToJSON(l), copy));
  EXPECT_EQ(ToJSON(copy), want);
}

TEST(Json, MissingKeysAndNullsLeaveFieldsAndOtherKeysAreIgnored) {
  Logger l;
  l.Filename = "keep.log";
  l.MaxBackups = 3;
  ASSERT_FALSE(
      FromJSON(boost::json::parse(R"({"maxsize":5,"filename":null,"size":99,"daily":true})"), l));
  EXPECT_EQ(l.Filename, "keep.log");
  EXPECT_EQ(l.MaxSize, 5);
  EXPECT_EQ(l.MaxBackups, 3);
  EXPECT_TRUE(l.Daily);
  EXPECT_FALSE(l.Compress);
}

TEST(Json, TypeErrorsChangeNothing) {
  struct Case {
    const char* json;
    const char* message;
  };
  // In the first case daily is valid and maxsize is not, so Daily must still be false after the
  // refusal. 18446744073709551615 fits an unsigned 64-bit integer but not a signed one.
  for (Case c : {
           Case{R"({"maxsize":1.5,"daily":true})",
                "cannot read logger configuration: \"maxsize\" must be a signed 64-bit integer"},
           Case{R"({"maxage":18446744073709551615})",
                "cannot read logger configuration: \"maxage\" must be a signed 64-bit integer"},
           Case{R"({"daily":1})",
                "cannot read logger configuration: \"daily\" must be true or false"},
           Case{R"({"filename":7})",
                "cannot read logger configuration: \"filename\" must be a string"},
           Case{R"([1,2])", "cannot read logger configuration: not a JSON object"},
       }) {
    Logger l;
    platform::Error err = FromJSON(boost::json::parse(c.json), l);
    EXPECT_EQ(err.Message(), c.message) << c.json;
    EXPECT_FALSE(l.Daily);
    EXPECT_EQ(l.MaxSize, 0);
  }
}

}  // namespace
}  // namespace quillorant
