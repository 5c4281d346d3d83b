/*
 * Pins the exact texts that Error builds when it wraps, formats or prints, together with the
 * system code carried along with them. It also checks which first bytes SystemText changes, and
 * that a Result holds either a value or an error. Messages are compared whole, so a change of
 * wording or punctuation fails here.
 */
#include "platform/errors/errors.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, DefaultIsNoErrorAndPrintsNil) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

// The system's number for a refused connection: errno, or Winsock's code on Windows.
#ifdef _WIN32
constexpr int kConnRefused = 10061;  // WSAECONNREFUSED
#else
constexpr int kConnRefused = ECONNREFUSED;
#endif

TEST(Error, WrapReadsContextColonCauseAndKeepsTheCause) {
  Error cause = Error::FromErrno(kConnRefused, "dial tcp", "127.0.0.1:1");
  Error e = Error::Wrap(cause, "request http dns failed");
  EXPECT_EQ(e.Message(), "request http dns failed: dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(e.Cause().Message(), cause.Message());
  EXPECT_EQ(e.SysCode(), kConnRefused);
  EXPECT_EQ(fmt::format("failed: {}", e), "failed: " + e.Message());
  // Wrapping an empty Error gives an empty Error, so success stays success when a caller adds
  // context.
  EXPECT_FALSE(Error::Wrap(Error{}, "context"));
}

TEST(Error, FormatBuildsTheMessage) {
  Error e = Error::Format("no valid IPv4 address from {} results", 3);
  EXPECT_EQ(e.Message(), "no valid IPv4 address from 3 results");
  EXPECT_EQ(e.SysCode(), 0);
}

TEST(SystemText, LowersAnAsciiCapitalFirstLetterOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The "chec" literals are split because a hex escape takes in every hex digit after it, and c is
  // one. The "@" case sits just below "A" in ASCII and catches a range test that starts one too
  // low.
  const Case cases[] = {
      {"", ""},
      {"Connection refused", "connection refused"},
      {"No such file or directory", "no such file or directory"},
      {"already lower", "already lower"},
      {"Z", "z"},
      {"End Of Stream", "end Of Stream"},     // only the first letter
      {"\xC3\x89" "chec", "\xC3\x89" "chec"},  // a UTF-8 capital (É) is left as it is
      {"\xFF\xFEx", "\xFF\xFEx"},         // as is any byte above 0x7F
      {"@[`{", "@[`{"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemText(c.in), c.want) << c.in;
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  // ASSERT ends the test here, so *good is not read from a Result without a value.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace platform
