// The cheapest client of the probe's shape, to measure what any probe must pay on a machine:
// two threads that start together, each making one request at a time and then sleeping 1 s,
// every request on a new TCP connection with a full TLS handshake (the default trust store,
// SSL_CERT_FILE and SSL_CERT_DIR included; peer and host name verified; no session reuse), then
// "GET /" over HTTP/1.1, read to the end. Blocking sockets and plain OpenSSL: no resolver, no
// HTTP library, no timers, no log thread. It writes the probe's begin and outcome records, in the
// probe's line form, to ./dravlik.log and to standard output, so the performance harness reads
// it as it reads the probe:
//
//   probe_vs_curl.py build/dev/bench/handshake_floor
//
// It takes the probe's "-host ADDRESS" (an IPv4 address; port 443) and ignores other arguments.
// It runs until it is killed. Not part of the product, never installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "pkg/util/logger/logger.h"
#include "platform/time/clock.h"
#include "platform/time/duration.h"
#include "tools/probe/messages.h"

namespace {

struct Target {
  SSL_CTX* ctx = nullptr;
  std::string host;
  sockaddr_in addr{};
};

std::mutex outputMu;
int logFd = -1;

void writeAll(int fd, std::string_view p) {
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n <= 0) return;
    p.remove_prefix(static_cast<size_t>(n));
  }
}

void record(platform::log::Level level, std::string_view message, platform::log::Fields fields) {
  std::string line;
  logger::AppendLine(line, platform::InLocal(platform::Now()), level, message, fields);
  std::lock_guard lock(outputMu);
  writeAll(logFd, line);
  writeAll(STDOUT_FILENO, line);
}

// One request; the status line's code, or 0 when the request failed before one came.
int request(const Target& t) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int code = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) == 0) {
    SSL* ssl = SSL_new(t.ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    SSL_set1_host(ssl, t.host.c_str());
    if (SSL_connect(ssl) == 1) {
      const std::string req = fmt::format(
          "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: handshake_floor\r\nAccept-Encoding: "
          "gzip\r\nConnection: close\r\n\r\n",
          t.host);
      if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
        std::string got;
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        if (got.size() >= 12 && got.compare(0, 9, "HTTP/1.1 ") == 0) {
          code = std::atoi(got.substr(9, 3).c_str());
        }
      }
    }
    SSL_free(ssl);
  }
  ::close(fd);
  return code;
}

[[noreturn]] void task(const Target& t, char letter) {
  using platform::log::Level;
  for (int index = 0;; ++index) {
    const std::string id = fmt::format("{}{}", letter, index);
    record(Level::Info, probe::messages::kBegin, {{"id", id}});
    const auto start = std::chrono::steady_clock::now();
    const int code = request(t);
    const std::string took =
        platform::FormatDuration(platform::Duration(std::chrono::steady_clock::now() - start));
    if (code == 200) {
      record(Level::Info, fmt::format(fmt::runtime(probe::messages::kSuccess), "ok"),
             {{"id", id}, {"took", took}});
    } else {
      record(Level::Error, fmt::format("request failed, status {}", code),
             {{"id", id}, {"took", took}});
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Target t;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-host") == 0) t.host = argv[i + 1];
  }
  t.addr.sin_family = AF_INET;
  t.addr.sin_port = htons(443);
  if (t.host.empty() || inet_pton(AF_INET, t.host.c_str(), &t.addr.sin_addr) != 1) {
    std::fprintf(stderr, "handshake_floor: -host must be an IPv4 address\n");
    return 2;
  }
  logFd = ::open("dravlik.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::perror("handshake_floor: dravlik.log");
    return 1;
  }
  t.ctx = SSL_CTX_new(TLS_client_method());
  if (t.ctx == nullptr || SSL_CTX_set_min_proto_version(t.ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(t.ctx) != 1) {
    std::fprintf(stderr, "handshake_floor: no TLS context\n");
    return 1;
  }
  SSL_CTX_set_verify(t.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(t.ctx, SSL_SESS_CACHE_OFF);
  std::thread a(task, std::cref(t), 'A');
  task(t, 'B');
}
