// The detail the probe writes with DRAVLIK_DETAIL=1, for the fixture's planned outcomes: each
// outcome's phases (summing to its took), the address dialled, and the certificate records.

#include <fmt/format.h>

#include "tools/report/fixture.h"

namespace report::fixture {

namespace {

using platform::Duration;

std::string us(int64_t micros) { return fmt::format("{}", Duration(micros * 1000)); }

}  // namespace

void AddDetail(platform::log::Fields& f, const DetailPlan& plan) {
  const int64_t total = plan.took * 1000;                        // µs
  if (plan.stage == "request" || plan.stage == "other") return;  // nothing was dialled
  std::string_view s = plan.stage;
  if (plan.viaProxy) {
    f["addr"] = "192.0.2.80:3128";
    f["target"] = "api-gateway.example:443";
  } else {
    f["addr"] = plan.addr;
  }
  // The phases in order; the failing one (or the wait of a success) takes what is left.
  int64_t left = total;
  auto put = [&](std::string_view key, int64_t v) {
    v = std::min(v, left);
    left -= v;
    f[std::string(key)] = us(v);
  };
  auto fail = [&](std::string_view key) {
    f[std::string(key)] = us(left);
    f["fail"] = std::string(key);
    left = 0;
  };
  if (s == "std-dns" || s == "http-dns") {
    f.erase("addr");
    f.erase("target");
    fail("dns");
    return;
  }
  if (plan.resolved) put("dns", 1100 + plan.index % 7 * 10);
  if (s == "connect-refused" || s == "connect-timeout" || s == "connect-failed") {
    fail("connect");
    return;
  }
  const bool reused = s.empty() && plan.index % 10 == 5;
  if (reused) {
    f["reused"] = "1";
  } else {
    put("connect", 3000 + plan.index % 5 * 100);
    if (plan.viaProxy) {
      if (s == "proxy") {
        fail("proxy");
        return;
      }
      put("proxy", 900);
    } else if (s == "proxy") {
      fail("connect");
      return;
    }
    if (s == "tls-timeout" || s == "certificate" || s == "tls") {
      fail("tls");
      return;
    }
    put("tls", 6000 + plan.index % 3 * 250);
    f["tlsver"] = "TLSv1.3";
  }
  put("send", 45);
  if (s == "send") {
    fail("send");
    return;
  }
  if (s == "response-timeout" || s == "response") {
    fail("wait");
    return;
  }
  if (s == "body") {
    put("wait", 5000);
    fail("read");
    return;
  }
  // Every 25th success is redirected once, the second hop on the same connection.
  if (s.empty() && !reused && plan.index % 25 == 7 && left > 3000) {
    put("wait", 2000);
    put("read", 100);
    f["h1.addr"] = f["addr"];
    if (plan.viaProxy) f["h1.target"] = f["target"];
    f["h1.reused"] = "1";
    f["h1.send"] = us(40);
    left -= std::min<int64_t>(40, left);
    const int64_t read = std::min<int64_t>(300, left / 2);
    f["h1.wait"] = us(left - read);
    f["h1.read"] = us(read);
    return;
  }
  // A success, an HTTP status or the redirects: the wait takes the rest but the read's 300 µs.
  const int64_t read = std::min<int64_t>(300, left / 2);
  put("wait", left - read);
  put("read", read);
}

// Whether the probe's handshake saw the server's certificate (a new connection that got that
// far), and whether it was the one the failure to verify it presented.
bool HandshakeSawCertificate(const DetailPlan& plan) {
  std::string_view s = plan.stage;
  if (s.empty()) return plan.index % 10 != 5;  // not a reused connection
  return s == "certificate" || s == "send" || s == "response-timeout" || s == "response" ||
         s == "body" || s == "redirects" || s.starts_with("http-status");
}

std::string CertificateMessage(const FixtureCertificate& c) {
  return fmt::format(
      "tls certificate subject=\"{}\" issuer=\"{}\" serial={} notbefore={} notafter={} sha256={} "
      "chainexpiry={} chainexpirysubject=\"{}\" chainexpirydepth={}",
      c.subject, c.issuer, c.serial, c.notBefore, c.notAfter, c.sha256, c.chainExpiry,
      c.chainExpirySubject, c.chainExpiryDepth);
}

}  // namespace report::fixture
