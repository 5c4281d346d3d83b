// Failure stages: from an outcome record's message and the error vocabulary of the HTTP client,
// the TCP dialer and the resolver.

#include <charconv>

#include "tools/report/analysis/stages.h"

namespace report {

namespace {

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
  std::string_view rest = cause.substr(std::string_view("dial tcp ").size());
  size_t sep = rest.find(": ");
  if (sep == std::string_view::npos) return Stage::ConnectOther;
  rest.remove_prefix(sep + 2);
  if (rest == "i/o timeout") return Stage::ConnectTimeout;
  if (rest == "connect: connection refused") return Stage::ConnectRefused;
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
      {"lookup ip addr failed: ", Stage::StdDns},
      {"no valid IPv4 address from ", Stage::StdDns},
      {"dial tcp: lookup ", Stage::StdDns},
      {"request http dns failed", Stage::HttpDns},
      {"read http dns response failed", Stage::HttpDns},
      {"unmarshal http dns body failed", Stage::HttpDns},
      {"http dns get ", Stage::HttpDns},
      {"proxyconnect tcp: ", Stage::Proxy},
      {"TLS handshake timeout", Stage::TlsHandshakeTimeout},
      {"tls: certificate verify failed: ", Stage::Certificate},
      {"tls: ", Stage::TlsOther},
      {"write tcp ", Stage::Send},
      {"timeout writing request", Stage::Send},
      {"timeout awaiting response headers", Stage::ResponseTimeout},
      {"unexpected EOF", Stage::Response},
      {"read tcp ", Stage::Response},
      {"malformed HTTP response: ", Stage::Response},
      {"timeout reading body", Stage::BodyRead},
      {"gzip: ", Stage::BodyRead},
      {"stopped after 10 redirects", Stage::Redirects},
      {"failed to parse Location header ", Stage::Redirects},
      {"unsupported protocol scheme ", Stage::RequestConstruction},
      {"no Host in request URL", Stage::RequestConstruction},
      {"invalid method ", Stage::RequestConstruction},
      {"parse \"", Stage::RequestConstruction},
  };
  if (c.starts_with("dial tcp ")) return dialStage(c);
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
      std::string_view rest = after("got http code ");
      std::from_chars(rest.data(), rest.data() + rest.size(), o.httpCode);
      o.stage = Stage::HttpStatus;
      size_t raw = rest.find("(09903), raw: ");
      o.error = raw == std::string_view::npos ? rest : rest.substr(raw + 14);
      break;
    }
    case Kind::InitFailed:
      o.error = after("initialize new request failed (09902): ");
      o.stage = Stage::RequestConstruction;
      break;
    case Kind::SendFailed:
      o.error = after("send request failed (09902): ");
      o.stage = ClassifySendError(o.error);
      break;
    case Kind::ReceiveFailed:
      o.error = after("receive response failed (09902): ");
      o.stage = Stage::BodyRead;
      break;
    default:
      o.stage = Stage::Other;
      break;
  }
  return o;
}

}  // namespace report
