#include "pkg/util/dnscache/testpeer/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/net.h"
#include "platform/text/strings.h"

namespace dnscache::testpeer {
namespace {

using platform::Error;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

std::string canonical(std::string name) {
  name = platform::text::ToLower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

uint16_t get16(const std::string& in, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) |
                               static_cast<uint8_t>(in[at + 1]));
}

bool sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<DnsResponder>> DnsResponder::Start(const std::string& ip,
                                                                    uint16_t port) {
  auto parsed = platform::net::IP::Parse(ip);
  if (!parsed) return Error::Format("dns responder: bad address {}", ip);
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (parsed->Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, parsed->Bytes().data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, parsed->Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }

  std::unique_ptr<DnsResponder> r(new DnsResponder());
  const std::string where = platform::net::JoinHostPort(ip, std::to_string(port));
  r->udpFd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  r->tcpFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  r->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (r->udpFd_ < 0 || r->tcpFd_ < 0 || r->wakeFd_ < 0) {
    return Error::FromErrno(errno, "dns responder socket", where);
  }
  int one = 1;
  ::setsockopt(r->tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(r->udpFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::bind(r->tcpFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(r->tcpFd_, 16) != 0) {
    return Error::FromErrno(errno, "dns responder bind", where);
  }
  r->thread_ = std::thread([p = r.get()] { p->run(); });
  return r;
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {udpFd_, tcpFd_, wakeFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void DnsResponder::Set(const std::string& name, DnsRecords records) {
  std::lock_guard lock(mu_);
  records_[canonical(name)] = std::move(records);
}

void DnsResponder::SetMode(DnsMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string DnsResponder::reply(const std::string& query, bool overUdp) {
  if (query.size() < 12 || get16(query, 4) != 1) return {};
  // The question: labels up to the root, then type and class.
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    size_t label = static_cast<uint8_t>(query[at]);
    if (label > 63 || at + 1 + label > query.size()) return {};
    if (!name.empty()) name.push_back('.');
    name.append(query, at + 1, label);
    at += 1 + label;
  }
  if (at + 5 > query.size()) return {};
  size_t questionEnd = at + 5;
  uint16_t qtype = get16(query, at + 1);

  std::lock_guard lock(mu_);
  if (mode_ == DnsMode::Silent) return {};
  bool truncate = overUdp && mode_ == DnsMode::TruncateUdp;

  uint16_t rcode = 0;
  std::vector<std::string> rdatas;
  auto it = records_.find(canonical(name));
  if (it == records_.end()) {
    rcode = 3;  // NXDOMAIN
  } else if (!truncate) {
    const auto& texts = qtype == kTypeA      ? it->second.a
                        : qtype == kTypeAAAA ? it->second.aaaa
                                             : std::vector<std::string>{};
    for (const std::string& text : texts) {
      unsigned char buf[16];
      int family = qtype == kTypeA ? AF_INET : AF_INET6;
      if (::inet_pton(family, text.c_str(), buf) == 1) {
        rdatas.emplace_back(reinterpret_cast<char*>(buf), qtype == kTypeA ? 4 : 16);
      }
    }
  }

  std::string out;
  out.append(query, 0, 2);  // id
  uint16_t flags = 0x8000 | 0x0400 | (get16(query, 2) & 0x0100) | 0x0080 | rcode;
  if (truncate) flags |= 0x0200;
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(rdatas.size()));
  put16(out, 0);
  put16(out, 0);
  out.append(query, 12, questionEnd - 12);
  for (const std::string& rdata : rdatas) {
    put16(out, 0xc00c);  // the name of the question
    put16(out, qtype);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

void DnsResponder::run() {
  struct TcpConn {
    int fd;
    std::string pending;
  };
  std::vector<TcpConn> conns;
  for (;;) {
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {udpFd_, POLLIN, 0}, {tcpFd_, POLLIN, 0}};
    for (const TcpConn& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    if (fds[1].revents & POLLIN) {
      char buf[4096];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0) {
        udpQueries_.fetch_add(1);
        std::string answer = reply(std::string(buf, static_cast<size_t>(n)), true);
        if (!answer.empty()) {
          ::sendto(udpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   fromLen);
        }
      }
    }
    if (fds[2].revents & POLLIN) {
      int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, {}});
    }
    for (size_t i = 3; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      TcpConn& c = conns[i - 3];
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c.fd);
        c.fd = -1;
        continue;
      }
      c.pending.append(buf, static_cast<size_t>(n));
      while (c.pending.size() >= 2 && c.pending.size() >= 2u + get16(c.pending, 0)) {
        size_t size = get16(c.pending, 0);
        std::string query = c.pending.substr(2, size);
        c.pending.erase(0, 2 + size);
        tcpQueries_.fetch_add(1);
        std::string answer = reply(query, false);
        if (answer.empty()) continue;
        std::string framed;
        put16(framed, static_cast<uint16_t>(answer.size()));
        framed += answer;
        sendAll(c.fd, framed);
      }
    }
    std::erase_if(conns, [](const TcpConn& c) { return c.fd < 0; });
  }
  for (const TcpConn& c : conns) ::close(c.fd);
}

}  // namespace dnscache::testpeer
