// The one mapping from Asio, Beast and OpenSSL error codes to the client's error texts (the
// table in docs/errors.md): every step's failure is worded here.

#include <fmt/format.h>
#include <boost/beast/http/error.hpp>

#include "platform/http/conn.h"
#include "platform/http/texts.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

// The expiry set on a tcp_stream stays in force for later operations, so the branch without a
// deadline has to clear it; otherwise a reused connection would keep the limit of an earlier step.
void Arm(beast::tcp_stream& s, const Deadline& deadline) {
  if (deadline) {
    s.expires_at(*deadline);
  } else {
    s.expires_never();
  }
}

std::string Reason(const beast::error_code& ec) {
  return SystemText(ec.message());
}

// Covers a plain close, a TLS close without close_notify, and Beast's parser meeting the end
// inside a message or before one. The exchange code also bases its retry decision on this, so
// adding a code here changes more than the wording.
bool IsEof(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream;
}

bool IsReset(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

namespace {

// Compares categories, not values: bad_version merely supplies Beast's HTTP category, so every
// error of that category matches, partial_message and end_of_stream included.
bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

std::string timeoutText(Step step) {
  switch (step) {
    case Step::kWriteRequest:
      return std::string(texts::kTimeoutWritingRequest);
    case Step::kReadHeader:
      return std::string(texts::kTimeoutAwaitingHeaders);
    case Step::kReadBody:
      return std::string(texts::kTimeoutReadingBody);
    case Step::kWriteConnect:
      return "timeout writing CONNECT request";
    case Step::kReadConnect:
      return "timeout awaiting CONNECT response";
    case Step::kHandshake:
      return std::string(texts::kTlsHandshakeTimeout);
    case Step::kSocks:
      return "socks5: timeout awaiting the proxy";
  }
  return "timeout";
}

}  // namespace

// The time-out is tested first because its wording depends on the step alone, without the remote
// address or the system's text.
Error IoError(Step step, const beast::error_code& ec, const std::string& remote) {
  if (ec == beast::error::timeout) return Error::New(timeoutText(step));
  switch (step) {
    case Step::kWriteRequest:
    case Step::kWriteConnect:
      return Error::New(fmt::format("{}{}: {}", texts::kWriteTcp, remote, Reason(ec)));
    case Step::kHandshake:
      if (IsEof(ec))
        return Error::New(fmt::format("{}{}", texts::kTlsHandshake, texts::kUnexpectedEof));
      // OpenSSL's own failures, such as a rejected certificate, are worded without the address;
      // socket errors fall through and name the remote.
      if (ec.category() == asio::error::get_ssl_category()) {
        return Error::New(fmt::format("{}{}", texts::kTlsHandshake, Reason(ec)));
      }
      return Error::New(
          fmt::format("{}{}{}: {}", texts::kTlsHandshake, texts::kReadTcp, remote, Reason(ec)));
    case Step::kReadHeader:
    case Step::kReadBody:
    case Step::kReadConnect:
    case Step::kSocks:
      break;
  }
  // Must stay ahead of isParseError: end_of_stream would otherwise read as a malformed response.
  if (IsEof(ec)) return Error::New(std::string(texts::kUnexpectedEof));
  if (isParseError(ec))
    return Error::New(fmt::format("{}{}", texts::kMalformedResponse, Reason(ec)));
  return Error::New(fmt::format("{}{}: {}", texts::kReadTcp, remote, Reason(ec)));
}

}  // namespace platform::http::internal
