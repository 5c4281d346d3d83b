// Standard DNS lookup with c-ares. Every connection c-ares opens to a DNS server is made to the
// first DNS server instead, through c-ares's socket-function hook: c-ares's own socket is lent
// to Asio for the connect and given back (an IPv6 socket reaches the IPv4 first server through
// its IPv4-mapped address). Only when that connect fails is the server c-ares meant connected.

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/net/socket.h"

// After the socket headers: on Windows ares.h needs winsock2.h first.
#include <ares.h>

namespace dnscache {
namespace {

using platform::Context;
using platform::Duration;
using platform::Error;
using platform::Result;
using platform::net::IP;

constexpr Duration kDnsServerDialTimeout = 3 * platform::Second;
constexpr uint16_t kDnsPort = 53;

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct AddrinfoDeleter {
  void operator()(ares_addrinfo* ai) const { ares_freeaddrinfo(ai); }
};
using AddrinfoPtr = std::unique_ptr<ares_addrinfo, AddrinfoDeleter>;

struct Endpoint {
  IP ip;
  uint16_t port = 0;
  std::string String() const {
    return platform::net::JoinHostPort(ip.String(), std::to_string(port));
  }
};

std::optional<Endpoint> endpointOf(const sockaddr* sa, socklen_t len) {
  auto found = platform::net::FromSockaddr(sa, static_cast<size_t>(len));
  if (!found) return std::nullopt;
  return Endpoint{found->first, found->second};
}

// Writes e as the socket address family `family` into `out` (at most *len bytes) and sets *len
// to the address's size. An IPv4 address in an IPv6 family is written IPv4-mapped.
void fillSockaddr(const Endpoint& e, int family, sockaddr* out, ares_socklen_t* len) {
  boost::asio::ip::address a = e.ip.ToAsio();
  if (family == AF_INET6 && a.is_v4()) {
    a = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4());
  }
  boost::asio::ip::udp::endpoint ep(a, e.port);
  std::memcpy(out, ep.data(), std::min<size_t>(ep.size(), *len));
  *len = static_cast<ares_socklen_t>(ep.size());
}

// A server connection c-ares opened: whom it meant to reach, in the family it asked for.
struct ServerSocket {
  Endpoint meant;
  int family = AF_INET;
};

// One lookup's state, shared with c-ares's callbacks. They all run on the looking-up thread,
// inside ares_getaddrinfo, ares_process_fd, ares_cancel or ares_destroy.
struct Lookup {
  const Context* ctx = nullptr;
  std::vector<Endpoint> servers;                  // the channel's configured servers
  std::map<ares_socket_t, ServerSocket> sockets;  // connections to one of them
  std::set<std::string> direct;  // servers that TCP reaches without the first server
  bool done = false;
  int status = ARES_SUCCESS;
  AddrinfoPtr result;

  bool IsServer(const Endpoint& e) const {
    for (const Endpoint& s : servers) {
      if (s.ip == e.ip && s.port == e.port) return true;
    }
    return false;
  }
};

// c-ares skips its own socket set-up when it is given socket functions, so the sockets made
// here must already be non-blocking and close-on-exec.
ares_socket_t openSocket(int domain, int type, int protocol, void*) {
  auto s = platform::net::OpenSocket(domain, type, protocol);
  if (!s.ok()) {
    platform::net::SetLastSocketError(s.error().SysCode());
    return ARES_SOCKET_BAD;
  }
  return *s;
}

int closeSocket(ares_socket_t fd, void* userData) {
  static_cast<Lookup*>(userData)->sockets.erase(fd);
  platform::net::CloseSocket(fd);
  return 0;
}

// The dial function of the lookup. Connections to anything but a configured server (c-ares's
// address sorting connects UDP sockets to the answers) are left alone.
int connectSocket(ares_socket_t fd, const sockaddr* sa, ares_socklen_t len, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  std::optional<Endpoint> meant = endpointOf(sa, len);
  if (!meant || !lookup->IsServer(*meant)) return ::connect(fd, sa, len);

  int type = 0;
  socklen_t typeLen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLen) != 0) {
    return -1;
  }
  const char* network = type == SOCK_STREAM ? "tcp" : "udp";
  lookup->sockets.insert_or_assign(fd, ServerSocket{*meant, sa->sa_family});

  // The connection is made on c-ares's own socket, which c-ares knows by its number.
  platform::net::Dialer dialer{kDnsServerDialTimeout};
  const bool stream = type == SOCK_STREAM;
  if (stream && lookup->direct.count(meant->String()) != 0) {
    // An earlier TCP connect to the first server failed: this try goes where c-ares meant.
    Error err = dialer.DialInto(*lookup->ctx, fd, network, meant->String());
    if (!err) return 0;
    platform::net::SetLastSocketError(err.SysCode() != 0 ? err.SysCode()
                                                         : platform::net::TimedOutCode());
    return -1;
  }
  std::string dnsServer = getSettingWithDefault(firstDnsServer(), kDefaultFirstDnsServer);
  Error err = dialer.DialInto(*lookup->ctx, fd, network, dnsServer + ":53");
  if (err) {
    platform::log::StandardLogger().Warnf(
        "dial first dns server {} failed (will try default {}): {}", dnsServer, meant->String(),
        err);
    if (stream) {
      // A TCP socket whose connect failed, or is still pending after its time-out, cannot
      // connect again. c-ares gets the failure and opens a new socket for its next try, which
      // then goes to the server it meant.
      lookup->direct.insert(meant->String());
      platform::net::SetLastSocketError(err.SysCode() != 0 ? err.SysCode()
                                                           : platform::net::TimedOutCode());
      return -1;
    }
    err = dialer.DialInto(*lookup->ctx, fd, network, meant->String());
    if (err) {
      platform::net::SetLastSocketError(err.SysCode() != 0 ? err.SysCode()
                                                           : platform::net::TimedOutCode());
      return -1;
    }
  }
  return 0;
}

// c-ares drops a UDP reply whose sender is not the server it asked, so a redirected socket
// reports the server that c-ares meant; the socket is connected, so only that peer can answer.
ares_ssize_t receiveFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                         ares_socklen_t* fromLen, void* userData) {
  auto* lookup = static_cast<Lookup*>(userData);
  auto it = lookup->sockets.find(fd);
  if (it == lookup->sockets.end() || from == nullptr || fromLen == nullptr) {
    return platform::net::RecvFromSocket(fd, buf, len, flags, from, fromLen);
  }
  ares_ssize_t n = platform::net::RecvFromSocket(fd, buf, len, flags, nullptr, nullptr);
  if (n >= 0) fillSockaddr(it->second.meant, it->second.family, from, fromLen);
  return n;
}

ares_ssize_t sendVector(ares_socket_t fd, const iovec* iov, int iovCount, void*) {
  return platform::net::SendVectorSocket(fd, iov, iovCount);
}

const ares_socket_functions kSocketFunctions = {
    openSocket, closeSocket, connectSocket, receiveFrom, sendVector,
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  lookup->result.reset(result);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::vector<Endpoint> configuredServers(ares_channel channel) {
  std::vector<Endpoint> servers;
  ares_addr_port_node* nodes = nullptr;
  if (ares_get_servers_ports(channel, &nodes) != ARES_SUCCESS) return servers;
  for (ares_addr_port_node* n = nodes; n != nullptr; n = n->next) {
    std::array<uint8_t, 16> bytes{};
    if (n->family == AF_INET) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes.data() + 12, &n->addr.addr4, 4);
    } else if (n->family == AF_INET6) {
      std::memcpy(bytes.data(), &n->addr.addr6, 16);
    } else {
      continue;
    }
    // A port of 0 stands for the channel's port, which we leave at 53.
    for (int port : {n->udp_port, n->tcp_port}) {
      servers.push_back(
          Endpoint{IP::FromBytes(bytes), static_cast<uint16_t>(port != 0 ? port : kDnsPort)});
    }
  }
  ares_free_data(nodes);
  return servers;
}

// Drives the channel until the lookup has finished or the context's deadline has passed.
// Returns false when the deadline cut the lookup short (it has then been cancelled).
bool drive(ares_channel channel, Lookup& lookup, const Context& ctx) {
  while (!lookup.done) {
    if (ctx.Expired()) {
      ares_cancel(channel);
      return false;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
    }

    int64_t capNs = ctx.Remaining(platform::Hour).Nanoseconds();
    timeval cap{static_cast<decltype(timeval::tv_sec)>(capNs / 1'000'000'000),
                static_cast<decltype(timeval::tv_usec)>(capNs % 1'000'000'000 / 1000)};
    timeval tv{};
    timeval* next = ares_timeout(channel, &cap, &tv);
    if (fds.empty() && next == &cap && !ctx.Deadline()) {
      // Nothing to wait for and no deadline to wait until: c-ares has lost track of the lookup.
      ares_cancel(channel);
      return true;
    }
    // Round up so that a sub-millisecond remainder waits instead of spinning.
    int64_t waitUs = static_cast<int64_t>(next->tv_sec) * 1'000'000 + next->tv_usec;
    int waitMs = static_cast<int>((waitUs + 999) / 1000);

    int n = platform::net::PollSockets(fds.data(), fds.size(), waitMs);
    if (n < 0) {
      if (platform::net::IsInterrupted(platform::net::LastSocketError())) continue;
      ares_cancel(channel);
      return true;
    }
    if (n == 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      bool failed = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      ares_socket_t readable = (p.revents & POLLIN) || failed ? p.fd : ARES_SOCKET_BAD;
      ares_socket_t writable = (p.revents & POLLOUT) || failed ? p.fd : ARES_SOCKET_BAD;
      ares_process_fd(channel, readable, writable);
    }
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> ResolveHostByStdDns(const Context& ctx, const std::string& host) {
  auto fail = [&host](std::string_view reason) {
    return Error::Wrap(Error::Format("lookup {}: {}", host, reason), "lookup ip addr failed");
  };
  if (ctx.Expired()) return fail("i/o timeout");
  initLibrary();

  // The lookup must outlive the channel: destroying the channel closes its sockets through
  // the socket functions and ends pending queries through the callback.
  Lookup lookup;
  lookup.ctx = &ctx;

  ares_options options{};
  int optmask = 0;
  std::string confPath = resolvConfPath();
  if (!confPath.empty()) {
    options.resolvconf_path = confPath.data();
    optmask |= ARES_OPT_RESOLVCONF;
  }
  ares_channel raw = nullptr;
  int rc = ares_init_options(&raw, &options, optmask);
  if (rc != ARES_SUCCESS) return fail(ares_strerror(rc));
  ChannelPtr channel(raw);
  if (std::string servers = resolverServers(); !servers.empty()) {
    rc = ares_set_servers_ports_csv(raw, servers.c_str());
    if (rc != ARES_SUCCESS) return fail(ares_strerror(rc));
  }
  lookup.servers = configuredServers(raw);
  ares_set_socket_functions(raw, &kSocketFunctions, &lookup);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(raw, host.c_str(), nullptr, &hints, onAddrinfo, &lookup);
  bool inTime = drive(raw, lookup, ctx);

  if (lookup.status != ARES_SUCCESS || !lookup.result) {
    if (!inTime) return fail("i/o timeout");
    if (!lookup.done) return fail("no answer");
    return fail(ares_strerror(lookup.status));
  }

  std::vector<std::string> ipv4;
  int total = 0;
  for (const ares_addrinfo_node* n = lookup.result->nodes; n != nullptr; n = n->ai_next) {
    ++total;
    std::optional<Endpoint> e = endpointOf(n->ai_addr, n->ai_addrlen);
    // IPv4 addresses and IPv4-mapped IPv6 answers alike end up in the 4-in-6 form here.
    if (e && e->ip.Is4()) ipv4.push_back(e->ip.String());
  }
  if (ipv4.empty()) return Error::Format("no valid IPv4 address from {} results", total);
  return ipv4;
}

}  // namespace dnscache
