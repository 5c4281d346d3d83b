#pragma once

// The base of every test peer (the HTTP(S) server, the proxies, the DNS responder): a TCP
// listener on a loopback (or namespace-local) address that serves each connection on a thread
// of its own, with blocking Boost.Asio sockets. A connection's thread is joined as soon as it
// finishes, so a long-running peer holds threads only for the connections that are open.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/errors/errors.h"

namespace platform::http::httptest {

// The io_context that the peers' listeners and datagram sockets belong to. It is never run:
// their calls are blocking. It lives for the whole process.
boost::asio::io_context& PeerContext();

// An IPv4 or IPv6 address text as Asio's address; an error for anything else.
Result<boost::asio::ip::address> ParsePeerAddress(const std::string& ip);

// Where a peer reaches itself to wake its own blocking accept or receive: the loopback address
// of the family for a wildcard one.
boost::asio::ip::address SelfAddress(const boost::asio::ip::address& bound);

// One accepted connection as a serve function gets it. The socket is blocking and belongs to
// ioc, which is the connection's own: run it for asynchronous work on the socket (the proxies'
// relays).
class TcpPeer;
struct PeerConn {
  boost::asio::io_context& ioc;
  boost::asio::ip::tcp::socket& socket;
  int number;  // from 1, in the order of acceptance
  // The peer that accepted it: a connection may be served before its owner has stored the
  // peer that Listen returned, so it is reached through here, never through the owner.
  const TcpPeer& peer;
};

class TcpPeer {
 public:
  using Serve = std::function<void(PeerConn&)>;

  // Listens on ip:port (port 0: a free one) and serves every connection with serve on a new
  // thread; the socket is closed when serve returns.
  static Result<std::unique_ptr<TcpPeer>> Listen(const std::string& ip, uint16_t port,
                                                 Serve serve);
  ~TcpPeer() { Stop(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  // Stops accepting, shuts every open connection down (which wakes a serve function blocked on
  // it) and joins every thread. Idempotent.
  void Stop();

  uint16_t Port() const { return port_; }
  bool Stopping() const { return stopping_.load(); }
  int Connections() const { return connections_.load(); }
  // The connection threads not joined yet: those of open connections, and for a moment one
  // that has just finished.
  int Threads() const;

 private:
  struct Entry {
    std::unique_ptr<boost::asio::io_context> ioc;  // declared first: it outlives the socket
    boost::asio::ip::tcp::socket socket;
    std::thread thread;
    bool done = false;
    Entry(std::unique_ptr<boost::asio::io_context> c, boost::asio::ip::tcp::socket s)
        : ioc(std::move(c)), socket(std::move(s)) {}
  };

  explicit TcpPeer(Serve serve) : serve_(std::move(serve)), acceptor_(PeerContext()) {}
  void acceptLoop();
  void reapLoop();

  Serve serve_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint self_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Entry> entries_;  // one per connection thread not joined yet
  bool acceptEnded_ = false;  // the accept thread is joined: no entry comes any more
  std::thread acceptThread_;
  std::thread reapThread_;
  std::once_flag stopped_;
};

}  // namespace platform::http::httptest
