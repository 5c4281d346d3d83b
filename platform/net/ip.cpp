#include "platform/net/ip.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include "platform/net/socket.h"

namespace platform::net {

namespace asio = boost::asio;

// For [::1]:80 the last colon is at 5 and the closing bracket at 4, so the host is ::1 and the
// port 80. An unbracketed ::1 is refused with too many colons. The port is not checked and may be
// empty, as in "host:", so callers must parse it.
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
  // j and k skip the one bracket pair already accepted. Another bracket, as in [[::1]:80, is an
  // error, and without a pair the whole text is searched.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(i + 1)));
}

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

// An IPv6 address is returned unchanged even for AF_INET, so the caller has to refuse that pair.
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
  // The upper limit keeps the copy inside ep. The family is checked below because Asio reads every
  // family but AF_INET as IPv6.
  if (len < sizeof(sockaddr) || len > ep.capacity()) return std::nullopt;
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
  // Also keeps a prefix of 128 bits from reading a[16], past the end.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace platform::net
