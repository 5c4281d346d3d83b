// Making a connection: the dial (to the server or the proxy), the CONNECT tunnel through an
// http proxy, and TLS to the server. Every phase sets the stream's expiry (the request's
// deadline, or a shorter phase limit) and names its failure through IoError.

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <fmt/format.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/conn.h"

namespace platform::http::internal {

namespace bhttp = boost::beast::http;

namespace {

Error tunnel(Conn& c, const Target& t, const Target& proxy, const Deadline& deadline) {
  const std::string hostPort = t.HostPort();
  bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, hostPort, 11};
  connect.set(bhttp::field::host, hostPort);
  connect.set(bhttp::field::user_agent, DefaultUserAgent());
  if (proxy.hasUserinfo) {
    connect.set(bhttp::field::proxy_authorization, BasicAuth(proxy.user, proxy.password));
  }
  Arm(*c.plain, deadline);
  IoResult w = RunOp(*c.ioc, [&](auto h) { bhttp::async_write(*c.plain, connect, h); });
  if (w.ec) return IoError(Step::kWriteConnect, w.ec, c.remote);
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body
  IoResult r =
      RunOp(*c.ioc, [&](auto h) { bhttp::async_read_header(*c.plain, c.buffer, parser, h); });
  if (r.ec) return IoError(Step::kReadConnect, r.ec, c.remote);
  if (parser.get().result_int() != 200) {
    return Error::Format("proxy answered {} {}", parser.get().result_int(),
                         std::string(parser.get().reason()));
  }
  c.buffer.clear();
  return Error();
}

Error handshake(Conn& c, const Target& t, const Deadline& deadline,
                const ConnectSettings& settings) {
  if (settings.tls == nullptr) return settings.tlsError;
  c.tls.emplace(std::move(*c.plain), *settings.tls);
  c.plain.reset();
  SSL* s = c.tls->native_handle();
  // The name checked is the URL's host, never the address dialled. IP hosts are checked
  // against the certificate's IP entries and get no SNI.
  if (net::IP::Parse(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, t.host.c_str());
    SSL_set1_host(s, t.host.c_str());
  }
  Deadline limit = deadline;
  if (settings.tlsHandshakeTimeout > Duration(0)) {
    auto own = SteadyClock::now() + settings.tlsHandshakeTimeout.Std();
    limit = limit ? std::min(*limit, own) : own;
  }
  Arm(c.tcp(), limit);
  IoResult r =
      RunOp(*c.ioc, [&](auto h) { c.tls->async_handshake(ssl::stream_base::client, h); });
  if (!r.ec) return Error();
  if (r.ec == beast::error::timeout) return IoError(Step::kHandshake, r.ec, c.remote);
  long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK) {
    return Error::New(
        fmt::format("tls: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  }
  return IoError(Step::kHandshake, r.ec, c.remote);
}

}  // namespace

Result<std::unique_ptr<Conn>> Connect(asio::io_context& ioc, const Request& req, const Target& t,
                                      const std::optional<Target>& proxy, const std::string& key,
                                      const ConnectSettings& settings) {
  const std::string dialAddress = proxy ? proxy->HostPort() : t.HostPort();
  Result<net::TcpSocket> dialled =
      settings.dial != nullptr && *settings.dial
          ? (*settings.dial)(req.ctx, ioc, "tcp", dialAddress)
          : net::Dialer{30 * Second}.Dial(req.ctx, ioc, "tcp", dialAddress);
  if (!dialled.ok()) {
    return proxy ? Error::Wrap(dialled.error(), "proxyconnect tcp") : dialled.error();
  }
  if (!dialled->is_open()) {
    return Error::New(fmt::format("dial tcp {}: no connection", dialAddress));
  }

  auto c = std::make_unique<Conn>(ioc);
  c->key = key;
  beast::error_code ec;
  auto peer = dialled->remote_endpoint(ec);
  c->remote = ec ? dialAddress : net::EndpointString(net::IP::FromAsio(peer.address()), peer.port());
  // A socket made on another io_context cannot be driven by this one.
  if (&dialled->get_executor().context() != &ioc) {
    return Error::New(fmt::format("dial tcp {}: socket of another io_context", dialAddress));
  }
  c->plain.emplace(std::move(*dialled));

  const auto& deadline = req.ctx.Deadline();
  if (proxy && t.scheme == "https") {
    if (Error err = tunnel(*c, t, *proxy, deadline)) return Error::Wrap(err, "proxyconnect tcp");
  }
  if (t.scheme == "https") {
    if (Error err = handshake(*c, t, deadline, settings)) return err;
  }
  return c;
}

}  // namespace platform::http::internal
