// The far side of a demonstration run of the probe, for trying dravlik-report on a real log:
// an HTTPS API for gateway.test on 127.0.0.1:8443 that goes through a fixed sequence of
// outages, and an HTTP DNS service on 119.29.29.29:80 that names 127.0.0.1.
//
//   dravlik-demo-peer DIR [SCALE]
//
// Writes DIR/ca.pem (trust it with SSL_CERT_FILE), then runs the phases, each SCALE seconds
// per unit (default 1), printing each phase as it starts, and exits after the last. Only for a
// private network namespace (scripts/report/demo-report.sh): 119.29.29.29 must be an address
// on `lo`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "platform/http/testing/testing.h"
#include "tests/support/tool_main.h"

namespace {

namespace httptest = platform::http::httptest;

enum class Phase { kUp, kStatus503, kRefused, kNoHandshake, kNoResponse };

struct Step {
  Phase phase;
  int units;
  std::string_view what;
};

// About six and a half minutes at scale 1: every kind of failure the API side can cause, with
// recoveries between them long enough to show.
constexpr Step kSteps[] = {
    {Phase::kUp, 60, "up"}, {Phase::kStatus503, 30, "answers 503"},
    {Phase::kUp, 40, "up"}, {Phase::kRefused, 40, "down: connections refused"},
    {Phase::kUp, 40, "up"}, {Phase::kNoHandshake, 40, "stalls: accepts but never completes TLS"},
    {Phase::kUp, 40, "up"}, {Phase::kNoResponse, 40, "stalls: reads requests, never answers"},
    {Phase::kUp, 60, "up"},
};

std::unique_ptr<httptest::TestServer> api(Phase phase, const httptest::TestCerts& certs) {
  httptest::ServerOptions o;
  o.certFile = certs.certFile;
  o.keyFile = certs.keyFile;
  o.port = 8443;
  switch (phase) {
    case Phase::kUp:
      return std::make_unique<httptest::TestServer>(
          o, httptest::Respond([](const httptest::ReceivedRequest&) {
            return httptest::Reply(200, "{\"status\":\"ok\"}");
          }));
    case Phase::kStatus503:
      return std::make_unique<httptest::TestServer>(
          o, httptest::Respond([](const httptest::ReceivedRequest&) {
            return httptest::Reply(503, "upstream unavailable\nretry later");
          }));
    case Phase::kRefused:
      return nullptr;
    case Phase::kNoHandshake:
      o.handshake = false;
      return std::make_unique<httptest::TestServer>(o, [](httptest::ServerConn& c) { c.Hold(); });
    case Phase::kNoResponse:
      return std::make_unique<httptest::TestServer>(o, [](httptest::ServerConn& c) {
        if (c.ReadRequest()) c.Hold();
      });
  }
  return nullptr;
}

constexpr std::string_view kUsage =
    "Usage: dravlik-demo-peer DIR [SCALE]\n"
    "Writes DIR/ca.pem, then serves the API of gateway.test on 127.0.0.1:8443 through a fixed\n"
    "sequence of outages (SCALE seconds per unit, default 1) and HTTP DNS on 119.29.29.29:80.\n"
    "Only inside a private network namespace (scripts/report/demo-report.sh).\n"
    "Exit status: 0 done, 1 could not start, 2 usage error.\n";

constexpr testtool::Tool kTool{"dravlik-demo-peer", kUsage};

int run(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help" || a == "-help") {
      return testtool::Help(kTool);
    }
    if (a.size() > 1 && a[0] == '-') return testtool::UsageError(kTool, "unknown option " + a);
    plain.push_back(a);
  }
  if (plain.empty() || plain.size() > 2)
    return testtool::UsageError(kTool, "want DIR and at most SCALE");
  const std::string dir = plain[0];
  double scale = 1.0;
  if (plain.size() == 2) {
    char* end = nullptr;
    scale = std::strtod(plain[1].c_str(), &end);
    if (end == plain[1].c_str() || *end != '\0' || !(scale > 0) || scale > 1000) {
      return testtool::UsageError(kTool, "SCALE must be a positive number up to 1000");
    }
  }
  auto certs = httptest::MakeTestCerts(dir, {"gateway.test"}, {"127.0.0.1"});
  if (!certs.ok()) {
    std::fprintf(stderr, "dravlik-demo-peer: %s\n", certs.error().Message().c_str());
    return 1;
  }

  httptest::ServerOptions dnsOptions = dnscache::testpeer::PlainHttp();
  dnsOptions.ip = "119.29.29.29";
  dnsOptions.port = 80;
  httptest::TestServer httpDns(dnsOptions,
                               dnscache::testpeer::HttpDnsHandler([](const std::string&) {
                                 return dnscache::testpeer::HttpReply{200, "127.0.0.1"};
                               }));

  std::printf("ready\n");
  std::fflush(stdout);
  for (const Step& s : kSteps) {
    std::printf("%s for %.0f s\n", std::string(s.what).c_str(), s.units * scale);
    std::fflush(stdout);
    auto server = api(s.phase, *certs);
    std::this_thread::sleep_for(std::chrono::duration<double>(s.units * scale));
  }
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return testtool::Main(kTool, argc, argv, run); }
