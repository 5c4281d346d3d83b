#pragma once

// TCP/UDP dialing on Boost.Asio with a connect time-out and a context. No name resolution
// happens here except in Dialer, and only for an address whose host is not an IP literal.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/net/ip.h"
#include "platform/time/duration.h"

namespace platform::net {

// A socket as the operating system names it: a file descriptor, or a Winsock SOCKET.
#ifdef _WIN32
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~uintptr_t{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// A TCP connection that Asio owns, bound to the io_context it was made on.
using TcpSocket = boost::asio::ip::tcp::socket;
using UdpSocket = boost::asio::ip::udp::socket;

// Runs ioc on the calling thread, one handler at a time, until `done` is true: the synchronous
// wait for an asynchronous operation whose handler sets it. Other handlers that are due (timers
// of the same io_context) run on the way. An io_context that an earlier run left stopped (out
// of work) is restarted first. Returns done: false only when ioc ran out of work (or was
// stopped) before the handler ran. An exception thrown by a handler passes through to the
// caller, with ioc left as it was, ready for the next run.
bool RunUntil(boost::asio::io_context& ioc, const bool& done);

// Opens a TCP connection on `ioc`, running it until the connect ends. `network` is "tcp",
// "tcp4" or "tcp6"; `address` is host:port. Whoever needs connections takes one of these, so
// that tests and callers can decide how an address is reached (the HTTP transport calls it for
// every new connection, with its own io_context).
using DialFunc = std::function<Result<TcpSocket>(const Context& ctx, boost::asio::io_context& ioc,
                                                 std::string_view network,
                                                 std::string_view address)>;

// Connects with a connect time-out, bounded as well by the context's deadline.
//   errors: "dial tcp 192.0.2.10:443: connect: connection refused"
//           "dial tcp 192.0.2.10:443: i/o timeout" (the time-out or the deadline passed)
//           "dial tcp: lookup example.invalid: <reason>" (host name not resolvable)
//           "dial tcp: address example.com: missing port in address"
struct Dialer {
  // The limit on one connect; 0 means no limit other than the context's deadline.
  Duration timeout{0};

  // Connects a new socket on ioc with async_connect, under the earlier of the time-out and the
  // context's deadline, running ioc until the connect ends. A host name is resolved with the
  // system resolver, within the context's deadline ("dial tcp: lookup <host>: i/o timeout"
  // when it passes first), and its addresses are tried in order. Connections get TCP_NODELAY.
  Result<TcpSocket> Dial(const Context& ctx, boost::asio::io_context& ioc,
                         std::string_view network, std::string_view address) const;

  // Connects the caller's open socket s, made on ioc for `family` (AF_INET, AF_INET6), to the
  // first address of `address` as Dial would ("tcp", or "udp" for the UDP form, which only sets
  // the peer and never waits): for code that has to hand its sockets out before they are
  // connected. An IPv6 socket reaches an IPv4 address through its IPv4-mapped form; it must
  // have IPV6_V6ONLY off. A TCP connect that failed or timed out leaves s unusable for another.
  Error Connect(const Context& ctx, boost::asio::io_context& ioc, TcpSocket& s, int family,
                std::string_view address) const;
  Error Connect(const Context& ctx, UdpSocket& s, int family, std::string_view address) const;
};

// host:port with the host looked up by the system resolver (the first address) within the
// context's deadline, as "ip:port"; an IP host is kept. Errors as Dialer's lookups.
Result<std::string> ResolveHostPort(const Context& ctx, std::string_view hostPort);

}  // namespace platform::net
