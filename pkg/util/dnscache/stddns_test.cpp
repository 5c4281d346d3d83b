#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/log_capture.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"

namespace dnscache {
namespace testpeer {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// DnsMode.
void PrintTo(DnsMode mode, std::ostream* os) {
  *os << (mode == DnsMode::Answer ? "Answer" : mode == DnsMode::Silent ? "Silent" : "TruncateUdp");
}
}  // namespace testpeer

namespace {

using platform::Context;
using platform::Millisecond;
using platform::log::Level;
using platform::testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testpeer::DnsMode;
using testpeer::DnsRecords;
using testpeer::DnsResponder;

// The server of the machine's resolver configuration, as the tests write it.
constexpr const char* kConfiguredServer = "127.0.0.2";
// The first DNS server: in the private namespace only an address on `lo`.
constexpr const char* kFirstServer = "8.8.8.8";
// An address with no route in the namespace: every connect to it fails at once.
constexpr const char* kUnroutable = "192.0.2.1";

// Port 53 is needed because the lookup appends ":53" to the first server and the configuration
// file gives no port. A failed start is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value; the caller gets null and has to stop the test itself.
std::unique_ptr<DnsResponder> startResponder(const std::string& ip) {
  auto r = DnsResponder::Start(ip, 53);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Both servers know every name of the table; which one answered shows in its query count.
class StdDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DNSCACHE_REQUIRE_NETNS();
    ASSERT_TRUE(
        WriteFile(dir_.File("resolv.conf"), std::string("nameserver ") + kConfiguredServer + "\n"));
    setResolvConfPath(dir_.File("resolv.conf"));
    SetFirstDnsServer(kFirstServer);
    configured_ = startResponder(kConfiguredServer);
    first_ = startResponder(kFirstServer);
    // The tests dereference both pointers unchecked, so a responder that did not start must end
    // the test here.
    ASSERT_TRUE(configured_ && first_);
  }
  // GoogleTest runs this even when SetUp failed or skipped, when the responders may be null, so it
  // touches nothing but the settings.
  void TearDown() override {
    setResolvConfPath("");
    SetFirstDnsServer("");
  }

  // With the same records on both servers, a lookup that reached the wrong one still succeeds, so
  // a test using this has to check the query counters too.
  void SetEverywhere(const std::string& name, const DnsRecords& records) {
    configured_->Set(name, records);
    first_->Set(name, records);
  }

  platform::testsupport::TempDir dir_;
  // Constructed before SetUp runs, so it is already in place when the lookup logs its warnings.
  testpeer::LogCapture log_;
  std::unique_ptr<DnsResponder> configured_;
  std::unique_ptr<DnsResponder> first_;
};

struct AnswerCase {
  std::string label;
  // In the table rows the first inner list holds the A records and the second the AAAA records.
  DnsRecords records;
  std::vector<std::string> want;  // empty: wantError
  std::string wantError;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

// Each case is combined with each reply mode: five cases and two modes give ten tests.
class StdDnsAnswers : public StdDnsTest,
                      public ::testing::WithParamInterface<std::tuple<AnswerCase, DnsMode>> {};

// The records go to the first server alone, so a right answer already shows that the connection
// was redirected; the counters confirm it.
TEST_P(StdDnsAnswers, KeepsIPv4AndIPv4MappedAnswersOnly) {
  const auto& [c, mode] = GetParam();
  first_->Set("gateway.test", c.records);
  first_->SetMode(mode);

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "gateway.test");

  if (c.wantError.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.wantError);
  }
  // The exact number is left open: an unspecified address family makes c-ares ask for A and AAAA
  // separately, and it may repeat a query.
  EXPECT_GT(first_->UdpQueries(), 0);
  // A truncated UDP reply makes c-ares ask again over TCP, so this shows that the TCP connection
  // was redirected as well.
  if (mode == DnsMode::TruncateUdp) {
    EXPECT_GT(first_->TcpQueries(), 0);
  }
  EXPECT_EQ(configured_->UdpQueries() + configured_->TcpQueries(), 0);
  EXPECT_THAT(log_.Messages(Level::Warning), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StdDnsAnswers,
    ::testing::Combine(
        ::testing::Values(
            AnswerCase{"OneAOneAAAA", {{"192.0.2.10"}, {"2001:db8::10"}}, {"192.0.2.10"}, ""},
            AnswerCase{
                "TwoA", {{"192.0.2.11", "192.0.2.12"}, {}}, {"192.0.2.11", "192.0.2.12"}, ""},
            AnswerCase{"IPv4MappedAAAA", {{}, {"::ffff:192.0.2.20"}}, {"192.0.2.20"}, ""},
            AnswerCase{"SameAddressTwice",
                       {{"192.0.2.30"}, {"::ffff:192.0.2.30"}},
                       {"192.0.2.30", "192.0.2.30"},
                       ""},
            AnswerCase{"AAAAOnly",
                       {{}, {"2001:db8::1", "2001:db8::2"}},
                       {},
                       "no valid IPv4 address from 2 results"}),
        ::testing::Values(DnsMode::Answer, DnsMode::TruncateUdp)),
    [](const auto& info) {
      return std::get<0>(info.param).label +
             (std::get<1>(info.param) == DnsMode::Answer ? "OverUdp" : "OverTcp");
    });

// No responder is given this name. The expected text is built in layers: the prefix of a failed
// standard lookup, then "lookup", the host and c-ares's own wording for the status, so the last
// part depends on the c-ares library.
TEST_F(StdDnsTest, NameThatDoesNotExistNamesHostAndReason) {
  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "missing.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "lookup ip addr failed: lookup missing.test: Domain name not found");
  EXPECT_GT(first_->UdpQueries(), 0);
}

struct FallbackCase {
  std::string label;
  // Used as the setting without change; the lookup appends ":53" even when a port is already
  // there.
  std::string firstServer;
  DnsMode mode;
  // The prefixes of the warning records, one per connection, in order.
  std::vector<std::string> wantWarnings;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.label; }

class StdDnsFallback : public StdDnsTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(StdDnsFallback, WarnsPerConnectionAndTheConfiguredServerAnswers) {
  const FallbackCase& c = GetParam();
  // Replaces the value from SetUp. The connect hook reads the setting at each connect, so it must
  // be in place before the lookup starts.
  SetFirstDnsServer(c.firstServer);
  SetEverywhere("gateway.test", {{"192.0.2.40"}, {}});
  configured_->SetMode(c.mode);

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "gateway.test");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("192.0.2.40"));
  // The fixture's first server is still running and knows the name, but the setting no longer
  // points to it, so it must see no query.
  EXPECT_EQ(first_->UdpQueries() + first_->TcpQueries(), 0);
  EXPECT_GT(configured_->UdpQueries(), 0);
  std::vector<std::string> warnings = log_.Messages(Level::Warning);
  // Stops the test on a different count, since the loop below indexes both lists with the same i.
  ASSERT_EQ(warnings.size(), c.wantWarnings.size()) << ::testing::PrintToString(warnings);
  for (size_t i = 0; i < warnings.size(); ++i)
    EXPECT_THAT(warnings[i], StartsWith(c.wantWarnings[i]));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StdDnsFallback,
    ::testing::Values(
        FallbackCase{"NoRouteOverUdp",
                     kUnroutable,
                     DnsMode::Answer,
                     {"dial first dns server 192.0.2.1 failed (will try default 127.0.0.2:53): "
                      "dial udp 192.0.2.1:53: connect: network is unreachable"}},
        // The UDP answer is truncated, so the resolver opens a TCP connection as well: each
        // connection tries the first server again and warns again.
        FallbackCase{"NoRouteOverUdpThenTcp",
                     kUnroutable,
                     DnsMode::TruncateUdp,
                     {"dial first dns server 192.0.2.1 failed (will try default 127.0.0.2:53): "
                      "dial udp 192.0.2.1:53: connect: network is unreachable",
                      "dial first dns server 192.0.2.1 failed (will try default 127.0.0.2:53): "
                      "dial tcp 192.0.2.1:53: connect: network is unreachable"}},
        FallbackCase{"ServerWithPort",
                     "8.8.8.8:5353",
                     DnsMode::Answer,
                     {"dial first dns server 8.8.8.8:5353 failed (will try default 127.0.0.2:53): "
                      "dial udp"}},
        FallbackCase{"IPv6Server",
                     "2001:db8::53",
                     DnsMode::Answer,
                     {"dial first dns server 2001:db8::53 failed (will try default 127.0.0.2:53): "
                      "dial udp"}}),
    [](const auto& info) { return info.param.label; });

// c-ares opens IPv6 sockets for an IPv6 server; they reach the IPv4 first server through its
// IPv4-mapped address, over UDP and TCP alike, without a fall-back.
TEST_F(StdDnsTest, IPv6SocketsReachTheFirstServer) {
  // Overwrites the file written by SetUp. The path setting stays valid, and the file is read when
  // the lookup creates its channel, so the change takes effect in time.
  ASSERT_TRUE(WriteFile(dir_.File("resolv.conf"), "nameserver ::1\n"));
  first_->Set("gateway.test", {{"192.0.2.41"}, {}});
  // Truncation forces a TCP connection after the UDP one, so a single lookup covers both socket
  // kinds.
  first_->SetMode(DnsMode::TruncateUdp);

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "gateway.test");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("192.0.2.41"));
  EXPECT_GT(first_->UdpQueries(), 0);
  EXPECT_GT(first_->TcpQueries(), 0);
  EXPECT_THAT(log_.Messages(Level::Warning), IsEmpty());
}

// A first DNS server with no TCP: it answers every UDP query truncated, and nothing listens on
// its TCP port. UDP is served here, TCP is refused.
class UdpOnlyTruncatingServer {
 public:
  // Socket errors end up in Ok() instead of an exception, and each step runs only if the one
  // before succeeded. The socket is bound before the thread starts, so queries sent right after
  // construction wait in its queue.
  explicit UdpOnlyTruncatingServer(const std::string& ip) : socket_(ioc_) {
    namespace aip = boost::asio::ip;
    boost::system::error_code ec;
    socket_.open(aip::udp::v4(), ec);
    if (!ec) socket_.bind({aip::make_address(ip), 53}, ec);
    // A blocking receive would keep the thread from seeing stop_, and the destructor's join would
    // hang.
    if (!ec) socket_.non_blocking(true, ec);
    ok_ = !ec;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, as the loop ends on nothing else. When the set-up failed
  // there is no thread, hence the joinable check.
  ~UdpOnlyTruncatingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Ok() const { return ok_; }
  int Queries() const { return queries_.load(); }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
      // Having no datagram waiting is reported as an error too; every error is met with a short
      // pause and another look at stop_.
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // A DNS header is 12 bytes long; anything shorter is dropped uncounted, so the flag bytes
      // changed below belong to the received message.
      if (n < 12) continue;
      ++queries_;
      // The query itself, made an answer with the truncation bit and no records.
      buf[2] = static_cast<char>(0x83);  // response, truncated, recursion desired
      buf[3] = static_cast<char>(0x80);  // recursion available, no error
      // The query's id and question go back unchanged, which lets c-ares match the reply to its
      // query.
      socket_.send_to(boost::asio::buffer(buf, n), from, 0, ec);
    }
  }

  // Declared before the socket, which is constructed on it and has to be destroyed first.
  boost::asio::io_context ioc_;
  boost::asio::ip::udp::socket socket_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Raised by the serving thread while the test thread may read it.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The UDP answer of the first server is truncated and its TCP port refuses the connection: the
// TCP connection warns once, and the resolver's next TCP connection goes to the configured
// server, which answers.
TEST_F(StdDnsTest, FirstServerRefusingTcpFallsBackForTcpOnly) {
  // Needs an address of its own: the configured responder already holds port 53 on 127.0.0.2.
  UdpOnlyTruncatingServer first("127.0.0.3");
  ASSERT_TRUE(first.Ok());
  SetFirstDnsServer("127.0.0.3");
  configured_->Set("gateway.test", {{"192.0.2.42"}, {}});

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "gateway.test");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("192.0.2.42"));
  EXPECT_GT(first.Queries(), 0);
  // The UDP connect to the first server succeeded, so UDP never fell back; only the refused TCP
  // connect did.
  EXPECT_EQ(configured_->UdpQueries(), 0);
  EXPECT_GT(configured_->TcpQueries(), 0);
  // Exactly one warning: after the refusal the configured server is marked as direct, and the next
  // TCP socket connects to it without trying 127.0.0.3.
  EXPECT_THAT(log_.Messages(Level::Warning),
              ElementsAre("dial first dns server 127.0.0.3 failed (will try default "
                          "127.0.0.2:53): dial tcp 127.0.0.3:53: connect: connection refused"));
}

// The fall-back depends on the connect, not on an answer. Connecting a UDP socket to a silent
// server succeeds, so the lookup waits until its 300 ms are over.
TEST_F(StdDnsTest, SilentFirstServerGetsNoFallbackAndTheDeadlineEndsTheLookup) {
  SetEverywhere("gateway.test", {{"192.0.2.50"}, {}});
  first_->SetMode(DnsMode::Silent);

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(300 * Millisecond), "gateway.test");

  ASSERT_FALSE(got.ok());
  // Cancelling at the deadline also gives the lookup a c-ares status, but the passed deadline
  // takes precedence in the error text.
  EXPECT_EQ(got.error().Message(), "lookup ip addr failed: lookup gateway.test: i/o timeout");
  EXPECT_GT(first_->UdpQueries(), 0);
  EXPECT_EQ(configured_->UdpQueries() + configured_->TcpQueries(), 0);
  EXPECT_THAT(log_.Messages(Level::Warning), IsEmpty());
}

// An expired context is turned away before a channel exists, with the same text as a time-out on
// the way.
TEST_F(StdDnsTest, PassedDeadlineSendsNothing) {
  SetEverywhere("gateway.test", {{"192.0.2.60"}, {}});
  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(platform::Duration(0)), "gateway.test");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "lookup ip addr failed: lookup gateway.test: i/o timeout");
  EXPECT_EQ(first_->UdpQueries() + configured_->UdpQueries(), 0);
  EXPECT_THAT(log_.Messages(Level::Warning), IsEmpty());
}

TEST_F(StdDnsTest, EmptySettingAsksTheBuiltInFirstServer) {
  // Frees port 53 on the fixture's first address in case the built-in server is the same one. From
  // here on first_ is null, so SetEverywhere must not be called.
  first_.reset();
  auto builtIn = DnsResponder::Start(std::string(kDefaultFirstDnsServer), 53);
  if (!builtIn.ok()) {
    GTEST_SKIP() << "the built-in first DNS server " << kDefaultFirstDnsServer
                 << " is not an address on lo in this namespace";
  }
  (*builtIn)->Set("gateway.test", {{"192.0.2.70"}, {}});
  // Undoes the value from SetUp so that the lookup takes the built-in default.
  SetFirstDnsServer("");

  auto got =
      ResolveHostByStdDns(Context::Background().WithTimeout(10 * platform::Second), "gateway.test");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre("192.0.2.70"));
  EXPECT_GT((*builtIn)->UdpQueries(), 0);
  EXPECT_EQ(configured_->UdpQueries(), 0);
}

// The attempts a resolver file gives, read as the system's resolver reads its options lines.
TEST(ResolverAttempts, TakeTheLastAttemptsOfTheOptionsLinesWithinOneToFive) {
  struct Case {
    std::string conf;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {"", 2},
           {"nameserver 127.0.0.2\n", 2},
           {"nameserver 127.0.0.2\noptions attempts:1\n", 1},
           {"options timeout:1 attempts:3 rotate\n", 3},
           {"options\tndots:2\tattempts:4", 4},  // tabs, and no line end
           {"options attempts:1\r\n", 1},
           {"options attempts:1\noptions attempts:3\n", 3},  // the last one counts
           {"options attempts:3 attempts:1\n", 1},
           {"options attempts:9\n", 5},
           {"options attempts:12345678901234567890\n", 5},
           {"options attempts:0\n", 1},
           {"options attempts:\n", 1},
           {"options attempts:x\n", 1},
           {"options timeout:3\n", 2},
           {"# options attempts:1\n", 2},
           {" options attempts:1\n", 2},  // options lines begin the line
           {"optionsattempts:1\n", 2},
           {"options retry:1\n", 2},  // c-ares's own name, which the system's resolver ignores
           {"search example.test attempts:1\n", 2},
       }) {
    EXPECT_EQ(resolverAttempts(c.conf), c.want) << ::testing::PrintToString(c.conf);
  }
}

}  // namespace
}  // namespace dnscache
