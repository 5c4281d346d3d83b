// The sockets of a standard lookup: Asio sockets on the lookup's own io_context, made and used
// through c-ares's socket-function hooks; c-ares knows them by their handles. Every connection
// c-ares opens to a DNS server is made to the first DNS server instead (an IPv6 socket reaches
// the IPv4 first server through its IPv4-mapped address). Only when that connect fails is the
// server c-ares meant connected.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/stddns_internal.h"
#include "platform/log/log.h"

#ifdef _WIN32
// Winsock has no iovec. This is the layout that c-ares's Windows build gives the struct it
// passes to a send-vector hook.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#endif

namespace dnscache::stddns {
namespace {

using platform::Duration;
using platform::Error;

constexpr Duration kDnsServerDialTimeout = 3 * platform::Second;

// Writes e as the socket address family `family` into `out` (at most *len bytes) and sets *len
// to the address's size. An IPv4 address in an IPv6 family is written IPv4-mapped.
void fillSockaddr(const Endpoint& e, int family, sockaddr* out, ares_socklen_t* len) {
  boost::asio::ip::udp::endpoint ep(e.ip.ToAsioFor(family), e.port);
  std::memcpy(out, ep.data(), std::min<size_t>(ep.size(), *len));
  *len = static_cast<ares_socklen_t>(ep.size());
}

// The code c-ares reads from errno (WSAGetLastError) after a failed socket call.
int failWith(int code) {
  platform::net::SetLastSocketError(code);
  return -1;
}

int failWith(const boost::system::error_code& ec) {
  return failWith(ec.category() == boost::system::system_category() ? ec.value() : EIO);
}

int failWith(const Error& err) {
  return failWith(err.SysCode() != 0 ? err.SysCode() : platform::net::TimedOutCode());
}

// c-ares skips its own socket set-up when it is given socket functions, so the sockets made
// here must already be non-blocking and close-on-exec.
ares_socket_t openSocket(int domain, int type, int /*protocol*/, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  namespace ip = boost::asio::ip;
  LookupSocket s;
  s.id = ++lookup->lastId;
  s.family = domain;
  boost::system::error_code ec;
  ares_socket_t handle = ARES_SOCKET_BAD;
  const bool v6 = domain == AF_INET6;
  if (type == SOCK_STREAM) {
    s.tcp = std::make_unique<platform::net::TcpSocket>(lookup->ioc);
    s.tcp->open(v6 ? ip::tcp::v6() : ip::tcp::v4(), ec);
    if (!ec) s.tcp->non_blocking(true, ec);
    if (!ec) handle = s.tcp->native_handle();
  } else {
    s.udp = std::make_unique<platform::net::UdpSocket>(lookup->ioc);
    s.udp->open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
    if (!ec) s.udp->non_blocking(true, ec);
    if (!ec) handle = s.udp->native_handle();
  }
  if (ec) {
    failWith(ec);
    return ARES_SOCKET_BAD;
  }
  if (Error err = platform::net::SetNotInherited(handle)) {
    failWith(err.SysCode());
    return ARES_SOCKET_BAD;
  }
  lookup->sockets.insert_or_assign(handle, std::move(s));
  return handle;
}

int closeSocket(ares_socket_t fd, void* userData) {
  // Destroying the Asio socket closes it; its outstanding waits end as cancelled.
  static_cast<Lookup*>(userData)->sockets.erase(fd);
  return 0;
}

// The dial function of the lookup. Connections to anything but a configured server (c-ares's
// address sorting connects UDP sockets to the answers) are left alone.
int connectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  auto it = lookup->sockets.find(fd);
  std::optional<Endpoint> meant = endpointOf(sa, len);
  if (it == lookup->sockets.end() || !meant) return failWith(EBADF);
  LookupSocket& s = it->second;
  boost::system::error_code ec;
  if (!lookup->IsServer(*meant)) {
    if (s.udp) s.udp->connect({meant->ip.ToAsioFor(s.family), meant->port}, ec);
    if (s.tcp) s.tcp->connect({meant->ip.ToAsioFor(s.family), meant->port}, ec);
    return ec ? failWith(ec) : 0;
  }
  s.meant = *meant;

  // TCP connects run on the lookup's io_context until they end, within the hook: c-ares then
  // sees a connected socket, and records are written in the order the connections are made.
  platform::net::Dialer dialer{kDnsServerDialTimeout};
  auto dial = [&](const std::string& address) {
    if (s.tcp) return dialer.Connect(*lookup->ctx, lookup->ioc, *s.tcp, s.family, address);
    return dialer.Connect(*lookup->ctx, *s.udp, s.family, address);
  };
  const bool stream = s.tcp != nullptr;
  if (stream && lookup->direct.count(meant->String()) != 0) {
    // An earlier TCP connect to the first server failed: this try goes where c-ares meant.
    Error err = dial(meant->String());
    return err ? failWith(err) : 0;
  }
  std::string dnsServer = getSettingWithDefault(firstDnsServer(), kDefaultFirstDnsServer);
  Error err = dial(dnsServer + ":53");
  if (err) {
    platform::log::StandardLogger().Warnf(
        "dial first dns server {} failed (will try default {}): {}", dnsServer, meant->String(),
        err);
    if (stream) {
      // A TCP socket whose connect failed, or is still pending after its time-out, cannot
      // connect again. c-ares gets the failure and opens a new socket for its next try, which
      // then goes to the server it meant.
      lookup->direct.insert(meant->String());
      return failWith(err);
    }
    err = dial(meant->String());
    if (err) return failWith(err);
  }
  return 0;
}

// c-ares drops a UDP reply whose sender is not the server it asked, so a redirected socket
// reports the server that c-ares meant; the socket is connected, so only that peer can answer.
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* fromLen, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  auto it = lookup->sockets.find(fd);
  if (it == lookup->sockets.end()) return failWith(EBADF);
  LookupSocket& s = it->second;
  boost::system::error_code ec;
  size_t n = 0;
  if (s.tcp) {
    n = s.tcp->receive(boost::asio::buffer(buf, len), flags, ec);
    // Asio reports a peer's orderly close as an error; c-ares expects the 0 of recv.
    if (ec == boost::asio::error::eof) return 0;
    return ec ? failWith(ec) : static_cast<ares_ssize_t>(n);
  }
  boost::asio::ip::udp::endpoint sender;
  n = s.udp->receive_from(boost::asio::buffer(buf, len), sender, flags, ec);
  if (ec) return failWith(ec);
  if (from != nullptr && fromLen != nullptr) {
    if (s.meant) {
      fillSockaddr(*s.meant, s.family, from, fromLen);
    } else {
      std::memcpy(from, sender.data(), std::min<size_t>(sender.size(), *fromLen));
      *fromLen = static_cast<ares_socklen_t>(sender.size());
    }
  }
  return static_cast<ares_ssize_t>(n);
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int iovCount, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  auto it = lookup->sockets.find(fd);
  if (it == lookup->sockets.end()) return failWith(EBADF);
  std::vector<boost::asio::const_buffer> buffers;
  for (int i = 0; i < iovCount; ++i) buffers.emplace_back(iov[i].iov_base, iov[i].iov_len);
  boost::system::error_code ec;
  size_t n =
      it->second.tcp ? it->second.tcp->send(buffers, 0, ec) : it->second.udp->send(buffers, 0, ec);
  return ec ? failWith(ec) : static_cast<ares_ssize_t>(n);
}

}  // namespace

const ares_socket_functions* socketFunctions() {
  static const ares_socket_functions functions = {
      openSocket, closeSocket, connectSocket, receiveFrom, sendVector,
  };
  return &functions;
}

}  // namespace dnscache::stddns
