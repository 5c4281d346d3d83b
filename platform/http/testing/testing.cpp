/*
 * Builds throwaway certificates with OpenSSL and runs small blocking servers that tests can
 * script. A TestServer's accept thread gives each connection a thread, which optionally performs
 * the TLS handshake, wraps the socket in a ServerConn and calls the handler; requests read there
 * are also copied into the server's shared log under its mutex. Both proxies are TestServer
 * handlers that parse their own opening exchange, dial the real target and then let pump shuttle
 * bytes. Shutdown relies on stopping_ being set before sockets are shut down and threads joined.
 */
#include "platform/http/testing/testing.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "platform/fs/fs.h"
#include "platform/gzip/gzip.h"
#include "platform/net/net.h"
#include "platform/net/socket.h"

namespace platform::http::httptest {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The context names both certificates because some extensions are computed from them: a subject
// key identifier of "hash" comes from the certificate's own key, and an authority key identifier
// of "keyid" is copied from the issuer.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores its own copy, so the extension is freed here whether or not adding it
  // succeeded. Position -1 appends, keeping the caller's order.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed certificate, for which issuerKey must be the certificate's own
// key. Returns null when an extension or the signature fails. The order of steps matters: the
// public key and subject are set before the extensions and the issuer name that may be derived
// from them, and signing comes last because the signature covers everything else.
X509Ptr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 long serial, const std::vector<std::pair<int, std::string>>& exts) {
  X509Ptr cert(X509_new());
  // X.509 versions are encoded from zero, so 2 means version 3, the one that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting validity an hour in the past tolerates a verifier whose clock runs slightly behind;
  // the end is 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    if (!addExt(cert.get(), signer, nid, value)) return nullptr;
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Writes the certificate when cert is given, otherwise the private key, unencrypted. Exactly one
// of the two is expected to be non-null.
bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing comes first in the expression so the file is closed even after a failed write. Its
  // result counts too, since buffered data may only reach the disk, and fail, at this point.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// The CA's private key stays in memory and is dropped on return, so nothing else can be signed by
// this CA later. The files have fixed names, so a second call with the same dir overwrites the
// first set.
Result<TestCerts> MakeTestCerts(const std::string& dir, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses) {
  // Shared by all calls and atomic, so certificates made in one process get distinct serials even
  // from parallel tests: the first call uses 1000 for the CA and 1001 for the server.
  static std::atomic<long> serial{1000};
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return Error::New("test certs: key generation failed");
  X509Ptr ca = makeCert(caKey.get(), "dravlik test CA", nullptr, caKey.get(), serial++,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca) return Error::New("test certs: CA certificate failed");
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_authority_key_identifier, "keyid"}};
  // With no names or addresses the extension is left out altogether, as there would be no value to
  // parse.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  X509Ptr leaf = makeCert(leafKey.get(), dnsNames.empty() ? "server" : dnsNames.front(), ca.get(),
                          caKey.get(), serial++, exts);
  if (!leaf) return Error::New("test certs: server certificate failed");
  TestCerts certs{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (!writePem(certs.caFile, ca.get(), nullptr) ||
      !writePem(certs.certFile, leaf.get(), nullptr) ||
      !writePem(certs.keyFile, nullptr, leafKey.get())) {
    return Error::New("test certs: writing PEM files failed in " + dir);
  }
  return certs;
}

// Compares names without regard to case and returns the first match, so later duplicates are
// visible only through the headers list.
std::optional<std::string> ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Appends whatever one read delivers to pending_, blocking until there is something. End of stream
// and errors both come back as false; callers do not tell them apart.
bool ServerConn::readSome() {
  char buf[16 * 1024];
  long n;
  if (ssl_ != nullptr) {
    n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
  } else {
    n = net::RecvSocket(fd_, buf, sizeof buf);
  }
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// Bytes beyond the current request stay in pending_, so a pipelined second request is served by
// the next call without another read. A request is logged only once its body has arrived in full.
std::optional<ReceivedRequest> ServerConn::ReadRequest() {
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (server_.stopping_ || !readSome()) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  // Skips the four bytes of the blank-line terminator too. The head therefore ends without a CRLF
  // after its last line, which the header loop below has to allow for.
  pending_.erase(0, end + 4);
  ReceivedRequest req;
  req.connection = number_;
  if (ssl_ != nullptr) {
    const char* sni = SSL_get_servername(static_cast<SSL*>(ssl_), TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) req.serverName = sni;
  }
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the two characters "/a". With one
  // space or none the positions are equal and the target is left empty.
  req.target = sp1 < sp2 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  // A head that is only a request line has no CRLF, so pos starts at the end and the header loop
  // is skipped.
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    // Lines without a colon are dropped. Only leading spaces of the value are trimmed; the name
    // keeps the spelling it was sent with.
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  // Without a Content-Length the body is taken to be empty, and anything that follows is left in
  // pending_.
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::stoul(*cl);
  while (pending_.size() < length) {
    if (server_.stopping_ || !readSome()) return std::nullopt;
  }
  req.body = pending_.substr(0, length);
  pending_.erase(0, length);
  std::lock_guard lock(server_.mu_);
  server_.requests_.push_back(req);
  return req;
}

// Loops because one call may take only part of the data. SSL_write takes its length as an int, so
// each TLS call is capped at 1 MiB, which keeps the cast in range.
bool ServerConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    long n;
    if (ssl_ != nullptr) {
      n = SSL_write(static_cast<SSL*>(ssl_), bytes.data(),
                    static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
    } else {
      n = net::SendSocket(fd_, bytes.data(), bytes.size());
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the raw socket even under TLS: the bytes are thrown away, so there is no need to decrypt
// them. Nothing read here reaches pending_.
void ServerConn::Hold() {
  char buf[4096];
  while (!server_.stopping_ && net::RecvSocket(fd_, buf, sizeof buf) > 0) {
  }
}

// Only shuts the socket down. The descriptor stays open and is still closed by serve once the
// handler returns.
void ServerConn::Abort() { net::ShutdownSocket(fd_); }

// Takes from pending_ first and leaves any surplus there, so a client that sends several protocol
// steps at once is handled correctly. On failure out is not touched.
bool ServerConn::readExactly(size_t n, std::string& out) {
  while (pending_.size() < n) {
    if (server_.stopping_ || !readSome()) return false;
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

// The end of either direction ends the whole relay; there is no half-close. The caller keeps
// ownership of the other socket and must keep it open until this returns.
void ServerConn::pump(net::Socket other) {
  // The client may have sent tunnel data right behind its proxy request. It already sits in
  // pending_, where poll cannot see it, so it goes out before the loop starts.
  if (!pending_.empty() && net::SendSocket(other, pending_.data(), pending_.size()) < 0) return;
  pending_.clear();
  char buf[16 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {other, POLLIN, 0}};
  while (!server_.stopping_) {
    // Bytes that TLS has already decrypted do not show in poll.
    const bool buffered = ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
    if (buffered) {
      // No poll happens in this round, so results left from the previous one are wiped. A stale
      // ready flag for the other socket could lead to a receive that blocks the relay.
      fds[0].revents = fds[1].revents = 0;
    } else if (net::PollSockets(fds, 2, 100) < 0) {
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error count as ready, so that the following read reports them and ends the
      // relay.
      const bool ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!(ready || (i == 0 && buffered))) continue;
      if (i == 0) {
        if (!readSome()) return;
        if (net::SendSocket(other, pending_.data(), pending_.size()) < 0) return;
        pending_.clear();
        continue;
      }
      long n = net::RecvSocket(other, buf, sizeof buf);
      if (n <= 0) return;
      if (!Write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// Any setup failure prints a message and aborts the process, so a constructed server is already
// listening. The accept thread starts last, because it uses the listening socket prepared above.
TestServer::TestServer(ServerOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // OpenSSL writes with plain send(): a client that already left must not kill the process.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] {
#ifdef SIGPIPE  // Windows has no SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
  });
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "TestServer: cannot load %s\n", options_.certFile.c_str());
      std::abort();
    }
    sslCtx_ = ctx;
  }
  auto listener = net::OpenSocket(AF_INET, SOCK_STREAM, 0);
  if (!listener.ok()) {
    std::fprintf(stderr, "TestServer: %s\n", listener.error().Message().c_str());
    std::abort();
  }
  listenFd_ = *listener;
  // acceptLoop and its connections are written for blocking calls, so the listener must wait in
  // accept instead of returning at once.
  net::SetNonBlocking(listenFd_, false);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(options_.port);
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (::inet_pton(AF_INET, options_.ip.c_str(), &sin.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::perror("TestServer: bind/listen");
    std::abort();
  }
  // With port 0 the system picks the port at bind, so the actual number has to be read back.
  socklen_t len = sizeof sin;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sin), &len);
  port_ = ntohs(sin.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Order is essential. stopping_ is set first so that the woken accept thread exits; that thread is
// joined before threads_ is walked, so no connection can be added meanwhile; and the listener is
// closed only once nobody uses it.
TestServer::~TestServer() {
  stopping_ = true;
  net::ShutdownSocket(listenFd_);
  // Shutting a listener down wakes a blocked accept on Linux but not on Windows; a connection
  // of our own wakes it everywhere (and is refused where the shutdown already did).
  std::string self = options_.ip == "0.0.0.0" ? "127.0.0.1" : options_.ip;
  [[maybe_unused]] auto wake = net::Dialer{2 * Second}.DialContext(
      Context::Background(), "tcp", net::JoinHostPort(self, std::to_string(port_)));
  acceptThread_.join();
  {
    // The lock covers only the shutdowns and is released before the joins: each serve thread needs
    // mu_ to clean up, so joining while holding it would deadlock. Sockets are shut down here but
    // closed by their own threads.
    std::lock_guard lock(mu_);
    for (net::Socket fd : openFds_) net::ShutdownSocket(fd);
  }
  for (auto& t : threads_) t.join();
  net::CloseSocket(listenFd_);
  if (sslCtx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::acceptLoop() {
  for (;;) {
    net::Socket fd = net::AcceptSocket(listenFd_);
    if (fd == net::kNoSocket) {
      if (stopping_) return;
      int code = net::LastSocketError();
      // An interrupted accept, or a client that gave up while queued, says nothing about the
      // listener, so accepting goes on. Other errors end the loop.
      if (net::IsInterrupted(code) || code == ECONNABORTED) continue;
      return;
    }
    // Small TLS records (session tickets, then the answer) must not wait for delayed ACKs.
    net::SetNoDelay(fd);
    std::lock_guard lock(mu_);
    // Catches a connection accepted during shutdown, including the destructor's own wake-up call,
    // before it gets a number or a thread.
    if (stopping_) {
      net::CloseSocket(fd);
      return;
    }
    int number = ++connections_;
    // Registered before its thread starts and under the same lock, so serve cannot try to remove
    // the descriptor before it is listed.
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

// Runs on the connection's own thread and owns fd until the end. With tls on but handshake off,
// ssl stays null and the handler sees the client's raw bytes, which lets a test leave a TLS client
// waiting.
void TestServer::serve(net::Socket fd, int number) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (options_.tls && options_.handshake) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, static_cast<int>(fd));
    // When the handshake fails the handler is not called, but the cleanup below still runs. The
    // connection was already counted in acceptLoop.
    ready = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  if (ready) {
    ServerConn conn(*this, fd, ssl, number);
    handler_(conn);
  }
  if (ssl != nullptr) SSL_free(ssl);
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that was closed here and possibly reused elsewhere.
  std::lock_guard lock(mu_);
  std::erase(openFds_, fd);
  net::CloseSocket(fd);
}

Handler Respond(std::function<std::string(const ReceivedRequest&)> reply) {
  return [reply = std::move(reply)](ServerConn& conn) {
    while (auto req = conn.ReadRequest()) {
      if (!conn.Write(reply(*req))) return;
    }
  };
}

// Reply(200, "ok") gives the status line "HTTP/1.1 200 Status200", Content-Length 2, a blank line
// and "ok". Each extra header must bring its own CRLF, since the blank line follows it directly.
std::string Reply(int status, std::string_view body, std::string_view extraHeaders) {
  return fmt::format("HTTP/1.1 {} Status{}\r\nContent-Length: {}\r\n{}\r\n{}", status, status,
                     body.size(), extraHeaders, body);
}

std::string Gzip(std::string_view data) {
  auto packed = gzip::Compress(data);
  if (!packed.ok()) std::abort();
  return std::move(*packed);
}

namespace {

// One gzip member holding `count` zero bytes.
std::string gzipZerosMember(uint64_t count) {
  // Static because 1 MiB is a lot for a thread's stack. A count of 2.5 MiB is fed as two full
  // blocks and one of half a MiB.
  static const char zeros[1 << 20] = {};
  gzip::Deflater deflater(gzip::kBestCompression);
  std::string out;
  for (uint64_t left = count; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, sizeof zeros);
    if (Error err = deflater.Write(std::string_view(zeros, n), out)) std::abort();
    left -= n;
  }
  if (Error err = deflater.Finish(out)) std::abort();
  return out;
}

}  // namespace

// For 40 MiB the 16 MiB piece is appended twice and an 8 MiB member follows; exactly 16 MiB is one
// piece with no remainder. Below 16 MiB, zero included, the piece itself was made with the
// requested count and is returned alone.
std::string GzipZeros(uint64_t count) {
  // Members decode to their concatenation: one member of 16 MiB, repeated, is quick to make.
  constexpr uint64_t kPiece = 16 << 20;
  const std::string piece = gzipZerosMember(std::min(count, kPiece));
  std::string out;
  for (uint64_t n = 0; n < count / kPiece; ++n) out += piece;
  if (count < kPiece) return piece;
  if (count % kPiece != 0) out += gzipZerosMember(count % kPiece);
  return out;
}

// The handler captures this and reads options_ from connection threads. That holds because server_
// is the last member, so it is destroyed first and joins those threads while options_ still
// exists.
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
      // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
      // terminating NUL, hence the extra byte. Nine bytes of credentials need 12 characters plus
      // 1; the resize below drops the NUL.
      std::string encoded(4 * ((options_.credentials.size() + 2) / 3) + 1, '\0');
      int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                              reinterpret_cast<const unsigned char*>(options_.credentials.data()),
                              static_cast<int>(options_.credentials.size()));
      encoded.resize(static_cast<size_t>(n));
      // A missing header compares unequal as well, so it gets the same 407 as wrong credentials.
      // The check precedes the method test and so covers CONNECT and plain requests alike.
      if (req->Header("Proxy-Authorization") != expected + encoded) {
        conn.Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        return;
      }
    }
    if (req->method != "CONNECT") {
      conn.Write(Reply(200, "proxied " + req->target, "Connection: close\r\n"));
      return;
    }
    // Without a route function the requested target is dialled as it stands.
    std::string to = options_.route ? options_.route(req->target) : req->target;
    auto upstream = net::Dialer{2 * Second}.DialContext(Context::Background(), "tcp", to);
    if (!upstream.ok()) {
      conn.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // The success answer must go out before any tunnelled bytes, because the client reads it as
    // the end of the proxy exchange.
    if (!conn.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    conn.pump(upstream->Fd());
  });
}

TestProxy::~TestProxy() = default;

// Follows the SOCKS5 steps in order: method choice, optional password check, request, reply,
// relay. A read that comes up short simply ends the handler, which closes the connection. server_
// is the last member here too, so handlers finish before options_ and targets_ go.
TestSocksProxy::TestSocksProxy(Options options) : options_(std::move(options)) {
  server_ = std::make_unique<TestServer>(ServerOptions{.tls = false}, [this](ServerConn& conn) {
    std::string got;
    if (!conn.readExactly(2, got) || got[0] != 5) return;
    std::string methods;
    // Length bytes are cast to unsigned throughout: a plain char may be signed, and 200 would
    // otherwise become a negative number and then a huge size.
    if (!conn.readExactly(static_cast<uint8_t>(got[1]), methods)) return;
    // Method 0 is no authentication and 2 is user name and password. The proxy accepts just the
    // one its options call for, and answers 0xff when the client did not offer it.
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
      // Status 0 means success and any other value failure. The explicit lengths here and below
      // matter because these messages may hold NUL bytes, which would cut a C string short.
      conn.Write(std::string("\x01", 1) + (good ? '\0' : '\x01'));
      if (!good) return;
    }
    // The four bytes are version, command, a reserved byte and the address type. Only command 1,
    // CONNECT, is served; others end the connection without a reply.
    if (!conn.readExactly(4, got) || got[1] != 1) return;
    std::string host;
    if (got[3] == 1 || got[3] == 4) {
      std::string raw;
      if (!conn.readExactly(got[3] == 1 ? 4 : 16, raw)) return;
      std::array<uint8_t, 16> bytes{};
      if (got[3] == 1) {
        // Places an IPv4 address in the 16-byte IPv4-mapped form, ten zero bytes, two of 0xff and
        // then the four address bytes, so both families share one conversion to text.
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
    // The port arrives high byte first: 0x1f 0x90 is 31 * 256 + 144 = 8080.
    const std::string target = net::JoinHostPort(
        host, std::to_string(static_cast<uint8_t>(port[0]) * 256 + static_cast<uint8_t>(port[1])));
    {
      // Connections run on separate threads, so the list needs the lock. Recording happens before
      // any refusal or dialling, so targets that are turned down or unreachable are listed too.
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    const std::string bound("\x00\x01\x7f\x00\x00\x01\x00\x00", 8);
    if (options_.reply != 0) {
      conn.Write(std::string("\x05", 1) + static_cast<char>(options_.reply) + bound);
      return;
    }
    std::string to = options_.route ? options_.route(target) : target;
    auto upstream = net::Dialer{2 * Second}.DialContext(Context::Background(), "tcp", to);
    if (!upstream.ok()) {
      // Code 5, connection refused, is sent for every dialling failure, whatever its cause.
      conn.Write(std::string("\x05\x05", 2) + bound);
      return;
    }
    if (!conn.Write(std::string("\x05\x00", 2) + bound)) return;
    conn.pump(upstream->Fd());
  });
}

TestSocksProxy::~TestSocksProxy() = default;

std::vector<std::string> TestSocksProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace platform::http::httptest
