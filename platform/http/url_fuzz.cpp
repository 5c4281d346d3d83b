// URL, proxy and address handling with a fixed token as a URL's password. The input is a
// template number (first byte) and up to three texts (the rest, split at line breaks) put around
// "user:TOKEN@". Inputs holding the token themselves are skipped, and so are URLs in which the
// token ends up somewhere other than the password (a "/" before it makes it a path, for one).
// Properties:
// - the token appears in no output and no error text: Redact, CheckSyntax, ParseRequestURL,
//   ParseProxy (also the bare "user:pw@host" form), ResolveReference (either side, its result
//   redacted) and the client's own error texts, with the URL as the request's, as a proxy's
//   (chosen by a proxy function or from HTTPS_PROXY/NO_PROXY) and as a redirect's Location;
// - every request fails as `Get "<the URL, redacted>": <cause>`, with nothing connected: the
//   dial function refuses every address it is asked for and records it. A request that dialled
//   did so once, and its cause is the dial function's error unchanged (behind
//   "proxyconnect tcp: " when a proxy was dialled); one that did not failed on its URL or its
//   proxy's. For plain URLs ("scheme://[user:pw@]host[:port][/path][?query]" of plain
//   characters) the target reads the address itself and the client must have dialled exactly
//   it: the URL's host and port (or the scheme's), or, through a proxy, the proxy's (1080 for
//   SOCKS) and never the URL's; with HTTPS_PROXY set, an empty NO_PROXY sends the request to
//   the proxy and a NO_PROXY that names the host sends it straight to the host;
// - host:port splitting, IP and CIDR parsing round-trip, and NO_PROXY exempts a plain name
//   listed in it.

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format/format.h"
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

std::string proxyChoice;            // what the transport's proxy function answers
bool proxyFromEnvironment = false;  // ... unless it asks the environment
std::vector<std::string> dialled;   // the addresses the dial function was asked for

std::string refusal(std::string_view address) {
  return "dial tcp " + std::string(address) + ": refused (fuzz)";
}

bool anyOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// True when `s` holds only ASCII letters, digits and the characters of `extra`.
bool made(std::string_view s, std::string_view extra) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          anyOf(c, extra))) {
      return false;
    }
  }
  return true;
}

// The address a request to `url` (or through `url` as a proxy) must dial, read from the text
// alone for plain URLs, whose reading leaves no doubt: a scheme of the kind, "://", an optional
// "user:password@" of plain characters, a host of letters, digits, dots and dashes, an optional
// port of up to 5 digits ("host:" names none), and a path and query of plain characters. A
// proxy without "scheme://" is an http one. Nothing for any other text.
std::optional<std::string> plainDialAddress(std::string_view url, bool proxy) {
  std::string_view scheme = "http";
  std::string_view rest = url;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  } else if (!proxy) {
    return std::nullopt;
  }
  std::string lower;
  for (char c : scheme) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view port;
  if (lower == "http") {
    port = "80";
  } else if (lower == "https") {
    port = "443";
  } else if (proxy && (lower == "socks5" || lower == "socks5h")) {
    port = "1080";
  } else {
    return std::nullopt;
  }
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && !made(rest.substr(end), "-._~/?=&")) return std::nullopt;
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    if (!made(authority.substr(0, at), "-._~:")) return std::nullopt;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty() || !made(host, "-.")) return std::nullopt;
  if (host.size() < authority.size()) {
    std::string_view given = authority.substr(host.size() + 1);
    if (given.size() > 5 ||
        !std::all_of(given.begin(), given.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    if (!given.empty()) port = given;
  }
  return std::string(host) + ":" + std::string(port);
}

std::shared_ptr<http::Transport> makeTransport() {
  http::TransportOptions opts;
  opts.maxIdleConns = 0;
  opts.idleConnTimeout = platform::Duration(0);
  opts.dial = [](const platform::Context&, boost::asio::io_context&, std::string_view,
                 std::string_view address) -> platform::Result<net::TcpSocket> {
    // Never a connection: every address is refused before anything is sent.
    dialled.emplace_back(address);
    return platform::Error::New(refusal(address));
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

// A GET of url under the background context, as a caller of the client makes one: a URL that
// NewRequest refuses fails with the same "Get <url>: " lead as the client's own errors.
platform::Result<http::Response> get(std::string_view url) {
  auto req = http::NewRequest(platform::Context::Background(), "GET", url);
  if (!req.ok()) {
    return platform::Error::Wrap(req.error(), "Get " + platform::Quote(in::Redact(url)));
  }
  return client().Do(*req);
}

// A GET of `url`, with every dial refused. `expected`: the address it must dial, when known;
// `viaProxy`: a proxy is dialled, if anything.
void checkClient(std::string_view url, const std::optional<std::string>& expected, bool viaProxy) {
  dialled.clear();
  auto resp = get(url);
  const std::string message = resp.ok() ? "(a response)" : resp.error().Message();
  noToken(message, "client error");
  const std::string head = "Get " + platform::Quote(in::Redact(url)) + ": ";
  require(message.starts_with(head), "the error names the request's URL, redacted", message);
  const std::string_view cause = std::string_view(message).substr(head.size());
  require(dialled.size() <= 1, "one dial per request", message);
  if (expected) {
    require(dialled.size() == 1 && dialled[0] == *expected,
            viaProxy ? "the proxy's address is dialled" : "the URL's address is dialled",
            "expected " + *expected + ": " + message);
  }
  if (!dialled.empty()) {
    require(cause == (viaProxy ? "proxyconnect tcp: " : "") + refusal(dialled[0]),
            "the dial function's error, unchanged", message);
  } else {
    const bool known = cause.starts_with("parse \"") ||
                       cause.starts_with("unsupported protocol scheme \"") ||
                       cause == "no Host in request URL" ||
                       cause.starts_with("proxyconnect tcp: invalid proxy address \"") ||
                       cause.starts_with("proxyconnect tcp: unsupported proxy scheme \"");
    require(known, "without a dial, the URL or the proxy was refused", message);
  }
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
    checkClient(url, plainDialAddress(url, false), false);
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
    const std::optional<std::string> proxyAddress = plainDialAddress(url, true);
    checkClient("https://127.0.0.1:9/", proxyAddress, true);
    checkClient("http://127.0.0.1:9/", proxyAddress, true);
    proxyChoice.clear();
    // From the environment, with a NO_PROXY list from the input.
    setenv("HTTPS_PROXY", url.c_str(), 1);
    setenv("NO_PROXY", c.c_str(), 1);
    proxyFromEnvironment = true;
    auto target = "https://" + b + "/";
    if (auto err = in::CheckSyntax(target); !err) {
      dialled.clear();
      auto resp = get(target);
      if (!resp.ok()) noToken(resp.error().Message(), "client error (proxy from the environment)");
      const auto direct = plainDialAddress(target, false);
      if (direct && c.empty() && proxyAddress) {
        require(dialled.size() == 1 && dialled[0] == *proxyAddress,
                "an empty NO_PROXY: the proxy is dialled", target);
      }
      if (direct && plainName(b) && c == b) {
        require(dialled.size() == 1 && dialled[0] == *direct, "NO_PROXY=host: the host is dialled",
                target);
      }
    }
    proxyFromEnvironment = false;
    unsetenv("HTTPS_PROXY");
    unsetenv("NO_PROXY");
  }
  return 0;
}
