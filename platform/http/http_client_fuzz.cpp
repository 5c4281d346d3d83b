// The HTTP client's response handling against a peer that writes the fuzz bytes and closes.
//
// The first byte chooses the mode (bit 0: direct, or an https request through a proxy whose
// CONNECT reply is the rest) and the method (bits 1-2: GET, HEAD, POST with a body, GET); the
// rest is what the peer writes on every connection made to it, after which it shuts its side
// down and waits for the client to close. The dial function connects only to the peer, a
// listening socket on 127.0.0.1 made once per process: an address whose host is anything else
// (a redirect's Location, say) is refused, so nothing ever leaves loopback. Inputs up to 64 KiB
// (fuzz/http_client.options); each exchange is bounded by a 200 ms overall time-out.
// Properties:
// - Client::Do never throws and no step fails with "internal error";
// - a body is never longer than the client's maxBodySize, and exactly that long when truncated;
// - every error text is `<Method> "<url>": <cause>` with a cause from docs/errors.md's table,
//   and a body error is one of the body-reading causes;
// - no connection is made anywhere but to the peer on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/net/net.h"

namespace {

namespace http = platform::http;
namespace net = platform::net;

constexpr size_t kMaxBody = 4096;
constexpr int kMaxDials = 16;  // the first request, ten redirects, a retry: fewer than this

void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) {
    std::fprintf(stderr, "http_client_fuzz: property violated: %s: %.*s\n", what,
                 static_cast<int>(shown.size()), shown.data());
    std::abort();
  }
}

void setTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The peer's listening socket on 127.0.0.1, made once.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
                ::listen(fd, 16) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0,
            "a listening socket on 127.0.0.1");
    port = ntohs(a.sin_port);
  }
};

Listener& listener() {
  static Listener l;
  return l;
}

// One connection's peer: the reply, then end of stream; the request is read (and dropped) until
// the client closes, so that closing never resets the connection under the client's feet.
void serve(int fd, std::string_view reply) {
  setTimeouts(fd, 300);
  size_t at = 0;
  while (at < reply.size()) {
    ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

struct Exchange {
  std::string_view reply;
  std::vector<std::thread> peers;
  int dials = 0;
};
Exchange* current = nullptr;

platform::Result<net::TcpSocket> dial(const platform::Context&, boost::asio::io_context& ioc,
                                      std::string_view network, std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (network != "tcp" || !split.ok() || split->first != "127.0.0.1" ||
      current->dials >= kMaxDials) {
    // Anything but the peer is refused before a socket exists.
    return platform::Error::New("dial tcp " + std::string(address) + ": refused (fuzz)");
  }
  ++current->dials;
  net::TcpSocket socket(ioc);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(),
                  static_cast<uint16_t>(listener().port)},
                 ec);
  require(!ec, "connect to the peer");
  int peer = ::accept(listener().fd, nullptr, nullptr);
  require(peer >= 0, "accept the connection");
  current->peers.emplace_back(serve, peer, current->reply);
  return socket;
}

std::shared_ptr<http::Transport> makeTransport(bool viaProxy) {
  http::TransportOptions opts;
  opts.maxIdleConns = 0;
  opts.idleConnTimeout = platform::Duration(0);
  opts.tlsHandshakeTimeout = 100 * platform::Millisecond;
  opts.dial = dial;
  if (viaProxy) {
    std::string proxy = "http://127.0.0.1:" + std::to_string(listener().port);
    opts.proxy = [proxy](const http::Request&) -> platform::Result<std::string> { return proxy; };
  } else {
    opts.proxy = nullptr;
  }
  return std::make_shared<http::Transport>(std::move(opts));
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) return true;
  }
  return false;
}

bool isBodyCause(std::string_view cause) {
  return cause == "timeout reading body" || cause == "unexpected EOF" ||
         startsWithAny(cause, {"gzip: ", "malformed HTTP response: ", "read tcp "});
}

// docs/errors.md's causes, as they can arise here.
bool isCause(std::string_view cause) {
  if (cause.starts_with("proxyconnect tcp: ")) {
    cause.remove_prefix(18);
    return startsWithAny(cause, {"proxy answered ", "malformed HTTP response: ", "read tcp ",
                                 "write tcp ", "dial tcp "}) ||
           cause == "unexpected EOF" || cause == "timeout awaiting CONNECT response" ||
           cause == "timeout writing CONNECT request";
  }
  return isBodyCause(cause) || cause == "timeout awaiting response headers" ||
         cause == "timeout writing request" || cause == "TLS handshake timeout" ||
         cause == "stopped after 10 redirects" || cause == "no Host in request URL" ||
         startsWithAny(cause, {"dial tcp ", "write tcp ", "tls: handshake: ",
                               "tls: certificate verify failed: ", "failed to parse Location header ",
                               "unsupported protocol scheme ", "parse \""});
}

// `<Op> "<url>": <cause>`: the cause, or the whole text when it is not of that form.
std::string_view causeOf(std::string_view msg, std::string_view op, bool& framed) {
  framed = false;
  if (!msg.starts_with(op) || msg.substr(op.size()).substr(0, 2) != " \"") return msg;
  for (size_t i = op.size() + 2; i < msg.size(); ++i) {
    if (msg[i] == '\\') {
      ++i;
    } else if (msg[i] == '"') {
      if (msg.substr(i + 1, 2) != ": ") return msg;
      framed = true;
      return msg.substr(i + 3);
    }
  }
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  static const std::shared_ptr<http::Transport> direct = makeTransport(false);
  static const std::shared_ptr<http::Transport> proxied = makeTransport(true);
  const bool viaProxy = (bytes[0] & 1) != 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "GET"};
  static constexpr std::string_view kOps[] = {"Get", "Head", "Post", "Get"};
  const int m = (bytes[0] >> 1) & 3;

  Exchange x;
  x.reply = std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  current = &x;
  http::Client client(viaProxy ? proxied : direct, 200 * platform::Millisecond);
  client.maxBodySize = kMaxBody;
  const std::string url = viaProxy ? "https://api.example.test/v1/ping"
                                   : "http://127.0.0.1:" + std::to_string(listener().port) + "/v1/ping";
  auto req = http::NewRequest(platform::Context::Background(), kMethods[m], url,
                              m == 2 ? std::string("{\"probe\":1}") : std::string());
  require(req.ok(), "the request is valid");
  platform::Result<http::Response> resp = platform::Error::New("not sent");
  try {
    resp = client.Do(*req);
  } catch (const std::exception& e) {
    require(false, "Do never throws", e.what());
  }
  current = nullptr;
  for (auto& t : x.peers) t.join();

  if (resp.ok()) {
    require(!viaProxy, "no answer comes through a tunnel to a peer that speaks no TLS");
    if (resp->body.ok()) {
      require(resp->body->size() <= kMaxBody, "a body is at most maxBodySize");
      require(!resp->bodyTruncated || resp->body->size() == kMaxBody,
              "a truncated body holds exactly maxBodySize");
    } else {
      require(isBodyCause(resp->body.error().Message()), "a body error is a body cause",
              resp->body.error().Message());
    }
  } else {
    const std::string& msg = resp.error().Message();
    bool framed;
    std::string_view cause = causeOf(msg, kOps[m], framed);
    // A 301-303 turns POST into GET for the next request.
    if (!framed && m == 2) cause = causeOf(msg, "Get", framed);
    require(framed, "an error names the request", msg);
    require(isCause(cause), "an error's cause is in the vocabulary", msg);
  }
  return 0;
}
