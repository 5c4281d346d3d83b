#include "platform/http/testing/testing.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace platform::http::httptest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Polls until the server's connection threads number `want`, for at most 10 s; the last count.
int waitForThreads(const TestServer& server, int want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n;
  while ((n = server.Threads()) != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

tcp::socket connectTo(const TestServer& server) {
  tcp::socket s(PeerContext());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.Port()));
  return s;
}

// One request and its whole answer on a new connection, which the client then closes.
void exchange(const TestServer& server) {
  tcp::socket s = connectTo(server);
  asio::write(s, asio::buffer(std::string("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")));
  const std::string want = Reply(200, "ok");
  std::string got(want.size(), '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got, want);
}

// A long-running server keeps threads only for the connections that are open: each finished
// connection's thread is joined at once, not when the server goes.
TEST(TestServerThreads, FinishedConnectionsLeaveNoThreads) {
  TestServer server(ServerOptions{.tls = false},
                    Respond([](const ReceivedRequest&) { return Reply(200, "ok"); }));
  tcp::socket held = connectTo(server);
  constexpr int kShort = 50;
  for (int i = 0; i < kShort; ++i) exchange(server);
  EXPECT_EQ(waitForThreads(server, 1), 1);  // the held connection's
  EXPECT_EQ(server.Connections(), kShort + 1);

  held.close();
  EXPECT_EQ(waitForThreads(server, 0), 0);
  exchange(server);  // and it still serves
  EXPECT_EQ(waitForThreads(server, 0), 0);
}

#ifndef _WIN32
// Stopping wakes a handler blocked on its connection, whatever it waits for. Not under Wine,
// where shutting a socket down does not wake a receive blocked on it (as before the peers moved
// to Asio): a Windows test must close its client end first.
TEST(TestServerThreads, StoppingUnblocksHeldConnections) {
  auto server = std::make_unique<TestServer>(ServerOptions{.tls = false},
                                             [](ServerConn& c) { c.Hold(); });
  tcp::socket a = connectTo(*server);
  tcp::socket b = connectTo(*server);
  EXPECT_EQ(waitForThreads(*server, 2), 2);
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // joins both handlers
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
#endif

}  // namespace
}  // namespace platform::http::httptest
