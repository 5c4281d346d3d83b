#pragma once

// The HTTP DNS service side for tests: a handler for the platform's test server that answers
// each request with the reply the test chooses for its target, including the faulty ones (no
// declared length, a service that stalls before or inside its reply).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/testing/testing.h"

namespace dnscache::testpeer {

struct HttpReply {
  int status = 200;
  std::string body;
  // Extra header fields, for example {"Location", "/d?dn=x"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a declared length the body ends when the server closes the connection.
  bool declareLength = true;
  // Stall, sending nothing, until the client gives up (or the server stops).
  bool stallBeforeHead = false;
  // Send the head and the first half of the body, then stall likewise.
  bool stallInBody = false;
};

// Answers every request of a keep-alive connection with reply(target).
platform::http::httptest::Handler HttpDnsHandler(
    std::function<HttpReply(const std::string& target)> reply);

// A plain-HTTP test server on 127.0.0.1 (no TLS).
inline platform::http::httptest::ServerOptions PlainHttp() {
  platform::http::httptest::ServerOptions options;
  options.tls = false;
  return options;
}

// The request targets the server has received, in order.
std::vector<std::string> Targets(const platform::http::httptest::TestServer& server);

// "http://127.0.0.1:<port>" followed by path.
std::string UrlOf(const platform::http::httptest::TestServer& server, const std::string& path);

}  // namespace dnscache::testpeer
