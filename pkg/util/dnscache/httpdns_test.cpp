/*
 * Runs the HTTP DNS lookup end to end against an HTTP server on loopback. The fixture points the
 * lookup's URL format at its server, a test registers a reply under the request target it expects,
 * and ResolveHostByHttpDns is then checked for its list or error text and often for the targets
 * the server saw. The table of replies is shared with the server's handler, so a mutex guards it.
 * Tables of cases feed one parameterised body; separate tests cover nesting depth, redirects,
 * timeouts and a server that is gone. The URL builder is also tested directly, without a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/netns.h"

namespace dnscache {
namespace {

using platform::Context;
using platform::Result;
using platform::Second;
using platform::http::httptest::TestServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::HttpReply;
using testpeer::Targets;
using testpeer::UrlOf;

// A client that honours one of these variables would connect to the proxy instead of the server
// under test, and the recorded targets and the dial errors would no longer match. Both spellings
// are cleared because environment names are case-sensitive on POSIX systems.
void clearProxyEnvironment() {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
}

// An HTTP DNS service on loopback whose replies the test chooses per request target.
class HttpDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearProxyEnvironment();
    // The server has to be up before UrlOf can give its address, so the URL format is set after
    // it. The handler captures this and looks replies up at request time, which lets a test
    // register them after SetUp.
    server_ = std::make_unique<TestServer>(
        testpeer::PlainHttp(),
        testpeer::HttpDnsHandler([this](const std::string& target) { return handle(target); }));
    SetHttpDnsUrlFormat(UrlOf(*server_, "/d?dn=%s"));
  }
  // The setting lives outside the fixture, so it is cleared to keep a later test from asking a
  // server that no longer exists.
  void TearDown() override { SetHttpDnsUrlFormat(""); }

  // Called by the server for each request. It returns a copy made under the lock, so a later Reply
  // cannot change an answer already being sent. A target nobody registered gets a 404, which turns
  // a wrongly built URL into an abnormal-status error with a telling body.
  HttpReply handle(const std::string& target) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(target);
    return it != replies_.end() ? it->second : HttpReply{404, "no such target", {}};
  }
  // Registering the same target again replaces its earlier reply; CallersDeadlineShortensTheLookup
  // relies on this to swap a quick reply for a stalled one.
  void Reply(const std::string& target, HttpReply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
  }

  // Guards replies_, which the test writes and the server's handler reads while the lookup is
  // waiting for its answer.
  std::mutex mu_;
  // Keyed by the whole request target, query included, such as "/d?dn=gateway.test".
  std::map<std::string, HttpReply> replies_;
  // Declared last so that it is destroyed first: its handler reaches mu_ and replies_ through
  // this, and both must outlive it.
  std::unique_ptr<TestServer> server_;
};

// One row of the tables below. An empty wantError means the lookup must succeed with exactly want;
// otherwise it must fail and want is not looked at. The label becomes part of the test's name, so
// within a table it must be unique and hold only letters, digits and underscores.
struct ReplyCase {
  std::string label;
  HttpReply reply;
  std::vector<std::string> want;  // empty: the error below
  std::string wantError;
  bool errorPrefixOnly = false;  // the error goes on with the decoder's own text
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case,
// rather than a dump of the struct that could include a reply of two million bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

HttpReply ok(std::string body) { return HttpReply{200, std::move(body), {}}; }

// Each case is a test of its own, so it gets a fresh server and an empty reply table.
class HttpDnsReplies : public HttpDnsTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(HttpDnsReplies, AcceptsBothFormsAndNamesEveryFault) {
  const ReplyCase& c = GetParam();
  Reply("/d?dn=gateway.test", c.reply);

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  // Checked before the outcome, so failing cases too must have sent exactly one request, with no
  // retry.
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=gateway.test"));
  if (c.wantError.empty()) {
    // The assertion ends the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
    return;
  }
  ASSERT_FALSE(got.ok()) << ::testing::PrintToString(*got);
  if (c.errorPrefixOnly) {
    EXPECT_THAT(got.error().Message(), StartsWith(c.wantError));
    // A bare prefix is not enough: the decoder's reason has to follow it. Its wording is left
    // open, since part of it comes from Boost.JSON.
    EXPECT_GT(got.error().Message().size(), c.wantError.size());
  } else {
    EXPECT_EQ(got.error().Message(), c.wantError);
  }
}

// These prefixes are spelled out rather than taken from texts.h, so a changed wording there fails
// the tests. The fuzz target expects the same three.
const std::string kAbnormal = "http dns get abnormal response: ";
const std::string kEmptyList = "http dns get empty list, maybe host not registered: ";
const std::string kUnmarshal = "unmarshal http dns body failed: ";

// Only the first item is checked: at most 15 bytes, with a dot in it. "2001:db8::1" is short
// enough at 11 bytes but has no dot, while "255.255.255.2555" has dots but is 16 bytes long. With
// a space before the brace the body counts as text, and its single item of 22 bytes is too long.
// The error quotes the whole body, not just the bad item.
INSTANTIATE_TEST_SUITE_P(
    Text, HttpDnsReplies,
    ::testing::Values(
        ReplyCase{"OneAddress", ok("192.0.2.1"), {"192.0.2.1"}, ""},
        ReplyCase{"TwoAddresses", ok("192.0.2.1;192.0.2.2"), {"192.0.2.1", "192.0.2.2"}, ""},
        ReplyCase{"TrailingSemicolonGivesEmptyItem", ok("192.0.2.1;"), {"192.0.2.1", ""}, ""},
        ReplyCase{"LineBreakStaysInItem", ok("192.0.2.1\n"), {"192.0.2.1\n"}, ""},
        ReplyCase{"LaterItemsUnchecked", ok("192.0.2.1; x ;;"), {"192.0.2.1", " x ", "", ""}, ""},
        ReplyCase{"FifteenBytesAccepted", ok("255.255.255.255"), {"255.255.255.255"}, ""},
        ReplyCase{
            "SixteenBytesRejected", ok("255.255.255.2555"), {}, kAbnormal + "255.255.255.2555"},
        ReplyCase{
            "IPv6Rejected", ok("2001:db8::1;192.0.2.1"), {}, kAbnormal + "2001:db8::1;192.0.2.1"},
        ReplyCase{"SpaceBeforeBraceIsText",
                  ok(" {\"ips\":[\"192.0.2.1\"]}"),
                  {},
                  kAbnormal + " {\"ips\":[\"192.0.2.1\"]}"},
        ReplyCase{"UndeclaredLength", HttpReply{200, "192.0.2.3", {}, false}, {"192.0.2.3"}, ""}),
    [](const auto& info) { return info.param.label; });

// The object itself counts as a level: 998 arrays inside it make 999 and pass, 1001 make 1002 and
// exceed the limit of 1000. Exact and case-folded keys are held apart, so "ips" wins in either
// order, yet a folded key is still decoded and a bad value there fails the whole reply. Items are
// not checked for looking like addresses, so IPv6, empty strings and invalid UTF-8 come through.
INSTANTIATE_TEST_SUITE_P(
    Json, HttpDnsReplies,
    ::testing::Values(
        ReplyCase{
            "List", ok(R"({"ips":["192.0.2.1","192.0.2.2"]})"), {"192.0.2.1", "192.0.2.2"}, ""},
        ReplyCase{"IPv6Accepted", ok(R"({"ips":["2001:db8::1"]})"), {"2001:db8::1"}, ""},
        ReplyCase{"OtherKeysIgnored",
                  ok(R"({"ttl":60,"ips":["192.0.2.1"],"x":{"y":[1]}})"),
                  {"192.0.2.1"},
                  ""},
        ReplyCase{"CapitalKey", ok(R"({"IPS":["192.0.2.1"]})"), {"192.0.2.1"}, ""},
        ReplyCase{"FirstLetterCapital", ok(R"({"Ips":["192.0.2.1"]})"), {"192.0.2.1"}, ""},
        ReplyCase{"ExactKeyWinsAfter",
                  ok(R"({"Ips":["192.0.2.1"],"ips":["192.0.2.2"]})"),
                  {"192.0.2.2"},
                  ""},
        ReplyCase{"ExactKeyWinsBefore",
                  ok(R"({"ips":["192.0.2.2"],"IPS":["192.0.2.1"]})"),
                  {"192.0.2.2"},
                  ""},
        ReplyCase{"InvalidUtf8Kept",
                  ok("{\"ips\":[\"192.0.2.1\xff\xc3\"]}"),
                  {"192.0.2.1\xff\xc3"},
                  ""},
        ReplyCase{"DeepNestingOutsideIpsIgnored",
                  ok("{\"x\":" + std::string(998, '[') + std::string(998, ']') +
                     ",\"ips\":[\"192.0.2.1\"]}"),
                  {"192.0.2.1"},
                  ""},
        ReplyCase{"NestingPastOneThousandLevels",
                  ok("{\"x\":" + std::string(1001, '[') + std::string(1001, ']') +
                     ",\"ips\":[\"192.0.2.1\"]}"),
                  {},
                  kUnmarshal,
                  true},
        ReplyCase{"EmptyStringsKept", ok(R"({"ips":["","192.0.2.1"]})"), {"", "192.0.2.1"}, ""},
        ReplyCase{"TrailingWhiteSpace", ok("{\"ips\":[\"192.0.2.1\"]} \r\n\t"), {"192.0.2.1"}, ""},
        ReplyCase{"EmptyObject", ok("{}"), {}, kEmptyList + "{}"},
        ReplyCase{"EmptyList", ok(R"({"ips":[]})"), {}, kEmptyList + R"({"ips":[]})"},
        ReplyCase{"NullList", ok(R"({"ips":null})"), {}, kEmptyList + R"({"ips":null})"},
        ReplyCase{"TrailingGarbage", ok(R"({"ips":["192.0.2.1"]}x)"), {}, kUnmarshal, true},
        ReplyCase{"SecondValue", ok(R"({"ips":["192.0.2.1"]} {})"), {}, kUnmarshal, true},
        ReplyCase{"Truncated", ok(R"({"ips":["192.0.2.1")"), {}, kUnmarshal, true},
        ReplyCase{"StringNotList", ok(R"({"ips":"192.0.2.1"})"), {}, kUnmarshal, true},
        ReplyCase{"NumbersInList", ok(R"({"ips":[1,2]})"), {}, kUnmarshal, true},
        ReplyCase{"BadValueUnderFoldedKey",
                  ok(R"({"ips":["192.0.2.1"],"IPs":5})"),
                  {},
                  kUnmarshal,
                  true}),
    [](const auto& info) { return info.param.label; });

// The status is judged before the body, so an empty 404 reports its status, with nothing after
// "content: ", and not an empty result. An empty 200 has no body to quote, so its error names the
// host, whether or not a length was declared.
INSTANTIATE_TEST_SUITE_P(
    Status, HttpDnsReplies,
    ::testing::Values(ReplyCase{"NotFoundEmpty",
                                HttpReply{404, "", {}},
                                {},
                                "http dns get abnormal status: 404, content: "},
                      ReplyCase{"ServerErrorWithBody",
                                HttpReply{500, "try later", {}},
                                {},
                                "http dns get abnormal status: 500, content: try later"},
                      ReplyCase{"EmptyBodyNamesTheHost",
                                ok(""),
                                {},
                                "http dns get empty result, maybe invalid host: gateway.test"},
                      ReplyCase{"EmptyBodyUndeclaredLength",
                                HttpReply{200, "", {}, false},
                                {},
                                "http dns get empty result, maybe invalid host: gateway.test"}),
    [](const auto& info) { return info.param.label; });

std::string items(const std::string& item, int count, const std::string& sep = ";") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : sep) + item;
  return out;
}

// The item goes between the quotes unescaped, so it must not contain a quote or a backslash. For
// "a" and 2 the result is {"ips":["a","a"]}.
std::string jsonItems(const std::string& item, int count) {
  return "{\"ips\":[" + items("\"" + item + "\"", count, ",") + "]}";
}

// The number is kMaxHttpDnsBody, 64 * 1024, written out; the two have to change together.
const std::string kTooLarge =
    "read http dns response failed: response body larger than 65536 bytes";

// The address is 9 bytes, so 65536 - 9 semicolons fill the body to exactly the limit and one more
// is refused outright instead of being cut. A first JSON item of 1025 bytes exceeds the 1024-byte
// allowance by itself, which leaves nothing to keep and gives the abnormal-response error.
INSTANTIATE_TEST_SUITE_P(
    Limits, HttpDnsReplies,
    ::testing::Values(
        ReplyCase{
            "TwoMillionSemicolons", ok("192.0.2.1" + std::string(2'000'000, ';')), {}, kTooLarge},
        ReplyCase{"OneByteOverTheLimit",
                  ok("192.0.2.1" + std::string(65536 - 9 + 1, ';')),
                  {},
                  kTooLarge},
        ReplyCase{"ExactlyTheLimitKeepsThirtyTwoItems",
                  ok("192.0.2.1" + std::string(65536 - 9, ';')),
                  [] {
                    // The 65527 semicolons split the body into 65528 items, all empty but the
                    // first. Their text is only 9 bytes, so the limit of 32 items does the
                    // cutting: the address and 31 empty strings.
                    std::vector<std::string> v(32);
                    v[0] = "192.0.2.1";
                    return v;
                  }(),
                  ""},
        ReplyCase{"TextKeepsThirtyTwoItems", ok(items("192.0.2.1", 40)),
                  std::vector<std::string>(32, "192.0.2.1"), ""},
        ReplyCase{"TextKeepsOneKiB", ok("192.0.2.1;" + items(std::string(100, 'x'), 20)),
                  [] {
                    // The address and ten items come to 9 + 10 * 100 = 1009 bytes; an eleventh
                    // would make 1109, over 1024. So 11 of the 21 items stay, well below the limit
                    // of 32.
                    std::vector<std::string> v(10, std::string(100, 'x'));
                    v.insert(v.begin(), "192.0.2.1");
                    return v;
                  }(),
                  ""},
        ReplyCase{"JsonKeepsThirtyTwoItems", ok(jsonItems("192.0.2.1", 33)),
                  std::vector<std::string>(32, "192.0.2.1"), ""},
        ReplyCase{"JsonFirstItemOverOneKiB",
                  ok(jsonItems(std::string(1025, 'x'), 1)),
                  {},
                  kAbnormal + jsonItems(std::string(1025, 'x'), 1)}),
    [](const auto& info) { return info.param.label; });

// Runs fn on a new thread with a stack of `bytes` and waits for it.
void runOnStack(size_t bytes, std::function<void()> fn) {
#ifdef _WIN32
  // The flag makes bytes the reserved size of the stack; without it the value sets only the
  // initial commit, and the reservation could stay at the larger default. Passing the address of
  // fn is sound because this function waits for the thread before it returns.
  HANDLE t = ::CreateThread(
      nullptr, bytes,
      [](void* arg) -> DWORD {
        (*static_cast<std::function<void()>*>(arg))();
        return 0;
      },
      &fn, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // A failed assertion leaves only this helper, and the caller carries on.
  ASSERT_NE(t, nullptr);
  ::WaitForSingleObject(t, INFINITE);
  ::CloseHandle(t);
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                &fn),
            0);
  pthread_attr_destroy(&attr);
  // The thread uses fn, a parameter of this function, and writes to the caller's variables, so it
  // must have ended before the return.
  pthread_join(t, nullptr);
#endif
}

// The deepest reply that fits the size bound, and the deepest one accepted, on a stack smaller
// than any thread of the program has (a Windows thread gets 1 MiB).
TEST_F(HttpDnsTest, DeepRepliesFitASmallThreadStack) {
  const std::string open = "{\"x\":", close = ",\"ips\":[\"192.0.2.1\"]}";
  // The text around the brackets takes 5 + 21 bytes, which leaves 65510, or 32755 nested arrays.
  // The body is then exactly 65536 bytes, so it passes the size check and the depth limit has to
  // reject it.
  const size_t deepest = (65536 - open.size() - close.size()) / 2;
  Reply("/d?dn=deep.test", ok(open + std::string(deepest, '[') + std::string(deepest, ']') + close));
  // 999 arrays inside the object make 1000 levels, exactly kMaxJsonDepth.
  Reply("/d?dn=nested.test",
        ok(open + std::string(999, '[') + std::string(999, ']') + close));
  // Both start as successful empty lists, so if the thread never ran, the check that deep failed
  // would catch it.
  Result<std::vector<std::string>> deep = std::vector<std::string>{}, nested = deep;
  // The parsed value is also destroyed inside the lookup, so this stack has to hold that recursion
  // as well as the parser's.
  runOnStack(512 * 1024, [&] {
    deep = ResolveHostByHttpDns(Context::Background(), "deep.test");
    nested = ResolveHostByHttpDns(Context::Background(), "nested.test");
  });
  ASSERT_FALSE(deep.ok());
  // The prefix shows that the decoder refused the reply, not the size limit, whose error starts
  // differently.
  EXPECT_THAT(deep.error().Message(), StartsWith(kUnmarshal));
  ASSERT_TRUE(nested.ok()) << nested.error().Message();
  EXPECT_THAT(*nested, ElementsAre("192.0.2.1"));
}

TEST_F(HttpDnsTest, FollowsRedirect) {
  Reply("/d?dn=gateway.test", HttpReply{302, "", {{"Location", "/v2/d?dn=gateway.test"}}});
  Reply("/v2/d?dn=gateway.test", ok("192.0.2.7"));

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("192.0.2.7"));
  // The original target comes first, then the one from the Location header, each asked for once.
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=gateway.test", "/v2/d?dn=gateway.test"));
}

TEST_F(HttpDnsTest, CallersDeadlineShortensTheLookup) {
  Reply("/d?dn=gateway.test", ok("192.0.2.8"));
  // A timeout of zero puts the deadline in the past before the lookup begins.
  Context expired = Context::Background().WithTimeout(platform::Duration(0));

  auto got = ResolveHostByHttpDns(expired, "gateway.test");

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "request http dns failed: Get \"" +
                                       UrlOf(*server_, "/d?dn=gateway.test") + "\": dial tcp " +
                                       server_->Address() + ": i/o timeout");
  // The lookup gave up while dialling, so the server saw no request even though a good reply was
  // waiting.
  EXPECT_THAT(Targets(*server_), ::testing::IsEmpty());

  // A deadline sooner than 3 s ends a stalled lookup then.
  HttpReply slow = ok("192.0.2.9");
  slow.stallBeforeHead = true;
  Reply("/d?dn=gateway.test", slow);
  auto start = std::chrono::steady_clock::now();
  got = ResolveHostByHttpDns(Context::Background().WithTimeout(500 * platform::Millisecond),
                             "gateway.test");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("request http dns failed: "));
  // The lower bound leaves 50 ms of slack under the 500 ms deadline. The upper one stays below 3
  // s, which proves that the caller's deadline ended the lookup and not its own limit.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// A service that decides how much is read and kept.
TEST_F(HttpDnsTest, RedirectToAHugeDeclaredLengthIsAReadFailure) {
  Reply("/d?dn=gateway.test", HttpReply{302, "", {{"Location", "/huge"}}});
  // The header promises 10^15 bytes and a single one follows. The expected error is that of a body
  // ending early, so the declared length must neither be trusted for an allocation nor reported as
  // too large.
  Reply("/huge", HttpReply{200, "x", {{"Content-Length", "1000000000000000"}}, false});

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "read http dns response failed: unexpected EOF");
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=gateway.test", "/huge"));
}

TEST_F(HttpDnsTest, NoServerIsARequestFailure) {
  // The URL format set in SetUp still names the old port, so the lookup dials an address where the
  // connection is refused.
  server_.reset();  // nothing listens on the port any more

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("request http dns failed: "));
  EXPECT_THAT(got.error().Message(), HasSubstr("connection refused"));
}

// The 3-s limit of the lookup is fixed, so these two take about 3 s each; the server stalls
// until the client gives up.
TEST_F(HttpDnsTest, ServiceSlowerThanThreeSecondsBeforeReplying) {
  HttpReply slow = ok("192.0.2.9");
  slow.stallBeforeHead = true;
  Reply("/d?dn=gateway.test", slow);
  auto start = std::chrono::steady_clock::now();

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_FALSE(got.ok());
  // No response head arrived, so this is a request failure; the next test stalls after the head
  // and gets the read failure instead.
  EXPECT_THAT(got.error().Message(), StartsWith("request http dns failed: "));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // Its own limit, not the 10-s deadline of the request around it, ended the lookup.
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(HttpDnsTest, ServiceSlowerThanThreeSecondsWhileSendingTheBody) {
  HttpReply slow = ok("192.0.2.10;192.0.2.11");
  // The limit covers reading the body too. The part received before the stall is not used, even if
  // it holds a whole address.
  slow.stallInBody = true;
  Reply("/d?dn=gateway.test", slow);
  auto start = std::chrono::steady_clock::now();

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("read http dns response failed: "));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

// The host goes in unescaped, as "a b" shows. "%%" becomes one "%", while a second "%s", an
// unknown "%d" and a lone "%" at the end are copied as they stand.
TEST(HttpDnsUrl, PutsTheHostInPlaceOfItsPlaceholder) {
  struct Case {
    std::string format, host, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://192.0.2.1/d?dn=%s", "gateway.test", "http://192.0.2.1/d?dn=gateway.test"},
           {"http://192.0.2.1/d?dn=%s&ttl=1", "a b", "http://192.0.2.1/d?dn=a b&ttl=1"},
           {"http://192.0.2.1/d?x=100%%&dn=%s", "h", "http://192.0.2.1/d?x=100%&dn=h"},
           {"http://192.0.2.1/%d/%s/%s", "h", "http://192.0.2.1/%d/h/%s"},
           {"http://192.0.2.1/d%", "h", "http://192.0.2.1/d%"},
       }) {
    EXPECT_EQ(httpDnsUrl(c.format, c.host), c.want) << c.format;
  }
}

// Uses no fixture, because SetUp would point the lookup at a local server.
TEST(HttpDnsDefault, EmptySettingUsesTheBuiltInService) {
  // Only inside the private namespace, where the built-in service's address has no route.
  DNSCACHE_REQUIRE_NETNS();
  clearProxyEnvironment();
  SetHttpDnsUrlFormat("");

  auto got = ResolveHostByHttpDns(Context::Background(), "gateway.test");

  ASSERT_FALSE(got.ok());
  // Only the quoted URL is checked, since the reason for the failure depends on the network. The
  // URL in the error shows which service was asked.
  EXPECT_THAT(got.error().Message(),
              HasSubstr("\"" + httpDnsUrl(kDefaultHttpDnsUrlFormat, "gateway.test") + "\""));
}

}  // namespace
}  // namespace dnscache
