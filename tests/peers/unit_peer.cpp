// The far side of the probe run as dravlik.service in a booted container
// (scripts/test/test-systemd.sh): an HTTPS API for gateway.test and std-dns.test on 127.0.0.1:8443
// that answers every request with 200 "pong", the HTTP DNS service on 119.29.29.29:80 and the
// standard DNS server on 8.8.8.8:53 (the probe's defaults). Both DNS services name 127.0.0.1,
// except that HTTP DNS answers 404 for std-dns.test, so that the probe asks standard DNS for it.
//
//   dravlik-unit-peer DIR SECONDS
//
// Writes DIR/ca.pem (trust it with SSL_CERT_FILE), prints "ready", then appends one line per
// API request to DIR/requests.log: the method, the target and the body, separated by a tab (a
// body is written as it came, so a test compares it whole). Exits after SECONDS. Only for a
// private network namespace: 119.29.29.29 and 8.8.8.8 must be addresses on `lo`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "platform/http/testing/testing.h"
#include "tests/support/tool_main.h"

namespace {

namespace httptest = platform::http::httptest;

constexpr std::string_view kUsage =
    "Usage: dravlik-unit-peer DIR SECONDS\n"
    "Writes DIR/ca.pem, then serves the API of gateway.test and std-dns.test on 127.0.0.1:8443\n"
    "(200 \"pong\"), HTTP DNS on 119.29.29.29:80 (404 for std-dns.test) and DNS on 8.8.8.8:53\n"
    "for SECONDS, logging each API request\n"
    "to DIR/requests.log. Only inside a private network namespace (scripts/test/test-systemd.sh).\n"
    "Exit status: 0 done, 1 could not start, 2 usage error.\n";

constexpr testtool::Tool kTool{"dravlik-unit-peer", kUsage};

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    return testtool::Help(kTool);
  }
  if (args.size() != 2) return testtool::UsageError(kTool, "want DIR and SECONDS");
  const std::string dir = args[0];
  char* end = nullptr;
  long seconds = std::strtol(args[1].c_str(), &end, 10);
  if (end == args[1].c_str() || *end != '\0' || seconds <= 0 || seconds > 3600) {
    return testtool::UsageError(kTool, "SECONDS must be a whole number from 1 to 3600");
  }
  auto certs = httptest::MakeTestCerts(dir, {"gateway.test", "std-dns.test"}, {"127.0.0.1"});
  if (!certs.ok()) {
    std::fprintf(stderr, "dravlik-unit-peer: %s\n", certs.error().Message().c_str());
    return 1;
  }

  std::mutex logMutex;
  std::ofstream requests(dir + "/requests.log", std::ios::app);
  httptest::ServerOptions apiOptions;
  apiOptions.certFile = certs->certFile;
  apiOptions.keyFile = certs->keyFile;
  apiOptions.port = 8443;
  httptest::TestServer api(apiOptions, httptest::Respond([&](const httptest::ReceivedRequest& r) {
                             std::lock_guard lock(logMutex);
                             requests << r.method << '\t' << r.target << '\t' << r.body << '\n'
                                      << std::flush;
                             return httptest::Reply(200, "pong");
                           }));

  httptest::ServerOptions dnsOptions = dnscache::testpeer::PlainHttp();
  dnsOptions.ip = "119.29.29.29";
  dnsOptions.port = 80;
  httptest::TestServer httpDns(dnsOptions,
                               dnscache::testpeer::HttpDnsHandler([](const std::string& target) {
                                 if (target.find("dn=std-dns.test") != std::string::npos) {
                                   return dnscache::testpeer::HttpReply{404, "no"};
                                 }
                                 return dnscache::testpeer::HttpReply{200, "127.0.0.1"};
                               }));
  auto stdDns = dnscache::testpeer::DnsResponder::Start("8.8.8.8");
  if (!stdDns.ok()) {
    std::fprintf(stderr, "dravlik-unit-peer: %s\n", stdDns.error().Message().c_str());
    return 1;
  }
  for (const char* name : {"gateway.test", "std-dns.test"}) {
    (*stdDns)->Set(name, dnscache::testpeer::DnsRecords{.a = {"127.0.0.1"}});
  }

  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("done\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return testtool::Main(kTool, argc, argv, run); }
