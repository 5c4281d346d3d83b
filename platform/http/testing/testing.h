#pragma once

// Test support for code that talks HTTP(S): a test CA with server certificates made at run time
// (certs.cpp), a scriptable in-process HTTP/TLS server (server.cpp), and CONNECT and SOCKS5
// proxies (proxy.cpp), all on loopback. Blocking sockets and a thread per open connection
// (peer.h): simple, not fast. (Temporary directories: platform/testsupport.)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/errors/errors.h"
#include "platform/http/testing/peer.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::http::httptest {

// PEM files of a CA and of one server certificate (with its key) that the CA signed.
struct TestCerts {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

// Makes a new CA and a server certificate whose subjectAltName lists the DNS names and IP
// addresses given, written into `dir`. Trust the CA by pointing SSL_CERT_FILE at caFile before
// the first transport is used. Both became valid an hour ago; the CA stays valid for 30 days,
// the server certificate for leafDays (a certificate close to its expiry, or one that outlives
// its CA).
Result<TestCerts> MakeTestCerts(const std::string& dir, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses, int leafDays = 30);

// One request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  int connection = 0;      // the number of the connection it came on, from 1
  std::string serverName;  // the TLS SNI the client sent; empty for none or plain HTTP

  std::optional<std::string> Header(std::string_view name) const;
};

class TestServer;

// One accepted connection, handed to the server's handler on its own thread.
class ServerConn {
 public:
  // Reads one request (head and Content-Length body) and records it with the server; nullopt
  // when the peer closed or the server is stopping.
  std::optional<ReceivedRequest> ReadRequest();
  // Writes all bytes; false when the connection failed.
  bool Write(std::string_view bytes);
  // Blocks until the peer closes the connection or the server stops.
  void Hold();
  // Closes without TLS close_notify, as a crashed or abrupt server would.
  void Abort();
  int Number() const { return number_; }

 private:
  friend class TestServer;
  friend class TestProxy;
  friend class TestSocksProxy;
  struct Io;  // the connection's socket and TLS stream (internal.h)
  // Reads exactly n bytes (after what is already buffered); false when the peer closed.
  bool readExactly(size_t n, std::string& out);
  // A connection to host:port (an address, or a name for the system resolver) on this
  // connection's io_context; nullopt when it fails.
  std::optional<boost::asio::ip::tcp::socket> dial(const std::string& hostPort);
  // Relays bytes both ways between this connection and `upstream` until either side closes or
  // the server stops.
  void relay(boost::asio::ip::tcp::socket& upstream);
  ServerConn(TestServer& server, Io& io, int number) : server_(server), io_(io), number_(number) {}
  bool readSome();
  bool stopping() const;
  TestServer& server_;
  Io& io_;
  int number_;
  std::string pending_;
};

using Handler = std::function<void(ServerConn&)>;

struct ServerOptions {
  bool tls = true;
  bool handshake = true;  // false: accept TCP but never answer the TLS handshake
  std::string certFile;
  std::string keyFile;
  // Where to listen. Addresses other than loopback exist only inside a private network
  // namespace (scripts/test/in-netns.sh). Port 0: a free port.
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
};

// Listens on options.ip (127.0.0.1) on options.port (a free port); runs the handler for each
// connection on a thread. The first server sets SIGPIPE to be ignored in the process.
class TestServer {
 public:
  TestServer(ServerOptions options, Handler handler);
  ~TestServer();  // stops accepting, unblocks every connection and joins the threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const { return peer_->Port(); }
  std::string Address() const { return options_.ip + ":" + std::to_string(Port()); }
  int Connections() const { return peer_->Connections(); }
  // The connection threads not joined yet: one per open connection (and, for a moment, one
  // that has just finished).
  int Threads() const { return peer_->Threads(); }
  std::vector<ReceivedRequest> Requests() const;

 private:
  friend class ServerConn;
  void serve(PeerConn& conn);
  ServerOptions options_;
  Handler handler_;
  std::unique_ptr<boost::asio::ssl::context> tls_;  // with the certificate; null for plain HTTP
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> requests_;
  std::unique_ptr<TcpPeer> peer_;  // last: it stops (and joins the handlers) first
};

// A handler that answers every request of a keep-alive connection with reply(request), until
// the peer closes. The reply is the whole raw response text.
Handler Respond(std::function<std::string(const ReceivedRequest&)> reply);

// A raw HTTP/1.1 response with Content-Length; extraHeaders are whole "Name: value\r\n" lines.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders = "");

// The gzip form of the data (gzip.cpp, the one place that calls the gzip library).
std::string Gzip(std::string_view data);

// A gzip stream of `count` zero bytes (several members): a small body, about 1/1000 of
// `count`, that decodes to a huge one.
std::string GzipZeros(uint64_t count);

// A CONNECT proxy on 127.0.0.1. CONNECT host:port is tunnelled to route(host:port); a request in
// absolute form is answered by the proxy itself with 200 and the body "proxied <target>". With
// tls, clients speak TLS to the proxy first (an https:// proxy), with certFile and keyFile.
class TestProxy {
 public:
  struct Options {
    std::string credentials;  // "user:password" that Proxy-Authorization must carry; empty: none
    std::function<std::string(std::string_view hostPort)> route;
    bool tls = false;
    std::string certFile;
    std::string keyFile;
  };
  explicit TestProxy(Options options);
  ~TestProxy();
  uint16_t Port() const { return server_->Port(); }
  std::string Url() const {
    return (options_.tls ? "https" : "http") + std::string("://127.0.0.1:") +
           std::to_string(Port());
  }
  // The requests the proxy received (CONNECT and absolute-form ones).
  std::vector<ReceivedRequest> Requests() const { return server_->Requests(); }

 private:
  Options options_;
  std::unique_ptr<TestServer> server_;
};

// A SOCKS5 proxy on 127.0.0.1 (RFC 1928; with credentials, RFC 1929 user name and password).
// A CONNECT to host:port (a name, or an address) is tunnelled to route(host:port) and recorded
// in Targets() as asked for; a failed authentication closes the connection.
class TestSocksProxy {
 public:
  struct Options {
    std::string user;  // empty: no authentication
    std::string password;
    std::function<std::string(std::string_view hostPort)> route;
    uint8_t reply = 0;  // the CONNECT reply code; not 0: a refusal
  };
  explicit TestSocksProxy(Options options);
  ~TestSocksProxy();
  uint16_t Port() const { return server_->Port(); }
  // The CONNECT targets, "host:port" with IPv6 in brackets, in order.
  std::vector<std::string> Targets() const;

 private:
  Options options_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace platform::http::httptest
