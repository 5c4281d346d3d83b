#pragma once

// Cached name resolution for dialing. A host name is resolved at most once per process, first
// through an HTTP DNS service and then, unless the module relies on HTTP DNS alone, through
// standard DNS sent first to a fixed DNS server; the first successful answer is kept for the
// rest of the process. One resolution runs at a time; a dial of a cached name never waits.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/net/net.h"

namespace dnscache {

// Told the outcome of every resolution: the host, its addresses (empty on failure) and the
// error (none on success). Runs on the resolving thread while the resolution lock is held, so
// it must not resolve an uncached name through this module.
using fResolveCallback = std::function<void(
    const std::string& host, const std::vector<std::string>& list, const platform::Error& err)>;

// Turns a dial address ("host:port", "[v6]:port") into one whose host is an IP address. An IP
// literal is returned unchanged; a cached name is answered without taking the resolution lock;
// otherwise HTTP DNS, then standard DNS. The first address of the list is dialled:
// "ip:port", or "[ip]:port" when it holds a ':'. Failures are returned, never stored. The
// context's deadline bounds the wait for the resolution lock and both lookups.
platform::Result<std::string> ResolveAddr(const platform::Context& ctx, std::string_view addr);

// The module's connection settings.
// The connect time-out of DialContextWithDnsCache, the dial of NewHttpTransport.
inline constexpr platform::Duration kDialTimeout = 2 * platform::Second;
// The TLS handshake time-out of the module's transports.
inline constexpr platform::Duration kTlsHandshakeTimeout = 2 * platform::Second;
// Idle connections a transport keeps, all hosts together.
inline constexpr int kMaxIdleConns = 10;
// The limit on one HTTP DNS lookup (the caller's deadline may shorten it).
inline constexpr platform::Duration kHttpDnsTimeout = 3 * platform::Second;

// The cached dial: a dial function that resolves addr with ResolveAddr and connects to the
// result within connectTimeout (and the context's deadline, whichever comes first; the time-out
// limits the connect alone, not the resolution). Resolution and dial errors are returned
// unchanged. Every dial through the cache is one of these.
platform::net::DialFunc CachedDial(platform::Duration connectTimeout);

// The cached dial with kDialTimeout.
platform::Result<platform::net::TcpSocket> DialContextWithDnsCache(
    const platform::Context& ctx, boost::asio::io_context& ioc, std::string_view network,
    std::string_view addr);

// A new HTTP transport with the module's connection settings (kMaxIdleConns idle connections,
// no idle time-out, proxies from the environment, certificate and host-name verification,
// kTlsHandshakeTimeout, HTTP/1.1 only) that dials through DialContextWithDnsCache. A
// transport's settings are fixed when it is made: a caller that wants others changes a copy of
// NewHttpTransportOptions() and makes its transport from that.
std::shared_ptr<platform::http::Transport> NewHttpTransport();
platform::http::TransportOptions NewHttpTransportOptions();

// Asks the HTTP DNS service for the addresses of host with one GET, bounded by kHttpDnsTimeout
// or the context's deadline, whichever comes first. At most 64 KiB of reply are read; of its list, the
// leading items while there are at most 32 of them adding up to at most 1 KiB of text are
// kept. Returns at least one item, or an error naming what was wrong.
platform::Result<std::vector<std::string>> ResolveHostByHttpDns(const platform::Context& ctx,
                                                                const std::string& host);

// Resolves host through standard DNS (a new resolver per call), the queries going to the first
// DNS server on port 53 and, only for a connection to it that cannot be opened, to the server
// the machine is configured with. Returns the IPv4 addresses (IPv4-mapped IPv6 answers
// included) as dotted quads, at least one, in the resolver's order; bounded by the context.
platform::Result<std::vector<std::string>> ResolveHostByStdDns(const platform::Context& ctx,
                                                               const std::string& host);

// Settings. The program never calls these; they exist for tests and host programs. Each is
// read anew at every use, and the writes are visible to concurrent readers at once.
// An empty format or server selects the built-in default.
void SetHttpDnsUrlFormat(std::string format);  // must hold exactly one "%s"
void SetFirstDnsServer(std::string host);      // an IPv4 address, without port
void SetMustByHttpDns(bool must);
// Stores (or, with an empty function, clears) the callback told of every resolution.
void SetResolveCallback(fResolveCallback callback);

}  // namespace dnscache
