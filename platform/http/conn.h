#pragma once

// The transport's pieces, one job each: a connection and the synchronous driving of its
// io_context (here), the idle pool (pool.cpp), making a connection (connect.cpp: dial, proxy
// CONNECT, TLS), one exchange on it (exchange.cpp) and the one mapping from Asio/Beast/OpenSSL
// error codes to the client's error texts (errors.cpp). Not part of the public interface.

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "platform/http/http.h"
#include "platform/http/internal.h"

namespace platform::http::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// One connection, on the io_context of the transport (or of the one request) that made it.
struct Connection {
  explicit Connection(asio::io_context& ctx) : ioc(&ctx) {}
  asio::io_context* ioc;
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;  // to the server, or to an https proxy
  // To the server inside the TLS to an https proxy; declared after it, so destroyed first.
  std::optional<ssl::stream<ssl::stream<beast::tcp_stream>&>> inner;
  beast::flat_buffer buffer;
  std::string key;
  std::string remote;  // ip:port, for error texts
  std::string target;  // through a proxy: host:port as the proxy was asked for it
  SteadyClock::time_point idleSince;

  beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }
};

// The stream that carries a connection's bytes now (TLS inside TLS, TLS, or plain TCP), behind
// one type. Beast's HTTP reader and writer, heavy templates, are then compiled once for this
// type instead of once per kind of stream; only the small read_some and write_some of each
// stream are instantiated, with one type-erased handler. Valid while the connection's streams
// stay as they are; one read and one write at a time.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;

  // A read or write completion handler behind one type. It carries no associated executor or
  // allocator: every operation here runs on the connection's io_context (RunOp), whose executor
  // the streams use by default. (Asio's own any_completion_handler cannot be posted through
  // Beast's timed stream in this Boost.)
  class Handler {
   public:
    template <class H>
    explicit Handler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
    void operator()(beast::error_code ec, size_t n) {
      // The wrapped handler leaves our storage before it runs, as Asio does with its own.
      std::unique_ptr<Base> impl = std::move(impl_);
      impl->Complete(std::move(impl), ec, n);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void Complete(std::unique_ptr<Base> self, beast::error_code ec, size_t n) = 0;
    };
    template <class H>
    struct Impl : Base {
      template <class T>
      explicit Impl(T&& h) : handler(std::forward<T>(h)) {}
      void Complete(std::unique_ptr<Base> self, beast::error_code ec, size_t n) override {
        H h(std::move(handler));
        self.reset();
        h(ec, n);
      }
      H handler;
    };
    std::unique_ptr<Base> impl_;
  };

  explicit ByteStream(Connection& c) : c_(c) {}
  executor_type get_executor();

  template <class MutableBuffers, class H>
  void async_read_some(const MutableBuffers& buffers, H&& handler) {
    // A read may fill less than it is offered: the first piece that has room is enough (the
    // callers read into a flat buffer, which is one piece).
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    readSome(first, ByteStream::Handler(std::forward<H>(handler)));
  }

  template <class ConstBuffers, class H>
  void async_write_some(const ConstBuffers& buffers, H&& handler) {
    // The pieces are copied (pointers and sizes only) and live until the write completes.
    writing_.assign(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    writeSome(ByteStream::Handler(std::forward<H>(handler)));
  }

 private:
  void readSome(asio::mutable_buffer buffer, Handler handler);
  void writeSome(Handler handler);

  Connection& c_;
  std::vector<asio::const_buffer> writing_;
};

struct IoResult {
  beast::error_code ec;
  size_t bytes = 0;
};

// Starts one asynchronous operation and runs the io_context until it completes (net::RunUntil).
// Other handlers that are due (the pool's idle timer) run on the way.
template <class Start>
IoResult RunOp(asio::io_context& ioc, Start&& start) {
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
  // Out of work before the handler ran: the operation never completed, which must not read as
  // success with nothing transferred.
  if (!net::RunUntil(ioc, done)) result.ec = asio::error::operation_aborted;
  return result;
}

// Sets the stream's expiry to the deadline, or none.
void Arm(beast::tcp_stream& s, const Deadline& deadline);

// --- errors.cpp: every error code becomes one of docs/errors.md's texts here ----------------

// The step that was running: each names its time-out and its failures its own way.
enum class Step {
  kWriteRequest,
  kReadHeader,
  kReadBody,
  kWriteConnect,
  kReadConnect,
  kHandshake,
  kSocks,
};
Error IoError(Step step, const beast::error_code& ec, const std::string& remote);
bool IsEof(const beast::error_code& ec);
bool IsReset(const beast::error_code& ec);
// The operating system's or library's text for a failure, in lower case like our own texts.
std::string Reason(const beast::error_code& ec);

// --- connect.cpp ---------------------------------------------------------------------------

// The transport's TLS client settings for a connection that needs TLS: the context, or the
// error that making it gave (returned when the TLS step is reached); null when TLS is not needed.
using TlsContext = Result<ssl::context*>;

// A new connection for the request, made with the transport's own options: dialled (to the
// proxy when there is one) with options.dial, tunnelled with CONNECT for an https URL through a
// proxy, and TLS for an https URL under options.tlsHandshakeTimeout.
Result<std::unique_ptr<Connection>> Connect(asio::io_context& ioc, const Request& req,
                                            const ParsedURL& t,
                                            const std::optional<ParsedURL>& proxy,
                                            const std::string& key,
                                            const TransportOptions& options,
                                            const TlsContext& tls);

// Makes a transport's TLS client settings: the system's trusted certificates, peer
// verification, TLS 1.2 at least. What the library throws (a failed entropy source) passes
// through; a failure to load the trusted certificates is returned.
Result<std::unique_ptr<ssl::context>> NewTlsContext();

}  // namespace platform::http::internal

namespace platform::http {

// The TLS settings of one or more transports (http.h): the context made once, or the error of
// the last try.
class SharedTls {
 public:
  internal::TlsContext Get();

 private:
  std::mutex mu_;
  std::unique_ptr<internal::ssl::context> tls_;
  Error error_;
};

}  // namespace platform::http

namespace platform::http::internal {

// For tests: called first by every NewTlsContext; what it throws, NewTlsContext throws. Empty
// (the default): nothing.
void SetTlsContextHook(std::function<void()> hook);

// --- exchange.cpp --------------------------------------------------------------------------

struct Exchange {
  Result<Response> response = Error::New("no response");
  bool retry = false;     // failed before any response byte, safe to send again
  bool reusable = false;  // the connection may go back to the pool
};

// Writes the request and reads the response with its body, within the request's deadline and
// at most maxBodySize bytes of the body after decoding (0: no limit).
Exchange RunExchange(Connection& c, const Request& req, const ParsedURL& t,
                     const std::optional<ParsedURL>& proxy, size_t maxBodySize);

// --- pool.cpp ------------------------------------------------------------------------------

// Idle connections, most recently returned first. Taking and putting happen on the thread that
// drives the io_context; the idle timer runs there too, whenever that io_context runs (during
// a request, or while the task sleeps in Transport::RunFor). Count may be called from any
// thread.
class Pool {
 public:
  explicit Pool(asio::io_context& ioc) : timer_(ioc) {}
  ~Pool();

  // An idle connection for key that still looks open, or null.
  std::unique_ptr<Connection> Take(const std::string& key, Duration idleTimeout);
  // Keeps c for reuse, at most maxIdle in all, each closed idleTimeout after it came back.
  void Put(std::unique_ptr<Connection> c, int maxIdle, Duration idleTimeout);
  int Count() const;

 private:
  void prune(Duration idleTimeout, std::list<std::unique_ptr<Connection>>& closing);
  void armTimer(Duration idleTimeout);

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Connection>> idle_;
  asio::steady_timer timer_;
  std::optional<SteadyClock::time_point> timerAt_;
};

}  // namespace platform::http::internal
