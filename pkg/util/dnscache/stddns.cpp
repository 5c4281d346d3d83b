// Standard DNS lookup with c-ares: a channel made from the resolver configuration, with c-ares's
// sockets on the lookup's own io_context (stddns_sockets.cpp), driven until the answer or the
// deadline; the answer's IPv4 addresses are the result.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/stddns_internal.h"
#include "pkg/util/dnscache/texts.h"
#include "platform/net/net.h"
#include "platform/net/texts.h"

namespace dnscache {
namespace {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::net::IP;
using stddns::Endpoint;
using stddns::endpointOf;
using stddns::Lookup;
using stddns::LookupSocket;

constexpr uint16_t kDnsPort = 53;

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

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
  ares_set_socket_functions(raw, stddns::socketFunctions(), &lookup);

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
