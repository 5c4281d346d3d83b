#pragma once

// A scriptable DNS server for tests, on Linux and Windows: answers A and AAAA queries over UDP
// and TCP on one address and port from records the test sets, and counts the queries it gets.
// UDP has a thread of its own; TCP connections are served by the test peers' listener
// (platform/http/testing/peer.h), a thread per open connection.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "platform/errors/errors.h"
#include "platform/http/testing/peer.h"

namespace dnscache::testpeer {

// What the responder knows of one name. A name it knows nothing of gets NXDOMAIN; a known name
// without records of the asked type gets an empty answer.
struct DnsRecords {
  std::vector<std::string> a;     // IPv4 texts
  std::vector<std::string> aaaa;  // IPv6 texts, IPv4-mapped ones ("::ffff:192.0.2.1") included
};

enum class DnsMode {
  Answer,       // answer every query
  Silent,       // read every query, answer none
  TruncateUdp,  // answer UDP queries with the truncation bit and no records, so that the
                // resolver asks again over TCP; answer TCP queries normally
};

class DnsResponder {
 public:
  // Listens on ip:port over UDP and TCP (port 53 needs root on Linux, in practice a private
  // network namespace). An error when either cannot be bound.
  static platform::Result<std::unique_ptr<DnsResponder>> Start(const std::string& ip,
                                                               uint16_t port = 53);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // Names compare without regard to letter case; a trailing "." is ignored.
  void Set(const std::string& name, DnsRecords records);
  void SetMode(DnsMode mode);

  int UdpQueries() const { return udpQueries_.load(); }
  int TcpQueries() const { return tcpQueries_.load(); }

 private:
  DnsResponder();
  void serveUdp();
  void serveTcp(platform::http::httptest::PeerConn& conn);
  // The reply to one query, or an empty text for none.
  std::string reply(const std::string& query, bool overUdp);

  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::udp::endpoint udpSelf_;  // where a datagram wakes serveUdp
  std::atomic<bool> stopping_{false};
  std::thread udpThread_;
  std::unique_ptr<platform::http::httptest::TcpPeer> tcp_;
  std::atomic<int> udpQueries_{0};
  std::atomic<int> tcpQueries_{0};
  std::mutex mu_;
  std::map<std::string, DnsRecords> records_;
  DnsMode mode_ = DnsMode::Answer;
};

}  // namespace dnscache::testpeer
