// The failure stages told from the client's and the resolvers' texts, our own client's errors
// against local peers included.

#include "tools/report/analysis/stages.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/context/context.h"
#include "platform/http/http.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "platform/time/duration.h"

namespace report {
namespace {

using platform::Duration;
using platform::Millisecond;
using platform::Second;
namespace ht = platform::http::httptest;
using platform::testsupport::TempDir;

struct StageCase {
  std::string error;  // as logged after "send request failed (09902): "
  Stage want;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.error; }

class StageTable : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageTable, ClassifiesTheClientsAndResolversTexts) {
  EXPECT_EQ(ClassifySendError(GetParam().error), GetParam().want) << GetParam().error;
}

// The texts come from the tests of the HTTP client (platform/http/http_test.cpp), the dialer
// (platform/net/net_test.cpp) and the DNS cache (pkg/util/dnscache/*_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    ClientTexts, StageTable,
    ::testing::Values(
        StageCase{"Get \"https://127.0.0.1:4431/api\": dial tcp 127.0.0.1:4431: connect: "
                  "connection refused",
                  Stage::ConnectRefused},
        StageCase{"Get \"https://user:***@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: "
                  "connection refused",
                  Stage::ConnectRefused},
        StageCase{"Get \"https://good.test/\": dial tcp [::1]:443: i/o timeout",
                  Stage::ConnectTimeout},
        StageCase{"Get \"https://good.test/\": dial tcp 10.0.0.1:443: connect: network is "
                  "unreachable",
                  Stage::ConnectOther},
        StageCase{"Get \"https://good.test/api\": TLS handshake timeout",
                  Stage::TlsHandshakeTimeout},
        StageCase{"Get \"https://good.test/api\": timeout awaiting response headers",
                  Stage::ResponseTimeout},
        StageCase{"Get \"https://good.test/\": unexpected EOF", Stage::Response},
        StageCase{"Post \"https://good.test/\": unexpected EOF", Stage::Response},
        StageCase{"Get \"https://wrong.test/\": tls: certificate verify failed: hostname "
                  "mismatch",
                  Stage::Certificate},
        StageCase{"Get \"https://127.0.0.2/\": tls: certificate verify failed: IP address "
                  "mismatch",
                  Stage::Certificate},
        StageCase{"Get \"https://good.test/\": tls: certificate verify failed: unable to get "
                  "local issuer certificate",
                  Stage::Certificate},
        StageCase{"Get \"https://good.test/api\": proxyconnect tcp: proxy answered 407 Proxy "
                  "Authentication Required",
                  Stage::Proxy},
        StageCase{"Get \"https://good.test/api\": proxyconnect tcp: dial tcp 127.0.0.1:9: "
                  "connect: connection refused",
                  Stage::Proxy},
        StageCase{"Get \"https://good.test/r/0\": stopped after 10 redirects", Stage::Redirects},
        StageCase{"Get \"https:///api/gateway\": no Host in request URL",
                  Stage::RequestConstruction},
        StageCase{"Get \"ftp://good.test/\": unsupported protocol scheme \"ftp\"",
                  Stage::RequestConstruction},
        StageCase{"Post \"https://api.good.test/gw\": lookup api.good.test failed: no answer",
                  Stage::Other},
        // The method as given, letters after the first in lower case, or any other token.
        StageCase{"get \"https://good.test/\": dial tcp 127.0.0.1:1: connect: connection refused",
                  Stage::ConnectRefused},
        StageCase{"M-SEARCH \"https://good.test/\": TLS handshake timeout",
                  Stage::TlsHandshakeTimeout},
        StageCase{"parse \"https://a b/\": invalid character \" \" in host name",
                  Stage::RequestConstruction}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    ResolverTexts, StageTable,
    ::testing::Values(
        StageCase{"Get \"https://gateway.test/api\": lookup ip addr failed: lookup gateway.test: "
                  "i/o timeout",
                  Stage::StdDns},
        StageCase{"Get \"https://missing.test/\": lookup ip addr failed: lookup missing.test: "
                  "Domain name not found",
                  Stage::StdDns},
        StageCase{"Get \"https://gateway.test/\": no valid IPv4 address from 2 results",
                  Stage::StdDns},
        StageCase{"Get \"https://strict.test/\": http dns get abnormal status: 404, content: no "
                  "such name",
                  Stage::HttpDns},
        StageCase{"Get \"https://h.test/\": request http dns failed: Get "
                  "\"http://127.0.0.1:9/d?dn=h.test\": dial tcp 127.0.0.1:9: connect: connection "
                  "refused",
                  Stage::HttpDns}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Outcomes, EachOutcomeRecordHasItsStage) {
  Outcome o = ClassifyOutcome(Kind::Success, "success, got ");
  EXPECT_TRUE(o.ok);
  o = ClassifyOutcome(Kind::HttpCode, "got http code 503 (09903), raw: busy");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.stage, Stage::HttpStatus);
  EXPECT_EQ(o.httpCode, 503);
  o = ClassifyOutcome(Kind::InitFailed,
                      "initialize new request failed (09902): invalid method \"G T\"");
  EXPECT_EQ(o.stage, Stage::RequestConstruction);
  EXPECT_EQ(o.error, "invalid method \"G T\"");
  o = ClassifyOutcome(Kind::ReceiveFailed, "receive response failed (09902): timeout reading body");
  EXPECT_EQ(o.stage, Stage::BodyRead);
  o = ClassifyOutcome(Kind::ReceiveFailed, "receive response failed (09902): gzip: unexpected EOF");
  EXPECT_EQ(o.stage, Stage::BodyRead);
}

// Errors made right now by our own client against local peers.
TEST(Outcomes, LiveClientErrorsFallIntoTheirStages) {
  using platform::Context;
  namespace http = platform::http;
  auto send = [](const std::string& url, Duration timeout, Duration tlsTimeout) {
    auto transport = std::make_shared<http::Transport>(
        http::TransportOptions{.tlsHandshakeTimeout = tlsTimeout});
    http::Client client(transport, timeout);
    auto req = http::NewRequest(Context::Background(), "GET", url, "");
    EXPECT_TRUE(req.ok());
    auto resp = client.Do(*req);
    EXPECT_FALSE(resp.ok());
    return resp.ok() ? std::string() : resp.error().Message();
  };
  uint16_t closed;
  {
    ht::TestServer gone(ht::ServerOptions{.tls = false}, [](ht::ServerConn&) {});
    closed = gone.Port();
  }
  std::string refused =
      send("https://127.0.0.1:" + std::to_string(closed) + "/api", 5 * Second, 2 * Second);
  EXPECT_EQ(ClassifySendError(refused), Stage::ConnectRefused) << refused;

  TempDir dir;
  auto certs = ht::MakeTestCerts(dir.Path(), {"good.test"}, {"127.0.0.1"});
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ht::TestServer silent(
      ht::ServerOptions{
          .tls = true, .handshake = false, .certFile = certs->certFile, .keyFile = certs->keyFile},
      [](ht::ServerConn& c) { c.Hold(); });
  std::string tls = send("https://" + silent.Address() + "/api", 5 * Second, 100 * Millisecond);
  EXPECT_EQ(ClassifySendError(tls), Stage::TlsHandshakeTimeout) << tls;

  ht::TestServer mute(ht::ServerOptions{.tls = false}, [](ht::ServerConn& c) {
    if (c.ReadRequest()) c.Hold();
  });
  std::string headers = send("http://" + mute.Address() + "/api", 150 * Millisecond, 2 * Second);
  EXPECT_EQ(ClassifySendError(headers), Stage::ResponseTimeout) << headers;

  ht::TestServer closer(ht::ServerOptions{.tls = false}, [](ht::ServerConn& c) {
    if (c.ReadRequest()) c.Abort();
  });
  std::string eof = send("http://" + closer.Address() + "/api", 5 * Second, 2 * Second);
  EXPECT_EQ(ClassifySendError(eof), Stage::Response) << eof;
}

}  // namespace
}  // namespace report
