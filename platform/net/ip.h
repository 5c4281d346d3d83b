#pragma once

// IP addresses and address blocks, their text and socket-address forms, and the host/port split
// and join. Nothing here touches the network.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "platform/errors/errors.h"

namespace platform::net {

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
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  // Dotted decimal for IPv4, RFC 5952 text for IPv6.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  explicit IP(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_{};
};

// The IP and port of a socket address of any family (as c-ares or the system hands it over);
// nullopt for other families or a short length.
std::optional<std::pair<IP, uint16_t>> FromSockaddr(const void* sa, size_t len);

// An endpoint's text, "ip:port" or "[v6]:port".
std::string EndpointString(const IP& ip, uint16_t port);

// An address block such as 10.0.0.0/8 or 2001:db8::/32.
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
