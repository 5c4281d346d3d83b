// Failure stages: from an outcome record's message and the error vocabulary of the HTTP client,
// the TCP dialer and the resolver.

#include <array>
#include <charconv>

#include "pkg/util/dnscache/texts.h"
#include "platform/errors/texts.h"
#include "platform/http/texts.h"
#include "platform/net/texts.h"
#include "tools/probe/messages.h"
#include "tools/report/analysis/stages.h"

namespace report {

namespace {

namespace ht = platform::http::texts;
namespace nt = platform::net::texts;
namespace et = platform::texts;
namespace dt = dnscache::texts;
namespace pm = probe::messages;

// The texts joined at compile time: prefixes built from the words their producers use.
template <const std::string_view&... Parts>
struct Join {
  static constexpr auto kStorage = [] {
    std::array<char, (Parts.size() + ... + 0)> a{};
    size_t i = 0;
    for (std::string_view p : {Parts...}) {
      for (char c : p) a[i++] = c;
    }
    return a;
  }();
  static constexpr std::string_view value{kStorage.data(), kStorage.size()};
};

constexpr std::string_view kSpace = " ";
constexpr std::string_view kQuote = "\"";  // a quoted text's opening mark
// "dial tcp ", "dial tcp: lookup ": the client's dial of an address, and of a name the system
// resolver could not look up.
constexpr std::string_view kDialTcp = Join<nt::kDial, kSpace, ht::kNetwork, kSpace>::value;
constexpr std::string_view kDialLookup =
    Join<nt::kDial, kSpace, ht::kNetwork, et::kCauseSeparator, nt::kLookup, kSpace>::value;
// What follows the address of a dial that failed.
constexpr std::string_view kRefused =
    Join<nt::kConnect, et::kCauseSeparator, et::kConnectionRefused>::value;
constexpr std::string_view kStdDnsFailed = Join<dt::kStdDnsFailed, et::kCauseSeparator>::value;
constexpr std::string_view kNoValidIPv4 = dt::FormatLead(dt::kNoValidIPv4);
constexpr std::string_view kProxyConnect = Join<ht::kProxyConnect, et::kCauseSeparator>::value;
constexpr std::string_view kParseQuoted = Join<ht::kParse, kQuote>::value;

struct StageText {
  std::string_view name;
  std::string_view key;
};

constexpr StageText kStageTexts[kStages] = {
    {"success", "ok"},
    {"name resolution (HTTP DNS)", "http-dns"},
    {"name resolution (standard DNS)", "std-dns"},
    {"connect refused", "connect-refused"},
    {"connect time-out", "connect-timeout"},
    {"connect failed", "connect-failed"},
    {"proxy", "proxy"},
    {"TLS handshake time-out", "tls-timeout"},
    {"certificate", "certificate"},
    {"TLS handshake", "tls"},
    {"sending the request", "send"},
    {"response time-out", "response-timeout"},
    {"response", "response"},
    {"body read", "body"},
    {"redirects", "redirects"},
    {"HTTP status", "http-status"},
    {"request construction", "request"},
    {"other", "other"},
};

// An HTTP token character (RFC 9110): what a method may be made of.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The cause of `<method> "<url>": <cause>` (the method as given, "Get", "get", "M-SEARCH"); the
// text itself when it has no such prefix.
std::string_view causeOf(std::string_view e) {
  size_t i = 0;
  while (i < e.size() && tokenChar(e[i])) ++i;
  if (i == 0 || e.substr(i, 2) != " \"") return e;
  size_t end = e.find("\": ", i + 2);
  if (end == std::string_view::npos) return e;
  return e.substr(end + 3);
}

// "dial tcp <addr>: <rest>" with the address's own colons skipped.
Stage dialStage(std::string_view cause) {
  std::string_view rest = cause.substr(kDialTcp.size());
  size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return Stage::ConnectOther;
  rest.remove_prefix(sep + 2);
  if (rest == nt::kIoTimeout) return Stage::ConnectTimeout;
  if (rest == kRefused) return Stage::ConnectRefused;
  return Stage::ConnectOther;
}

}  // namespace

std::string_view StageName(Stage s) { return kStageTexts[static_cast<int>(s)].name; }
std::string_view StageKey(Stage s) { return kStageTexts[static_cast<int>(s)].key; }

namespace {

Stage classifyCause(std::string_view c) {
  struct Prefix {
    std::string_view text;
    Stage stage;
  };
  // Order matters where one prefix starts another ("dial tcp: lookup " before "dial tcp ",
  // "tls: certificate verify failed: " before "tls: ").
  static constexpr Prefix kPrefixes[] = {
      {kStdDnsFailed, Stage::StdDns},
      {kNoValidIPv4, Stage::StdDns},
      {kDialLookup, Stage::StdDns},
      {dt::kRequestHttpDnsFailed, Stage::HttpDns},
      {dt::kReadHttpDnsFailed, Stage::HttpDns},
      {dt::kUnmarshalHttpDnsFailed, Stage::HttpDns},
      {dt::kHttpDnsGet, Stage::HttpDns},
      {kProxyConnect, Stage::Proxy},
      {ht::kTlsHandshakeTimeout, Stage::TlsHandshakeTimeout},
      {ht::kCertificateVerifyFailed, Stage::Certificate},
      {ht::kTls, Stage::TlsOther},
      {ht::kWriteTcp, Stage::Send},
      {ht::kTimeoutWritingRequest, Stage::Send},
      {ht::kTimeoutAwaitingHeaders, Stage::ResponseTimeout},
      {ht::kUnexpectedEof, Stage::Response},
      {ht::kReadTcp, Stage::Response},
      {ht::kMalformedResponse, Stage::Response},
      {ht::kTimeoutReadingBody, Stage::BodyRead},
      {ht::kGzip, Stage::BodyRead},
      {ht::kTooManyRedirects, Stage::Redirects},
      {ht::kBadLocation, Stage::Redirects},
      {ht::kUnsupportedScheme, Stage::RequestConstruction},
      {ht::kNoHost, Stage::RequestConstruction},
      {ht::kInvalidMethod, Stage::RequestConstruction},
      {kParseQuoted, Stage::RequestConstruction},
  };
  if (c.starts_with(kDialTcp)) return dialStage(c);
  for (const Prefix& p : kPrefixes) {
    if (c.starts_with(p.text)) return p.stage;
  }
  return Stage::Other;
}

}  // namespace

Stage ClassifySendError(std::string_view error) {
  std::string_view c = causeOf(error);
  Stage s = classifyCause(c);
  // A cause of its own that reads like a method and a URL (`parse "..."`) is the whole text.
  if (s == Stage::Other && c.size() != error.size()) s = classifyCause(error);
  return s;
}

Outcome ClassifyOutcome(Kind kind, std::string_view m) {
  Outcome o;
  auto after = [&](std::string_view prefix) { return m.substr(std::min(prefix.size(), m.size())); };
  switch (kind) {
    case Kind::Success:
      o.ok = true;
      break;
    case Kind::HttpCode: {
      std::string_view rest = after(pm::FormatLead(pm::kHttpCode));
      std::from_chars(rest.data(), rest.data() + rest.size(), o.httpCode);
      o.stage = Stage::HttpStatus;
      // What follows the code and its space.
      constexpr std::string_view kRaw = pm::FormatBetween(pm::kHttpCode, 1).substr(1);
      size_t raw = rest.find(kRaw);
      o.error = raw == std::string_view::npos ? rest : rest.substr(raw + kRaw.size());
      break;
    }
    case Kind::InitFailed:
      o.error = after(pm::FormatLead(pm::kInitFailed));
      o.stage = Stage::RequestConstruction;
      break;
    case Kind::SendFailed:
      o.error = after(pm::FormatLead(pm::kSendFailed));
      o.stage = ClassifySendError(o.error);
      break;
    case Kind::ReceiveFailed:
      o.error = after(pm::FormatLead(pm::kReceiveFailed));
      o.stage = Stage::BodyRead;
      break;
    default:
      o.stage = Stage::Other;
      break;
  }
  return o;
}

}  // namespace report
