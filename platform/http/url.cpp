// URL handling for the client: parsing targets and proxies, redaction, redirects.

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/format/format.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/texts.h"
#include "platform/net/net.h"
#include "platform/text/strings.h"

namespace platform::http::internal {

namespace urls = boost::urls;

std::string ParsedURL::HostPort() const { return net::JoinHostPort(host, port); }

std::string ParsedURL::Origin() const { return scheme + "://" + hostHeader; }

namespace {

// Boost.URL 1.81 reads the longest IPv4 address at the start of a host and leaves the rest of
// the name to the path: "https://10.1.2.3.example.com/x" comes back as host 10.1.2.3 and path
// ".example.com/x", and the client would dial 10.1.2.3. After an authority a path starts with
// "/" or is empty, so an IPv4 host followed by a path that does not is that misreading: the
// host (and port) are set again from the text, where Boost takes the host as the name it is,
// and the path is what follows them.
Result<urls::url> mended(urls::url_view u) {
  urls::url out(u);
  std::string_view path = u.encoded_path();
  if (u.host_type() != urls::host_type::ipv4 || path.empty() || path.front() == '/') return out;
  const size_t slash = path.find('/');
  std::string authority = std::string(u.encoded_authority()) +
                          std::string(path.substr(0, slash));
  std::string_view hostPort = authority;
  if (size_t at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string_view host = hostPort;
  std::optional<std::string_view> port;
  if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // The host came out of a path, which may hold ':' but not a valid port after it: refused as
  // the port would be (Boost's setters throw on either).
  auto digits = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  if (host.find(':') != std::string_view::npos || (port && !digits(*port))) {
    return Error::New(fmt::format("invalid port \":{}\" after host", port.value_or("")));
  }
  out.set_encoded_host(host);
  if (port) {
    out.set_port(*port);
  } else {
    out.remove_port();
  }
  out.set_encoded_path(slash == std::string_view::npos ? std::string_view() : path.substr(slash));
  return out;
}

// A parse's outcome (parse_uri's or parse_uri_reference's), with the host read whole.
Result<urls::url> mendedParse(boost::system::result<urls::url_view> parsed) {
  if (!parsed) return Error::New(parsed.error().message());
  return mended(*parsed);
}

Result<ParsedURL> fromView(const urls::url_view& u) {
  ParsedURL t;
  t.scheme = text::ToLower(u.scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    return Error::New(fmt::format("{}{}", texts::kUnsupportedScheme, Quote(u.scheme())));
  }
  if (u.host_type() == urls::host_type::ipv6 || u.host_type() == urls::host_type::ipvfuture) {
    t.host = std::string(u.encoded_host_address());
  } else {
    t.host = std::string(u.encoded_host());
  }
  if (t.host.empty()) return Error::New(std::string(texts::kNoHost));
  std::string_view port = u.has_port() ? std::string_view(u.port()) : std::string_view();
  t.port = !port.empty() ? std::string(port) : (t.scheme == "https" ? "443" : "80");
  t.hostHeader = std::string(u.encoded_host_and_port());
  if (u.has_port() && port.empty()) t.hostHeader.pop_back();  // "host:" names no port
  t.requestTarget = u.encoded_path().empty() ? std::string(1, '/') : std::string(u.encoded_path());
  if (u.has_query()) {
    t.requestTarget += '?';
    t.requestTarget += std::string_view(u.encoded_query());
  }
  if (u.has_userinfo()) {
    t.hasUserinfo = true;
    t.user = u.user();
    t.password = u.password();
  }
  return t;
}

}  // namespace

Error CheckSyntax(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) {
    return Error::New(fmt::format("{}{}: invalid URL ({})", texts::kParse, Quote(Redact(url)),
                                  parsed.error().message()));
  }
  // Checked on the text: Boost.URL 1.81 takes "host:x1/" as host "host:" and path "x1/".
  if (parsed->has_authority()) {
    std::string_view rest = url.substr(url.find("//") + 2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
    size_t colon = authority.find(':', hostEnd == std::string_view::npos ? 0 : hostEnd);
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return Error::New(fmt::format("{}{}: invalid port \":{}\" after host", texts::kParse,
                                      Quote(Redact(url)), port));
      }
    }
  }
  return Error();
}

Result<ParsedURL> ParseRequestURL(std::string_view url) {
  if (Error err = CheckSyntax(url)) return err;
  auto parsed = mendedParse(urls::parse_uri(url));
  if (!parsed.ok()) return parsed.error();
  return fromView(*parsed);
}

Result<ParsedURL> ParseProxy(std::string_view url) {
  std::string text(url);
  const bool bare = text.find("://") == std::string::npos;
  if (bare) text = "http://" + text;
  // Redacted as the URL it is taken for, so that "user:pw@host" hides its password too.
  auto Redact = [&](std::string_view) {
    std::string shown = internal::Redact(text);
    return bare && shown.starts_with("http://") ? shown.substr(7) : shown;
  };
  auto parsed = mendedParse(urls::parse_uri(text));
  if (!parsed.ok()) {
    return Error::New(
        fmt::format("invalid proxy address {}: {}", Quote(Redact(url)), parsed.error().Message()));
  }
  const std::string scheme = text::ToLower(parsed->scheme());
  if (std::ranges::find(kProxySchemes, scheme) == std::ranges::end(kProxySchemes)) {
    return Error::New(fmt::format("unsupported proxy scheme {}", Quote(parsed->scheme())));
  }
  // A SOCKS URL is taken apart as an http one would be; its port defaults to 1080.
  Result<ParsedURL> t = Error();
  if (scheme.starts_with("socks")) {
    urls::url asHttp(*parsed);
    asHttp.set_scheme("http");
    if (!asHttp.has_port() || asHttp.port().empty()) asHttp.set_port_number(1080);
    t = fromView(asHttp);
  } else {
    t = fromView(*parsed);
  }
  if (!t.ok()) {
    return Error::New(fmt::format("invalid proxy address {}: no host", Quote(Redact(url))));
  }
  t->scheme = scheme;
  return t;
}

std::string Redact(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) {
    // No telling where a password would end in text that does not parse: hide everything that
    // could be userinfo, up to the last "@".
    size_t at = url.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    // Only a real scheme ("http", "socks5h") before "://" is shown; "u:pw@x://..." hides from
    // the start.
    size_t scheme = url.find("://");
    auto isScheme = [](std::string_view s) {
      return !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) != 0 &&
             std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
             });
    };
    size_t start = scheme != std::string_view::npos && scheme < at &&
                           isScheme(url.substr(0, scheme))
                       ? scheme + 3
                       : 0;
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
  }
  if (!parsed->has_password()) return std::string(url);
  urls::url u(*parsed);
  u.set_encoded_password("***");
  return std::string(u.buffer());
}

Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  auto b = mendedParse(urls::parse_uri(base));
  auto ref = mendedParse(urls::parse_uri_reference(location));
  // The Location is shown redacted: a server may send a URL with a password in it.
  if (!b.ok() || !ref.ok()) {
    return Error::New(fmt::format("{}{}: {}", texts::kBadLocation, Quote(Redact(location)),
                                  (!b.ok() ? b.error() : ref.error()).Message()));
  }
  urls::url dest;
  auto r = urls::resolve(*b, *ref, dest);
  if (!r) {
    return Error::New(
        fmt::format("{}{}: {}", texts::kBadLocation, Quote(Redact(location)), r.error().message()));
  }
  return std::string(dest.buffer());
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace platform::http::internal
