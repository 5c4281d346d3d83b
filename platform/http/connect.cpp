// Making a connection: the dial (to the server or the proxy), the CONNECT tunnel through an
// http proxy, and TLS to the server. Every phase sets the stream's expiry (the request's
// deadline, or a shorter phase limit) and names its failure through IoError.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <functional>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/conn.h"
#include "platform/http/os.h"
#include "platform/http/texts.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

// CONNECT to the server through the proxy, on whatever the connection carries now: TCP to an
// http proxy, or TLS to an https one.
Error tunnel(Connection& c, const ParsedURL& t, const ParsedURL& proxy, const Deadline& deadline) {
  ByteStream stream(c);
  const std::string hostPort = t.HostPort();
  c.target = hostPort;
  bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, hostPort, 11};
  connect.set(bhttp::field::host, hostPort);
  connect.set(bhttp::field::user_agent, DefaultUserAgent());
  if (proxy.hasUserinfo) {
    connect.set(bhttp::field::proxy_authorization, BasicAuth(proxy.user, proxy.password));
  }
  Arm(c.tcp(), deadline);
  IoResult w = RunOp(*c.ioc, [&](auto h) { bhttp::async_write(stream, connect, h); });
  if (w.ec) return IoError(Step::kWriteConnect, w.ec, c.remote);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body
  IoResult r =
      RunOp(*c.ioc, [&](auto h) { bhttp::async_read_header(stream, c.buffer, parser, h); });
  if (r.ec) return IoError(Step::kReadConnect, r.ec, c.remote);
  if (parser.get().result_int() != 200) {
    return Error::Format("proxy answered {} {}", parser.get().result_int(),
                         std::string(parser.get().reason()));
  }
  c.buffer.clear();
  return Error();
}

// TLS on `s` to `host` (the URL's host, or the https proxy's), verified against that name.
template <class Next>
Error handshake(Connection& c, ssl::stream<Next>& s, const std::string& host, const Context& ctx,
                Duration handshakeTimeout) {
  SSL* native = s.native_handle();
  // The name checked is the URL's host, never the address dialled. IP hosts are checked
  // against the certificate's IP entries and get no SNI.
  if (net::IP::Parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, host.c_str());
    SSL_set1_host(native, host.c_str());
  }
  const Context limited = handshakeTimeout > Duration(0) ? ctx.WithTimeout(handshakeTimeout) : ctx;
  Arm(c.tcp(), limited.Deadline());
  IoResult r = RunOp(*c.ioc, [&](auto h) { s.async_handshake(ssl::stream_base::client, h); });
  if (!r.ec) return Error();
  if (r.ec == beast::error::timeout) return IoError(Step::kHandshake, r.ec, c.remote);
  long verify = SSL_get_verify_result(native);
  if (verify != X509_V_OK) {
    return Error::New(fmt::format("{}{}", texts::kCertificateVerifyFailed,
                                  X509_verify_cert_error_string(verify)));
  }
  return IoError(Step::kHandshake, r.ec, c.remote);
}

// Words the second byte of the proxy's reply. Zero means success and is handled by socks before
// the call; codes above 8 fall through to the last line.
const char* socksReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
  }
  return "unknown error";
}

// One SOCKS5 conversation's reads and writes on the connection to the proxy, each under the
// request's deadline; a failure names the SOCKS step.
struct SocksWire {
  Connection& c;
  const Deadline& deadline;

  Error Send(const std::string& bytes) {
    Arm(c.tcp(), deadline);
    IoResult w =
        RunOp(*c.ioc, [&](auto h) { asio::async_write(*c.plain, asio::buffer(bytes), h); });
    return w.ec ? IoError(Step::kSocks, w.ec, c.remote) : Error();
  }

  Error Receive(size_t n, std::string& out) {
    out.assign(n, '\0');
    Arm(c.tcp(), deadline);
    IoResult r =
        RunOp(*c.ioc, [&](auto h) { asio::async_read(*c.plain, asio::buffer(out.data(), n), h); });
    return r.ec ? IoError(Step::kSocks, r.ec, c.remote) : Error();
  }
};

// Where the proxy is asked to connect: the server's name, or for socks5 its address.
Result<std::string> socksHost(const ParsedURL& t, const ParsedURL& proxy, const Context& ctx,
                              const TransportOptions& options) {
  if (proxy.scheme != "socks5" || net::IP::Parse(t.host)) return t.host;
  auto resolved = options.resolve ? options.resolve(ctx, t.HostPort())
                                  : net::ResolveHostPort(ctx, t.HostPort());
  if (!resolved.ok()) return resolved.error();
  auto split = net::SplitHostPort(*resolved);
  if (!split.ok()) return split.error();
  return split->first;
}

// The CONNECT request for host (an address, or a name of at most 255 bytes) and port.
Result<std::string> socksConnectRequest(const std::string& host, const std::string& port) {
  std::string request("\x05\x01\x00", 3);
  if (auto ip = net::IP::Parse(host)) {
    if (ip->Is4()) {
      request += '\x01';
      request.append(reinterpret_cast<const char*>(ip->Bytes().data()) + 12, 4);
    } else {
      request += '\x04';
      request.append(reinterpret_cast<const char*>(ip->Bytes().data()), 16);
    }
  } else {
    if (host.size() > 255) return Error::New("socks5: host name too long");
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  const int number = std::stoi(port);
  request += static_cast<char>(number >> 8);
  request += static_cast<char>(number & 0xff);
  return request;
}

// The user name and password sub-negotiation, when the proxy chose it.
Error socksAuthenticate(SocksWire& wire, const ParsedURL& proxy) {
  if (!proxy.hasUserinfo) return Error::New("socks5: the proxy asked for credentials");
  if (proxy.user.size() > 255 || proxy.password.size() > 255) {
    return Error::New("socks5: user name or password too long");
  }
  std::string auth("\x01", 1);
  auth += static_cast<char>(proxy.user.size());
  auth += proxy.user;
  auth += static_cast<char>(proxy.password.size());
  auth += proxy.password;
  std::string reply;
  if (Error err = wire.Send(auth)) return err;
  if (Error err = wire.Receive(2, reply)) return err;
  if (reply[1] != '\0') return Error::New("socks5: user name and password refused");
  return Error();
}

// The greeting, which offers no authentication or (with credentials) user name and password
// alone, and the method the proxy chose.
Error socksGreet(SocksWire& wire, const ParsedURL& proxy) {
  std::string reply;
  if (Error err = wire.Send(proxy.hasUserinfo ? std::string("\x05\x02\x00\x02", 4)
                                              : std::string("\x05\x01\x00", 3))) {
    return err;
  }
  if (Error err = wire.Receive(2, reply)) return err;
  if (reply[0] != '\x05') return Error::New("socks5: the proxy does not speak SOCKS5");
  if (reply[1] == '\x02') return socksAuthenticate(wire, proxy);
  if (reply[1] != '\0') return Error::New("socks5: no acceptable authentication method");
  return Error();
}

// The CONNECT request and the proxy's reply, read to its end (the bound address and port).
Error socksConnect(SocksWire& wire, const std::string& request) {
  std::string reply;
  if (Error err = wire.Send(request)) return err;
  if (Error err = wire.Receive(4, reply)) return err;
  if (reply[1] != '\0') {
    return Error::New(std::string("socks5: ") + socksReplyText(static_cast<uint8_t>(reply[1])));
  }
  size_t rest = 2;  // the port
  if (reply[3] == '\x01') {
    rest += 4;
  } else if (reply[3] == '\x04') {
    rest += 16;
  } else if (reply[3] == '\x03') {
    std::string len;
    if (Error err = wire.Receive(1, len)) return err;
    rest += static_cast<uint8_t>(len[0]);
  } else {
    return Error::New("socks5: malformed reply");
  }
  return wire.Receive(rest, reply);
}

// The SOCKS5 exchange (RFC 1928, with RFC 1929 user name and password) on the connection to
// the proxy, asking it to connect to the server: by name for socks5h, by the address that the
// transport's resolution gives for socks5.
Error socks(Connection& c, const ParsedURL& t, const ParsedURL& proxy, const Context& ctx,
            const TransportOptions& options) {
  Result<std::string> host = socksHost(t, proxy, ctx, options);
  if (!host.ok()) return host.error();
  Result<std::string> request = socksConnectRequest(*host, t.port);
  if (!request.ok()) return request.error();
  c.target = net::JoinHostPort(*host, t.port);
  SocksWire wire{c, ctx.Deadline()};
  if (Error err = socksGreet(wire, proxy)) return err;
  return socksConnect(wire, *request);
}

// Everything between the dialled connection to the proxy and a tunnel to the server.
Error viaProxy(Connection& c, const Request& req, const ParsedURL& t, const ParsedURL& proxy,
               const TransportOptions& options, const TlsContext& tls) {
  const auto& deadline = req.ctx.Deadline();
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    return socks(c, t, proxy, req.ctx, options);
  }
  if (proxy.scheme == "https") {
    if (!tls.ok()) return tls.error();
    c.tls.emplace(std::move(*c.plain), **tls);
    c.plain.reset();
    if (Error err = handshake(c, *c.tls, proxy.host, req.ctx, options.tlsHandshakeTimeout)) {
      return err;
    }
  }
  return t.scheme == "https" ? tunnel(c, t, proxy, deadline) : Error();
}

std::string der(X509* cert) {
  std::string out;
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return out;
  out.resize(static_cast<size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// The handshake's end in the trace, with the version and, when it got as far as checking
// them, the server's certificates: the verified chain, or what the server presented.
void noteHandshake(RequestTrace& trace, SSL* native, const Error& err) {
  HopTrace& hop = trace.Hop();
  if (!err) {
    hop.tlsVersion = SSL_get_version(native);
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(native)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        hop.certificates.push_back(der(sk_X509_value(chain, i)));
      }
    }
  } else if (SSL_get_verify_result(native) != X509_V_OK) {
    // A client's peer chain starts with the leaf.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(native)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        hop.certificates.push_back(der(sk_X509_value(chain, i)));
      }
    }
  }
  err ? trace.Fail(Phase::kTls) : trace.End(Phase::kTls);
}

std::mutex tlsHookMu;
std::function<void()> tlsHook;

}  // namespace

void SetTlsContextHook(std::function<void()> hook) {
  std::lock_guard lock(tlsHookMu);
  tlsHook = std::move(hook);
}

Result<std::unique_ptr<ssl::context>> NewTlsContext() {
  {
    std::lock_guard lock(tlsHookMu);
    // The hook runs with the lock held, so it must not call SetTlsContextHook or NewTlsContext
    // itself. If it throws, the lock is released on the way out.
    if (tlsHook) tlsHook();
  }
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  if (auto loaded = os::LoadTrustedCertificates(ctx->native_handle()); !loaded.ok()) {
    return Error::Wrap(loaded.error(), "tls: loading trusted certificates");
  }
  // Without this an OpenSSL client would finish the handshake even when the certificate check
  // fails.
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

Result<std::unique_ptr<Connection>> Connect(asio::io_context& ioc, const Request& req,
                                            const ParsedURL& t,
                                            const std::optional<ParsedURL>& proxy,
                                            const std::string& key, const TransportOptions& options,
                                            const TlsContext& tls) {
  RequestTrace* trace = req.trace;
  const std::string dialAddress = proxy ? proxy->HostPort() : t.HostPort();
  // Only a traced request's dial reports its steps: the usual context is passed as it is.
  std::optional<Context> traced;
  if (trace) traced = req.ctx.WithTrace(trace);
  const Context& dialCtx = traced ? *traced : req.ctx;
  Result<net::TcpSocket> dialled =
      options.dial ? options.dial(dialCtx, ioc, std::string(texts::kNetwork), dialAddress)
                   : net::Dialer{kDefaultDialTimeout}.Dial(
                         dialCtx, ioc, std::string(texts::kNetwork), dialAddress);
  if (!dialled.ok()) {
    if (trace && !trace->Hop().failed) trace->Fail(Phase::kConnect);
    return proxy ? Error::Wrap(dialled.error(), std::string(texts::kProxyConnect))
                 : dialled.error();
  }
  if (!dialled->is_open()) {
    if (trace) trace->Fail(Phase::kConnect);
    return Error::New(fmt::format("dial tcp {}: no connection", dialAddress));
  }
  // A socket made on another io_context cannot be driven by this one.
  if (&dialled->get_executor().context() != &ioc) {
    if (trace) trace->Fail(Phase::kConnect);
    return Error::New(fmt::format("dial tcp {}: socket of another io_context", dialAddress));
  }

  auto c = std::make_unique<Connection>(ioc);
  c->key = key;
  beast::error_code ec;
  auto peer = dialled->remote_endpoint(ec);
  c->remote =
      ec ? dialAddress : net::EndpointString(net::IP::FromAsio(peer.address()), peer.port());
  c->plain.emplace(std::move(*dialled));
  if (trace) {
    trace->Hop().addr = c->remote;
    trace->End(Phase::kConnect);
  }

  if (proxy) {
    Error err = viaProxy(*c, req, t, *proxy, options, tls);
    if (trace) {
      trace->Hop().target = c->target;
      err ? trace->Fail(Phase::kProxy) : trace->End(Phase::kProxy);
    }
    if (err) return Error::Wrap(err, std::string(texts::kProxyConnect));
  }
  if (t.scheme == "https") {
    if (!tls.ok()) {
      if (trace) trace->Fail(Phase::kTls);
      return tls.error();
    }
    const Duration limit = options.tlsHandshakeTimeout;
    Error err;
    SSL* native;
    if (c->tls) {
      // Inside the TLS to an https proxy.
      c->inner.emplace(*c->tls, **tls);
      err = handshake(*c, *c->inner, t.host, req.ctx, limit);
      native = c->inner->native_handle();
    } else {
      c->tls.emplace(std::move(*c->plain), **tls);
      c->plain.reset();
      err = handshake(*c, *c->tls, t.host, req.ctx, limit);
      native = c->tls->native_handle();
    }
    if (trace) noteHandshake(*trace, native, err);
    if (err) return err;
  }
  return c;
}

}  // namespace platform::http::internal
