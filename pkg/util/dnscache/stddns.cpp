// Standard DNS lookup with c-ares. c-ares's sockets are Asio sockets on the lookup's own
// io_context, made and used through c-ares's socket-function hooks; c-ares knows them by their
// handles. Every connection c-ares opens to a DNS server is made to the first DNS server instead
// (an IPv6 socket reaches the IPv4 first server through its IPv4-mapped address). Only when that
// connect fails is the server c-ares meant connected.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/texts.h"
#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/net/socket.h"
#include "platform/net/texts.h"

// After the socket headers: on Windows ares.h needs winsock2.h first.
#include <ares.h>

#ifdef _WIN32
// Winsock has no iovec. This is the layout that c-ares's Windows build gives the struct it
// passes to a send-vector hook.
struct iovec {
  void* iov_base;
  size_t iov_len;
};
#endif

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
  std::string String() const { return platform::net::EndpointString(ip, port); }
};

std::optional<Endpoint> endpointOf(const sockaddr* sa, socklen_t len) {
  auto found = platform::net::FromSockaddr(sa, static_cast<size_t>(len));
  if (!found) return std::nullopt;
  return Endpoint{found->first, found->second};
}

// Writes e as the socket address family `family` into `out` (at most *len bytes) and sets *len
// to the address's size. An IPv4 address in an IPv6 family is written IPv4-mapped.
void fillSockaddr(const Endpoint& e, int family, sockaddr* out, ares_socklen_t* len) {
  boost::asio::ip::udp::endpoint ep(e.ip.ToAsioFor(family), e.port);
  std::memcpy(out, ep.data(), std::min<size_t>(ep.size(), *len));
  *len = static_cast<ares_socklen_t>(ep.size());
}

// A socket c-ares opened, owned by Asio on the lookup's io_context; c-ares knows it by its
// handle. `id` tells it apart from a later socket that the system gives the same handle.
struct LookupSocket {
  uint64_t id = 0;
  int family = AF_INET;
  std::unique_ptr<platform::net::UdpSocket> udp;  // one of the two
  std::unique_ptr<platform::net::TcpSocket> tcp;
  std::optional<Endpoint> meant;  // a connection to a configured server: whom c-ares meant
  bool waitingRead = false, waitingWrite = false;  // an async_wait is outstanding

  void Cancel() {
    boost::system::error_code ignored;
    if (udp) udp->cancel(ignored);
    if (tcp) tcp->cancel(ignored);
  }
};

// One lookup's state, shared with c-ares's callbacks. They all run on the looking-up thread,
// inside ares_getaddrinfo, ares_process_fd, ares_cancel or ares_destroy.
struct Lookup {
  const Context* ctx = nullptr;
  // Before the sockets: they are closed before the io_context that serves them goes.
  boost::asio::io_context ioc{1};
  std::vector<Endpoint> servers;                  // the channel's configured servers
  std::map<ares_socket_t, LookupSocket> sockets;  // every socket c-ares has open
  uint64_t lastId = 0;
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

// The text of the resolver configuration file that c-ares takes the servers from (path, or the
// system's when empty); empty when there is none (Windows, where c-ares asks the network
// adapters).
std::string resolverFileText([[maybe_unused]] const std::string& path) {
#ifdef _WIN32
  return "";
#else
  std::ifstream in(path.empty() ? "/etc/resolv.conf" : path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
#endif
}

std::vector<Endpoint> configuredServers(ares_channel channel) {
  std::vector<Endpoint> servers;
  ares_addr_port_node* nodes = nullptr;
  if (ares_get_servers_ports(channel, &nodes) != ARES_SUCCESS) return servers;
  for (ares_addr_port_node* n = nodes; n != nullptr; n = n->next) {
    std::optional<IP> ip;
    if (n->family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), &n->addr.addr4, 4);
      ip = IP::FromAsio(boost::asio::ip::address_v4(v4));
    } else if (n->family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), &n->addr.addr6, 16);
      ip = IP::FromAsio(boost::asio::ip::address_v6(v6));
    } else {
      continue;
    }
    // A port of 0 stands for the channel's port, which we leave at 53.
    for (int port : {n->udp_port, n->tcp_port}) {
      servers.push_back(Endpoint{*ip, static_cast<uint16_t>(port != 0 ? port : kDnsPort)});
    }
  }
  ares_free_data(nodes);
  return servers;
}

// What woke the lookup's io_context: sockets that became ready (by handle and id), the timer.
struct Wakeups {
  bool any = false;
  bool timer = false;
  std::vector<std::pair<ares_socket_t, uint64_t>> readable, writable;
};

// Waits on s for what c-ares wants of it, cancelling a wait it no longer wants. A cancelled wait
// is armed again, if still wanted, once its handler has run.
void watch(Lookup& lookup, ares_socket_t fd, LookupSocket& s, bool read, bool write,
           Wakeups& woke) {
  if ((s.waitingRead && !read) || (s.waitingWrite && !write)) {
    s.Cancel();
    return;
  }
  auto arm = [&](bool forRead) {
    (forRead ? s.waitingRead : s.waitingWrite) = true;
    auto handler = [&lookup, &woke, forRead, fd, id = s.id](const boost::system::error_code& ec) {
      woke.any = true;
      auto it = lookup.sockets.find(fd);
      if (it == lookup.sockets.end() || it->second.id != id) return;  // closed meanwhile
      (forRead ? it->second.waitingRead : it->second.waitingWrite) = false;
      if (!ec) (forRead ? woke.readable : woke.writable).emplace_back(fd, id);
    };
    auto type =
        forRead ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
    if (s.tcp) s.tcp->async_wait(type, handler);
    if (s.udp) s.udp->async_wait(type, handler);
  };
  if (read && !s.waitingRead) arm(true);
  if (write && !s.waitingWrite) arm(false);
}

// Drives the channel until the lookup has finished or the context's deadline has passed.
// Returns false when the deadline cut the lookup short (it has then been cancelled). The
// sockets are waited for on the lookup's io_context, which runs one handler at a time; c-ares
// is called only here, never from a handler.
bool drive(ares_channel channel, Lookup& lookup, const Context& ctx) {
  Wakeups woke;
  boost::asio::steady_timer timer(lookup.ioc);
  bool timerWaiting = false;
  uint64_t timerRound = 0;  // tells the current timer wait from cancelled ones
  Context::Clock::time_point timerAt{};
  while (!lookup.done) {
    if (ctx.Expired()) {
      ares_cancel(channel);
      return false;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::map<ares_socket_t, std::pair<bool, bool>> wanted;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      bool read = ARES_GETSOCK_READABLE(bits, i), write = ARES_GETSOCK_WRITABLE(bits, i);
      if (read || write) wanted[socks[i]] = {read, write};
    }
    for (auto& [fd, s] : lookup.sockets) {
      auto w = wanted.find(fd);
      watch(lookup, fd, s, w != wanted.end() && w->second.first,
            w != wanted.end() && w->second.second, woke);
    }

    int64_t capNs = ctx.Remaining(platform::Hour).Nanoseconds();
    timeval cap{static_cast<decltype(timeval::tv_sec)>(capNs / 1'000'000'000),
                static_cast<decltype(timeval::tv_usec)>(capNs % 1'000'000'000 / 1000)};
    timeval tv{};
    timeval* next = ares_timeout(channel, &cap, &tv);
    if (wanted.empty() && next == &cap && !ctx.Deadline()) {
      // Nothing to wait for and no deadline to wait until: c-ares has lost track of the lookup.
      ares_cancel(channel);
      return true;
    }
    // Rounded up to the millisecond so that a sub-millisecond remainder waits instead of
    // spinning; the deadline itself is kept exactly.
    int64_t waitUs = static_cast<int64_t>(next->tv_sec) * 1'000'000 + next->tv_usec;
    auto at = Context::Clock::now() + std::chrono::milliseconds((waitUs + 999) / 1000);
    if (ctx.Deadline() && *ctx.Deadline() < at) at = *ctx.Deadline();
    // The timer is set again only for an earlier time: c-ares's own clock makes the same
    // time-out differ by microseconds from one pass to the next, and every new setting
    // cancels the wait before it.
    if (!timerWaiting || at + std::chrono::milliseconds(1) < timerAt) {
      timerAt = at;
      timerWaiting = true;
      timer.expires_at(at);
      timer.async_wait([&, round = ++timerRound](const boost::system::error_code& ec) {
        woke.any = true;
        if (round != timerRound) return;  // replaced by a later setting
        timerWaiting = false;
        if (!ec) woke.timer = true;
      });
    }

    // Handlers may have run already, inside a connect that c-ares made through its hook.
    if (woke.readable.empty() && woke.writable.empty() && !woke.timer) {
      woke.any = false;
      if (!platform::net::RunUntil(lookup.ioc, woke.any)) {
        ares_cancel(channel);
        return true;
      }
    }
    Wakeups ready;
    std::swap(ready.readable, woke.readable);
    std::swap(ready.writable, woke.writable);
    ready.timer = std::exchange(woke.timer, false);
    auto current = [&](const std::pair<ares_socket_t, uint64_t>& r) {
      auto it = lookup.sockets.find(r.first);
      return it != lookup.sockets.end() && it->second.id == r.second;
    };
    for (const auto& r : ready.readable) {
      if (current(r)) ares_process_fd(channel, r.first, ARES_SOCKET_BAD);
    }
    for (const auto& r : ready.writable) {
      if (current(r)) ares_process_fd(channel, ARES_SOCKET_BAD, r.first);
    }
    if (ready.timer) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return true;
}

}  // namespace

int resolverAttempts(std::string_view conf) {
  constexpr int kMaxAttempts = 5;
  int attempts = kDefaultResolverAttempts;
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!conf.empty()) {
    size_t end = conf.find('\n');
    std::string_view line = conf.substr(0, end);
    conf.remove_prefix(end == std::string_view::npos ? conf.size() : end + 1);
    constexpr std::string_view kOptions = "options";
    if (!line.starts_with(kOptions) || line.size() == kOptions.size() ||
        !isBlank(line[kOptions.size()])) {
      continue;
    }
    line.remove_prefix(kOptions.size());
    while (!line.empty()) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
      size_t wordEnd = 0;
      while (wordEnd < line.size() && !isBlank(line[wordEnd])) ++wordEnd;
      std::string_view word = line.substr(0, wordEnd);
      line.remove_prefix(wordEnd);
      constexpr std::string_view kAttempts = "attempts:";
      if (!word.starts_with(kAttempts)) continue;
      // The leading digits, as the system's resolver reads them; none counts as 0.
      int n = 0;
      for (char c : word.substr(kAttempts.size())) {
        if (c < '0' || c > '9') break;
        n = std::min(n * 10 + (c - '0'), kMaxAttempts);
      }
      attempts = std::clamp(n, 1, kMaxAttempts);
    }
  }
  return attempts;
}

Result<std::vector<std::string>> ResolveHostByStdDns(const Context& ctx, const std::string& host) {
  auto fail = [&host](std::string_view reason) {
    return Error::Wrap(Error::Format("{} {}: {}", platform::net::texts::kLookup, host, reason),
                       std::string(texts::kStdDnsFailed));
  };
  if (ctx.Expired()) return fail(platform::net::texts::kIoTimeout);
  initLibrary();

  // The lookup must outlive the channel: destroying the channel closes its sockets through
  // the socket functions and ends pending queries through the callback.
  Lookup lookup;
  lookup.ctx = &ctx;

  // c-ares reads the file's servers itself, but of its options only its own names (retry:,
  // retrans:), so the attempts are set here. Its own default of 4 would make, for a lookup whose
  // servers cannot be reached, 4 connections (and fall-back warnings) for each of the A and
  // AAAA queries.
  std::string confPath = resolvConfPath();
  ares_options options{};
  options.tries = resolverAttempts(resolverFileText(confPath));
  int optmask = ARES_OPT_TRIES;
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
    if (!inTime) return fail(platform::net::texts::kIoTimeout);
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
  if (ipv4.empty()) return Error::Format(texts::kNoValidIPv4, total);
  return ipv4;
}

}  // namespace dnscache
