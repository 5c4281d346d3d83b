/*
 * Implements an HTTP CONNECT proxy and a SOCKS5 proxy for tests, each as a handler on a
 * TestServer. A handler reads the client's opening exchange with blocking calls, picks the address
 * to dial, connects, reports the outcome and then relays. The relay switches to asynchronous
 * copying in both directions, run on the connection's own io_context and thread. Bytes that were
 * read ahead during the exchange are forwarded first, so the tunnel loses nothing.
 */
#include "platform/http/testing/testing.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/testing/internal.h"
#include "platform/net/net.h"
#include "platform/net/socket.h"

namespace platform::http::httptest {

namespace asio = boost::asio;
using asio::ip::tcp;

// Gives no socket if the text does not split into host and port, or if resolving or connecting
// fails. An address literal is connected directly; a name is resolved and its addresses are tried
// in turn.
std::optional<tcp::socket> ServerConn::dial(const std::string& hostPort) {
  auto split = net::SplitHostPort(hostPort);
  if (!split.ok()) return std::nullopt;
  const auto& [host, port] = *split;
  tcp::socket s(io_.ioc);
  boost::system::error_code ec;
  if (auto ip = net::IP::Parse(host)) {
    const tcp::endpoint to(ip->ToAsio(), static_cast<uint16_t>(std::stoi(port)));
    // Opened explicitly, since the native handle must exist before SetNotInherited can be applied
    // ahead of the connect.
    s.open(to.protocol(), ec);
    if (!ec) (void)platform::net::SetNotInherited(s.native_handle());
    if (!ec) s.connect(to, ec);
  } else {
    tcp::resolver resolver(io_.ioc);
    auto found = resolver.resolve(host, port, ec);
    if (!ec) asio::connect(s, found, ec);
  }
  if (ec) return std::nullopt;
  s.set_option(tcp::no_delay(true), ec);
  return s;
}

namespace {

// Copies from one stream to the other until a read or write fails, then calls done.
template <typename From, typename To>
class Copy {
 public:
  // The callbacks capture this and use both streams by reference, so the object and the streams
  // must outlive every pending operation.
  Copy(From& from, To& to, std::function<void()> done)
      : from_(from), to_(to), done_(std::move(done)) {}
  // The next read starts only after the whole write has finished. That makes one buffer enough,
  // and a slow receiver holds back the sender.
  void Start() {
    from_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, size_t n) {
      if (ec) return done_();
      asio::async_write(to_, asio::buffer(buf_.data(), n),
                        [this](boost::system::error_code ec, size_t) {
                          if (ec) return done_();
                          Start();
                        });
    });
  }

 private:
  From& from_;
  To& to_;
  std::function<void()> done_;
  std::array<char, 16 * 1024> buf_;
};

// client is the stream that carries the bytes and clientSocket the TCP socket under it; without
// TLS they are the same object. Returns when neither direction has an operation left.
template <typename Client>
void relayBoth(asio::io_context& ioc, Client& client, tcp::socket& clientSocket,
               tcp::socket& upstream) {
  bool ended = false;
  // The first side to end ends both; the other side's operation comes back aborted.
  auto done = [&] {
    // Both copies end by calling this. The first call closes and cancels; the second, from the
    // aborted side, finds ended set and does nothing.
    if (ended) return;
    ended = true;
    boost::system::error_code ec;
    upstream.close(ec);
    // Only cancelled, not closed: the socket belongs to the peer's connection entry, which closes
    // it after the handler returns.
    clientSocket.cancel(ec);
  };
  Copy<Client, tcp::socket> up(client, upstream, done);
  Copy<tcp::socket, Client> down(upstream, client, done);
  up.Start();
  down.Start();
  // A context that has run out of work stays stopped, and run would return at once without this.
  // run itself returns only when both copies are finished, so their place on the stack is sound.
  ioc.restart();
  ioc.run();
}

}  // namespace

void ServerConn::relay(tcp::socket& upstream) {
  boost::system::error_code ec;
  // A client may send tunnel data right behind its request, and it may already have been read into
  // pending_. It has to reach the upstream before anything the relay reads.
  if (!pending_.empty()) asio::write(upstream, asio::buffer(pending_), ec);
  pending_.clear();
  // The server's stop shuts the client's socket down, which ends the relay.
  if (ec || stopping()) return;
  if (io_.tls != nullptr) {
    relayBoth(io_.ioc, *io_.tls, io_.socket, upstream);
  } else {
    relayBoth(io_.ioc, io_.socket, io_.socket, upstream);
  }
}

// Handles one request per connection. The TLS options concern the leg between client and proxy;
// the tunnel's content passes through unchanged.
TestProxy::TestProxy(Options options) : options_(std::move(options)) {
  ServerOptions serverOptions{.tls = options_.tls,
                              .handshake = true,
                              .certFile = options_.certFile,
                              .keyFile = options_.keyFile};
  server_ = std::make_unique<TestServer>(serverOptions, [this](ServerConn& conn) {
    auto req = conn.ReadRequest();
    if (!req) return;
    if (!options_.credentials.empty()) {
      std::string expected = "Basic ";
      // Base64 gives 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
      // NUL. Nine bytes need 4 * 3 + 1 = 13; the call returns 12, and the resize drops the NUL.
      std::string encoded(4 * ((options_.credentials.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                              reinterpret_cast<const unsigned char*>(options_.credentials.data()),
                              static_cast<int>(options_.credentials.size()));
      encoded.resize(static_cast<size_t>(n));
      if (req->Header("Proxy-Authorization") != expected + encoded) {
        conn.Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        return;
      }
    }
    // Other methods are not forwarded. The answer echoes the target, which shows a test that the
    // request came through the proxy.
    if (req->method != "CONNECT") {
      conn.Write(Reply(200, "proxied " + req->target, "Connection: close\r\n"));
      return;
    }
    std::string to = options_.route ? options_.route(req->target) : req->target;
    auto upstream = conn.dial(to);
    if (!upstream) {
      conn.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Success is reported only once the upstream is connected, which is why a failed dial can
    // still be answered with 502.
    if (!conn.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    conn.relay(*upstream);
  });
}

TestProxy::~TestProxy() = default;

// Takes the server side of SOCKS5: method choice, optional password check, connect request, reply,
// relay. Input that is cut short or unsupported mostly ends the connection without a reply.
TestSocksProxy::TestSocksProxy(Options options) : options_(std::move(options)) {
  server_ = std::make_unique<TestServer>(ServerOptions{.tls = false}, [this](ServerConn& conn) {
    std::string got;
    if (!conn.readExactly(2, got) || got[0] != 5) return;
    std::string methods;
    // The cast matters where char is signed: a count of 200 would otherwise become -56 and then a
    // huge size.
    if (!conn.readExactly(static_cast<uint8_t>(got[1]), methods)) return;
    // Method 0 is no authentication and 2 is user name with password. The client must offer the
    // one wanted, or it gets 0xff, meaning none is acceptable.
    const char wanted = options_.user.empty() ? 0 : 2;
    if (methods.find(wanted) == std::string::npos) {
      conn.Write(std::string("\x05\xff", 2));
      return;
    }
    if (!conn.Write(std::string("\x05", 1) + wanted)) return;
    if (wanted == 2) {
      std::string len, user, password;
      if (!conn.readExactly(2, got) || !conn.readExactly(static_cast<uint8_t>(got[1]), user) ||
          !conn.readExactly(1, len) || !conn.readExactly(static_cast<uint8_t>(len[0]), password)) {
        return;
      }
      const bool good = user == options_.user && password == options_.password;
      conn.Write(std::string("\x01", 1) + (good ? '\0' : '\x01'));
      if (!good) return;
    }
    // The four bytes are version, command, reserved and address type; only command 1, connect, is
    // served.
    if (!conn.readExactly(4, got) || got[1] != 1) return;
    std::string host;
    if (got[3] == 1 || got[3] == 4) {
      std::string raw;
      if (!conn.readExactly(got[3] == 1 ? 4 : 16, raw)) return;
      std::array<uint8_t, 16> bytes{};
      if (got[3] == 1) {
        // FromBytes takes 16 bytes, so an IPv4 address goes into the last four behind the ffff
        // prefix of the IPv4-mapped form.
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, raw.data(), 4);
      } else {
        std::memcpy(bytes.data(), raw.data(), 16);
      }
      host = net::IP::FromBytes(bytes).String();
    } else if (got[3] == 3) {
      std::string len;
      if (!conn.readExactly(1, len) || !conn.readExactly(static_cast<uint8_t>(len[0]), host)) {
        return;
      }
    } else {
      return;
    }
    std::string port;
    if (!conn.readExactly(2, port)) return;
    // The port arrives high byte first: bytes 1 and 187 give 1 * 256 + 187 = 443.
    const std::string target = net::JoinHostPort(
        host, std::to_string(static_cast<uint8_t>(port[0]) * 256 + static_cast<uint8_t>(port[1])));
    {
      // Recorded before any reply, so a client that has its answer can already find the target,
      // even a refused one. The lock is released before the blocking dial.
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    // The tail of every reply: reserved byte, type IPv4, a loopback address and port 0. The length
    // is explicit because the literal contains NUL bytes.
    const std::string bound("\x00\x01\x7f\x00\x00\x01\x00\x00", 8);
    if (options_.reply != 0) {
      conn.Write(std::string("\x05", 1) + static_cast<char>(options_.reply) + bound);
      return;
    }
    std::string to = options_.route ? options_.route(target) : target;
    auto upstream = conn.dial(to);
    if (!upstream) {
      conn.Write(std::string("\x05\x05", 2) + bound);
      return;
    }
    if (!conn.Write(std::string("\x05\x00", 2) + bound)) return;
    conn.relay(*upstream);
  });
}

TestSocksProxy::~TestSocksProxy() = default;

std::vector<std::string> TestSocksProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace platform::http::httptest
