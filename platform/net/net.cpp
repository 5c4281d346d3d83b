#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace platform::net {

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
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

// One connect attempt to one address, bounded by `limit` (0: none) and the context.
Result<Conn> connectOne(const Context& ctx, Duration limit, bool stream, const IP& ip,
                        uint16_t port, std::string_view network) {
  const std::string where =
      fmt::format("dial {} {}", network, JoinHostPort(ip.String(), std::to_string(port)));
  Context bounded = limit > Duration(0) ? ctx.WithTimeout(limit) : ctx;
  if (bounded.Expired()) return Error::New(where + ": i/o timeout");

  Target t = makeTarget(ip, port);
  int fd =
      ::socket(t.family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, where + ": socket", "");
  Conn conn(fd);
  if (stream) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    if (errno != EINPROGRESS) return Error::FromErrno(errno, where + ": connect", "");
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int waitMs = -1;
      if (bounded.Deadline()) {
        // Round up so that a sub-millisecond remainder still waits instead of spinning.
        int64_t ns = bounded.Remaining(Hour).Nanoseconds();
        if (ns <= 0) return Error::New(where + ": i/o timeout");
        waitMs = static_cast<int>((ns + 999'999) / 1'000'000);
      }
      int n = ::poll(&p, 1, waitMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno(errno, where + ": poll", "");
      }
      if (n == 0) {
        if (bounded.Expired()) return Error::New(where + ": i/o timeout");
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return Error::FromErrno(soerr, where + ": connect", "");
      break;
    }
  }
  // Callers get a blocking descriptor; event loops that adopt it switch the mode themselves.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

}  // namespace

std::string Conn::RemoteAddress() const {
  if (fd_ < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return sockaddrString(ss);
}

Result<Conn> Dialer::DialContext(const Context& ctx, std::string_view network,
                                 std::string_view address) const {
  bool stream;
  int family = AF_UNSPEC;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    stream = true;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    stream = false;
  } else {
    return Error::Format("dial {}: unknown network {}", network, network);
  }
  if (network.ends_with('4')) family = AF_INET;
  if (network.ends_with('6')) family = AF_INET6;

  auto split = SplitHostPort(address);
  if (!split.ok()) return Error::Wrap(split.error(), fmt::format("dial {}", network));
  const auto& [host, portText] = *split;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size()) {
    return Error::Format("dial {}: address {}: invalid port", network, address);
  }

  std::vector<IP> ips;
  if (auto ip = IP::Parse(host)) {
    ips.push_back(*ip);
  } else {
    // The system resolver cannot be bounded by the deadline; callers that need that resolve
    // the name themselves and dial the IP.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return Error::Format("dial {}: lookup {}: {}", network, host, reason);
    }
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
      for (const IP& other : ips) seen = seen || other == ip;
      if (!seen) ips.push_back(ip);
    }
    ::freeaddrinfo(res);
    if (ips.empty()) return Error::Format("dial {}: lookup {}: no such host", network, host);
  }

  Error last;
  for (const IP& ip : ips) {
    if ((family == AF_INET && !ip.Is4()) || (family == AF_INET6 && ip.Is4())) {
      last = Error::Format("dial {}: address {}: no suitable address", network, address);
      continue;
    }
    auto conn = connectOne(ctx, timeout, stream, ip, port, network);
    if (conn.ok()) return conn;
    last = conn.error();
    if (ctx.Expired()) break;
  }
  return last;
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
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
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
