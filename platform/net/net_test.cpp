#include "platform/net/net.h"

#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "platform/net/socket.h"

namespace platform::net {
namespace {

struct SplitCase {
  std::string input;
  std::string host;
  std::string port;
  std::string error;  // empty: success
};

class SplitHostPortTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsOrNamesTheFault) {
  const SplitCase& c = GetParam();
  auto r = SplitHostPort(c.input);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPortTest,
    testing::Values(
        SplitCase{"example.com:443", "example.com", "443", ""},
        SplitCase{"192.0.2.1:80", "192.0.2.1", "80", ""},
        SplitCase{"[2001:db8::1]:443", "2001:db8::1", "443", ""}, SplitCase{":443", "", "443", ""},
        SplitCase{"host:", "host", "", ""},
        SplitCase{"example.com", "", "", "address example.com: missing port in address"},
        SplitCase{"[::1]", "", "", "address [::1]: missing port in address"},
        SplitCase{"2001:db8::1:443", "", "", "address 2001:db8::1:443: too many colons in address"},
        SplitCase{"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
        SplitCase{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        SplitCase{"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
        SplitCase{"ab]:80", "", "", "address ab]:80: unexpected ']' in address"}));

TEST(JoinHostPort, BracketsIPv6Only) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", "53"), "192.0.2.1:53");
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
}

struct IPCase {
  std::string input;
  bool valid;
  std::string formatted;
  bool is4;
};

class IPParseTest : public testing::TestWithParam<IPCase> {};

TEST_P(IPParseTest, ParsesAndFormats) {
  const IPCase& c = GetParam();
  auto ip = IP::Parse(c.input);
  ASSERT_EQ(ip.has_value(), c.valid) << c.input;
  if (!ip) return;
  EXPECT_EQ(ip->String(), c.formatted);
  EXPECT_EQ(ip->Is4(), c.is4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IPParseTest,
    testing::Values(IPCase{"192.0.2.10", true, "192.0.2.10", true},
                    IPCase{"255.255.255.255", true, "255.255.255.255", true},
                    IPCase{"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1", false},
                    IPCase{"::1", true, "::1", false},
                    IPCase{"::ffff:192.0.2.1", true, "192.0.2.1", true},
                    IPCase{"192.0.2", false, "", false}, IPCase{"256.0.0.1", false, "", false},
                    IPCase{"01.2.3.4", false, "", false}, IPCase{"[::1]", false, "", false},
                    IPCase{"example.com", false, "", false}, IPCase{"", false, "", false},
                    IPCase{"1.2.3.4 ", false, "", false},
                    IPCase{std::string("10.0.2.3\0/8", 11), false, "", false},
                    IPCase{std::string("::1\0", 4), false, "", false}));

TEST(IPNet, ContainsByPrefix) {
  auto net = IPNet::ParseCIDR("10.1.0.0/16");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*IP::Parse("10.1.200.3")));
  EXPECT_FALSE(net->Contains(*IP::Parse("10.2.0.1")));
  EXPECT_FALSE(net->Contains(*IP::Parse("2001:db8::1")));
  auto odd = IPNet::ParseCIDR("192.0.2.128/25");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->Contains(*IP::Parse("192.0.2.200")));
  EXPECT_FALSE(odd->Contains(*IP::Parse("192.0.2.127")));
  auto v6 = IPNet::ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*IP::Parse("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("2001:db9::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("10.0.0.1")));
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0/33"));
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0"));
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0/x"));
}

// A loopback listening socket; `backlog` 0 lets the kernel queue only one unaccepted connection.
struct Listener {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen(backlog);
    port = acceptor.local_endpoint().port();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Dial on an io_context that lives as long as the test program, so that sockets may be kept.
Result<TcpSocket> dial(const Dialer& d, const Context& ctx, std::string_view network,
                       std::string_view address) {
  static boost::asio::io_context ioc{1};
  return d.Dial(ctx, ioc, network, address);
}

std::string remoteOf(const TcpSocket& s) {
  auto ep = s.remote_endpoint();
  return EndpointString(IP::FromAsio(ep.address()), ep.port());
}

// The synchronous wait every blocking call here is built on: the states an io_context can be
// left in by the previous wait (stopped for lack of work, or a handler that threw) must not keep
// the next operation from completing.
TEST(RunUntil, RestartsAStoppedContextAndRunsDueHandlersOnTheWay) {
  boost::asio::io_context ioc{1};
  bool first = false;
  boost::asio::post(ioc, [&] { first = true; });
  EXPECT_TRUE(RunUntil(ioc, first));
  // The last handler left it out of work, and so stopped: a wait with nothing to wait for
  // ends at once.
  EXPECT_TRUE(ioc.stopped());
  bool never = false;
  EXPECT_FALSE(RunUntil(ioc, never));
  EXPECT_TRUE(ioc.stopped());
  // The next wait restarts it; a handler due before the awaited one runs as well.
  bool early = false, awaited = false;
  boost::asio::post(ioc, [&] { early = true; });
  boost::asio::post(ioc, [&] { awaited = true; });
  EXPECT_TRUE(RunUntil(ioc, awaited));
  EXPECT_TRUE(early);
  // Already done: returns at once, leaving queued handlers for later.
  bool later = false;
  boost::asio::post(ioc, [&] { later = true; });
  EXPECT_TRUE(RunUntil(ioc, awaited));
  EXPECT_FALSE(later);
  EXPECT_TRUE(RunUntil(ioc, later));
}

TEST(RunUntil, AHandlersExceptionReachesTheCallerAndTheNextWaitCompletes) {
  boost::asio::io_context ioc{1};
  bool done = false;
  boost::asio::post(ioc, [] { throw std::runtime_error("handler failed"); });
  boost::asio::post(ioc, [&] { done = true; });
  EXPECT_THROW(RunUntil(ioc, done), std::runtime_error);
  EXPECT_FALSE(done);
  EXPECT_TRUE(RunUntil(ioc, done));
}

TEST(Dialer, ConnectsToALoopbackListener) {
  Listener l;
  auto conn = dial(Dialer{Second}, Context::Background(), "tcp", l.Address());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(remoteOf(*conn), l.Address());
}

// A socket the caller opened on its own io_context (and handed out before it was connected) is
// connected where it is: still the caller's, plain send and recv work on its handle. An IPv6
// socket reaches an IPv4 address through its IPv4-mapped form.
TEST(Dialer, ConnectsTheCallersSocket) {
  Listener l;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 socket" : "IPv6 socket");
    boost::asio::io_context ioc;
    TcpSocket mine(ioc);
    mine.open(family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
    mine.non_blocking(true);
    Error err = Dialer{Second}.Connect(Context::Background(), ioc, mine, family, l.Address());
    ASSERT_FALSE(err) << err.Message();
    auto peer = FromSockaddr(mine.remote_endpoint().data(), mine.remote_endpoint().size());
    ASSERT_TRUE(peer);
    EXPECT_EQ(EndpointString(peer->first, peer->second), l.Address());
    TcpSocket accepted = l.acceptor.accept();
    EXPECT_EQ(mine.send(boost::asio::buffer("ping", 4)), 4u);
    char buf[8] = {};
    EXPECT_EQ(accepted.receive(boost::asio::buffer(buf)), 4u);
    EXPECT_EQ(std::string(buf, 4), "ping");
    // Still non-blocking: nothing to read yet is an immediate failure, not a wait.
    boost::system::error_code ec;
    mine.receive(boost::asio::buffer(buf), 0, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block);
  }
}

TEST(Dialer, ConnectsTheCallersUdpSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    boost::asio::io_context ioc;
    UdpSocket mine(ioc);
    mine.open(family == AF_INET ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6());
    Error err = Dialer{Second}.Connect(Context::Background(), mine, family, "127.0.0.1:9");
    ASSERT_FALSE(err) << err.Message();
    auto peer = FromSockaddr(mine.remote_endpoint().data(), mine.remote_endpoint().size());
    ASSERT_TRUE(peer);
    EXPECT_EQ(EndpointString(peer->first, peer->second), "127.0.0.1:9");
  }
}

// What the connect of a caller's socket reports, with the texts of Dial.
TEST(Dialer, ConnectOfTheCallersSocketFails) {
  Listener l;
  boost::asio::io_context ioc;
  TcpSocket v4(ioc);
  v4.open(boost::asio::ip::tcp::v4());
  EXPECT_EQ(Dialer{Second}.Connect(Context::Background(), ioc, v4, AF_INET, "[::1]:53").Message(),
            "dial tcp [::1]:53: connect: address family not supported by the socket");
  UdpSocket u(ioc);
  u.open(boost::asio::ip::udp::v4());
  EXPECT_EQ(Dialer{Second}.Connect(Context::Background(), u, AF_INET, "1.2.3.4:53:53").Message(),
            "dial udp: address 1.2.3.4:53:53: too many colons in address");
  auto passed = Context::Background().WithTimeout(platform::Duration(0));
  EXPECT_EQ(Dialer{Second}.Connect(passed, ioc, v4, AF_INET, l.Address()).Message(),
            "dial tcp " + l.Address() + ": i/o timeout");
}

TEST(Dialer, ResolvesLocalhost) {
  Listener l;
  auto conn =
      dial(Dialer{Second}, Context::Background(), "tcp4", "localhost:" + std::to_string(l.port));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
}

TEST(Dialer, RefusedConnectNamesTheAddress) {
  uint16_t port;
  {
    Listener l;
    port = l.port;
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto conn = dial(Dialer{Second}, Context::Background(), "tcp", addr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(Dialer, ExpiredContextIsAnIoTimeout) {
  Listener l;
  Context ctx = Context::Background().WithTimeout(Duration(-1));
  auto conn = dial(Dialer{Second}, ctx, "tcp", l.Address());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "dial tcp " + l.Address() + ": i/o timeout");
}

TEST(Dialer, ConnectThatNeverCompletesTimesOut) {
  // With the accept queue full the kernel drops further SYNs, so the connect hangs.
  Listener l(0);
  std::vector<TcpSocket> fill;
  for (int i = 0; i < 4; ++i) {
    auto c = dial(Dialer{50 * Millisecond}, Context::Background(), "tcp", l.Address());
    if (!c.ok()) break;
    fill.push_back(std::move(*c));
  }
  auto start = Context::Clock::now();
  auto conn = dial(Dialer{100 * Millisecond}, Context::Background(), "tcp", l.Address());
  auto took = Context::Clock::now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "dial tcp " + l.Address() + ": i/o timeout");
  EXPECT_GE(took, std::chrono::milliseconds(90));
  // The context's deadline bounds the connect when it comes first.
  Context ctx = Context::Background().WithTimeout(30 * Millisecond);
  start = Context::Clock::now();
  conn = dial(Dialer{10 * Second}, ctx, "tcp", l.Address());
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "dial tcp " + l.Address() + ": i/o timeout");
  EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(5));
}

TEST(Dialer, BadAddressesAreErrors) {
  Dialer d{Second};
  EXPECT_EQ(dial(d, Context::Background(), "tcp", "127.0.0.1").error().Message(),
            "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(dial(d, Context::Background(), "tcp", "127.0.0.1:http").error().Message(),
            "dial tcp: address 127.0.0.1:http: invalid port");
  EXPECT_EQ(dial(d, Context::Background(), "sctp", "127.0.0.1:1").error().Message(),
            "dial sctp: unknown network sctp");
  // A name the resolver does not know: lookup_netns_test.cpp, against a local DNS stub.
}

}  // namespace
}  // namespace platform::net
