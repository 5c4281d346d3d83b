// HTTP DNS lookup: one plain GET whose reply lists the host's addresses, either as text
// separated by ";" or as a JSON object with the list under "ips".

#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/texts.h"

namespace dnscache {
namespace {

using platform::Error;
using platform::Result;

// The most of a reply that is read, and the most of its list that is kept: the service decides
// their sizes, and the list is cached and printed with every dial of the name.
constexpr size_t kMaxHttpDnsBody = 64 * 1024;
constexpr size_t kMaxItems = 32;
constexpr size_t kMaxItemsText = 1024;
// The longest dotted-quad IPv4 address, "255.255.255.255".
constexpr size_t kMaxFirstTextItem = 15;
// How deep values may nest in a JSON reply. The parser and the destruction of the parsed value
// recurse with the depth, and a 64-KiB reply could nest tens of thousands of levels: enough to
// run out of a small thread stack (a Windows thread's, or one under AddressSanitizer).
constexpr size_t kMaxJsonDepth = 1000;

std::vector<std::string> splitText(const std::string& body) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t semi = body.find(';', start);
    if (semi == std::string::npos) {
      items.push_back(body.substr(start));
      return items;
    }
    items.push_back(body.substr(start, semi - start));
    start = semi + 1;
  }
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
  }
  return "value";
}

// The "ips" list of a value: null gives an empty list; anything but a list of strings fails.
Result<std::vector<std::string>> decodeIPs(const boost::json::value& v) {
  std::vector<std::string> ips;
  if (v.is_null()) return ips;
  if (!v.is_array())
    return Error::Format("cannot decode {} into ips, a list of strings", kindName(v));
  for (const boost::json::value& item : v.get_array()) {
    if (!item.is_string()) {
      return Error::Format("cannot decode {} into an item of ips, a string", kindName(item));
    }
    ips.emplace_back(item.get_string().data(), item.get_string().size());
  }
  return ips;
}

// Decodes the body, exactly one JSON object with nothing but white space after it. The list
// is taken from the key "ips" or, when there is none, from a key that equals it without
// regard to letter case; every such key must hold a list of strings or null.
Result<std::vector<std::string>> decodeJsonBody(const std::string& body) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // The strings are taken as they are: bytes that are not UTF-8 stay in them unchanged.
  options.allow_invalid_utf8 = true;
  boost::json::value doc = boost::json::parse(body, ec, {}, options);
  if (ec) return Error::New(ec.message());
  if (!doc.is_object()) return Error::Format("cannot decode {} into a record", kindName(doc));

  std::optional<std::vector<std::string>> exact, folded;
  for (const auto& field : doc.get_object()) {
    std::string_view key(field.key().data(), field.key().size());
    if (!boost::beast::iequals(key, "ips")) continue;
    auto ips = decodeIPs(field.value());
    if (!ips.ok()) return ips.error();
    (key == "ips" ? exact : folded) = std::move(*ips);
  }
  if (exact) return std::move(*exact);
  if (folded) return std::move(*folded);
  return std::vector<std::string>{};
}

// The leading items while there are at most kMaxItems of them and their text adds up to at
// most kMaxItemsText bytes; the rest is dropped.
std::vector<std::string> boundedList(std::vector<std::string> items) {
  size_t kept = 0, text = 0;
  while (kept < items.size() && kept < kMaxItems && text + items[kept].size() <= kMaxItemsText) {
    text += items[kept].size();
    ++kept;
  }
  items.resize(kept);
  return items;
}

}  // namespace

std::string httpDnsUrl(std::string_view format, std::string_view host) {
  // The format comes from configuration, so it is never handed to a real printf: only "%s"
  // (the first one) and "%%" are replaced; any other text is copied as it is.
  std::string url;
  bool hostPlaced = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        url.push_back('%');
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && !hostPlaced) {
        url.append(host);
        hostPlaced = true;
        ++i;
        continue;
      }
    }
    url.push_back(format[i]);
  }
  return url;
}

Result<std::vector<std::string>> ResolveHostByHttpDns(const platform::Context& ctx,
                                                      const std::string& host) {
  // Only the caller's deadline is taken, and only to shorten kHttpDnsTimeout: the lookup never makes a
  // dial outlast its request.
  platform::http::Client client = httpDnsClientWithTimeout(kHttpDnsTimeout);
  client.maxBodySize = kMaxHttpDnsBody;
  std::string urlFormat = getSettingWithDefault(httpDnsUrlFormat(), kDefaultHttpDnsUrlFormat);
  std::string url = httpDnsUrl(urlFormat, host);

  platform::Context reqCtx = platform::Context::Background();
  if (ctx.Deadline()) reqCtx = reqCtx.WithDeadline(*ctx.Deadline());
  auto req = platform::http::NewRequest(reqCtx, "GET", url);
  if (!req.ok()) return Error::Wrap(req.error(), std::string(texts::kRequestHttpDnsFailed));
  auto resp = client.Do(*req);
  if (!resp.ok()) return Error::Wrap(resp.error(), std::string(texts::kRequestHttpDnsFailed));
  if (!resp->body.ok())
    return Error::Wrap(resp->body.error(), std::string(texts::kReadHttpDnsFailed));
  if (resp->bodyTruncated) {
    return Error::Wrap(Error::Format("response body larger than {} bytes", kMaxHttpDnsBody),
                       std::string(texts::kReadHttpDnsFailed));
  }
  const std::string& body = *resp->body;

  if (resp->status != 200) {
    return Error::Format(texts::kAbnormalStatus, resp->status, body);
  }
  if (resp->contentLength == 0 || body.empty()) {
    return Error::Format(texts::kEmptyResult, host);
  }

  return parseHttpDnsBody(body);
}

Result<std::vector<std::string>> parseHttpDnsBody(const std::string& body) {
  if (body.empty() || body.front() != '{') {
    std::vector<std::string> items = splitText(body);
    const std::string& first = items.front();
    if (first.size() <= kMaxFirstTextItem && first.find('.') != std::string::npos) {
      return boundedList(std::move(items));
    }
    return Error::Format(texts::kAbnormalResponse, body);
  }

  auto ips = decodeJsonBody(body);
  if (!ips.ok()) return Error::Wrap(ips.error(), std::string(texts::kUnmarshalHttpDnsFailed));
  if (ips->empty()) {
    return Error::Format(texts::kEmptyList, body);
  }
  std::vector<std::string> kept = boundedList(std::move(*ips));
  // A first item longer than the whole allowance leaves nothing to dial.
  if (kept.empty()) return Error::Format(texts::kAbnormalResponse, body);
  return kept;
}

}  // namespace dnscache
