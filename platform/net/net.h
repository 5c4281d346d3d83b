#pragma once

// TCP/UDP dialing on Boost.Asio with a connect time-out and a context, the host/port split and
// join, and IP address parsing and formatting. No name resolution happens here except in Dialer,
// and only for an address whose host is not an IP literal.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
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

// A connected socket, owned: closed when the Conn is destroyed. Move-only.
class Conn {
 public:
  Conn() = default;
  explicit Conn(Socket fd) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  bool Valid() const { return fd_ != kNoSocket; }
  Socket Fd() const { return fd_; }
  // Gives up ownership: the caller closes the returned socket.
  Socket Release() { return std::exchange(fd_, kNoSocket); }
  void Close();

  // The peer's address as "ip:port" ("[v6]:port"); empty when unknown.
  std::string RemoteAddress() const;

 private:
  Socket fd_ = kNoSocket;
};

// A TCP connection that Asio owns, bound to the io_context it was made on.
using TcpSocket = boost::asio::ip::tcp::socket;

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

  // Dial on an io_context of its own, for code that works on plain blocking sockets (test
  // peers); "udp" networks too. The socket is handed over in blocking mode.
  Result<Conn> DialContext(const Context& ctx, std::string_view network,
                           std::string_view address) const;

  // Connects the caller's own socket s (non-blocking, of the network's type) in place, for code
  // that knows its sockets by handle: s is lent to Asio for the connect (assign) and given back
  // (release) connected and non-blocking. An IPv6 socket reaches an IPv4 address through its
  // IPv4-mapped form, with IPV6_V6ONLY switched off. A TCP connect that failed or timed out
  // leaves s unusable for another connect.
  Error DialInto(const Context& ctx, Socket s, std::string_view network,
                 std::string_view address) const;
};

// host:port with the host looked up by the system resolver (the first address) within the
// context's deadline, as "ip:port"; an IP host is kept. Errors as Dialer's lookups.
Result<std::string> ResolveHostPort(const Context& ctx, std::string_view hostPort);

// Splits "host:port", "[v6]:port" into host (brackets removed) and port. Errors read
// "address <addr>: missing port in address" (also "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Joins host and port with ":"; a host containing ':' is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address. IPv4 addresses are held in their IPv4-mapped IPv6 form.
class IP {
 public:
  // Dotted decimal IPv4 ("192.0.2.1", no leading zeros) or IPv6 text ("2001:db8::1"); no
  // brackets, no zone.
  static std::optional<IP> Parse(std::string_view text);
  static IP FromBytes(const std::array<uint8_t, 16>& bytes) { return IP(bytes); }
  // The one conversion to and from Asio's addresses (and so socket addresses, through
  // Asio's endpoints): IPv4 as an address_v4, IPv4-mapped IPv6 text included.
  static IP FromAsio(const boost::asio::ip::address& a);
  boost::asio::ip::address ToAsio() const;
  // The address as a socket of `family` (AF_INET, AF_INET6) is given it: an IPv4 address for an
  // IPv6 socket in its IPv4-mapped form (the socket must accept those: IPV6_V6ONLY off).
  boost::asio::ip::address ToAsioFor(int family) const;

  bool Is4() const;
  bool IsLoopback() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // Dotted decimal for IPv4, RFC 5952 text for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  explicit IP(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_{};
};

// An address block such as 10.0.0.0/8 or 2001:db8::/32.
// The IP and port of a socket address of any family (as c-ares or the system hands it over);
// nullopt for other families or a short length.
std::optional<std::pair<IP, uint16_t>> FromSockaddr(const void* sa, size_t len);

// An endpoint's text, "ip:port" or "[v6]:port".
std::string EndpointString(const IP& ip, uint16_t port);

class IPNet {
 public:
  static std::optional<IPNet> ParseCIDR(std::string_view text);
  bool Contains(const IP& ip) const;

 private:
  IPNet(IP ip, int prefix, bool v4) : ip_(ip), prefix_(prefix), v4_(v4) {}
  IP ip_;
  int prefix_;  // in bits of the 16-byte form
  bool v4_;
};

}  // namespace platform::net
