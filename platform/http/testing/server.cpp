/*
 * Runs a scriptable HTTP/1.1 server for tests, over plain TCP or TLS. The listener calls serve on
 * a separate thread for each connection; serve performs the handshake if asked and hands the
 * connection to the test's handler. Reads append to pending_ and parsing takes bytes off its
 * front, so whatever arrives early waits for the next call. Complete requests are also logged on
 * the server under its mutex, since connections share that list.
 */
#include "platform/http/testing/testing.h"

#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/http/testing/internal.h"

namespace platform::http::httptest {

namespace asio = boost::asio;
using asio::ip::tcp;

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

bool ServerConn::stopping() const { return io_.peer.Stopping(); }

// Blocks until some bytes arrive and appends them to pending_. False means the connection ended or
// failed, with pending_ unchanged.
bool ServerConn::readSome() {
  char buf[16 * 1024];
  boost::system::error_code ec;
  const size_t n = io_.tls != nullptr ? io_.tls->read_some(asio::buffer(buf), ec)
                                      : io_.socket.read_some(asio::buffer(buf), ec);
  if (ec || n == 0) return false;
  pending_.append(buf, n);
  return true;
}

// Returns nothing if the connection ends or the server stops before head and body are complete;
// such a request is not logged.
std::optional<ReceivedRequest> ServerConn::ReadRequest() {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (stopping() || !readSome()) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  ReceivedRequest req;
  req.connection = number_;
  if (io_.tls != nullptr) {
    const char* sni = SSL_get_servername(io_.tls->native_handle(), TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) req.serverName = sni;
  }
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  // The target lies between the first and the last space, so "GET /a b HTTP/1.1" gives "/a b".
  // With fewer than two spaces sp1 equals sp2 and the target is empty.
  req.target = sp1 < sp2 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  // A head with only a request line has no line break left, so pos starts at the end and the
  // header loop is skipped.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // Without Content-Length the body is empty, and bytes after the head stay in pending_ for the
  // next read.
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::stoul(*cl);
  while (pending_.size() < length) {
    if (stopping() || !readSome()) return std::nullopt;
  }
  req.body = pending_.substr(0, length);
  pending_.erase(0, length);
  std::lock_guard lock(server_.mu_);
  server_.requests_.push_back(req);
  return req;
}

bool ServerConn::Write(std::string_view bytes) {
  boost::system::error_code ec;
  if (io_.tls != nullptr) {
    asio::write(*io_.tls, asio::buffer(bytes.data(), bytes.size()), ec);
  } else {
    asio::write(io_.socket, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  return !ec;
}

// Keeps the connection open without answering, until the client leaves or the server's stop shuts
// the socket down.
void ServerConn::Hold() {
  // Below TLS: whatever the peer still sends is dropped unread.
  char buf[4096];
  boost::system::error_code ec;
  while (!stopping() && !ec) io_.socket.read_some(asio::buffer(buf), ec);
}

// Shuts down the TCP socket directly, so a TLS client sees the stream end without a close_notify.
void ServerConn::Abort() {
  boost::system::error_code ec;
  io_.socket.shutdown(tcp::socket::shutdown_both, ec);
}

// On success out is replaced, not appended to. On failure it is untouched and the bytes read so
// far remain in pending_.
bool ServerConn::readExactly(size_t n, std::string& out) {
  while (pending_.size() < n) {
    if (stopping() || !readSome()) return false;
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

TestServer::TestServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // A client that already left must not kill the process when a test's own code writes to it.
  static std::once_flag ignorePipe;
  // The signal setting is process-wide, so once is enough for all servers.
  std::call_once(ignorePipe, [] {
#ifdef SIGPIPE  // Windows has no SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
  });
  if (options_.tls) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    tls_->use_certificate_chain_file(options_.certFile, ec);
    if (!ec) tls_->use_private_key_file(options_.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "TestServer: cannot load %s\n", options_.certFile.c_str());
      std::abort();
    }
  }
  // Must come after the TLS setup: a connection can be served before this constructor returns. For
  // the same reason serve uses the peer it is given, not peer_. A failure aborts the process, as a
  // constructor has no result to return.
  auto peer = TcpPeer::Listen(options_.ip, options_.port, [this](PeerConn& c) { serve(c); });
  if (!peer.ok()) {
    std::fprintf(stderr, "TestServer: %s\n", peer.error().Message().c_str());
    std::abort();
  }
  peer_ = std::move(*peer);
}

// Joins every connection thread first, because they use the handler, the request log and the
// mutex.
TestServer::~TestServer() { peer_->Stop(); }

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::serve(PeerConn& c) {
  // Small TLS records (session tickets, then the answer) must not wait for delayed ACKs.
  boost::system::error_code ec;
  c.socket.set_option(tcp::no_delay(true), ec);
  // With TLS on but the handshake off, the handler gets the raw socket, and the client's hello
  // stays unanswered unless the handler writes something.
  if (!options_.tls || !options_.handshake) {
    ServerConn::Io io{c.ioc, c.socket, nullptr, c.peer};
    ServerConn conn(*this, io, c.number);
    handler_(conn);
    return;
  }
  // Closed without close_notify when the handler returns, as the socket goes.
  TlsStream tls(c.socket, *tls_);
  tls.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  ServerConn::Io io{c.ioc, c.socket, &tls, c.peer};
  ServerConn conn(*this, io, c.number);
  handler_(conn);
}

// Answers requests on one connection until reading or writing fails. Connections run on separate
// threads, so reply can be called concurrently.
Handler Respond(std::function<std::string(const ReceivedRequest&)> reply) {
  return [reply = std::move(reply)](ServerConn& conn) {
    while (auto req = conn.ReadRequest()) {
      if (!conn.Write(reply(*req))) return;
    }
  };
}

// Each line in extraHeaders must end with CRLF, because the blank line that closes the head
// follows directly. A body of "hi" gives Content-Length 2.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {} Status{}\r\nContent-Length: {}\r\n{}\r\n{}", status, status,
                     body.size(), extraHeaders, body);
}

}  // namespace platform::http::httptest
