#pragma once

// The words of the HTTP client's error texts that readers of the log key on (the cause after
// `Get "<url>": `). Constants only, so that a reader shares them without linking the client,
// OpenSSL or Boost.

#include <string_view>

namespace platform::http::texts {

// The network the client dials: "dial tcp <address>: ...".
inline constexpr std::string_view kNetwork = "tcp";
// The context of a failure to reach or use a proxy: "proxyconnect tcp: <cause>".
inline constexpr std::string_view kProxyConnect = "proxyconnect tcp";

// Every TLS failure starts with kTls.
inline constexpr std::string_view kTls = "tls: ";
inline constexpr std::string_view kTlsHandshake = "tls: handshake: ";
inline constexpr std::string_view kCertificateVerifyFailed = "tls: certificate verify failed: ";
static_assert(kTlsHandshake.starts_with(kTls) && kCertificateVerifyFailed.starts_with(kTls));

// The steps' time-outs.
inline constexpr std::string_view kTlsHandshakeTimeout = "TLS handshake timeout";
inline constexpr std::string_view kTimeoutWritingRequest = "timeout writing request";
inline constexpr std::string_view kTimeoutAwaitingHeaders = "timeout awaiting response headers";
inline constexpr std::string_view kTimeoutReadingBody = "timeout reading body";

// A socket's failure while writing or reading: "write tcp <address>: <reason>".
inline constexpr std::string_view kWriteTcp = "write tcp ";
inline constexpr std::string_view kReadTcp = "read tcp ";

// The peer closed the connection before the response was whole.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kMalformedResponse = "malformed HTTP response: ";
// A gzip body that cannot be decoded: "gzip: <what is wrong>".
inline constexpr std::string_view kGzip = "gzip: ";

inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";
inline constexpr std::string_view kBadLocation = "failed to parse Location header ";

// Requests that cannot be made: `unsupported protocol scheme "ftp"`, `invalid method "G T"`,
// `parse "<url>": <reason>`.
inline constexpr std::string_view kUnsupportedScheme = "unsupported protocol scheme ";
inline constexpr std::string_view kNoHost = "no Host in request URL";
inline constexpr std::string_view kInvalidMethod = "invalid method ";
inline constexpr std::string_view kParse = "parse ";

}  // namespace platform::http::texts
