/*
 * Runs single probes against a local TLS server and compares the log lines they leave, then checks
 * the client's settings and the functions behind the detail setting, the detail fields and the
 * certificate record. For a probe, the fixture makes certificates, sends the process-wide logger
 * into a capture and resets the probe's globals. The test then sets host, and method or data where
 * it needs to, before probeOnce builds a client, sends one request and returns the captured lines.
 * Logger, globals and environment belong to the whole process, so these tests cannot run side by
 * side in one process.
 */
#include "tools/probe/probe.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/logger/logger.h"
#include "platform/http/testing/testing.h"
#include "platform/log/log.h"
#include "platform/testsupport/testsupport.h"
#include "platform/time/duration.h"

namespace probe {
namespace {

using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerConn;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestServer;
using platform::testsupport::CaptureWriter;
using platform::testsupport::TempDir;

// Removes the value of the "took" field, which depends on the machine's speed.
std::string withoutTook(std::string line) {
  // The 6 is the length of ",took=", which stays in the line. With it at 30 and the final CRLF at
  // 41, the 5 characters from 36 on ("1.5ms") go. Everything up to that CRLF is erased, so took
  // has to be the last field. A line without took comes back unchanged.
  size_t at = line.find(",took=");
  if (at != std::string::npos) line.erase(at + 6, line.rfind("\r\n") - at - 6);
  return line;
}

class RequestClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto certs = platform::http::httptest::MakeTestCerts(dir_.Path(), {"gw.test"}, {"127.0.0.1"});
    // A fatal failure in SetUp makes googletest skip the test body, so no probe runs without
    // certificates.
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    // Set before probeOnce makes its client, so that the server's certificate, issued by the test
    // CA, is accepted.
    setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    // The client's transport takes a proxy from its settings; one named in the developer's
    // environment would draw the requests away from the local server.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
    // A new capture for each test, so that the line counts never include an earlier test's
    // records.
    capture_ = std::make_shared<CaptureWriter>();
    auto& log = platform::log::StandardLogger();
    log.SetFormatter(std::make_shared<logger::LogFormatter>());
    log.SetOutput(capture_);
    // The line about direct access to an IP address is a debug record, and the outcome tests
    // expect it.
    log.SetLevel(platform::log::Level::Debug);
    // These globals outlive a test, so values such as "G T" or "k=v" must not carry over. host is
    // not reset here: each test of this fixture sets its own.
    uri = "/api/gateway";
    method = "GET";
    data = "";
  }

  // The logger is shared by the whole process; without this, later tests would go on writing into
  // this test's capture.
  void TearDown() override {
    auto& log = platform::log::StandardLogger();
    log.SetFormatter(std::make_shared<platform::log::TextFormatter>());
    log.SetOutput(platform::Stderr());
    log.SetLevel(platform::log::Level::Info);
  }

  std::unique_ptr<TestServer> server(platform::http::httptest::Handler handler) {
    ServerOptions options;
    options.certFile = certs_.certFile;
    options.keyFile = certs_.keyFile;
    return std::make_unique<TestServer>(options, std::move(handler));
  }

  // Runs one probe with a short overall time-out and returns its lines without "took" values.
  std::vector<std::string> probeOnce(const std::string& id) {
    // No shared TLS settings are passed, so the transport uses its own.
    auto c = NewHttpClient(2 * platform::Second);
    // Replaces the 10 s limit, so that the case whose body stalls ends after half a second.
    c->timeout = 500 * platform::Millisecond;
    RequestClient(*c, id);
    std::vector<std::string> out;
    // One write per record; without its time stamp ("YYYY-MM-DD HH:MM:SS.mmm  ": 25 bytes).
    for (const auto& l : capture_->Writes()) out.push_back(withoutTook(l.substr(25)));
    return out;
  }

  TempDir dir_;
  platform::http::httptest::TestCerts certs_;
  std::shared_ptr<CaptureWriter> capture_;
};

// One row of the table below. The name becomes part of the test's name, so it may hold only
// letters and digits (googletest advises against underscores).
struct OutcomeCase {
  const char* name;
  std::string method;
  std::string reply;  // the whole raw response; empty: the body stalls after the head
  std::string want;   // the outcome line, took's value removed
};

class RequestClientOutcome : public RequestClientTest,
                             public testing::WithParamInterface<OutcomeCase> {};

TEST_P(RequestClientOutcome, LogsBeginAndExactlyOneOutcome) {
  const OutcomeCase& c = GetParam();
  auto s = server([&](ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    // The head promises 10 bytes and only the 4 of "half" follow. The status line has arrived, so
    // the time-out hits while the body is read and is logged as a receive failure, not a send
    // failure.
    if (c.reply.empty()) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
      conn.Hold();
      return;
    }
    conn.Write(c.reply);
    conn.Hold();
  });
  host = "127.0.0.1:" + std::to_string(s->Port());
  method = c.method;
  auto lines = probeOnce("A7");
  // Fatal, because the lines are indexed next. The middle record comes from connecting to an IP
  // literal; a second outcome would make a fourth line.
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[info]  begin request  |  id=A7\r\n");
  EXPECT_EQ(lines[1], "[debug]  access 127.0.0.1 directly withoud dns resolve\r\n");
  EXPECT_EQ(lines[2], c.want);
}

// Only status 200 is a success, so 204 is logged as an error. An empty body leaves three spaces
// before the bar: one from the message text and two from the separator. Reply never gives an empty
// string here, so only the last case takes the stalling path.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RequestClientOutcome,
    testing::Values(
        OutcomeCase{"Success", "GET", Reply(200, "pong"),
                    "[info]  success, got pong  |  id=A7,took=\r\n"},
        OutcomeCase{"SuccessWithEmptyBody", "GET", Reply(200, ""),
                    "[info]  success, got   |  id=A7,took=\r\n"},
        OutcomeCase{"OtherStatusIsAnError", "GET", Reply(204, ""),
                    "[error]  got http code 204 (09903), raw:   |  id=A7,took=\r\n"},
        OutcomeCase{"BodyWithLineBreaksIsLoggedWhole", "GET", Reply(500, "a\r\nb\nc"),
                    "[error]  got http code 500 (09903), raw: a\r\nb\nc  |  id=A7,took=\r\n"},
        OutcomeCase{"BodyReadCutByTheOverallTimeout", "GET", "",
                    "[error]  receive response failed (09902): timeout reading body  |  "
                    "id=A7,took=\r\n"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The space makes the method invalid, so NewRequest fails before Do is called. That is why there
// are two lines, not three: no connection is attempted, and port 1 needs no server.
TEST_F(RequestClientTest, BadMethodFailsBeforeAnythingIsSent) {
  host = "127.0.0.1:1";
  method = "G T";
  auto lines = probeOnce("B0");
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[info]  begin request  |  id=B0\r\n");
  EXPECT_EQ(lines[1],
            "[error]  initialize new request failed (09902): invalid method \"G T\"  |  "
            "id=B0,took=\r\n");
}

TEST_F(RequestClientTest, BodyGoesOutWithItsLengthWhateverTheMethod) {
  auto s = server(Respond([](const ReceivedRequest&) { return Reply(200, "ok"); }));
  host = "127.0.0.1:" + std::to_string(s->Port());
  data = "k=v";
  // The returned lines are ignored; what counts is the request as the server received it.
  probeOnce("A0");
  auto reqs = s->Requests();
  // Exactly one request: the probe must not send the body twice.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/gateway");
  EXPECT_EQ(reqs[0].body, "k=v");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "3");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

// The client is built directly, not through probeOnce, so the 10 s limit is still in place.
// Settings taken over from the DNS cache are compared with its own current values, while those the
// probe sets itself are compared with fixed numbers.
TEST(NewHttpClient, TheDnsCachesTransportWithTheTasksIdleTimeOutAndDial) {
  auto c = NewHttpClient(2 * platform::Second);
  const platform::http::TransportOptions& opts = c->transport->Options();
  const platform::http::TransportOptions cache = dnscache::NewHttpTransportOptions();
  EXPECT_EQ(opts.idleConnTimeout, 1 * platform::Second);
  EXPECT_EQ(opts.maxIdleConns, cache.maxIdleConns);
  EXPECT_EQ(opts.tlsHandshakeTimeout, cache.tlsHandshakeTimeout);
  EXPECT_TRUE(opts.proxy);
  EXPECT_TRUE(opts.dial);
  EXPECT_TRUE(opts.resolve);  // socks5 proxies resolve through the DNS cache as well
  EXPECT_EQ(c->timeout, 10 * platform::Second);
  EXPECT_EQ(c->maxBodySize, 1u << 20);
}

}  // namespace
}  // namespace probe

namespace probe {
namespace {

TEST(DetailSetting, TakesOneForOnAndZeroEmptyOrUnsetForOff) {
  struct Case {
    const char* value;
    bool ok;
    bool on;
  };
  for (const Case& c : {Case{nullptr, true, false}, Case{"", true, false}, Case{"0", true, false},
                        Case{"1", true, true}, Case{"yes", false, false}, Case{"01", false, false},
                        Case{" 1", false, false}, Case{"true", false, false}}) {
    // The trace message cannot be made from a null pointer, so the unset case gets a text of its
    // own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = DetailSetting(c.value);
    // Fatal, since the next lines read either the value or the error, and only one of them exists.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.on);
    } else {
      // c.value is not null here: the null case expects success and takes the other branch.
      EXPECT_EQ(got.error().Message(),
                std::string("dravlik: DRAVLIK_DETAIL must be 1 (detail on), or 0, empty or unset "
                            "(detail off), not \"") +
                    c.value + "\"");
    }
  }
}

TEST(QuoteName, EscapesWhatWouldBreakTheLineOrTheQuotes) {
  struct Case {
    std::string name, quoted;
  };
  // The string with a zero byte is given its length, 5, because a plain literal would end at that
  // byte. The last rows cover a lone FF, a C3 with nothing after it, and the first two bytes of a
  // three-byte sequence; each of these bytes must be escaped by itself.
  for (const Case& c : std::vector<Case>{
           {"CN=api.example,O=Example", "\"CN=api.example,O=Example\""},
           {"", "\"\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
           {std::string("x\0y\x1f\x7f", 5), "\"x\\x00y\\x1f\\x7f\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 stays
           {"\xc2\x85", "\"\\xc2\\x85\""},      // a C1 control
           {"a\xff\xc3", "\"a\\xff\\xc3\""},    // not UTF-8
           {"\xe2\x82", "\"\\xe2\\x82\""},      // a cut sequence
       }) {
    EXPECT_EQ(QuoteName(c.name), c.quoted) << c.quoted;
  }
}

// Three hops cover the shapes a trace can take: a complete request on a new connection, a reused
// connection that fails while waiting, and a proxy that fails after the connect.
TEST(DetailFields, KeysPerHopWithTheHopIndexAfterTheFirst) {
  using platform::http::Phase;
  platform::http::RequestTrace trace;
  trace.Start(std::chrono::steady_clock::now());
  // Each hop's reference is used only until the next BeginHop, so the test does not rely on it
  // staying valid as the trace grows.
  auto& h0 = trace.BeginHop();
  trace.Connecting("192.0.2.10:443");
  trace.ResolveEnded(true);
  trace.End(Phase::kConnect);
  h0.tlsVersion = "TLSv1.3";
  trace.End(Phase::kTls);
  trace.End(Phase::kSend);
  trace.End(Phase::kWait);
  trace.End(Phase::kRead);
  auto& h1 = trace.BeginHop();
  h1.reused = true;
  h1.addr = "192.0.2.10:443";
  trace.End(Phase::kSend);
  // A failed phase yields two keys, its duration (h1.wait) and its name (h1.fail).
  trace.Fail(Phase::kWait);
  auto& h2 = trace.BeginHop();
  h2.addr = "[2001:db8::1]:8080";
  h2.target = "api.example:443";
  trace.End(Phase::kConnect);
  trace.Fail(Phase::kProxy);

  std::set<std::string> keys;
  auto fields = DetailFields(trace);
  for (const auto& [k, v] : fields) {
    keys.insert(k);
    // Fields are logged as key=value joined by commas, so a value holding one of these characters
    // would make the record ambiguous to split.
    EXPECT_EQ(v.find_first_of(",= \r\n"), std::string::npos) << k << "=" << v;
  }
  // The whole set is compared, so a phase that did not run must leave no key: the reused hop has
  // neither h1.connect nor h1.tls.
  EXPECT_EQ(keys,
            (std::set<std::string>{"addr", "dns", "connect", "tls", "tlsver", "send", "wait",
                                   "read", "h1.addr", "h1.reused", "h1.send", "h1.wait", "h1.fail",
                                   "h2.addr", "h2.target", "h2.connect", "h2.proxy", "h2.fail"}));
  EXPECT_EQ(fields.at("addr"), "192.0.2.10:443");
  EXPECT_EQ(fields.at("tlsver"), "TLSv1.3");
  EXPECT_EQ(fields.at("h1.reused"), "1");
  EXPECT_EQ(fields.at("h1.fail"), "wait");
  EXPECT_EQ(fields.at("h2.addr"), "[2001:db8::1]:8080");
  EXPECT_EQ(fields.at("h2.target"), "api.example:443");
  EXPECT_EQ(fields.at("h2.fail"), "proxy");
  // Each phase is measured from the end of the one before: they add up to the time since Start.
  EXPECT_TRUE(platform::ParseDuration(fields.at("connect")).ok());

  // A trace is reused: Start forgets the hops before.
  trace.Start(std::chrono::steady_clock::now());
  trace.BeginHop();
  trace.End(Phase::kSend);
  // The duration cannot be known beforehand, so it is read from the same trace. What is checked is
  // that send is the only field: nothing of the three earlier hops remains, and the new hop has no
  // prefix.
  EXPECT_EQ(DetailFields(trace), (platform::log::Fields{{"send", DetailFields(trace).at("send")}}));
}

// The three times all differ, so swapping any two in the message would show. The quote inside the
// subject checks that names are escaped, while serial and sha256 appear bare.
TEST(CertificateMessage, HasTheRecordsShape) {
  platform::http::CertificateSummary c;
  c.subject = "CN=api.example,O=Ex\"ample";
  c.issuer = "CN=Some CA";
  c.serial = "0A1B2C";
  c.notBefore = *platform::FromUtcCivil(2026, 12, 4, 12, 0, 0, 0);
  c.notAfter = *platform::FromUtcCivil(2027, 1, 4, 12, 0, 0, 0);
  c.sha256 = std::string(64, 'a');
  c.chainExpiry = *platform::FromUtcCivil(2027, 1, 2, 3, 4, 5, 0);
  c.chainExpirySubject = "CN=Some CA";
  c.chainExpiryDepth = 1;
  EXPECT_EQ(CertificateMessage(c),
            "tls certificate subject=\"CN=api.example,O=Ex\\\"ample\" issuer=\"CN=Some CA\" "
            "serial=0A1B2C notbefore=2026-12-04T12:00:00Z notafter=2027-01-04T12:00:00Z sha256=" +
                std::string(64, 'a') +
                " chainexpiry=2027-01-02T03:04:05Z chainexpirysubject=\"CN=Some CA\" "
                "chainexpirydepth=1");
}

}  // namespace
}  // namespace probe
