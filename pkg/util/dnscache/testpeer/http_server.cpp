/*
 * Serves scripted HTTP replies over loopback sockets. An accept thread starts one thread per
 * connection, and serve there reads request heads, records each target, asks the handler for a
 * reply and sends it in two parts with optional waits. mu_ guards the stop flag, the targets and
 * the connection lists; the destructor sets the flag, wakes whatever blocks, and joins the threads
 * before closing descriptors.
 */
#include "pkg/util/dnscache/testpeer/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace dnscache::testpeer {
namespace {

using platform::Error;

// send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a client that
// has hung up into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

platform::Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler) {
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(handler)));
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Error::FromErrno(errno, "http server socket", "");
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 ||
      ::listen(s->listenFd_, 16) != 0 ||
      ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return Error::FromErrno(errno, "http server listen", "127.0.0.1");
  }
  // The port was left at zero for bind, so the number the system chose is known only after
  // getsockname has filled sin in.
  s->port_ = ntohs(sin.sin_port);
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

HttpServer::~HttpServer() {
  {
    // The flag changes under mu_, so a thread in pause cannot check it and then miss the
    // notification. The shutdowns make blocked recv calls return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  // No new connection threads start once the accept loop has ended.
  for (std::thread& t : connThreads_) t.join();
  for (int fd : connFds_) ::close(fd);
  ::close(listenFd_);
}

std::string HttpServer::Url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> HttpServer::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

bool HttpServer::pause(platform::Duration d) {
  std::unique_lock lock(mu_);
  return !stopped_.wait_for(lock, d.Std(), [this] { return stopping_; });
}

void HttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // A connection accepted after the destructor went through connFds_ would not be shut down
    // there, and its thread could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  std::string in;
  for (;;) {
    size_t headEnd;
    // Bytes beyond the head stay in the buffer, so a request sent early is served in the next
    // round.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the destructor closes the descriptor
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, headEnd);
    in.erase(0, headEnd + 4);  // GET requests carry no body
    size_t sp1 = head.find(' ');
    // For "GET /d?dn=x HTTP/1.1" the spaces are at 3 and 11, giving the 7 characters from 4.
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }

    // Called without mu_ held, and from several threads at once when connections overlap, so state
    // shared by the handler needs its own lock.
    HttpReply reply = handler_(target);
    if (reply.delayHead > platform::Duration(0) && !pause(reply.delayHead)) return;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reasonOf(reply.status));
    for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
    if (reply.declareLength) {
      out += fmt::format("Content-Length: {}\r\n", reply.body.size());
    } else {
      out += "Connection: close\r\n";
    }
    out += "\r\n";
    // A 5-byte body goes out as 2 bytes with the head and 3 after the wait.
    size_t half = reply.body.size() / 2;
    out.append(reply.body, 0, half);
    if (!sendAll(fd, out)) return;
    if (reply.delayBody > platform::Duration(0) && !pause(reply.delayBody)) return;
    if (!sendAll(fd, std::string_view(reply.body).substr(half))) return;
    if (!reply.declareLength) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
  }
}

}  // namespace dnscache::testpeer
