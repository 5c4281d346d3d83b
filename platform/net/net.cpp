/*
 * Dials TCP and UDP and hands back an Asio socket, a Conn that holds a plain system handle, or the
 * caller's own handle now connected. All three ways first call resolve for the port and at least
 * one IP. Dial makes an Asio socket per address; DialContext opens system sockets and DialInto
 * takes one, and both go through connectInPlace, which outside Windows lends the handle to a
 * private io_context. Asio's TCP connects are timed in connectUnder. The address types that follow
 * keep an IP as 16 bytes, IPv4 in its mapped form, and convert it to and from text and socket
 * addresses.
 */
#include "platform/net/net.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/net/socket.h"

namespace platform::net {

// Takes over other's handle and leaves kNoSocket there, so the two do not name the same socket.
// The self-assignment test is needed because Close would otherwise close the very handle being
// moved.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, kNoSocket);
  }
  return *this;
}

// fd_ is cleared before the handle is closed, so a second Close does nothing and cannot hit a
// number the system has since given to another socket.
void Conn::Close() {
  if (fd_ != kNoSocket) CloseSocket(std::exchange(fd_, kNoSocket));
}

namespace asio = boost::asio;

bool RunUntil(asio::io_context& ioc, const bool& done) {
  if (ioc.stopped()) ioc.restart();
  // done is read again after each handler. It can be a plain bool because the handlers that set it
  // run on this thread.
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
  bool connected = false, timerDone = !bounded.Deadline(), timedOut = false;
  error_code result;
  asio::steady_timer timer(ioc);
  if (bounded.Deadline()) {
    timer.expires_at(*bounded.Deadline());
    timer.async_wait([&](const error_code& ec) {
      // Two orders are possible. If the timer comes first, cancelling s makes the connect handler
      // run with operation_aborted. If the connect comes first, its timer.cancel() gives this
      // handler an error, or none when the timer had already expired; connected then keeps a good
      // connection from being cancelled.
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
  // Returning earlier would leave a queued handler with references to dead locals, and it would
  // run on the next use of ioc.
  RunUntil(ioc, timerDone);
  if (timedOut || result == asio::error::operation_aborted) {
    return Error::New(where + ": i/o timeout");
  }
  if (result) return socketError(result, where + ": connect");
  return Error();
}

// One TCP connect attempt to one address, bounded by `limit` (0: none) and the context.
Result<TcpSocket> connectOne(const Context& ctx, asio::io_context& ioc, Duration limit,
                             const IP& ip, uint16_t port, std::string_view network) {
  const std::string where = fmt::format("dial {} {}", network, EndpointString(ip, port));
  Context bounded = limit > Duration(0) ? ctx.WithTimeout(limit) : ctx;
  if (bounded.Expired()) return Error::New(where + ": i/o timeout");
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
  // The thread sets finished, rc and result under this one lock, so a caller that sees finished
  // also sees the answer.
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
  if (ctx.Expired()) return Error::Format("lookup {}: i/o timeout", host);
  StartSockets();
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  auto failed = [&host](int rc) {
    return Error::Format("lookup {}: {}", host, SystemText(LookupErrorText(rc)));
  };
  if (!ctx.Deadline()) {
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return failed(rc);
    return AddrinfoPtr(res);
  }
  auto pending = std::make_shared<PendingLookup>();
  // Everything the thread uses is copied or shared, since the caller may return first. Then the
  // thread holds the last reference to pending, and the answer is freed when it ends.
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
  // The predicate is tested before the wait and after each wake-up, so an early answer is not
  // missed and a spurious wake-up does not pass for one.
  if (!pending->done.wait_until(lock, *ctx.Deadline(), [&] { return pending->finished; })) {
    return Error::Format("lookup {}: i/o timeout", host);
  }
  if (pending->rc != 0) return failed(pending->rc);
  // std::move is needed: result is a member of the shared state, not a local, and a unique_ptr
  // cannot be copied.
  return std::move(pending->result);
}

struct Resolved {
  bool stream = true;
  int family = AF_UNSPEC;
  uint16_t port = 0;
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
  if (!split.ok()) return Error::Wrap(split.error(), fmt::format("dial {}", network));
  const auto& [host, portText] = *split;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), r.port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return Error::Format("dial {}: address {}: invalid port", network, address);
  }

  if (auto ip = IP::Parse(host)) {
    // A literal is not matched against r.family here: tcp4 with [::1]:80 gets through and is
    // refused later by familyFits in Dial and DialContext.
    r.ips.push_back(*ip);
    return r;
  }
  auto found = lookup(ctx, host, r.family, r.stream);
  if (!found.ok()) return Error::Wrap(found.error(), fmt::format("dial {}", network));
  addrinfo* res = found->get();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto found = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Entries that are not IPv4 or IPv6 are skipped. If nothing is left, the lookup succeeded
    // without a usable address and ends as "no such host".
    if (!found) continue;
    IP ip = found->first;
    bool seen = false;
    for (const IP& other : r.ips) seen = seen || other == ip;
    if (!seen) r.ips.push_back(ip);
  }
  if (r.ips.empty()) return Error::Format("dial {}: lookup {}: no such host", network, host);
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

std::string Conn::RemoteAddress() const {
  if (fd_ == kNoSocket) return {};
  asio::ip::tcp::endpoint ep;
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  // If the peer's address is longer than ep, getpeername cuts it off but sets len to the full
  // length, which FromSockaddr then refuses. No socket, no peer and a peer without an IP all give
  // an empty string.
  if (::getpeername(fd_, ep.data(), &len) != 0) return {};
  auto found = FromSockaddr(ep.data(), len);
  return found ? EndpointString(found->first, found->second) : std::string();
}

Result<TcpSocket> Dialer::Dial(const Context& ctx, asio::io_context& ioc, std::string_view network,
                               std::string_view address) const {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  if (!r->stream) return Error::Format("dial {}: unknown network {}", network, network);
  Error last;
  // Each address gets a new socket and the full timeout. An attempt that timed out moves on to the
  // next address, but an expired context ends the loop, as further attempts would fail too. Each
  // failing round sets last and ips is not empty, so an empty error is not returned.
  for (const IP& ip : r->ips) {
    if (!familyFits(r->family, ip)) {
      last = Error::Format("dial {}: address {}: no suitable address", network, address);
      continue;
    }
    auto conn = connectOne(ctx, ioc, timeout, ip, r->port, network);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.Expired()) break;
  }
  return last;
}

namespace {

// Connects the caller's socket s (non-blocking, of family v6Socket ? AF_INET6 : AF_INET) to
// to:port in place, under the context's deadline; s stays the caller's, connected and
// non-blocking, or unusable for another connect when a TCP connect failed or timed out. An
// IPv6 socket reaches an IPv4 address through its IPv4-mapped form, with IPV6_V6ONLY off.
Error connectInPlace(const Context& bounded, Socket s, bool v6Socket, bool stream,
                     asio::ip::address to, uint16_t port, const std::string& where) {
  if (v6Socket && to.is_v4()) {
    to = IP::FromAsio(to).ToAsioFor(AF_INET6);
  } else if (!v6Socket && to.is_v6()) {
    return Error::New(where + ": connect: address family not supported by the socket");
  }
  // UDP is let through with an expired deadline, since its connect does not wait.
  if (stream && bounded.Expired()) return Error::New(where + ": i/o timeout");
#ifdef _WIN32
  // Asio cannot hand a socket back on Windows (see ConnectSocketInPlace): the system's own
  // non-blocking connect, waited for with select.
  if (v6Socket) {
    DWORD off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  }
  asio::ip::udp::endpoint ep(to, port);  // the socket address, whatever the protocol
  int failure = 0;
  int connected;
  if (stream) {
    SetNoDelay(s);
    int waitMs = -1;
    if (bounded.Deadline()) {
      // Rounding up keeps a remainder of 0.4 ms from becoming 0, which would give up before the
      // deadline. A deadline already past gives a negative number and is raised to 0, so -1 is
      // left to mean no deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*bounded.Deadline() -
                                                               Context::Clock::now())
                      .count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    connected = ConnectSocketInPlace(s, ep.data(), static_cast<int>(ep.size()), waitMs, &failure);
  } else {
    // Brings the UDP result to the scale tested below: above 0 connected, below 0 failed, with 0
    // left for a time-out. The error number is read at once, before another call can change it.
    connected = ::connect(s, ep.data(), static_cast<int>(ep.size())) == 0 ? 1 : -1;
    if (connected < 0) failure = LastSocketError();
  }
  if (connected == 0) return Error::New(where + ": i/o timeout");
  if (connected < 0) return Error::FromErrno(failure, where + ": connect", "");
  return Error();
#else
  // Lent to Asio for the connect (assign) and given back (release).
  asio::io_context ioc{1};
  error_code ec;
  if (stream) {
    asio::ip::tcp::endpoint ep(to, port);
    // An Asio socket closes what it holds when destroyed, so after a successful assign the handle
    // must be released before lent goes out of scope.
    TcpSocket lent(ioc);
    lent.assign(ep.protocol(), s, ec);
    if (ec) return socketError(ec, where + ": assign");
    if (v6Socket) lent.set_option(asio::ip::v6_only(false), ec);
    lent.set_option(asio::ip::tcp::no_delay(true), ec);
    // The result is kept while release runs. Both handlers have run by then, so release finds no
    // pending operation to cancel.
    Error err = connectUnder(bounded, ioc, lent, ep, where);
    lent.release(ec);
    if (ec) return socketError(ec, where + ": release");
    return err;
  }
  asio::ip::udp::endpoint ep(to, port);
  asio::ip::udp::socket lent(ioc);
  lent.assign(ep.protocol(), s, ec);
  if (ec) return socketError(ec, where + ": assign");
  if (v6Socket) lent.set_option(asio::ip::v6_only(false), ec);
  // The connect's error has its own variable because release overwrites ec.
  error_code connected;
  lent.connect(ep, connected);
  lent.release(ec);
  if (connected) return socketError(connected, where + ": connect");
  if (ec) return socketError(ec, where + ": release");
  return Error();
#endif
}

}  // namespace

Result<Conn> Dialer::DialContext(const Context& ctx, std::string_view network,
                                 std::string_view address) const {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  Error last;
  for (const IP& ip : r->ips) {
    if (!familyFits(r->family, ip)) {
      last = Error::Format("dial {}: address {}: no suitable address", network, address);
      continue;
    }
    const std::string where = fmt::format("dial {} {}", network, EndpointString(ip, r->port));
    // The socket is of the address's own family, so the mapped form is not needed on this path. A
    // failure to open one ends the dial instead of moving on to the next address.
    auto opened = OpenSocket(ip.Is4() ? AF_INET : AF_INET6, r->stream ? SOCK_STREAM : SOCK_DGRAM,
                             0);
    if (!opened.ok()) return Error::Wrap(opened.error(), where);
    Conn owned(*opened);
    // A UDP connect only sets the peer: it never waits.
    Context bounded = r->stream && timeout > Duration(0) ? ctx.WithTimeout(timeout) : ctx;
    if (Error err = connectInPlace(bounded, owned.Fd(), !ip.Is4(), r->stream, ip.ToAsio(),
                                   r->port, where)) {
      last = err;
      if (r->stream && ctx.Expired()) break;
      continue;
    }
    // connectInPlace leaves the socket non-blocking, but the Conn is handed out blocking.
    SetNonBlocking(owned.Fd(), false);
    return owned;
  }
  return last;
}

// Connects the caller's socket in place; s stays the caller's on failure too. Only the first
// address is tried, because a failed TCP connect leaves s unusable for another. network picks the
// protocol and, for a host name, which addresses are looked up, while the family of s decides how
// the address is written.
Error Dialer::DialInto(const Context& ctx, Socket s, std::string_view network,
                       std::string_view address) const {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  // The socket's own family decides how the address is written.
  int family = SocketFamily(s);
  if (family < 0) {
    return Error::FromErrno(LastSocketError(), fmt::format("dial {}: socket family", network), "");
  }
  const IP& ip = r->ips.front();
  const std::string where = fmt::format("dial {} {}", network, EndpointString(ip, r->port));
  Context bounded = r->stream && timeout > Duration(0) ? ctx.WithTimeout(timeout) : ctx;
  Error err =
      connectInPlace(bounded, s, family == AF_INET6, r->stream, ip.ToAsio(), r->port, where);
  if (!err) SetNonBlocking(s, true);
  return err;
}

// The last colon separates the port, so an IPv6 host has to be in brackets: ::1 alone has a colon
// left in its host part and is refused. hostport[0] can be read because a colon was found, so the
// text is not empty.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Error::Format("address {}: {}", hostport, why); };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(missingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(tooManyColons);
      return fail(missingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

// Only the 16 address bytes are kept, so the scope id of an IPv6 address is dropped.
IP IP::FromAsio(const asio::ip::address& a) {
  std::array<uint8_t, 16> bytes{};
  if (a.is_v4()) {
    auto v4 = a.to_v4().to_bytes();
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, v4.data(), 4);
  } else {
    auto v6 = a.to_v6().to_bytes();
    std::memcpy(bytes.data(), v6.data(), 16);
  }
  return IP(bytes);
}

asio::ip::address IP::ToAsio() const {
  if (Is4()) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes_.data() + 12, 4);
    return asio::ip::address_v4(v4);
  }
  asio::ip::address_v6::bytes_type v6;
  std::memcpy(v6.data(), bytes_.data(), 16);
  return asio::ip::address_v6(v6);
}

asio::ip::address IP::ToAsioFor(int family) const {
  if (family == AF_INET6 && Is4()) {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), bytes_.data(), 16);
    return asio::ip::address_v6(v6);
  }
  return ToAsio();
}

std::optional<std::pair<IP, uint16_t>> FromSockaddr(const void* sa, size_t len) {
  asio::ip::tcp::endpoint ep;
  if (len < sizeof(sockaddr) || len > ep.capacity()) return std::nullopt;
  // Copying into ep gives the bytes the alignment of a socket address, which sa need not have.
  std::memcpy(ep.data(), sa, len);
  const int family = ep.data()->sa_family;
  if ((family == AF_INET && len < sizeof(sockaddr_in)) ||
      (family == AF_INET6 && len < sizeof(sockaddr_in6)) ||
      (family != AF_INET && family != AF_INET6)) {
    return std::nullopt;
  }
  ep.resize(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return std::pair<IP, uint16_t>(IP::FromAsio(ep.address()), ep.port());
}

std::string EndpointString(const IP& ip, uint16_t port) {
  return JoinHostPort(ip.String(), std::to_string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would end the address there and let
  // "10.0.2.3\0junk" pass as 10.0.2.3.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  std::array<uint8_t, 16> bytes{};
  if (s.find(':') == std::string::npos) {
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    if (inet_pton(AF_INET, s.c_str(), bytes.data() + 12) != 1) return std::nullopt;
    bytes[10] = bytes[11] = 0xff;
    return IP(bytes);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  return IP(bytes);
}

bool IP::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

bool IP::IsLoopback() const {
  if (Is4()) return bytes_[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[15] == 1;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix < 0 || prefix > (v4 ? 32 : 128)) return std::nullopt;
  // An IPv4 prefix moves up by the 96 bits before the address: /8 becomes 104 and /32 becomes 128.
  // Address bits beyond the prefix are kept, but Contains ignores them.
  return IPNet(*ip, v4 ? prefix + 96 : prefix, v4);
}

bool IPNet::Contains(const IP& ip) const {
  // Without this, ::/0 would contain IPv4 addresses as well, as a prefix of 0 bits matches any 16
  // bytes.
  if (v4_ != ip.Is4()) return false;
  const auto& a = ip_.Bytes();
  const auto& b = ip.Bytes();
  int full = prefix_ / 8;
  for (int i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  int rest = prefix_ % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace platform::net
