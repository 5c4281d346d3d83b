// Host names through the system resolver. Run by ctest inside a private network namespace whose
// /etc/resolv.conf names 127.0.0.1 (testdata/resolv.conf), where the test's own stub answers every
// query with NXDOMAIN: the lookup is real, and no query can leave the machine.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/net.h"

namespace platform::net {
namespace {

// Answers every UDP query on 127.0.0.1:53 with "no such name", and counts them.
class NxdomainStub {
 public:
  NxdomainStub() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) thread_ = std::thread([this] { run(); });
  }
  ~NxdomainStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return bound_; }
  int Queries() const { return queries_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      long n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      // The question ends after its name's labels and the type and class.
      size_t end = 12;
      while (end < static_cast<size_t>(n) && q[end] != 0) end += 1 + q[end];
      end += 5;
      if (end > static_cast<size_t>(n)) continue;
      ++queries_;
      std::string r(reinterpret_cast<const char*>(q), end);
      r[2] = static_cast<char>(0x80 | (q[2] & 0x79));  // a response; opcode and RD kept
      r[3] = static_cast<char>(0x83);                  // recursion available, NXDOMAIN
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;   // no answer, authority or additional
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

bool inPrivateNetns() {
  const char* v = std::getenv("DRAVLIK_NETNS");
  return v != nullptr && std::string_view(v) == "1";
}

TEST(Dialer, UnknownHostIsNoSuchHost) {
  if (!inPrivateNetns()) {
    GTEST_SKIP() << "needs a private network namespace with its own resolver configuration: "
                    "run as root through scripts/test/in-netns.sh (ctest does)";
  }
  NxdomainStub stub;
  ASSERT_TRUE(stub.Bound()) << "cannot serve 127.0.0.1:53";
  boost::asio::io_context ioc{1};
  auto r = Dialer{5 * Second}.Dial(Context::Background(), ioc, "tcp", "no-such-host.invalid:80");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dial tcp: lookup no-such-host.invalid: name or service not known");
  EXPECT_GE(stub.Queries(), 1) << "the lookup never reached the local stub";
}

}  // namespace
}  // namespace platform::net
