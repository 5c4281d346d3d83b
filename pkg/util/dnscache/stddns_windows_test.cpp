// Standard DNS through c-ares on Windows: the socket hooks (Winsock sockets, a connection made
// in place on c-ares's own socket, the answer reported as coming from the server c-ares asked)
// against the tests' DNS responder on 127.0.0.1:53. The resolver's own servers are set to
// 127.0.0.2, where nothing answers, so that nothing goes to the machine's configured resolver
// and only the redirect to the first DNS server can find the answer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/dnscache.h"
#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "platform/context/context.h"

namespace dnscache {
namespace {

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
  // Binding fails (and the test skips) where port 53 is taken or not ours to take.
  auto started = testpeer::DnsResponder::Start("127.0.0.1", 53);
  if (!started.ok()) {
    GTEST_SKIP() << "127.0.0.1:53 cannot be bound here: " << started.error().Message();
  }
  testpeer::DnsResponder& responder = **started;
  responder.Set("gw.test", {.a = {"192.0.2.7"}});
  auto queries = [&] { return responder.UdpQueries() + responder.TcpQueries(); };

  auto ctx = platform::Context::Background().WithTimeout(20 * platform::Second);
  auto ips = ResolveHostByStdDns(ctx, "gw.test");
  ASSERT_TRUE(ips.ok()) << ips.error().Message();
  EXPECT_EQ(*ips, std::vector<std::string>{"192.0.2.7"});
  int asked = queries();
  EXPECT_GE(asked, 1);

  auto unknown = ResolveHostByStdDns(ctx, "other.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message().rfind("lookup ip addr failed: lookup other.test: ", 0), 0u)
      << unknown.error().Message();
  EXPECT_GT(queries(), asked);
}

}  // namespace
}  // namespace dnscache
