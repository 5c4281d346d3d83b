#pragma once

// The HTTP/1.1 client: HTTPS (and plain HTTP) with a replaceable dial function, per-stage
// time-outs, a keep-alive pool, proxies from the environment, redirects and gzip decoding.
// Error texts are a small fixed vocabulary listed in docs/errors.md.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/net/net.h"
#include "platform/time/clock.h"
#include "platform/time/duration.h"

namespace platform::http {

// The User-Agent sent with every request.
std::string_view DefaultUserAgent();

// Header fields in the order received; names compare without regard to letter case.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of the field, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The phases of one exchange, in the order they run: name resolution, TCP connect, the proxy
// tunnel (CONNECT, or the SOCKS5 handshake), the TLS handshake with the server, writing the
// request, the wait for the first byte of the reply head, reading the rest of the reply.
enum class Phase : uint8_t { kDns, kConnect, kProxy, kTls, kSend, kWait, kRead };
inline constexpr size_t kPhaseCount = 7;

// "dns", "connect", "proxy", "tls", "send", "wait", "read".
std::string_view PhaseName(Phase phase);

// What the transport saw of one exchange (one hop of a redirect chain).
struct HopTrace {
  std::string addr;     // the peer dialled (ip:port); through a proxy, the proxy
  std::string target;   // through a proxy: host:port as the proxy was asked for it
  bool reused = false;  // a pooled connection: no dns, connect, proxy or tls phase
  // Each phase that ran: how long it took, or, for the failed one, how long it had run.
  std::array<std::optional<Duration>, kPhaseCount> took;
  std::optional<Phase> failed;
  std::string tlsVersion;  // as OpenSSL names it: "TLSv1.3"
  // The server's certificates (DER), leaf first: the verified chain, or, when verification
  // failed, the ones the server presented. Empty when no handshake got that far on this hop.
  std::vector<std::string> certificates;
};

// Per-request timing as data: the moments of every hop, filled by the transport for a request
// that carries one (Request::trace). Each phase is measured from the end of the one before (the
// first from Start, or from the end of the hop before), so the phases of all hops add up to the
// time from Start to the end of the last one. Reusable: Start clears it, keeping its storage.
class RequestTrace : public Trace {
 public:
  using Clock = std::chrono::steady_clock;

  void Start(Clock::time_point start);
  // The hops so far, in order.
  const HopTrace* begin() const { return hops_.data(); }
  const HopTrace* end() const { return hops_.data() + used_; }
  size_t size() const { return used_; }

  // For the transport: a new hop begins, a hop's attempt starts again on a new connection (its
  // time so far goes to the phase that follows), a phase ends or fails now.
  HopTrace& BeginHop();
  HopTrace& Hop() { return hops_[used_ - 1]; }
  void RestartHop();
  void End(Phase phase);
  void Fail(Phase phase);
  // For the caller, at the moment it reads the request's time: what passed since the last phase
  // ended (handing the reply back, a busy machine's wait for the processor) goes to that phase,
  // so the phases add up to exactly `end` - Start. Nothing when no phase of the last hop ended.
  void Finish(Clock::time_point end);

  void ResolveEnded(bool ok) override;
  void Connecting(std::string_view address) override;

 private:
  std::vector<HopTrace> hops_;
  size_t used_ = 0;
  Clock::time_point last_;          // the end of the phase before
  std::optional<Phase> lastPhase_;  // the last hop's phase that ended last
  Clock::time_point hopStart_;      // the end of the hop before
};

// A request ready to send. Make it with NewRequest, which checks the method and the URL.
struct Request {
  std::string method;  // upper/lower case as given; never empty
  std::string url;     // as given, syntactically valid
  std::string body;    // sent with Content-Length whenever not empty, whatever the method
  Context ctx;         // its deadline bounds the whole exchange, dialling included
  // When set, the transport records the request's moments there (see RequestTrace); it must
  // outlive the request's sending. Null: nothing is measured.
  RequestTrace* trace = nullptr;
};

// A request from method (empty means GET), URL, body and context. Fails with
// `invalid method "G T"` when the method holds a character not allowed in a token, or with
// `parse "<url>": invalid URL (<reason>)` when the URL is not a valid URI (or names a
// non-numeric port). Scheme and host are checked when
// the request is sent.
Result<Request> NewRequest(const Context& ctx, std::string_view method, std::string_view url,
                           std::string body = {});

// A certificate as the log describes it, with the earliest expiry in its chain.
struct CertificateSummary {
  std::string subject, issuer;  // one-line RFC 2253 form: "CN=api.example,O=Example"
  std::string serial;           // upper-case hex, no separators
  Time notBefore, notAfter;
  std::string sha256;  // of the DER, 64 lower-case hex digits
  // The earliest not-after among the chain's certificates (the first of equal ones, counting
  // from the leaf), its subject, and its place (0: the leaf).
  Time chainExpiry;
  std::string chainExpirySubject;
  int chainExpiryDepth = 0;
};

// The summary of a chain of DER certificates, leaf first (HopTrace::certificates); an error for
// an empty chain or one that does not parse.
Result<CertificateSummary> SummarizeChain(const std::vector<std::string>& chain);

// A response with its whole body, gzip already decoded.
struct Response {
  int status = 0;
  std::string reason;  // "OK", "Not Found", ... as the server sent it
  Headers headers;
  // The declared Content-Length; -1 when none was declared or the body was decoded from gzip.
  int64_t contentLength = -1;
  // The body, or the error that cut reading it ("timeout reading body", "unexpected EOF",
  // "gzip: ..."). Head and status are valid either way.
  Result<std::string> body = std::string();
  // True when the body went on past the client's maxBodySize: body then holds exactly the
  // first maxBodySize bytes and the rest was never read.
  bool bodyTruncated = false;
};

// The schemes a proxy URL may have (in any case; a URL without one is http). Any other fails
// the request with "proxyconnect tcp: unsupported proxy scheme ...". http and https proxies
// tunnel with CONNECT (https inside TLS to the proxy); socks5 is sent the server's address, which
// the transport resolves, socks5h the server's name.
inline constexpr std::string_view kProxySchemes[] = {"http", "https", "socks5", "socks5h"};

// Chooses the proxy for a request: the proxy URL, or an empty text for a direct connection.
using ProxyFunc = std::function<Result<std::string>(const Request& req)>;

// The proxy from HTTPS_PROXY/https_proxy (https URLs) or HTTP_PROXY/http_proxy (http URLs),
// unless NO_PROXY/no_proxy exempts the host. The variables are read at every call.
Result<std::string> ProxyFromEnvironment(const Request& req);

// The NO_PROXY decision for one host and port: true when `noProxy` (a comma list of host
// names, .domain suffixes, "*", host:port, IP addresses and CIDR blocks) exempts them.
bool ExemptFromProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// A transport's TLS client settings (the trusted certificates, peer verification, TLS 1.2 at
// least), made on the first request that needs TLS, so that SSL_CERT_FILE / SSL_CERT_DIR set
// before it count. Transports given the same SharedTls read the trust store once between them
// and share one set of settings. A trust store that cannot be loaded fails every request that
// needs TLS with the same error; a construction that throws leaves nothing behind, and the next
// such request tries again. Safe for use from several threads.
class SharedTls;
std::shared_ptr<SharedTls> NewSharedTls();

// The connect time-out of the dialer that a transport without a dial function of its own uses.
inline constexpr Duration kDefaultDialTimeout = 30 * Second;

// How a Transport connects and pools, fixed when it is made: a transport's io_context (or a
// second thread's request) reads these at any time, so nothing changes them afterwards. Each
// connection is made with its transport's own options; the initial values below are the
// platform's defaults.
struct TransportOptions {
  // Idle connections kept, all hosts together; 0 keeps none.
  int maxIdleConns = 100;
  // An idle connection is closed once it has been idle this long; 0 keeps it for ever.
  Duration idleConnTimeout = 90 * Second;
  // The limit on one TLS handshake; 0 means only the request's deadline.
  Duration tlsHandshakeTimeout = 10 * Second;
  // Chooses a proxy per request; empty means always direct.
  ProxyFunc proxy = ProxyFromEnvironment;
  // Called with the transport's io_context and ("tcp", host:port of the server or the proxy)
  // for every new connection; the socket it returns must be on that io_context. When empty, a
  // net::Dialer with kDefaultDialTimeout is used, host names resolved by the system.
  net::DialFunc dial;
  // Turns host:port into ip:port for a socks5:// proxy, which is sent the address rather than
  // the name; the dial path's own resolution belongs here (dnscache sets ResolveAddr). When
  // empty, the system resolver is asked.
  std::function<Result<std::string>(const Context& ctx, std::string_view hostPort)> resolve;
  // The TLS settings, shared with other transports; when empty, the transport makes its own.
  std::shared_ptr<SharedTls> tls;
};

// Makes connections, keeps idle ones for reuse and runs one exchange at a time on each. Its
// sockets and timers live on one io_context that the requesting thread drives synchronously:
// nothing runs between requests unless the thread sleeps in RunFor. Safe for use by several
// clients on several threads (a request made while another thread drives the io_context runs on
// an io_context of its own, on a connection that is not pooled).
class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The settings it was made with; copy and change them to make a transport like this one.
  const TransportOptions& Options() const { return options_; }

  // One exchange: the response with its body read (at most maxBodySize bytes of it, see
  // Client::maxBodySize), or the error of the stage that failed. Redirects are not followed
  // here. What a library throws passes through (Client::Do turns it into the request's error).
  Result<Response> RoundTrip(const Request& req, size_t maxBodySize);

  // Waits for d while running the transport's io_context, so that idle connections are closed
  // on time meanwhile: the pause between requests of a task that owns this transport.
  void RunFor(Duration d);

  // Idle connections now held (for tests and diagnostics).
  int IdleCount() const;

 private:
  const TransportOptions options_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends requests through a transport, following redirects (at most 10 in a row). Use one
// client from one thread at a time; different clients may run on different threads.
class Client {
 public:
  // A client on a new default transport, with no overall time-out.
  Client();
  Client(std::shared_ptr<Transport> transport, Duration timeout)
      : transport(std::move(transport)), timeout(timeout) {}

  std::shared_ptr<Transport> transport;
  // Limits each Do from its start to the end of reading the body; 0 means none.
  Duration timeout{0};
  // The most body bytes (after gzip decoding) read of each response; 0 means no limit. Reading
  // stops there, the response is marked bodyTruncated and its connection is closed.
  size_t maxBodySize = 0;

  // Sends the request and follows redirects: 301/302/303 continue as GET without a body (HEAD
  // stays HEAD), 307/308 keep method and body. A failure before the final response's body
  // reads `<Method> "<url>": <cause>` (the method's first letter as given, the rest in lower
  // case: GET gives Get, get gives get; a password in the URL shown as ***); a
  // failure while reading that body is in Response::body instead.
  Result<Response> Do(const Request& req);

  // Waits for d while the transport closes idle connections on time (Transport::RunFor).
  void Sleep(Duration d);
};

}  // namespace platform::http
