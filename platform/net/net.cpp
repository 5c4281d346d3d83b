#include "platform/net/net.h"

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/net/socket.h"

namespace platform::net {

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, kNoSocket);
  }
  return *this;
}

void Conn::Close() {
  if (fd_ != kNoSocket) CloseSocket(std::exchange(fd_, kNoSocket));
}

namespace {

std::string sockaddrString(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(sin->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
    return JoinHostPort(IP::FromBytes(bytes).String(), std::to_string(ntohs(sin6->sin6_port)));
  }
  return {};
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

Target makeTarget(const IP& ip, uint16_t port) {
  Target t;
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&t.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.Bytes().data() + 12, 4);
    t.len = sizeof(sockaddr_in);
    t.family = AF_INET;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.Bytes().data(), 16);
    t.len = sizeof(sockaddr_in6);
    t.family = AF_INET6;
  }
  return t;
}

// One connect attempt to one address, bounded by `limit` (0: none) and the context. With `into`
// set, that socket connects (and stays non-blocking, owned by the caller); otherwise a new
// socket does and is returned in blocking mode.
Result<Conn> connectOne(const Context& ctx, Duration limit, bool stream, const IP& ip,
                        uint16_t port, std::string_view network, Socket into = kNoSocket) {
  const std::string where =
      fmt::format("dial {} {}", network, JoinHostPort(ip.String(), std::to_string(port)));
  Context bounded = limit > Duration(0) ? ctx.WithTimeout(limit) : ctx;
  if (bounded.Expired()) return Error::New(where + ": i/o timeout");

  Target t = makeTarget(ip, port);
  Conn conn;
  Socket fd = into;
  if (fd == kNoSocket) {
    auto made = OpenSocket(t.family, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (!made.ok()) return Error::FromErrno(made.error().SysCode(), where + ": socket", "");
    fd = *made;
    conn = Conn(fd);
  }
  if (stream) SetNoDelay(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    int code = LastSocketError();
    if (!IsConnectInProgress(code)) return Error::FromErrno(code, where + ": connect", "");
    for (;;) {
      int waitMs = -1;
      if (bounded.Deadline()) {
        // Round up so that a sub-millisecond remainder still waits instead of spinning.
        int64_t ns = bounded.Remaining(Hour).Nanoseconds();
        if (ns <= 0) return Error::New(where + ": i/o timeout");
        waitMs = static_cast<int>((ns + 999'999) / 1'000'000);
      }
      int failure = 0;
      int n = AwaitConnect(fd, waitMs, &failure);
      if (n < 0) {
        if (IsInterrupted(failure)) continue;
        return Error::FromErrno(failure, where + ": connect", "");
      }
      if (n == 0) {
        if (bounded.Expired()) return Error::New(where + ": i/o timeout");
        continue;
      }
      break;
    }
  }
  // Callers get a blocking socket; event loops that adopt it switch the mode themselves.
  if (into == kNoSocket) SetNonBlocking(fd, false);
  return conn;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* ai) const {
    if (ai != nullptr) ::freeaddrinfo(ai);
  }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// One system lookup, shared by the thread that runs it and the caller that may stop waiting.
struct PendingLookup {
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
    std::string reason = LookupErrorText(rc);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Error::Format("lookup {}: {}", host, reason);
  };
  if (!ctx.Deadline()) {
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return failed(rc);
    return AddrinfoPtr(res);
  }
  auto pending = std::make_shared<PendingLookup>();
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
    return Error::Format("lookup {}: i/o timeout", host);
  }
  if (pending->rc != 0) return failed(pending->rc);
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
    r.ips.push_back(*ip);
    return r;
  }
  auto found = lookup(ctx, host, r.family, r.stream);
  if (!found.ok()) return Error::Wrap(found.error(), fmt::format("dial {}", network));
  addrinfo* res = found->get();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::array<uint8_t, 16> bytes{};
    if (ai->ai_family == AF_INET) {
      bytes[10] = bytes[11] = 0xff;
      std::memcpy(bytes.data() + 12, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    IP ip = IP::FromBytes(bytes);
    bool seen = false;
    for (const IP& other : r.ips) seen = seen || other == ip;
    if (!seen) r.ips.push_back(ip);
  }
  if (r.ips.empty()) return Error::Format("dial {}: lookup {}: no such host", network, host);
  return r;
}

Result<Conn> dial(const Context& ctx, Duration timeout, std::string_view network,
                  std::string_view address, Socket into) {
  auto r = resolve(ctx, network, address);
  if (!r.ok()) return r.error();
  Error last;
  for (const IP& ip : r->ips) {
    if ((r->family == AF_INET && !ip.Is4()) || (r->family == AF_INET6 && ip.Is4())) {
      last = Error::Format("dial {}: address {}: no suitable address", network, address);
      continue;
    }
    auto conn = connectOne(ctx, timeout, r->stream, ip, r->port, network, into);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.Expired()) break;
  }
  return last;
}

}  // namespace

std::string Conn::RemoteAddress() const {
  if (fd_ == kNoSocket) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrString(ss);
}

Result<Conn> Dialer::DialContext(const Context& ctx, std::string_view network,
                                 std::string_view address) const {
  return dial(ctx, timeout, network, address, kNoSocket);
}

Error Dialer::DialInto(const Context& ctx, Socket s, std::string_view network,
                       std::string_view address) const {
  if (CanReplaceSocket()) {
    auto conn = DialContext(ctx, network, address);
    if (!conn.ok()) return conn.error();
    return ReplaceSocket(s, std::move(*conn));
  }
  auto conn = dial(ctx, timeout, network, address, s);
  return conn.ok() ? Error{} : conn.error();
}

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
  return IPNet(*ip, v4 ? prefix + 96 : prefix, v4);
}

bool IPNet::Contains(const IP& ip) const {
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
