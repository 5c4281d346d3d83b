// Proxy selection from the environment.

#include <cstdlib>

#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/text/strings.h"

namespace platform::http {

namespace {

// A variable that is set but empty counts as unset, so an empty uppercase name falls through to
// the lowercase one. With neither set the result is an empty string, never null.
std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lowerName);
  return v != nullptr ? v : "";
}

}  // namespace

bool ExemptFromProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = text::ToLower(hostIn);
  auto hostIp = net::IP::Parse(host);
  size_t start = 0;
  // The bound is inclusive so that start can pass the end exactly once: for "a,b" start goes 0, 2,
  // 4 and the loop stops at 4 > 3. An empty list makes one pass, over an empty entry.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = text::ToLower(text::Trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A CIDR entry is decided here, whatever the port. A host given by name is not resolved, so it
    // does not match a block.
    if (auto block = net::IPNet::ParseCIDR(entry)) {
      if (hostIp && block->Contains(*hostIp)) return true;
      continue;
    }
    std::string entryHost = entry;
    std::string entryPort;
    if (auto split = net::SplitHostPort(entry); split.ok()) {
      entryHost = split->first;
      entryPort = split->second;
    } else if (entry.front() == '[' && entry.back() == ']') {
      entryHost = entry.substr(1, entry.size() - 2);
    }
    // An entry that names a port exempts only that port; one without a port exempts them all.
    if (!entryPort.empty() && entryPort != port) continue;
    if (auto ip = net::IP::Parse(entryHost)) {
      if (hostIp && *hostIp == *ip) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    if (entryHost.starts_with('.')) {
      // ".example.com" exempts the subdomains only.
      if (host.size() > entryHost.size() && host.ends_with(entryHost)) return true;
      continue;
    }
    // "example.com" exempts itself and its subdomains.
    if (host == entryHost) return true;
    // The character before the suffix must be a dot. For "badexample.com" and "example.com" the
    // index is 14 - 11 - 1 = 2, a 'd', so there is no match.
    if (host.size() > entryHost.size() && host.ends_with(entryHost) &&
        host[host.size() - entryHost.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::string> ProxyFromEnvironment(const Request& req) {
  auto target = internal::ParseRequestURL(req.url);
  if (!target.ok()) return std::string();  // the transport reports the URL's fault itself
  std::string proxy = target->scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                                : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return proxy;
  if (ExemptFromProxy(envAny("NO_PROXY", "no_proxy"), target->host, target->port)) {
    return std::string();
  }
  return proxy;
}

}  // namespace platform::http
