#include "platform/http/testing/peer.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include "platform/net/socket.h"

namespace platform::http::httptest {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::io_context& PeerContext() {
  // Never destroyed: sockets of peers that are statics may close after other statics are gone.
  static auto* ioc = new asio::io_context(1);
  return *ioc;
}

Result<asio::ip::address> ParsePeerAddress(const std::string& ip) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return Error::Format("test peer: bad address {}", ip);
  return addr;
}

asio::ip::address SelfAddress(const asio::ip::address& bound) {
  if (!bound.is_unspecified()) return bound;
  if (bound.is_v4()) return asio::ip::address_v4::loopback();
  return asio::ip::address_v6::loopback();
}

Result<std::unique_ptr<TcpPeer>> TcpPeer::Listen(const std::string& ip, uint16_t port,
                                                 Serve serve) {
  auto addr = ParsePeerAddress(ip);
  if (!addr.ok()) return addr.error();
  std::unique_ptr<TcpPeer> p(new TcpPeer(std::move(serve)));
  const tcp::endpoint at(*addr, port);
  boost::system::error_code ec;
  p->acceptor_.open(at.protocol(), ec);
  if (!ec) (void)platform::net::SetNotInherited(p->acceptor_.native_handle());
#ifndef _WIN32
  // Windows' SO_REUSEADDR would let the peer share a port that is taken, not just reuse one
  // that lingers.
  if (!ec) p->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) p->acceptor_.bind(at, ec);
  if (!ec) p->acceptor_.listen(64, ec);
  if (!ec) p->port_ = p->acceptor_.local_endpoint(ec).port();
  if (ec) {
    const std::string where = addr->is_v6() ? fmt::format("[{}]:{}", ip, port)
                                            : fmt::format("{}:{}", ip, port);
    return Error::New(fmt::format("test peer: listen on {}: {}", where, ec.message()), ec.value());
  }
  p->self_ = tcp::endpoint(SelfAddress(*addr), p->port_);
  p->reapThread_ = std::thread([q = p.get()] { q->reapLoop(); });
  p->acceptThread_ = std::thread([q = p.get()] { q->acceptLoop(); });
  return p;
}

void TcpPeer::Stop() {
  std::call_once(stopped_, [this] {
    stopping_ = true;
    boost::system::error_code ec;
    if (acceptThread_.joinable()) {
      // Shutting a listener down wakes a blocked accept on Linux but not on Windows; a
      // connection of our own wakes it everywhere (and is refused where the shutdown already
      // did).
#ifdef _WIN32
      ::shutdown(acceptor_.native_handle(), SD_BOTH);
#else
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
#endif
      tcp::socket wake(PeerContext());
      wake.connect(self_, ec);
      acceptThread_.join();
    }
    {
      std::lock_guard lock(mu_);
      acceptEnded_ = true;
      for (Entry& e : entries_) {
        if (!e.done) e.socket.shutdown(tcp::socket::shutdown_both, ec);
      }
      changed_.notify_all();
    }
    if (reapThread_.joinable()) reapThread_.join();
    acceptor_.close(ec);
  });
}

int TcpPeer::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(entries_.size());
}

void TcpPeer::acceptLoop() {
  for (;;) {
    auto ioc = std::make_unique<asio::io_context>(1);
    tcp::socket socket(*ioc);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (stopping_) return;
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      return;
    }
    (void)platform::net::SetNotInherited(socket.native_handle());
    // Held while the thread starts: it cannot finish (and be joined) before it is stored.
    std::lock_guard lock(mu_);
    if (stopping_) return;
    const int number = ++connections_;
    Entry& e = entries_.emplace_back(std::move(ioc), std::move(socket));
    e.thread = std::thread([this, &e, number] {
      PeerConn conn{*e.ioc, e.socket, number, *this};
      serve_(conn);
      std::lock_guard lock(mu_);
      boost::system::error_code ignored;
      e.socket.close(ignored);
      e.done = true;
      changed_.notify_all();
    });
  }
}

void TcpPeer::reapLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] {
      return (acceptEnded_ && entries_.empty()) ||
             std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.done; });
    });
    std::list<Entry> finished;
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), entries_, it);
      it = next;
    }
    if (finished.empty()) return;  // the accept loop ended and every thread is joined
    lock.unlock();
    for (Entry& e : finished) e.thread.join();
    finished.clear();
    lock.lock();
  }
}

}  // namespace platform::http::httptest
