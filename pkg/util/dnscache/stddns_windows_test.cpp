// Standard DNS through c-ares on Windows: the socket hooks (Winsock sockets, a connection made
// in place on c-ares's own socket, the answer reported as coming from the server c-ares asked)
// against a small DNS responder on 127.0.0.1:53. The resolver's own servers are set to
// 127.0.0.2, where nothing answers, so that nothing goes to the machine's configured resolver
// and only the redirect to the first DNS server can find the answer.

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "platform/context/context.h"
#include "platform/net/socket.h"

namespace dnscache {
namespace {

namespace net = platform::net;

// Answers every A query for `name` with one address, every other query with no records. UDP
// only; binding fails (and the test skips) where port 53 is taken or not ours to take.
class Responder {
 public:
  Responder(std::string name, std::array<uint8_t, 4> address)
      : name_(std::move(name)), address_(address) {
    auto s = net::OpenSocket(AF_INET, SOCK_DGRAM, 0);
    if (!s.ok()) return;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(*s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      net::CloseSocket(*s);
      return;
    }
    fd_ = *s;
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ != net::kNoSocket) net::CloseSocket(fd_);
  }
  bool Listening() const { return fd_ != net::kNoSocket; }
  int Queries() const { return queries_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (net::PollSockets(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      long n = net::RecvFromSocket(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                   &fromLen);
      if (n < 12) continue;
      ++queries_;
      std::string reply = answer(std::string(buf, static_cast<size_t>(n)));
      ::sendto(fd_, reply.data(), static_cast<int>(reply.size()), 0,
               reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  std::string answer(const std::string& query) const {
    // The question: labels up to the root, then type and class.
    size_t pos = 12;
    std::string name;
    while (pos < query.size() && query[pos] != 0) {
      size_t len = static_cast<uint8_t>(query[pos]);
      if (!name.empty()) name += '.';
      name += query.substr(pos + 1, len);
      pos += len + 1;
    }
    size_t questionEnd = pos + 5;
    if (questionEnd > query.size()) return {};
    uint16_t type = static_cast<uint16_t>(static_cast<uint8_t>(query[pos + 1]) << 8 |
                                          static_cast<uint8_t>(query[pos + 2]));
    bool found = type == 1 && name == name_;
    std::string reply = query.substr(0, 2);  // the id
    reply += std::string("\x81\x80", 2);     // answer, recursion desired and available
    reply += std::string("\x00\x01", 2);     // one question
    reply += found ? std::string("\x00\x01", 2) : std::string("\x00\x00", 2);
    reply += std::string(4, '\0');  // no authority, no additional records
    reply += query.substr(12, questionEnd - 12);
    if (found) {
      reply += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
      reply.append(reinterpret_cast<const char*>(address_.data()), 4);
    }
    return reply;
  }

  std::string name_;
  std::array<uint8_t, 4> address_;
  net::Socket fd_ = net::kNoSocket;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class StdDnsWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any lookup: a channel otherwise asks the machine's own resolver.
    setResolverServers("127.0.0.2:53");
    SetFirstDnsServer("127.0.0.1");
  }
  void TearDown() override { setResolverServers(""); }
};

// One test for both outcomes: the responder's port is the machine's one port 53.
TEST_F(StdDnsWindows, QueriesGoToTheFirstDnsServerThroughTheSocketHooks) {
  Responder responder("gw.test", {192, 0, 2, 7});
  if (!responder.Listening()) GTEST_SKIP() << "127.0.0.1:53 cannot be bound here";

  auto ctx = platform::Context::Background().WithTimeout(20 * platform::Second);
  auto ips = ResolveHostByStdDns(ctx, "gw.test");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(*ips, std::vector<std::string>{"192.0.2.7"});
  int asked = responder.Queries();
  EXPECT_GE(asked, 1);

  auto unknown = ResolveHostByStdDns(ctx, "other.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message().rfind("lookup ip addr failed: lookup other.test: ", 0), 0u)
      << unknown.error().Message();
  EXPECT_GT(responder.Queries(), asked);
}

}  // namespace
}  // namespace dnscache
