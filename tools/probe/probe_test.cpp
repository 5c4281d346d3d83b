/*
 * Checks what one call of RequestClient logs and sends, using a local HTTPS server, and which
 * options NewHttpClient sets. The request is described by host, uri, method and data, which live
 * outside the fixture and outlast a test, so SetUp resets the last three and a test assigns host
 * before it calls probeOnce. Log records travel through the shared standard logger into a capture
 * buffer, from which probeOnce builds lines that can be compared exactly. The NewHttpClient test
 * stands apart: it only inspects options and sends nothing.
 */
#include "tools/probe/probe.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/logger/logger.h"
#include "platform/http/testing/testing.h"
#include "platform/log/log.h"
#include "platform/testsupport/testsupport.h"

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
  // The tag is 6 characters long and is kept, as is the final CR LF: "id=A7,took=12ms\r\n" becomes
  // "id=A7,took=\r\n". The search for CR LF runs from the end because a logged body may hold line
  // breaks of its own. A line without the tag comes back unchanged.
  size_t at = line.find(",took=");
  if (at != std::string::npos) line.erase(at + 6, line.rfind("\r\n") - at - 6);
  return line;
}

class RequestClientTest : public testing::Test {
 protected:
  void SetUp() override {
    auto certs = platform::http::httptest::MakeTestCerts(dir_.Path(), {"gw.test"}, {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    // The server's certificate is signed by a CA made for this test, so the client has to be
    // pointed at that CA before it connects.
    setenv("SSL_CERT_FILE", certs_.caFile.c_str(), 1);
    // With a proxy variable left over from the caller's environment, requests could go to that
    // proxy instead of the local server.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(v);
    capture_ = std::make_shared<CaptureWriter>();
    auto& log = platform::log::StandardLogger();
    log.SetFormatter(std::make_shared<logger::LogFormatter>());
    log.SetOutput(capture_);
    // The "access ... directly" record has debug level; at Info it would be missing and the line
    // counts below would be wrong.
    log.SetLevel(platform::log::Level::Debug);
    uri = "/api/gateway";
    method = "GET";
    data = "";
  }

  // The logger is shared by the whole process, so the capture and the Debug level would otherwise
  // carry over into later tests.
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
    auto c = NewHttpClient(2 * platform::Second);
    // Replaces the client's own 10 s limit, so that the case with a stalled body ends after half a
    // second.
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

struct OutcomeCase {
  const char* name;
  std::string method;
  std::string reply;  // the whole raw response; empty: the body stalls after the head
  std::string want;   // the outcome line, took's value removed
};

// A separate class, so that the TEST_F tests below can use the base fixture without a parameter.
class RequestClientOutcome : public RequestClientTest,
                             public testing::WithParamInterface<OutcomeCase> {};

TEST_P(RequestClientOutcome, LogsBeginAndExactlyOneOutcome) {
  const OutcomeCase& c = GetParam();
  auto s = server([&](ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    if (c.reply.empty()) {
      // Announces 10 bytes but sends 4, so the client has its status and headers and waits for 6
      // more bytes until its time-out strikes.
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
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[info]  begin request  |  id=A7\r\n");
  EXPECT_EQ(lines[1], "[debug]  access 127.0.0.1 directly withoud dns resolve\r\n");
  EXPECT_EQ(lines[2], c.want);
}

// Only status 200 counts as success here; even 204 is logged as an error. With an empty body three
// spaces precede the bar: one ends the message text, two belong to the separator. The case names
// become part of the test names, so they must be unique and free of spaces and punctuation.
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

TEST_F(RequestClientTest, BadMethodFailsBeforeAnythingIsSent) {
  host = "127.0.0.1:1";
  method = "G T";
  auto lines = probeOnce("B0");
  // Two records instead of three: the "access" record is absent, which shows that the request
  // failed before a connection was tried.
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
  probeOnce("A0");
  auto reqs = s->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/gateway");
  EXPECT_EQ(reqs[0].body, "k=v");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "3");
  // A body alone does not make the client add a content type.
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

TEST(NewHttpClient, TheDnsCachesTransportWithTheTasksIdleTimeOutAndDial) {
  auto c = NewHttpClient(2 * platform::Second);
  const platform::http::TransportOptions& opts = c->transport->Options();
  // Compared with freshly built cache options rather than fixed numbers, so this test follows a
  // change of those defaults.
  const platform::http::TransportOptions cache = dnscache::NewHttpTransportOptions();
  EXPECT_EQ(opts.idleConnTimeout, 1 * platform::Second);
  EXPECT_EQ(opts.maxIdleConns, cache.maxIdleConns);
  EXPECT_EQ(opts.tlsHandshakeTimeout, cache.tlsHandshakeTimeout);
  // These three checks show only that a function is set, not which one.
  EXPECT_TRUE(opts.proxy);
  EXPECT_TRUE(opts.dial);
  EXPECT_TRUE(opts.resolve);  // socks5 proxies resolve through the DNS cache as well
  EXPECT_EQ(c->timeout, 10 * platform::Second);
  // 1u << 20 is 1,048,576 bytes, or 1 MiB.
  EXPECT_EQ(c->maxBodySize, 1u << 20);
}

}  // namespace
}  // namespace probe
