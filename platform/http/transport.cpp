// The transport: connections (dial, proxy CONNECT, TLS), one exchange on a connection, and the
// idle pool. All Asio/Beast/OpenSSL code of the client lives in this file.
//
// Each connection owns a single-threaded io_context that the requesting thread runs only while
// it waits for one operation; between requests nothing runs. Every phase sets the stream's
// expiry (the request's deadline, or a shorter phase limit) and remembers which phase it is in,
// because every expiry reports the same error code.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/net/socket.h"

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Conn {
  // Declared first so that it is destroyed last, after the streams that use it.
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::string key;
  std::string remote;  // ip:port, for error texts
  SteadyClock::time_point idleSince;

  beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
};

struct IoResult {
  beast::error_code ec;
  size_t bytes = 0;
};

// Starts one asynchronous operation and runs the connection's loop until it completes.
template <class Start>
IoResult runOp(asio::io_context& ioc, Start&& start) {
  struct Handler {
    IoResult* result;
    bool* done;
    void operator()(beast::error_code ec) const {
      result->ec = ec;
      *done = true;
    }
    void operator()(beast::error_code ec, size_t n) const {
      result->ec = ec;
      result->bytes = n;
      *done = true;
    }
  };
  IoResult result;
  bool done = false;
  start(Handler{&result, &done});
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

void arm(beast::tcp_stream& s, const std::optional<SteadyClock::time_point>& deadline) {
  if (deadline) {
    s.expires_at(*deadline);
  } else {
    s.expires_never();
  }
}

// The operating system's or library's text for a failure, in lower case like our own texts.
std::string reason(const beast::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool isEof(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream;
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

bool isReset(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

bool isGzip(beast::string_view encoding) {
  return encoding.size() == 4 &&
         std::equal(encoding.begin(), encoding.end(), "gzip",
                    [](unsigned char a, char b) { return std::tolower(a) == b; });
}

// What the transport keeps of a response body: the bytes, decoded from gzip as they arrive
// when the head says so, never more than `limit` of them (0: no limit). Nothing is reserved
// from the declared length, which the peer alone decides.
struct BodyStore {
  std::string data;
  size_t limit = 0;
  bool truncated = false;  // the body went on past the limit; reading stopped there
  std::unique_ptr<internal::GzipDecoder> gzip;
};

// A Beast body type for BodyStore.
struct LimitedBody {
  using value_type = BodyStore;

  class reader {
   public:
    // Made with the parser, before the head is read; the head is looked at in init.
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>& h, value_type& b)
        : encoding_([&h] { return std::string(h[bhttp::field::content_encoding]); }), body_(b) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
      if (isGzip(encoding_())) body_.gzip = std::make_unique<internal::GzipDecoder>();
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        std::string_view piece(static_cast<const char*>((*it).data()), (*it).size());
        taken += piece.size();
        if (body_.gzip) {
          if (body_.gzip->Write(piece, body_.data, body_.limit)) return stop(ec, taken);
          if (body_.gzip->Err()) {
            ec = bhttp::error::bad_transfer_encoding;  // the text is in the decoder
            return taken;
          }
          continue;
        }
        if (body_.limit > 0 && body_.data.size() + piece.size() > body_.limit) {
          body_.data.append(piece.substr(0, body_.limit - body_.data.size()));
          return stop(ec, taken);
        }
        body_.data.append(piece);
      }
      return taken;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (!body_.gzip) return;
      body_.gzip->Finish();
      if (body_.gzip->Err()) ec = bhttp::error::bad_transfer_encoding;
    }

   private:
    size_t stop(beast::error_code& ec, size_t taken) {
      body_.truncated = true;
      ec = bhttp::error::body_limit;
      return taken;
    }
    std::function<std::string()> encoding_;
    value_type& body_;
  };
};

bool replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// A peer that closed (or sent something unasked) while the connection sat idle: not reusable.
bool looksClosed(Conn& c) {
  pollfd p{c.tcp().socket().native_handle(), POLLIN, 0};
  return net::PollSockets(&p, 1, 0) != 0;
}

std::string requestText(const Request& req, const internal::Target& t,
                        const std::optional<internal::Target>& proxy) {
  const bool absolute = proxy && t.scheme == "http";
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", req.method,
                                absolute ? t.Origin() + t.requestTarget : t.requestTarget,
                                t.hostHeader, DefaultUserAgent());
  if (!req.body.empty()) {
    out += fmt::format("Content-Length: {}\r\n", req.body.size());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  if (req.method != "HEAD") out += "Accept-Encoding: gzip\r\n";
  if (absolute && proxy->hasUserinfo) {
    out += fmt::format("Proxy-Authorization: {}\r\n",
                       internal::BasicAuth(proxy->user, proxy->password));
  }
  out += "\r\n";
  out += req.body;
  return out;
}

struct Exchange {
  Result<Response> response = Error::New("no response");
  bool retry = false;     // failed before any response byte, safe to send again
  bool reusable = false;  // the connection may go back to the pool
};

// Reads the rest of the body into the parser's BodyStore. No error when it ended or reached the
// store's limit; otherwise the error of the read.
template <class Stream>
Error readBody(Conn& c, Stream& stream, bhttp::response_parser<LimitedBody>& parser,
               const std::optional<SteadyClock::time_point>& deadline) {
  arm(c.tcp(), deadline);
  IoResult r = runOp(c.ioc, [&](auto h) { bhttp::async_read(stream, c.buffer, parser, h); });
  beast::error_code ec = r.ec;
  if (ec == ssl::error::stream_truncated && !parser.is_done()) {
    // A server may end a close-delimited body by closing without TLS close_notify: that is
    // the body's end, unless a declared length is still missing.
    ec = {};
    parser.put_eof(ec);
  }
  const BodyStore& store = parser.get().body();
  if (store.truncated) return Error();
  if (store.gzip && store.gzip->Err()) return store.gzip->Err();
  if (ec == beast::error::timeout) return Error::New("timeout reading body");
  if (ec && isEof(ec)) return Error::New("unexpected EOF");
  if (ec && isParseError(ec)) return Error::New("malformed HTTP response: " + reason(ec));
  if (ec) return Error::New(fmt::format("read tcp {}: {}", c.remote, reason(ec)));
  return Error();
}

template <class Stream>
Exchange exchangeOn(Conn& c, Stream& stream, const Request& req, const internal::Target& t,
                    const std::optional<internal::Target>& proxy) {
  Exchange x;
  const auto& deadline = req.ctx.Deadline();
  const std::string text = requestText(req, t, proxy);

  arm(c.tcp(), deadline);
  IoResult w = runOp(c.ioc, [&](auto h) { asio::async_write(stream, asio::buffer(text), h); });
  if (w.ec) {
    x.retry = (isEof(w.ec) || isReset(w.ec)) && (w.bytes == 0 || replayable(req.method));
    if (w.ec == beast::error::timeout) {
      x.response = Error::New("timeout writing request");
    } else {
      x.response = Error::New(fmt::format("write tcp {}: {}", c.remote, reason(w.ec)));
    }
    return x;
  }

  std::optional<bhttp::response_parser<LimitedBody>> parser;
  for (;;) {
    parser.emplace();
    parser->get().body().limit = req.maxBodySize;
    parser->body_limit(boost::none);
    parser->header_limit(1 << 20);
    if (req.method == "HEAD") parser->skip(true);
    arm(c.tcp(), deadline);
    IoResult r =
        runOp(c.ioc, [&](auto h) { bhttp::async_read_header(stream, c.buffer, *parser, h); });
    if (r.ec) {
      const bool nothing = !parser->got_some() && c.buffer.size() == 0;
      // The request went out whole, so only a method that may be sent twice is retried.
      x.retry = nothing && (isEof(r.ec) || isReset(r.ec)) && replayable(req.method);
      if (r.ec == beast::error::timeout) {
        x.response = Error::New("timeout awaiting response headers");
      } else if (isEof(r.ec)) {
        x.response = Error::New("unexpected EOF");
      } else if (isParseError(r.ec)) {
        x.response = Error::New("malformed HTTP response: " + reason(r.ec));
      } else {
        x.response = Error::New(fmt::format("read tcp {}: {}", c.remote, reason(r.ec)));
      }
      return x;
    }
    const int status = parser->get().result_int();
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (status >= 100 && status < 200 && status != 101) continue;
    break;
  }

  Error bodyError;
  if (!parser->is_done()) {
    // An exception here (memory, a library's own) ends the body, not the process.
    try {
      bodyError = readBody(c, stream, *parser, deadline);
    } catch (const std::exception& e) {
      bodyError = Error::New(std::string("internal error: ") + e.what());
    }
  }

  auto& msg = parser->get();
  BodyStore& store = msg.body();
  Response resp;
  resp.status = msg.result_int();
  resp.reason = std::string(msg.reason());
  for (const auto& field : msg) {
    resp.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (auto n = parser->content_length()) resp.contentLength = static_cast<int64_t>(*n);
  if (bodyError) {
    resp.body = bodyError;
  } else {
    auto encoding = resp.headers.Get("Content-Encoding");
    if (req.method != "HEAD" && encoding && isGzip(*encoding)) {
      resp.headers.Remove("Content-Encoding");
      resp.headers.Remove("Content-Length");
      resp.contentLength = -1;
    }
    resp.body = std::move(store.data);
    resp.bodyTruncated = store.truncated;
    // The rest of a cut body is still on its way: the connection cannot carry another exchange.
    x.reusable =
        !store.truncated && parser->keep_alive() && c.buffer.size() == 0 && resp.status != 101;
  }
  x.response = std::move(resp);
  return x;
}

}  // namespace

struct Transport::Impl {
  Transport& owner;
  mutable std::mutex mu;
  std::list<std::unique_ptr<Conn>> idle;  // most recently returned first

  std::once_flag tlsOnce;
  std::unique_ptr<ssl::context> tls;
  Error tlsError;

  // Closes idle connections when they reach the idle time-out; started by the first put.
  std::thread reaper;
  std::condition_variable wake;
  bool stopping = false;

  explicit Impl(Transport& t) : owner(t) {}

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake.notify_all();
    if (reaper.joinable()) reaper.join();
  }

  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      std::vector<std::unique_ptr<Conn>> closing;
      pruneLocked(closing);
      if (!closing.empty()) {
        lock.unlock();
        closing.clear();
        lock.lock();
        continue;
      }
      if (idle.empty()) {
        wake.wait(lock);
        continue;
      }
      auto oldest = idle.back()->idleSince;  // the list is ordered by idleSince, newest first
      wake.wait_until(lock, oldest + owner.idleConnTimeout.Std());
    }
  }

  // The TLS settings, made on first use so that SSL_CERT_FILE / SSL_CERT_DIR set before the
  // first request count.
  ssl::context* tlsContext() {
    std::call_once(tlsOnce, [&] {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      if (auto loaded = internal::LoadTrustedCertificates(ctx->native_handle()); !loaded.ok()) {
        tlsError = Error::Wrap(loaded.error(), "tls: loading trusted certificates");
        return;
      }
      ctx->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      tls = std::move(ctx);
    });
    return tls.get();
  }

  std::unique_ptr<Conn> take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> closing;  // closed outside the lock
    std::unique_ptr<Conn> found;
    {
      std::lock_guard lock(mu);
      pruneLocked(closing);
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->key != key) {
          ++it;
          continue;
        }
        std::unique_ptr<Conn> c = std::move(*it);
        it = idle.erase(it);
        if (looksClosed(*c)) {
          closing.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
    }
    return found;
  }

  void put(std::unique_ptr<Conn> c) {
    std::vector<std::unique_ptr<Conn>> closing;
    std::lock_guard lock(mu);
    if (owner.maxIdleConns <= 0) {
      closing.push_back(std::move(c));
      return;
    }
    c->idleSince = SteadyClock::now();
    idle.push_front(std::move(c));
    pruneLocked(closing);
    while (static_cast<int>(idle.size()) > owner.maxIdleConns) {
      closing.push_back(std::move(idle.back()));
      idle.pop_back();
    }
    if (owner.idleConnTimeout > Duration(0)) {
      if (!reaper.joinable()) reaper = std::thread([this] { reap(); });
      wake.notify_one();
    }
  }

  void pruneLocked(std::vector<std::unique_ptr<Conn>>& closing) {
    if (owner.idleConnTimeout <= Duration(0)) return;
    auto now = SteadyClock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - (*it)->idleSince >= owner.idleConnTimeout.Std()) {
        closing.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  Result<std::unique_ptr<Conn>> connect(const Request& req, const internal::Target& t,
                                        const std::optional<internal::Target>& proxy,
                                        const std::string& key) {
    const std::string dialAddress = proxy ? proxy->HostPort() : t.HostPort();
    Result<net::Conn> dialled =
        owner.dial ? owner.dial(req.ctx, "tcp", dialAddress)
                   : net::Dialer{30 * Second}.DialContext(req.ctx, "tcp", dialAddress);
    if (!dialled.ok()) {
      return proxy ? Error::Wrap(dialled.error(), "proxyconnect tcp") : dialled.error();
    }
    if (!dialled->Valid())
      return Error::New(fmt::format("dial tcp {}: no connection", dialAddress));

    auto c = std::make_unique<Conn>();
    c->key = key;
    c->remote = dialled->RemoteAddress();
    if (c->remote.empty()) c->remote = dialAddress;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(dialled->Fd(), reinterpret_cast<sockaddr*>(&local), &len);
    c->plain.emplace(c->ioc);
    beast::error_code ec;
    c->plain->socket().assign(
        local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dialled->Fd(), ec);
    if (ec) return Error::New(fmt::format("dial tcp {}: {}", dialAddress, reason(ec)));
    dialled->Release();

    const auto& deadline = req.ctx.Deadline();
    if (proxy && t.scheme == "https") {
      if (Error err = tunnel(*c, t, *proxy, deadline)) return Error::Wrap(err, "proxyconnect tcp");
    }
    if (t.scheme == "https") {
      if (Error err = handshake(*c, t, deadline)) return err;
    }
    return c;
  }

  Error tunnel(Conn& c, const internal::Target& t, const internal::Target& proxy,
               const std::optional<SteadyClock::time_point>& deadline) {
    const std::string hostPort = t.HostPort();
    std::string text = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n",
                                   hostPort, hostPort, DefaultUserAgent());
    if (proxy.hasUserinfo) {
      text += fmt::format("Proxy-Authorization: {}\r\n",
                          internal::BasicAuth(proxy.user, proxy.password));
    }
    text += "\r\n";
    arm(*c.plain, deadline);
    IoResult w = runOp(c.ioc, [&](auto h) { asio::async_write(*c.plain, asio::buffer(text), h); });
    if (w.ec == beast::error::timeout) return Error::New("timeout writing CONNECT request");
    if (w.ec) return Error::New(fmt::format("write tcp {}: {}", c.remote, reason(w.ec)));
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);  // a 2xx answer to CONNECT has no body
    IoResult r =
        runOp(c.ioc, [&](auto h) { bhttp::async_read_header(*c.plain, c.buffer, parser, h); });
    if (r.ec == beast::error::timeout) return Error::New("timeout awaiting CONNECT response");
    if (r.ec && isEof(r.ec)) return Error::New("unexpected EOF");
    if (r.ec && isParseError(r.ec)) {
      return Error::New("malformed HTTP response: " + reason(r.ec));
    }
    if (r.ec) return Error::New(fmt::format("read tcp {}: {}", c.remote, reason(r.ec)));
    if (parser.get().result_int() != 200) {
      return Error::Format("proxy answered {} {}", parser.get().result_int(),
                           std::string(parser.get().reason()));
    }
    c.buffer.clear();
    return Error();
  }

  Error handshake(Conn& c, const internal::Target& t,
                  const std::optional<SteadyClock::time_point>& deadline) {
    ssl::context* ctx = tlsContext();
    if (ctx == nullptr) return tlsError;
    c.tls.emplace(std::move(*c.plain), *ctx);
    c.plain.reset();
    SSL* s = c.tls->native_handle();
    // The name checked is the URL's host, never the address dialled. IP hosts are checked
    // against the certificate's IP entries and get no SNI.
    if (net::IP::Parse(t.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, t.host.c_str());
      SSL_set1_host(s, t.host.c_str());
    }
    std::optional<SteadyClock::time_point> limit = deadline;
    if (owner.tlsHandshakeTimeout > Duration(0)) {
      auto own = SteadyClock::now() + owner.tlsHandshakeTimeout.Std();
      limit = limit ? std::min(*limit, own) : own;
    }
    arm(c.tcp(), limit);
    IoResult r = runOp(c.ioc, [&](auto h) { c.tls->async_handshake(ssl::stream_base::client, h); });
    if (!r.ec) return Error();
    if (r.ec == beast::error::timeout) return Error::New("TLS handshake timeout");
    long verify = SSL_get_verify_result(s);
    if (verify != X509_V_OK) {
      return Error::New(
          fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    if (isEof(r.ec)) return Error::New("tls: handshake: unexpected EOF");
    if (r.ec.category() == asio::error::get_ssl_category())
      return Error::New("tls: handshake: " + reason(r.ec));
    return Error::New(fmt::format("tls: handshake: read tcp {}: {}", c.remote, reason(r.ec)));
  }
};

Transport::Transport() : impl_(std::make_unique<Impl>(*this)) {}
Transport::~Transport() = default;

int Transport::IdleCount() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->idle.size());
}

void Transport::CloseIdleConnections() {
  std::list<std::unique_ptr<Conn>> closing;
  std::lock_guard lock(impl_->mu);
  closing.swap(impl_->idle);
}

Result<Response> Transport::RoundTrip(const Request& req) {
  // Whatever a peer makes a library throw (an allocation it asked for, a malformed field) fails
  // this exchange with the error of the step that was running, never the process.
  try {
    return roundTrip(req);
  } catch (const std::exception& e) {
    return Error::New(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error::New("internal error: unknown exception");
  }
}

Result<Response> Transport::roundTrip(const Request& req) {
  auto target = internal::ParseTarget(req.url);
  if (!target.ok()) return target.error();
  std::optional<internal::Target> proxyTarget;
  std::string proxyText;
  if (proxy) {
    auto chosen = proxy(req);
    if (!chosen.ok()) return chosen.error();
    if (!chosen->empty()) {
      auto parsed = internal::ParseProxy(*chosen);
      if (!parsed.ok()) return Error::Wrap(parsed.error(), "proxyconnect tcp");
      proxyTarget = std::move(*parsed);
      proxyText = *chosen;
    }
  }
  const std::string key = target->scheme + "|" + target->HostPort() + "|" + proxyText;

  for (int attempt = 0;; ++attempt) {
    // The second attempt is the retry of a stale pooled connection, always on a new one.
    std::unique_ptr<Conn> conn = attempt == 0 ? impl_->take(key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = impl_->connect(req, *target, proxyTarget, key);
      if (!made.ok()) return made.error();
      conn = std::move(*made);
    }
    Exchange x = conn->tls ? exchangeOn(*conn, *conn->tls, req, *target, proxyTarget)
                           : exchangeOn(*conn, *conn->plain, req, *target, proxyTarget);
    if (!x.response.ok() && x.retry && reused && attempt == 0) continue;
    if (x.reusable) impl_->put(std::move(conn));
    return std::move(x.response);
  }
}

}  // namespace platform::http
