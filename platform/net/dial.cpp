#include "platform/net/dial.h"

#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/socket.h"
#include "platform/net/texts.h"

namespace platform::net {

namespace asio = boost::asio;

bool RunUntil(asio::io_context& ioc, const bool& done) {
  // run_one on a stopped io_context returns 0 at once, so without the restart a second wait on the
  // same ioc would end before its handler could run.
  if (ioc.stopped()) ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return done;
}

namespace {

using boost::system::error_code;

// The error of a failed socket call, as the operating system words it.
Error socketError(const error_code& ec, const std::string& what) {
  return Error::FromErrno(ec.value(), what, "");
}

// Connects s (open, of ep's family) to ep with async_connect on ioc, under the context's
// deadline. The timer's and the connect's handlers have both run when this returns.
Error connectUnder(const Context& bounded, asio::io_context& ioc, TcpSocket& s,
                   const asio::ip::tcp::endpoint& ep, const std::string& where) {
  // timerDone starts true without a deadline: no timer handler will come then, and the second
  // RunUntil below must return at once.
  bool connected = false, timerDone = !bounded.Deadline(), timedOut = false;
  error_code result;
  asio::steady_timer timer(ioc);
  if (bounded.Deadline()) {
    timer.expires_at(*bounded.Deadline());
    timer.async_wait([&](const error_code& ec) {
      // A timer that expired just as the connect finished still arrives without an error; testing
      // connected keeps that success from being reported as a time-out. Cancelling s makes the
      // connect's handler run with operation_aborted, which ends the first wait.
      if (!ec && !connected) {
        timedOut = true;
        error_code ignored;
        s.cancel(ignored);
      }
      timerDone = true;
    });
  }
  s.async_connect(ep, [&](const error_code& ec) {
    result = ec;
    connected = true;
    timer.cancel();
  });
  RunUntil(ioc, connected);
  // Both handlers refer to locals of this function, so the timer's must have run before they go
  // out of scope. After a finished connect, timer.cancel() has made it due at once.
  RunUntil(ioc, timerDone);
  if (timedOut || result == asio::error::operation_aborted) {
    return Error::New(fmt::format("{}: {}", where, texts::kIoTimeout));
  }
  if (result) return socketError(result, fmt::format("{}: {}", where, texts::kConnect));
  return Error();
}

// One TCP connect attempt to one address, bounded by `limit` (0: none) and the context.
Result<TcpSocket> connectOne(const Context& ctx, asio::io_context& ioc, Duration limit,
                             const IP& ip, uint16_t port, std::string_view network) {
  const std::string where =
      fmt::format("{} {} {}", texts::kDial, network, EndpointString(ip, port));
  Context bounded = limit > Duration(0) ? ctx.WithTimeout(limit) : ctx;
  if (bounded.Expired()) return Error::New(fmt::format("{}: {}", where, texts::kIoTimeout));
  StartSockets();
  asio::ip::tcp::endpoint ep(ip.ToAsio(), port);
  TcpSocket s(ioc);
  error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return socketError(ec, where + ": socket");
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  if (Error err = connectUnder(bounded, ioc, s, ep, where)) return err;
  return s;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// One system lookup, shared by the thread that runs it and the caller that may stop waiting.
struct PendingLookup {
  // Guards finished, rc and result, which the thread writes once and the caller reads only after
  // finished is true.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  AddrinfoPtr result;
};

// The system resolver's answer for host, within the context's deadline. getaddrinfo cannot be
// told a deadline, so with one it runs on a thread of its own; a caller whose deadline passes
// first gets "lookup <host>: i/o timeout" and the thread ends with the resolver's own time-outs.
Result<AddrinfoPtr> lookup(const Context& ctx, const std::string& host, int family, bool stream) {
  if (ctx.Expired()) return Error::Format("{} {}: {}", texts::kLookup, host, texts::kIoTimeout);
  StartSockets();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  auto failed = [&host](int rc) {
    return Error::Format("{} {}: {}", texts::kLookup, host, SystemText(LookupErrorText(rc)));
  };
  if (!ctx.Deadline()) {
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return failed(rc);
    return AddrinfoPtr(res);
  }
  auto pending = std::make_shared<PendingLookup>();
  // host and hints are captured by value because the caller may have returned while getaddrinfo
  // still runs. The shared_ptr keeps the state alive for the same reason; when the caller has
  // given up, the thread drops the last reference and the address list is freed with it.
  std::thread([pending, host, hints] {
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::lock_guard lock(pending->mu);
    pending->rc = rc;
    pending->result.reset(rc == 0 ? res : nullptr);
    pending->finished = true;
    pending->done.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  if (!pending->done.wait_until(lock, *ctx.Deadline(), [&] { return pending->finished; })) {
    return Error::Format("{} {}: {}", texts::kLookup, host, texts::kIoTimeout);
  }
  if (pending->rc != 0) return failed(pending->rc);
  return std::move(pending->result);
}

struct Resolved {
  bool stream = true;
  int family = AF_UNSPEC;
  uint16_t port = 0;
  // Not empty when resolve succeeds; ResolveHostPort and targetFor take ips.front() without a
  // test.
  std::vector<IP> ips;
};

// The network and address of a dial, with a host name looked up by the system resolver.
Result<Resolved> resolve(const Context& ctx, std::string_view network, std::string_view address) {
  Resolved r;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    r.stream = true;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    r.stream = false;
  } else {
    return Error::Format("dial {}: unknown network {}", network, network);
  }
  if (network.ends_with('4')) r.family = AF_INET;
  if (network.ends_with('6')) r.family = AF_INET6;

  auto split = SplitHostPort(address);
  if (!split.ok()) return Error::Wrap(split.error(), fmt::format("{} {}", texts::kDial, network));
  const auto& [host, portText] = *split;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), r.port);
  // The whole text must be a number that fits uint16_t: 443 passes, while 65536 is out of range,
  // 80x leaves a rest and http has no digits. Service names are thus refused, and port 0 is
  // accepted.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return Error::Format("dial {}: address {}: invalid port", network, address);
  }

  if (auto ip = IP::Parse(host)) {
    r.ips.push_back(*ip);
    return r;
  }
  auto found = lookup(ctx, host, r.family, r.stream);
  if (!found.ok()) return Error::Wrap(found.error(), fmt::format("{} {}", texts::kDial, network));
  addrinfo* res = found->get();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto found = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!found) continue;
    IP ip = found->first;
    bool seen = false;
    // The resolver's order is kept, and a repeated address is dropped so that Dial does not try it
    // twice.
    for (const IP& other : r.ips) seen = seen || other == ip;
    if (!seen) r.ips.push_back(ip);
  }
  if (r.ips.empty()) {
    return Error::Format("{} {}: {} {}: {}", texts::kDial, network, texts::kLookup, host,
                         texts::kNoSuchHost);
  }
  return r;
}

bool familyFits(int family, const IP& ip) {
  return !((family == AF_INET && !ip.Is4()) || (family == AF_INET6 && ip.Is4()));
}

}  // namespace

Result<std::string> ResolveHostPort(const Context& ctx, std::string_view hostPort) {
  auto r = resolve(ctx, "tcp", hostPort);
  if (!r.ok()) return r.error();
  return EndpointString(r->ips.front(), r->port);
}

Result<TcpSocket> Dialer::Dial(const Context& ctx, asio::io_context& ioc, std::string_view network,
                               std::string_view address) const {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  if (!r->stream) return Error::Format("dial {}: unknown network {}", network, network);
  Error last;
  for (const IP& ip : r->ips) {
    if (!familyFits(r->family, ip)) {
      last = Error::Format("dial {}: address {}: no suitable address", network, address);
      continue;
    }
    if (Trace* trace = ctx.GetTrace()) trace->Connecting(EndpointString(ip, r->port));
    auto conn = connectOne(ctx, ioc, timeout, ip, r->port, network);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.Expired()) break;
  }
  return last;
}

namespace {

// The first address of a connect to `address`, for a socket of `family` that already exists.
struct Target {
  asio::ip::address to;
  uint16_t port = 0;
  std::string where;
};

Result<Target> targetFor(const Context& ctx, std::string_view network, int family,
                         std::string_view address) {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  // Only the first address is used: the caller has one socket, and a failed TCP connect would
  // leave it unfit for a second try.
  const IP& ip = r->ips.front();
  Target t{ip.ToAsioFor(family), r->port,
           fmt::format("{} {} {}", texts::kDial, network, EndpointString(ip, r->port))};
  // ToAsioFor can write an IPv4 address for an IPv6 socket, but an IPv6 address has no form that
  // an IPv4 socket could take.
  if (family == AF_INET && !ip.Is4()) {
    return Error::New(t.where + ": connect: address family not supported by the socket");
  }
  return t;
}

}  // namespace

Error Dialer::Connect(const Context& ctx, asio::io_context& ioc, TcpSocket& s, int family,
                      std::string_view address) const {
  auto t = targetFor(ctx, "tcp", family, address);
  if (!t.ok()) return t.error();
  // Starts after the lookup, so a slow resolver uses up the context's time but not the timeout.
  Context bounded = timeout > Duration(0) ? ctx.WithTimeout(timeout) : ctx;
  if (bounded.Expired()) return Error::New(fmt::format("{}: {}", t->where, texts::kIoTimeout));
  error_code ignored;
  if (family == AF_INET6) s.set_option(asio::ip::v6_only(false), ignored);
  s.set_option(asio::ip::tcp::no_delay(true), ignored);
  return connectUnder(bounded, ioc, s, asio::ip::tcp::endpoint(t->to, t->port), t->where);
}

Error Dialer::Connect(const Context& ctx, UdpSocket& s, int family,
                      std::string_view address) const {
  auto t = targetFor(ctx, "udp", family, address);
  if (!t.ok()) return t.error();
  error_code ec;
  if (family == AF_INET6) s.set_option(asio::ip::v6_only(false), ec);
  // A UDP connect only sets the peer: it never waits.
  s.connect(asio::ip::udp::endpoint(t->to, t->port), ec);
  if (ec) return socketError(ec, fmt::format("{}: {}", t->where, texts::kConnect));
  return Error();
}

}  // namespace platform::net
