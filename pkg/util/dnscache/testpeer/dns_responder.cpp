/*
 * Answers DNS queries over UDP and TCP from records held in memory. Start binds the UDP socket,
 * starts the TCP listener and launches the UDP thread last. serveUdp and serveTcp differ in
 * transport and framing, but both count a query and pass its bytes to reply, which parses the
 * question and builds the answer. Set and SetMode may be called while queries arrive, because mu_
 * guards the records and the mode, while the counters and stopping_ are atomics.
 */
#include "pkg/util/dnscache/testpeer/dns_responder.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/net.h"
#include "platform/net/socket.h"
#include "platform/text/strings.h"

namespace dnscache::testpeer {
namespace {

using platform::Error;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

// Both Set and reply pass names through here, so the stored key and the looked-up name agree:
// "GW.Test." becomes "gw.test". One trailing dot is dropped, no more.
std::string canonical(std::string name) {
  name = platform::text::ToLower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Big-endian read. The casts to uint8_t matter where char is signed: a byte such as 0xc0 would
// otherwise sign-extend and spoil the upper bits. The caller must make sure that at + 1 lies
// inside the text.
uint16_t get16(const std::string& in, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(in[at]) << 8) |
                               static_cast<uint8_t>(in[at + 1]));
}

}  // namespace

DnsResponder::DnsResponder() : udp_(platform::http::httptest::PeerContext()) {}

platform::Result<std::unique_ptr<DnsResponder>> DnsResponder::Start(const std::string& ip,
                                                                    uint16_t port) {
  using boost::asio::ip::udp;
  auto addr = platform::http::httptest::ParsePeerAddress(ip);
  if (!addr.ok()) return Error::Format("dns responder: bad address {}", ip);
  const std::string where = platform::net::JoinHostPort(ip, std::to_string(port));
  std::unique_ptr<DnsResponder> r(new DnsResponder());
  const udp::endpoint at(*addr, port);
  boost::system::error_code ec;
  r->udp_.open(at.protocol(), ec);
  // The result is dropped on purpose: a failure here does not stop the responder from starting.
  if (!ec) (void)platform::net::SetNotInherited(r->udp_.native_handle());
  if (!ec) r->udp_.bind(at, ec);
  // Each step above runs only while ec is clear, so this one check reports the first failure of
  // open or bind.
  if (ec) return Error::New(fmt::format("dns responder bind {}: {}", where, ec.message()), ec.value());
  r->udpSelf_ = udp::endpoint(platform::http::httptest::SelfAddress(*addr), port);
  // The raw pointer stays good when r is returned, since moving a unique_ptr does not move the
  // object it owns.
  auto tcp = platform::http::httptest::TcpPeer::Listen(
      ip, port, [p = r.get()](platform::http::httptest::PeerConn& c) { p->serveTcp(c); });
  if (!tcp.ok()) return Error::Wrap(tcp.error(), "dns responder");
  r->tcp_ = std::move(*tcp);
  r->udpThread_ = std::thread([p = r.get()] { p->serveUdp(); });
  return r;
}

DnsResponder::~DnsResponder() {
  if (tcp_) tcp_->Stop();
  // Not joinable when Start gave up before launching the thread; then there is no receive to wake.
  if (udpThread_.joinable()) {
    // A datagram of our own wakes the blocked receive on every system.
    stopping_ = true;
    boost::asio::ip::udp::socket wake(platform::http::httptest::PeerContext());
    boost::system::error_code ec;
    wake.open(udpSelf_.protocol(), ec);
    if (!ec) wake.send_to(boost::asio::buffer("", 0), udpSelf_, 0, ec);
    udpThread_.join();
  }
}

// Replaces all that was stored for the name, both address lists, rather than adding to it.
void DnsResponder::Set(const std::string& name, DnsRecords records) {
  std::lock_guard lock(mu_);
  records_[canonical(name)] = std::move(records);
}

void DnsResponder::SetMode(DnsMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

// Works on the bare DNS message, without the TCP length prefix. An A query for "gw.test" has
// labels of 2 and 4 bytes, so at goes 12, 15, 20; the type is read at 21 and the question ends at
// 25. With one IPv4 record the reply is 25 + 16 = 41 bytes.
std::string DnsResponder::reply(const std::string& query, bool overUdp) {
  // The header takes 12 bytes and the question count sits at offset 4; only queries with exactly
  // one question are answered.
  if (query.size() < 12 || get16(query, 4) != 1) return {};
  // The question: labels up to the root, then type and class.
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    size_t label = static_cast<uint8_t>(query[at]);
    // Plain labels have at most 63 bytes; larger length bytes, compression pointers among them,
    // are refused. The second test keeps append from taking a label cut short by the end of the
    // query.
    if (label > 63 || at + 1 + label > query.size()) return {};
    if (!name.empty()) name.push_back('.');
    name.append(query, at + 1, label);
    at += 1 + label;
  }
  // The loop also ends when the bytes run out before a root label, so this check covers that case
  // as well as a missing type or class.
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
    // The last branch is a temporary, which makes the whole expression a copied vector; binding it
    // to a const reference keeps it alive through the loop.
    const auto& texts = qtype == kTypeA      ? it->second.a
                        : qtype == kTypeAAAA ? it->second.aaaa
                                             : std::vector<std::string>{};
    for (const std::string& text : texts) {
      // IPv4 texts in A records, IPv6 texts (IPv4-mapped ones included) in AAAA records.
      boost::system::error_code ec;
      const auto addr = boost::asio::ip::make_address(text, ec);
      if (ec) continue;
      if (qtype == kTypeA && addr.is_v4()) {
        const auto bytes = addr.to_v4().to_bytes();
        rdatas.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else if (qtype == kTypeAAAA && addr.is_v6()) {
        const auto bytes = addr.to_v6().to_bytes();
        rdatas.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    }
  }

  std::string out;
  out.append(query, 0, 2);  // id
  // Response, authoritative and recursion-available bits, with the recursion-desired bit copied
  // from the query. A query with flags 0x0100 gets 0x8580 for a known name and 0x8583 for an
  // unknown one.
  uint16_t flags = 0x8000 | 0x0400 | (get16(query, 2) & 0x0100) | 0x0080 | rcode;
  if (truncate) flags |= 0x0200;
  put16(out, flags);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(rdatas.size()));
  // No authority or additional records, even if the query carried some: only its question is
  // copied back.
  put16(out, 0);
  put16(out, 0);
  out.append(query, 12, questionEnd - 12);
  for (const std::string& rdata : rdatas) {
    put16(out, 0xc00c);  // the name of the question
    put16(out, qtype);
    put16(out, 1);  // IN
    // The TTL is a 32-bit field, written as two halves: 0, then 60.
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
  }
  return out;
}

void DnsResponder::serveUdp() {
  char buf[4096];
  while (!stopping_) {
    boost::asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const size_t n = udp_.receive_from(boost::asio::buffer(buf), from, 0, ec);
    if (stopping_) return;
    // Windows reports an ICMP port unreachable for an earlier reply as an error here.
    if (ec || n == 0) continue;
    // Counted before reply looks at it, so queries left unanswered in Silent mode count too.
    udpQueries_.fetch_add(1);
    std::string answer = reply(std::string(buf, n), true);
    if (!answer.empty()) udp_.send_to(boost::asio::buffer(answer), from, 0, ec);
  }
}

void DnsResponder::serveTcp(platform::http::httptest::PeerConn& conn) {
  std::string pending;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = conn.socket.read_some(boost::asio::buffer(buf), ec);
    if (ec || n == 0 || conn.peer.Stopping()) return;
    pending.append(buf, n);
    // Each TCP message follows a two-byte length, and a read may end inside a message or hold
    // several. A 25-byte query is taken once 27 bytes are pending; what follows it stays for the
    // next round.
    while (pending.size() >= 2 && pending.size() >= 2u + get16(pending, 0)) {
      size_t size = get16(pending, 0);
      std::string query = pending.substr(2, size);
      pending.erase(0, 2 + size);
      tcpQueries_.fetch_add(1);
      std::string answer = reply(query, false);
      if (answer.empty()) continue;
      std::string framed;
      put16(framed, static_cast<uint16_t>(answer.size()));
      framed += answer;
      boost::asio::write(conn.socket, boost::asio::buffer(framed), ec);
      if (ec) return;
    }
  }
}

}  // namespace dnscache::testpeer
