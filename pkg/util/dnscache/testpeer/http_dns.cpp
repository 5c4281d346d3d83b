/*
 * Turns a test's callback into a connection handler that writes each HTTP reply by hand, so that a
 * reply can stall or lack a length. The handler serves requests in turn on one connection until
 * reading or writing fails, a stall ends, or a reply without a declared length has to close it.
 * Two helpers read back the received targets and build URLs.
 */
#include "pkg/util/dnscache/testpeer/http_dns.h"

#include <fmt/format.h>

namespace dnscache::testpeer {

using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::ServerConn;
using platform::http::httptest::TestServer;

platform::http::httptest::Handler HttpDnsHandler(
    std::function<HttpReply(const std::string& target)> reply) {
  return [reply = std::move(reply)](ServerConn& conn) {
    while (auto req = conn.ReadRequest()) {
      HttpReply r = reply(req->target);
      if (r.stallBeforeHead) {
        conn.Hold();
        return;
      }
      std::string out = fmt::format("HTTP/1.1 {} Status{}\r\n", r.status, r.status);
      for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
      out += r.declareLength ? fmt::format("Content-Length: {}\r\n", r.body.size())
                             : std::string("Connection: close\r\n");
      out += "\r\n";
      // With stallInBody, a 5-byte body sends 2 bytes, while any declared length still says 5, so
      // the client keeps waiting for the rest.
      size_t half = r.stallInBody ? r.body.size() / 2 : r.body.size();
      out.append(r.body, 0, half);
      if (!conn.Write(out)) return;
      if (r.stallInBody) {
        conn.Hold();
        return;
      }
      if (!r.declareLength) return;  // closing the connection ends the body
    }
  };
}

std::vector<std::string> Targets(const TestServer& server) {
  std::vector<std::string> targets;
  for (const ReceivedRequest& r : server.Requests()) targets.push_back(r.target);
  return targets;
}

std::string UrlOf(const TestServer& server, const std::string& path) {
  return fmt::format("http://{}{}", server.Address(), path);
}

}  // namespace dnscache::testpeer
