// Requests, headers and the client's redirect loop.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "platform/format/format.h"
#include "platform/http/http.h"
#include "platform/http/internal.h"
#include "platform/http/texts.h"
#include "platform/text/strings.h"

namespace platform::http {

namespace {

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// "GET" -> "Get", "get" -> "get": how the failed request's method leads its error text. The
// first letter stays as given, the rest is lower case.
std::string opName(std::string_view method) {
  if (method.empty()) return {};
  return method[0] + text::ToLower(method.substr(1));
}

}  // namespace

std::string_view DefaultUserAgent() { return "dravlik/" DRAVLIK_VERSION; }

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return boost::beast::iequals(f.first, name); });
}

Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                           std::string body) {
  if (method.empty()) method = "GET";
  if (!std::all_of(method.begin(), method.end(),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return Error::New(fmt::format("{}{}", texts::kInvalidMethod, Quote(method)));
  }
  // A URL that parses but names no usable scheme or host is refused when it is sent.
  if (Error err = internal::CheckSyntax(url)) return err;
  return Request{std::string(method), std::string(url), std::move(body), ctx};
}

Client::Client() : transport(std::make_shared<Transport>()) {}

void Client::Sleep(Duration d) {
  if (transport) {
    transport->RunFor(d);
  } else {
    std::this_thread::sleep_for(d.Std());
  }
}

Result<Response> Client::Do(const Request& original) {
  const std::string op = opName(original.method.empty() ? "GET" : original.method);
  auto fail = [&](std::string_view url, const Error& cause) {
    return Error::Wrap(cause, fmt::format("{} {}", op, Quote(internal::Redact(url))));
  };
  Request req = original;
  if (req.method.empty()) req.method = "GET";
  if (timeout > Duration(0)) req.ctx = original.ctx.WithTimeout(timeout);
  if (!transport) return fail(req.url, Error::New("no transport"));

  auto follow = [&]() -> Result<Response> {
    for (int redirects = 0;; ++redirects) {
      auto result = transport->RoundTrip(req, maxBodySize);
      if (!result.ok()) return fail(req.url, result.error());
      const int status = result->status;
      const bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      auto location = result->headers.Get("Location");
      // A 3xx without a Location is an answer in its own right.
      if (!redirect || !location || location->empty()) return result;
      auto next = internal::ResolveReference(req.url, *location);
      if (!next.ok()) return fail(req.url, next.error());
      if (redirects == 10) return fail(*next, Error::New(std::string(texts::kTooManyRedirects)));
      if (status == 301 || status == 302 || status == 303) {
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        req.body.clear();
      }
      req.url = std::move(*next);
    }
  };
  // The one place where an exception becomes an error: whatever a peer makes a library throw
  // (an allocation it asked for, a malformed field) fails this request, never the process.
  try {
    return follow();
  } catch (const std::exception& e) {
    return fail(req.url, Error::New(std::string("internal error: ") + e.what()));
  } catch (...) {
    return fail(req.url, Error::New("internal error: unknown exception"));
  }
}

}  // namespace platform::http
