// The transport: one io_context, driven synchronously by the thread that makes the request (or
// sleeps between requests in RunFor), the idle pool on it, and the round trip that takes a
// pooled connection or makes one, runs the exchange and retries a stale connection once. The
// jobs themselves live in pool.cpp, connect.cpp, exchange.cpp and errors.cpp.

#include <thread>

#include "platform/http/conn.h"
#include "platform/http/texts.h"

namespace platform::http {

using internal::asio::io_context;

struct Transport::Impl {
  // Declared first so that it is destroyed last, after every socket and timer on it.
  io_context ioc{1};
  internal::Pool pool{ioc};
  // Held by the thread that drives ioc; a second thread meanwhile makes its request on an
  // io_context of its own, without the pool.
  std::mutex driving;

  // The TLS settings: the options' shared ones, or the transport's own.
  std::shared_ptr<SharedTls> tls;
};

std::shared_ptr<SharedTls> NewSharedTls() { return std::make_shared<SharedTls>(); }

internal::TlsContext SharedTls::Get() {
  // A construction that throws leaves nothing behind: the next request that needs TLS tries
  // again (and fails the same way, at once).
  std::lock_guard lock(mu_);
  if (!tls_ && !error_) {
    auto made = internal::NewTlsContext();
    if (made.ok()) {
      tls_ = std::move(*made);
    } else {
      error_ = made.error();
    }
  }
  if (error_) return error_;
  return tls_.get();
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->tls = options_.tls ? options_.tls : NewSharedTls();
}
Transport::~Transport() = default;

int Transport::IdleCount() const { return impl_->pool.Count(); }

void Transport::RunFor(Duration d) {
  std::unique_lock lock(impl_->driving, std::try_to_lock);
  if (!lock) {
    // Another thread drives the io_context (and so the idle timer) meanwhile.
    std::this_thread::sleep_for(d.Std());
    return;
  }
  internal::asio::steady_timer timer(impl_->ioc, d.Std());
  internal::RunOp(impl_->ioc, [&](auto h) { timer.async_wait(h); });
}

Result<Response> Transport::RoundTrip(const Request& req, size_t maxBodySize) {
  auto server = internal::ParseRequestURL(req.url);
  if (!server.ok()) return server.error();
  std::optional<internal::ParsedURL> proxy;
  std::string proxyText;
  if (options_.proxy) {
    auto chosen = options_.proxy(req);
    if (!chosen.ok()) return chosen.error();
    if (!chosen->empty()) {
      auto parsed = internal::ParseProxy(*chosen);
      if (!parsed.ok()) return Error::Wrap(parsed.error(), std::string(texts::kProxyConnect));
      proxy = std::move(*parsed);
      proxyText = *chosen;
    }
  }
  const std::string key = server->scheme + "|" + server->HostPort() + "|" + proxyText;

  const bool needsTls = server->scheme == "https" || (proxy && proxy->scheme == "https");
  const internal::TlsContext tls =
      needsTls ? impl_->tls->Get() : internal::TlsContext(nullptr);

  if (req.trace) req.trace->BeginHop();
  std::unique_lock lock(impl_->driving, std::try_to_lock);
  if (!lock) {
    // The transport's io_context is busy on another thread: this request gets one of its own,
    // and its connection is closed afterwards.
    io_context own{1};
    auto made = internal::Connect(own, req, *server, proxy, key, options_, tls);
    if (!made.ok()) return made.error();
    return std::move(internal::RunExchange(**made, req, *server, proxy, maxBodySize).response);
  }

  for (int attempt = 0;; ++attempt) {
    // The second attempt is the retry of a stale pooled connection, always on a new one.
    std::unique_ptr<internal::Connection> conn =
        attempt == 0 ? impl_->pool.Take(key, options_.idleConnTimeout) : nullptr;
    const bool reused = conn != nullptr;
    if (req.trace) {
      if (attempt > 0) req.trace->RestartHop();
      if (reused) {
        HopTrace& hop = req.trace->Hop();
        hop.reused = true;
        hop.addr = conn->remote;
        hop.target = conn->target;
      }
    }
    if (!conn) {
      auto made = internal::Connect(impl_->ioc, req, *server, proxy, key, options_, tls);
      if (!made.ok()) return made.error();
      conn = std::move(*made);
    }
    internal::Exchange x = internal::RunExchange(*conn, req, *server, proxy, maxBodySize);
    if (!x.response.ok() && x.retry && reused && attempt == 0) continue;
    if (x.reusable) {
      impl_->pool.Put(std::move(conn), options_.maxIdleConns, options_.idleConnTimeout);
    }
    return std::move(x.response);
  }
}

}  // namespace platform::http
