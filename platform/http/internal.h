#pragma once

// Pieces shared by the client's translation units; not part of the public interface.

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::http::internal {

// A URL taken apart for sending.
struct ParsedURL {
  std::string scheme;         // lower case: "http" or "https" (proxies: also "socks5", "socks5h")
  std::string host;           // without brackets; as written otherwise
  std::string port;           // the URL's port, or the scheme's default
  std::string hostHeader;     // host as written in the URL, with the port when the URL names one
  std::string requestTarget;  // path and query; "/" when the URL has no path
  std::string user;           // userinfo, percent-decoded (used for proxies only)
  std::string password;
  bool hasUserinfo = false;

  std::string HostPort() const;  // host:port for dialling, IPv6 in brackets
  std::string Origin() const;    // scheme://hostHeader
};

// `parse "<url>": <reason>` when the text is not a URI; no error otherwise.
Error CheckSyntax(std::string_view url);

// Parses a URL for sending: `unsupported protocol scheme "ftp"`, `no Host in request URL`.
Result<ParsedURL> ParseRequestURL(std::string_view url);

// Parses a proxy URL; a URL without "scheme://" is taken as http://. Schemes: http, https,
// socks5 and socks5h (port 1080 by default).
Result<ParsedURL> ParseProxy(std::string_view url);

// The URL with any password replaced by "***", for error texts and logs.
std::string Redact(std::string_view url);

// `location` resolved against `base` (both URL texts).
Result<std::string> ResolveReference(std::string_view base, std::string_view location);

// Decodes a gzip stream (one or more members) as it arrives, piece by piece, into at most
// `limit` bytes (0: no limit). Its errors read "gzip: <what is wrong>" for corrupt data and
// "gzip: unexpected EOF" for a cut stream; after one it takes nothing more.
class GzipDecoder {
 public:
  explicit GzipDecoder(size_t limit);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the stream and appends the output to `out`. When the output
  // would have gone past the limit, it stops there with no error and Full() turns true.
  Error Write(std::string_view data, std::string& out);
  // Called at the end of the input: "gzip: unexpected EOF" when a member was cut; no error
  // after Full().
  Error Finish();
  // True when the limit stopped decoding: exactly `limit` bytes have been given.
  bool Full() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes a whole gzip stream (one or more members), with the errors of GzipDecoder.
Result<std::string> Gunzip(std::string_view data);

// "Basic <base64(user:password)>".
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace platform::http::internal
