// URL, proxy and address handling with a fixed token as a URL's password. The input is a
// template number (first byte) and up to three texts (the rest, split at line breaks) put around
// "user:TOKEN@". Inputs holding the token themselves are skipped, and so are URLs in which the
// token ends up somewhere other than the password (a "/" before it makes it a path, for one).
// Properties:
// - the token appears in no output and no error text: Redact, CheckSyntax, ParseRequestURL,
//   ParseProxy (also the bare "user:pw@host" form), ResolveReference (either side, its result
//   redacted) and the client's own error texts, with the URL as the request's, as a proxy's
//   (chosen by a proxy function or from HTTPS_PROXY/NO_PROXY) and as a redirect's Location;
// - nothing is ever dialled: the dial function refuses every address;
// - host:port splitting, IP and CIDR parsing round-trip, and NO_PROXY exempts a plain name
//   listed in it.

#include <boost/url/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/net/net.h"

namespace {

namespace http = platform::http;
namespace in = platform::http::internal;
namespace net = platform::net;

constexpr std::string_view kToken = "Zq7T0kenPw9";

void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) {
    std::fprintf(stderr, "url_fuzz: property violated: %s: %.*s\n", what,
                 static_cast<int>(shown.size()), shown.data());
    std::abort();
  }
}

void noToken(std::string_view text, const char* where) {
  require(text.find(kToken) == std::string_view::npos, where, text);
}

// True when the token is the URL's password, or the URL does not parse at all (then everything
// that could be userinfo is the password).
bool tokenIsPassword(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return true;
  return parsed->has_password() &&
         std::string_view(parsed->encoded_password()).find(kToken) != std::string_view::npos;
}

std::string proxyChoice;  // what the transport's proxy function answers
bool proxyFromEnvironment = false;  // ... unless it asks the environment

std::shared_ptr<http::Transport> makeTransport() {
  http::TransportOptions opts;
  opts.maxIdleConns = 0;
  opts.idleConnTimeout = platform::Duration(0);
  opts.dial = [](const platform::Context&, boost::asio::io_context&, std::string_view,
                 std::string_view address) -> platform::Result<net::TcpSocket> {
    // Never a connection: every address is refused before anything is sent.
    return platform::Error::New("dial tcp " + std::string(address) + ": refused (fuzz)");
  };
  opts.proxy = [](const http::Request& req) -> platform::Result<std::string> {
    if (proxyFromEnvironment) return http::ProxyFromEnvironment(req);
    return proxyChoice;
  };
  return std::make_shared<http::Transport>(std::move(opts));
}

http::Client& client() {
  static http::Client c(makeTransport(), 50 * platform::Millisecond);
  return c;
}

void checkClient(std::string_view url) {
  auto resp = client().Get(url);
  require(!resp.ok(), "nothing is ever reached");
  noToken(resp.error().Message(), "client error");
}

bool plainName(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.front() == '-' || s.back() == '.') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return s.find(':') == std::string_view::npos;
}

void checkAddresses(std::string_view a, std::string_view b) {
  if (auto split = net::SplitHostPort(a); split.ok()) {
    auto again = net::SplitHostPort(net::JoinHostPort(split->first, split->second));
    require(again.ok() && *again == *split, "JoinHostPort splits back", a);
  } else {
    require(split.error().Message().starts_with("address "), "split errors name the address", a);
  }
  if (auto ip = net::IP::Parse(a)) {
    auto again = net::IP::Parse(ip->String());
    require(again && *again == *ip, "an IP's text parses back to it", a);
    if (ip->Is4()) require(ip->String() == a, "IPv4 text is canonical", a);
  }
  if (auto block = net::IPNet::ParseCIDR(a)) {
    auto ip = net::IP::Parse(a.substr(0, a.find('/')));
    require(ip && block->Contains(*ip), "a block contains its own address", a);
  }
  http::ExemptFromProxy(a, b, "443");
  if (plainName(b)) {
    require(http::ExemptFromProxy(b, b, "443"), "a listed name is exempt", b);
    require(http::ExemptFromProxy(std::string(a) + " , " + std::string(b), b, "443") ||
                a.find(',') != std::string_view::npos,
            "a listed name is exempt among others", b);
    require(!http::ExemptFromProxy("." + std::string(b), b, "443"), ".name exempts subdomains only",
            b);
    require(http::ExemptFromProxy("." + std::string(b), "x." + std::string(b), "443"),
            ".name exempts its subdomains", b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  if (rest.find(kToken) != std::string_view::npos) return 0;
  std::vector<std::string> parts;
  for (size_t at = 0; parts.size() < 3;) {
    size_t nl = rest.find('\n', at);
    parts.emplace_back(rest.substr(at, nl == std::string_view::npos ? rest.npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  parts.resize(3);
  const std::string& a = parts[0];
  const std::string& b = parts[1];
  const std::string& c = parts[2];
  const std::string tok(kToken);

  checkAddresses(a, b);

  std::string url;
  switch (bytes[0] % 6) {
    case 0: url = "http://user:" + tok + "@" + a; break;
    case 1: url = "https://" + a + ":" + tok + "@" + b; break;
    case 2: url = a + "://u:" + tok + "@" + b; break;
    case 3: url = "u:" + tok + "@" + a; break;  // a proxy without a scheme
    case 4: url = "http://u:" + tok + "@" + a + "@" + b; break;
    default: url = "https://u:" + tok + "@" + a + "/" + b + "?" + c; break;
  }
  const bool bare = url.find("://") == std::string::npos;
  const std::string asProxy = bare ? "http://" + url : url;

  if (tokenIsPassword(url)) {
    noToken(in::Redact(url), "Redact");
    if (auto err = in::CheckSyntax(url)) noToken(err.Message(), "CheckSyntax");
    if (auto t = in::ParseRequestURL(url); !t.ok()) noToken(t.error().Message(), "ParseRequestURL");
    auto req = http::NewRequest(platform::Context::Background(), "GET", url);
    if (!req.ok()) noToken(req.error().Message(), "NewRequest");
    proxyChoice.clear();
    checkClient(url);
    // The URL as a redirect's target.
    if (auto next = in::ResolveReference("http://127.0.0.1/x/y", url); next.ok()) {
      noToken(in::Redact(*next), "Redact(ResolveReference(location))");
    } else {
      noToken(next.error().Message(), "ResolveReference(location) error");
    }
    // The URL as the base a Location is resolved against.
    if (auto next = in::ResolveReference(url, b); next.ok()) {
      if (tokenIsPassword(*next)) noToken(in::Redact(*next), "Redact(ResolveReference(base))");
    } else {
      noToken(next.error().Message(), "ResolveReference(base) error");
    }
  }
  if (tokenIsPassword(asProxy)) {
    if (auto p = in::ParseProxy(url); !p.ok()) noToken(p.error().Message(), "ParseProxy");
    proxyChoice = url;
    checkClient("https://127.0.0.1:9/");
    checkClient("http://127.0.0.1:9/");
    proxyChoice.clear();
    // From the environment, with a NO_PROXY list from the input.
    setenv("HTTPS_PROXY", url.c_str(), 1);
    setenv("NO_PROXY", c.c_str(), 1);
    proxyFromEnvironment = true;
    auto target = "https://" + b + "/";
    if (auto err = in::CheckSyntax(target); !err) {
      auto resp = client().Get(target);
      if (!resp.ok()) noToken(resp.error().Message(), "client error (proxy from the environment)");
    }
    proxyFromEnvironment = false;
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
  }
  return 0;
}
