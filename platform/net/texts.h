#pragma once

// The words of the dialer's and the resolver's error texts that readers of the log key on:
//   dial tcp 192.0.2.10:443: i/o timeout
//   dial tcp 192.0.2.10:443: connect: connection refused
//   dial tcp: lookup api.example: no such host
// Constants only, so that a reader shares them without linking the dialer.

#include <string_view>

namespace platform::net::texts {

// The context of every dial error: "dial <network> <address>" or "dial <network>".
inline constexpr std::string_view kDial = "dial";
// The context of a failed name lookup: "lookup <host>".
inline constexpr std::string_view kLookup = "lookup";
// The step a refused or unreachable connect fails in: "...: connect: <system's reason>".
inline constexpr std::string_view kConnect = "connect";
// A dial or lookup whose time-out or deadline passed.
inline constexpr std::string_view kIoTimeout = "i/o timeout";
// A lookup that found no address.
inline constexpr std::string_view kNoSuchHost = "no such host";

}  // namespace platform::net::texts
