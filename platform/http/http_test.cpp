#include "platform/http/http.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

#include "platform/http/conn.h"
#include "platform/http/internal.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ht = platform::http::httptest;
using platform::testsupport::TempDir;

// Certificates for the whole test program. SSL_CERT_FILE must name the trusted CA before the
// first transport makes its TLS settings.
struct Certs {
  Certs()
      : trusted(*ht::MakeTestCerts(dir.Path(), {"good.test"}, {"127.0.0.1"})),
        untrusted(*ht::MakeTestCerts(otherDir.Path(), {"good.test"}, {})) {}

  TempDir dir;
  TempDir otherDir;
  ht::TestCerts trusted;    // good.test, 127.0.0.1; its CA is trusted
  ht::TestCerts untrusted;  // good.test; signed by a CA nobody trusts
};

// Made once; its directories go at exit with the other statics (the files are read only when a
// transport is made).
Certs& certs() {
  static Certs c;
  return c;
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", certs().trusted.caFile.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
    for (const char* v :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new Env);

ht::ServerOptions tlsOptions(const ht::TestCerts& c = certs().trusted) {
  return ht::ServerOptions{
      .tls = true, .handshake = true, .certFile = c.certFile, .keyFile = c.keyFile};
}

// A transport whose dial function sends every connection to one server and records the
// addresses it was asked for.
// The other settings are the caller's.
struct Routed {
  std::shared_ptr<std::vector<std::string>> dialled = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Transport> transport;

  explicit Routed(std::string to, TransportOptions options = {}) {
    options.dial = [to, d = dialled, mu = mu](const Context& ctx, boost::asio::io_context& ioc,
                                              std::string_view network, std::string_view address) {
      {
        std::lock_guard lock(*mu);
        d->emplace_back(address);
      }
      return net::Dialer{Second}.Dial(ctx, ioc, network, to);
    };
    transport = std::make_shared<Transport>(std::move(options));
  }
};

Result<Response> send(Client& c, std::string_view method, std::string_view url,
                      std::string body = {}) {
  auto req = NewRequest(Context::Background(), method, url, std::move(body));
  if (!req.ok()) return req.error();
  return c.Do(*req);
}

std::string bodyOf(const Result<Response>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  if (!r->body.ok()) return "body error: " + r->body.error().Message();
  return *r->body;
}

// --- framing -----------------------------------------------------------------------------

struct FramingCase {
  std::string name;
  bool tls;
  std::string raw;  // the whole response; the server closes afterwards
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, ReadsTheWholeBody) {
  const FramingCase& fc = GetParam();
  ht::ServerOptions opts = fc.tls ? tlsOptions() : ht::ServerOptions{.tls = false};
  ht::TestServer server(opts, [&](ht::ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    conn.Write(fc.raw);
    conn.Abort();
  });
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", std::string(fc.tls ? "https" : "http") + "://good.test/x");
  EXPECT_EQ(bodyOf(resp), "hello, world");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Framing,
    ::testing::Values(FramingCase{"TlsContentLength", true,
                                  "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello, world"},
                      FramingCase{"TlsChunked", true,
                                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                                  "chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n"},
                      FramingCase{"TlsCloseDelimitedWithoutCloseNotify", true,
                                  "HTTP/1.1 200 OK\r\n\r\nhello, world"},
                      FramingCase{"PlainCloseDelimited", false,
                                  "HTTP/1.1 200 OK\r\n\r\nhello, world"},
                      FramingCase{"AfterInterimResponse", true,
                                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                                  "12\r\n\r\nhello, world"}),
    [](const auto& info) { return info.param.name; });

TEST(Client, ReadsFiftyMegabytes) {
  const std::string big(50 << 20, 'x');
  ht::TestServer server(
      tlsOptions(), ht::Respond([&](const ht::ReceivedRequest&) { return ht::Reply(200, big); }));
  Routed r(server.Address());
  Client client(r.transport, 60 * Second);
  auto resp = send(client, "GET", "https://good.test/big");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->body.ok()) << resp->body.error().Message();
  EXPECT_EQ(resp->body->size(), big.size());
  EXPECT_EQ(*resp->body, big);
}

TEST(Client, TruncatedLengthBodyIsUnexpectedEof) {
  ht::TestServer server(tlsOptions(), [](ht::ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    conn.Abort();
  });
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/");
  EXPECT_EQ(bodyOf(resp), "body error: unexpected EOF");
}

// --- what a peer decides: lengths and sizes ------------------------------------------------

TEST(Limits, HugeDeclaredLengthReservesNothing) {
  ht::TestServer server(tlsOptions(), [](ht::ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nx");
    conn.Abort();
  });
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/");
  EXPECT_EQ(bodyOf(resp), "body error: unexpected EOF");
}

struct BodyLimitCase {
  std::string name;
  std::string raw;  // the whole response
  size_t limit;
  std::string wantBody;
  bool wantTruncated;
};

std::string rawWith(std::string_view headers, std::string_view body) {
  return "HTTP/1.1 200 OK\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

class BodyLimit : public ::testing::TestWithParam<BodyLimitCase> {};

TEST_P(BodyLimit, StopsReadingAtTheLimitAndClosesTheConnection) {
  const BodyLimitCase& bc = GetParam();
  ht::TestServer server(tlsOptions(),
                        ht::Respond([&](const ht::ReceivedRequest&) { return bc.raw; }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  client.maxBodySize = bc.limit;
  for (int i = 0; i < 2; ++i) {
    auto resp = send(client, "GET", "https://good.test/");
    EXPECT_EQ(bodyOf(resp), bc.wantBody);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->bodyTruncated, bc.wantTruncated);
  }
  // A cut body leaves the rest on the wire: its connection never goes back to the pool.
  EXPECT_EQ(server.Connections(), bc.wantTruncated ? 2 : 1);
}

const std::string kTenThousand(10000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, BodyLimit,
    ::testing::Values(
        BodyLimitCase{"LongerThanTheLimit", rawWith("Content-Length: 10000\r\n", kTenThousand), 100,
                      std::string(100, 'a'), true},
        BodyLimitCase{"ExactlyTheLimit", rawWith("Content-Length: 100\r\n", std::string(100, 'a')),
                      100, std::string(100, 'a'), false},
        BodyLimitCase{"NoLimit", rawWith("Content-Length: 10000\r\n", kTenThousand), 0,
                      kTenThousand, false},
        BodyLimitCase{
            "Chunked",
            rawWith("Transfer-Encoding: chunked\r\n", "2710\r\n" + kTenThousand + "\r\n0\r\n\r\n"),
            100, std::string(100, 'a'), true},
        BodyLimitCase{"GzipCountsDecodedBytes",
                      rawWith("Content-Encoding: gzip\r\nContent-Length: " +
                                  std::to_string(ht::Gzip(kTenThousand).size()) + "\r\n",
                              ht::Gzip(kTenThousand)),
                      100, std::string(100, 'a'), true}),
    [](const auto& info) { return info.param.name; });

TEST(Limits, GzipBombStopsInflatingAtTheLimit) {
  // About 2 MB on the wire that would decode to 2 GiB.
  static const std::string bomb = ht::GzipZeros(uint64_t{2} << 30);
  ASSERT_LT(bomb.size(), 4u << 20);
  ht::TestServer server(tlsOptions(), ht::Respond([&](const ht::ReceivedRequest&) {
                          return ht::Reply(200, bomb, "Content-Encoding: gzip\r\n");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 20 * Second);
  client.maxBodySize = 1 << 20;
  auto resp = send(client, "GET", "https://good.test/");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_TRUE(resp->body.ok()) << resp->body.error().Message();
  EXPECT_TRUE(resp->bodyTruncated);
  EXPECT_EQ(resp->body->size(), 1u << 20);
  EXPECT_EQ(resp->body->find_first_not_of('\0'), std::string::npos);
}

TEST(Limits, ExceptionInTheClientIsTheErrorOfItsStep) {
  TransportOptions options;
  options.dial = [](const Context&, boost::asio::io_context&, std::string_view,
                    std::string_view) -> Result<net::TcpSocket> {
    throw std::runtime_error("boom");
  };
  auto transport = std::make_shared<Transport>(std::move(options));
  Client client(transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/x");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"https://good.test/x\": internal error: boom");
}

// A library call that throws while the TLS settings are made (an entropy source that fails, as
// under a Wine prefix without its crypto provider) fails that request; the next request tries
// again and ends too. A once-only initialisation whose callable threw could leave every later
// caller waiting for ever, so each request runs under a bounded wait.
TEST(Limits, FailedTlsSettingsFailTheRequestAndTheNextOneTriesAgain) {
  std::atomic<int> failuresLeft{1};
  internal::SetTlsContextHook([&] {
    if (failuresLeft.fetch_sub(1) > 0) {
      boost::asio::detail::throw_error(boost::asio::error::no_memory, "context");
    }
  });
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "hello");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto bounded = [&] {
    auto done = std::async(std::launch::async,
                           [&] { return send(client, "GET", "https://good.test/x"); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // The request is stuck for good: nothing can end its thread, so neither can the test.
      std::fprintf(stderr, "a request did not end within 30 s\n");
      std::_Exit(1);
    }
    return done.get();
  };
  auto first = bounded();
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.error().Message(),
              ::testing::StartsWith("Get \"https://good.test/x\": internal error: context: "));
  EXPECT_EQ(bodyOf(bounded()), "hello");
  EXPECT_EQ(bodyOf(bounded()), "hello");
  internal::SetTlsContextHook(nullptr);
}

// Transports given one SharedTls make the TLS settings (and read the trust store) once between
// them, even when their first requests run at the same time; a transport without one makes its
// own.
TEST(Tls, TransportsSharingTlsSettingsMakeThemOnce) {
  std::atomic<int> made{0};
  internal::SetTlsContextHook([&] { made.fetch_add(1); });
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "hello");
                        }));
  TransportOptions shared;
  shared.tls = NewSharedTls();
  Routed a(server.Address(), shared);
  Routed b(server.Address(), shared);
  Routed own(server.Address());
  Client ca(a.transport, 5 * Second);
  Client cb(b.transport, 5 * Second);
  Client cOwn(own.transport, 5 * Second);
  auto first = std::async(std::launch::async, [&] { return send(ca, "GET", "https://good.test/a"); });
  auto second = std::async(std::launch::async, [&] { return send(cb, "GET", "https://good.test/b"); });
  for (auto* done : {&first, &second}) {
    if (done->wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "a request did not end within 30 s\n");
      std::_Exit(1);
    }
  }
  EXPECT_EQ(bodyOf(first.get()), "hello");
  EXPECT_EQ(bodyOf(second.get()), "hello");
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(bodyOf(send(ca, "GET", "https://good.test/c")), "hello");
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(bodyOf(send(cOwn, "GET", "https://good.test/d")), "hello");
  EXPECT_EQ(made.load(), 2);
  internal::SetTlsContextHook(nullptr);
}

// --- gzip ----------------------------------------------------------------------------------

TEST(Client, DecodesGzipAndDropsEncodingHeaders) {
  const std::string text = "compressed body\r\nline two\r\n";
  ht::TestServer server(tlsOptions(), ht::Respond([&](const ht::ReceivedRequest&) {
                          return ht::Reply(200, ht::Gzip(text), "Content-Encoding: gzip\r\n");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/");
  EXPECT_EQ(bodyOf(resp), text);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(resp->headers.Get("Content-Encoding"));
  EXPECT_FALSE(resp->headers.Get("Content-Length"));
  EXPECT_EQ(resp->contentLength, -1);
}

TEST(Client, CorruptOrCutGzipIsABodyError) {
  std::string gz = ht::Gzip("some text that compresses");
  std::string corrupt = gz;
  corrupt[12] ^= 0x55;
  corrupt[13] ^= 0x55;
  std::string cut = gz.substr(0, gz.size() - 6);
  for (const auto& [payload, want] :
       {std::pair{corrupt, std::string("body error: gzip: ")},
        std::pair{cut, std::string("body error: gzip: unexpected EOF")}}) {
    ht::TestServer server(tlsOptions(), ht::Respond([&, p = payload](const ht::ReceivedRequest&) {
                            return ht::Reply(200, p, "Content-Encoding: gzip\r\n");
                          }));
    Routed r(server.Address());
    Client client(r.transport, 5 * Second);
    EXPECT_THAT(bodyOf(send(client, "GET", "https://good.test/")), ::testing::StartsWith(want));
  }
}

TEST(Gunzip, ConcatenatedMembersAndEmptyInput) {
  auto both = internal::Gunzip(ht::Gzip("first ") + ht::Gzip("second"));
  ASSERT_TRUE(both.ok()) << both.error().Message();
  EXPECT_EQ(*both, "first second");
  auto empty = internal::Gunzip("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_THAT(internal::Gunzip("not gzip at all").error().Message(),
              ::testing::StartsWith("gzip: "));
}

TEST(Gunzip, FailuresNameWhatIsWrongWithoutZlibsStep) {
  const std::string abc = ht::Gzip("abc");
  for (const auto& [input, want] :
       {std::pair{std::string("not gzip at all"), "gzip: incorrect header check"},
        std::pair{abc + "junk", "gzip: incorrect header check"},
        std::pair{abc.substr(0, abc.size() - 8) + "\1\2\3\4" + abc.substr(abc.size() - 4),
                  "gzip: incorrect data check"},
        std::pair{abc.substr(0, abc.size() - 1), "gzip: unexpected EOF"}}) {
    auto out = internal::Gunzip(input);
    ASSERT_FALSE(out.ok()) << want;
    EXPECT_EQ(out.error().Message(), want);
  }
}

// --- failures with their exact texts --------------------------------------------------------

TEST(ClientErrors, RefusedConnectNamesTheAddress) {
  uint16_t port;
  {
    ht::TestServer gone(ht::ServerOptions{.tls = false}, [](ht::ServerConn&) {});
    port = gone.Port();
  }
  Client client(std::make_shared<Transport>(), 5 * Second);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api";
  auto resp = send(client, "GET", url);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                        std::to_string(port) + ": connect: connection refused");
}

TEST(ClientErrors, DialFunctionErrorPassesUnchangedWithTheDeadline) {
  std::optional<Context::Clock::time_point> seen;
  std::string network, address;
  TransportOptions options;
  options.dial = [&](const Context& ctx, boost::asio::io_context&, std::string_view n,
                     std::string_view a) -> Result<net::TcpSocket> {
    seen = ctx.Deadline();
    network = n;
    address = a;
    return Error::New("lookup api.good.test failed: no answer");
  };
  auto transport = std::make_shared<Transport>(std::move(options));
  Client client(transport, 10 * Second);
  auto before = Context::Clock::now();
  auto resp = send(client, "POST", "https://api.good.test/gw", "x");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "Post \"https://api.good.test/gw\": lookup api.good.test failed: no answer");
  EXPECT_EQ(network, "tcp");
  EXPECT_EQ(address, "api.good.test:443");
  ASSERT_TRUE(seen);
  EXPECT_GT(*seen, before + std::chrono::seconds(9));
  EXPECT_LE(*seen, Context::Clock::now() + std::chrono::seconds(10));
}

TEST(ClientErrors, SilentTlsListenerIsAHandshakeTimeout) {
  // The handshake ends at its own limit, or at the request's deadline when that comes first.
  struct Case {
    Duration handshakeTimeout, clientTimeout;
  };
  for (const Case& c :
       {Case{100 * Millisecond, 10 * Second}, Case{30 * Second, 200 * Millisecond}}) {
    SCOPED_TRACE(fmt::format("handshake {}, client {}", c.handshakeTimeout, c.clientTimeout));
    ht::ServerOptions opts = tlsOptions();
    opts.handshake = false;
    ht::TestServer server(opts, [](ht::ServerConn& conn) { conn.Hold(); });
    Routed r(server.Address(), {.tlsHandshakeTimeout = c.handshakeTimeout});
    Client client(r.transport, c.clientTimeout);
    auto start = Context::Clock::now();
    auto resp = send(client, "GET", "https://good.test/api");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), "Get \"https://good.test/api\": TLS handshake timeout");
    EXPECT_LT(Context::Clock::now() - start, std::chrono::seconds(5));
  }
}

TEST(ClientErrors, MissingHeadersRunIntoTheOverallTimeout) {
  ht::TestServer server(tlsOptions(), [](ht::ServerConn& conn) {
    if (conn.ReadRequest()) conn.Hold();
  });
  Routed r(server.Address());
  Client client(r.transport, 150 * Millisecond);
  auto resp = send(client, "GET", "https://good.test/api");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "Get \"https://good.test/api\": timeout awaiting response headers");
}

TEST(ClientErrors, StalledBodyRunsIntoTheOverallTimeout) {
  ht::TestServer server(tlsOptions(), [](ht::ServerConn& conn) {
    if (!conn.ReadRequest()) return;
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    conn.Hold();
  });
  Routed r(server.Address());
  // The head is sent at once, so only the body can run into the time-out; it is generous so
  // that the handshake and the head fit in it on a loaded machine (sanitizers, parallel tests).
  Client client(r.transport, 2 * Second);
  auto resp = send(client, "GET", "https://good.test/api");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(bodyOf(resp), "body error: timeout reading body");
}

TEST(ClientErrors, ServerClosingBeforeAnswerIsUnexpectedEof) {
  ht::TestServer server(tlsOptions(), [](ht::ServerConn& conn) {
    if (conn.ReadRequest()) conn.Abort();
  });
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"https://good.test/\": unexpected EOF");
}

// The texts the log's readers sort failures by (dravlik-report's failure stages), written out
// here so that rewording one fails this test: each step's failure as the client words it.
TEST(ClientErrors, StepFailuresReadAsTheLogsReadersExpect) {
  namespace asio = internal::asio;
  namespace beast = internal::beast;
  namespace bhttp = boost::beast::http;
  struct Case {
    internal::Step step;
    beast::error_code ec;
    std::string want;
    bool prefix;  // the rest is the system's or library's own wording
  };
  const std::string at = "127.0.0.1:1";
  const beast::error_code timeout = beast::error::timeout;
  const beast::error_code eof = asio::error::eof;
  const beast::error_code reset = asio::error::connection_reset;
  const Case cases[] = {
      {internal::Step::kWriteRequest, timeout, "timeout writing request", false},
      {internal::Step::kReadHeader, timeout, "timeout awaiting response headers", false},
      {internal::Step::kReadBody, timeout, "timeout reading body", false},
      {internal::Step::kHandshake, timeout, "TLS handshake timeout", false},
      {internal::Step::kHandshake, eof, "tls: handshake: unexpected EOF", false},
      {internal::Step::kHandshake, reset, "tls: handshake: read tcp 127.0.0.1:1: ", true},
      {internal::Step::kWriteRequest, reset, "write tcp 127.0.0.1:1: ", true},
      {internal::Step::kReadHeader, eof, "unexpected EOF", false},
      {internal::Step::kReadBody, eof, "unexpected EOF", false},
      {internal::Step::kReadHeader, bhttp::error::bad_version, "malformed HTTP response: ", true},
      {internal::Step::kReadBody, reset, "read tcp 127.0.0.1:1: ", true},
  };
  for (const Case& c : cases) {
    std::string got = internal::IoError(c.step, c.ec, at).Message();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  auto location = internal::ResolveReference("https://good.test/", "http://[::1");
  ASSERT_FALSE(location.ok());
  EXPECT_TRUE(
      location.error().Message().starts_with("failed to parse Location header \"http://[::1\": "))
      << location.error().Message();
}

struct TlsCase {
  std::string name;
  bool trustedCa;
  std::string url;
  std::string error;  // empty: success
};

class TlsVerification : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsVerification, ChecksTheUrlHostNotTheDialledAddress) {
  const TlsCase& tc = GetParam();
  ht::TestServer server(
      tlsOptions(tc.trustedCa ? certs().trusted : certs().untrusted),
      ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "ok"); }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", tc.url);
  if (tc.error.empty()) {
    EXPECT_EQ(bodyOf(resp), "ok");
  } else {
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), "Get \"" + tc.url + "\": " + tc.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsVerification,
    ::testing::Values(
        TlsCase{"NameInCertificate", true, "https://good.test/", ""},
        TlsCase{"IpInCertificate", true, "https://127.0.0.1/", ""},
        TlsCase{"WrongHostName", true, "https://wrong.test/",
                "tls: certificate verify failed: hostname mismatch"},
        TlsCase{"IpNotInCertificate", true, "https://127.0.0.2/",
                "tls: certificate verify failed: IP address mismatch"},
        TlsCase{"UntrustedCa", false, "https://good.test/",
                "tls: certificate verify failed: unable to get local issuer certificate"}),
    [](const auto& info) { return info.param.name; });

TEST(Client, SendsServerNameForHostNamesOnly) {
  ht::TestServer server(
      tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "ok"); }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "ok");
  EXPECT_EQ(bodyOf(send(client, "GET", "https://127.0.0.1/")), "ok");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].serverName, "good.test");
  EXPECT_EQ(seen[1].serverName, "");
}

TEST(ClientErrors, BadRequestsAreRefused) {
  EXPECT_EQ(NewRequest(Context::Background(), "G T", "https://good.test/").error().Message(),
            "invalid method \"G T\"");
  EXPECT_THAT(NewRequest(Context::Background(), "GET", "https://good test/").error().Message(),
              "parse \"https://good test/\": invalid URL (leftover)");
  EXPECT_EQ(NewRequest(Context::Background(), "GET", "https://good.test:x1/").error().Message(),
            "parse \"https://good.test:x1/\": invalid port \":x1\" after host");
  auto empty = NewRequest(Context::Background(), "", "https://good.test/");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->method, "GET");

  Client client(std::make_shared<Transport>(), Second);
  EXPECT_EQ(send(client, "GET", "https:///api/gateway").error().Message(),
            "Get \"https:///api/gateway\": no Host in request URL");
  EXPECT_EQ(send(client, "GET", "ftp://good.test/").error().Message(),
            "Get \"ftp://good.test/\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(
      send(client, "GET", "https://user:secret@127.0.0.1:1/").error().Message(),
      "Get \"https://user:***@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(ClientErrors, MethodLeadsTheTextWithItsFirstLetterAsGiven) {
  Client client(std::make_shared<Transport>(), Second);
  for (const auto& [method, want] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "Get"}, {"get", "get"}, {"pOsT", "post"}, {"M-SEARCH", "M-search"}}) {
    EXPECT_EQ(send(client, method, "ftp://good.test/").error().Message(),
              want + " \"ftp://good.test/\": unsupported protocol scheme \"ftp\"");
  }
}

// --- request headers ------------------------------------------------------------------------

struct HeaderCase {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> want;
};

class RequestHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RequestHeaders, AreExactlyTheStandardOnes) {
  const HeaderCase& hc = GetParam();
  ht::TestServer server(tlsOptions(),
                        ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, ""); }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, hc.method, hc.url, hc.body);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::pair<std::string, std::string>> want = hc.want;
  for (auto& [name, value] : want) {
    if (name == "User-Agent") value = std::string(DefaultUserAgent());
  }
  EXPECT_EQ(got[0].headers, want);
  EXPECT_EQ(got[0].method, hc.method.empty() ? "GET" : hc.method);
  EXPECT_EQ(got[0].body, hc.body);
  EXPECT_EQ(got[0].target, "/p?q=1");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeaders,
    ::testing::Values(
        HeaderCase{"GET",
                   "https://good.test/p?q=1",
                   "",
                   {{"Host", "good.test"}, {"User-Agent", ""}, {"Accept-Encoding", "gzip"}}},
        HeaderCase{"",
                   "https://good.test:8443/p?q=1",
                   "",
                   {{"Host", "good.test:8443"}, {"User-Agent", ""}, {"Accept-Encoding", "gzip"}}},
        HeaderCase{"GET",
                   "https://good.test/p?q=1",
                   "{\"a\":1}",
                   {{"Host", "good.test"},
                    {"User-Agent", ""},
                    {"Content-Length", "7"},
                    {"Accept-Encoding", "gzip"}}},
        HeaderCase{"POST",
                   "https://good.test/p?q=1",
                   "",
                   {{"Host", "good.test"},
                    {"User-Agent", ""},
                    {"Content-Length", "0"},
                    {"Accept-Encoding", "gzip"}}},
        HeaderCase{"PATCH",
                   "https://good.test/p?q=1",
                   "",
                   {{"Host", "good.test"},
                    {"User-Agent", ""},
                    {"Content-Length", "0"},
                    {"Accept-Encoding", "gzip"}}},
        HeaderCase{"DELETE",
                   "https://good.test/p?q=1",
                   "",
                   {{"Host", "good.test"}, {"User-Agent", ""}, {"Accept-Encoding", "gzip"}}},
        HeaderCase{
            "HEAD", "https://good.test/p?q=1", "", {{"Host", "good.test"}, {"User-Agent", ""}}}));

TEST(Client, DialsTheUrlHostWithTheDefaultPort) {
  ht::TestServer server(
      tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "ok"); }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "ok");
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test:8443/")), "ok");
  EXPECT_EQ(*r.dialled, (std::vector<std::string>{"good.test:443", "good.test:8443"}));
}

// A host name that starts with an IPv4 address is a name: it is dialled, sent and verified as
// the whole name, and a relative reference against it stays on it.
TEST(Client, HostNameLedByAnIpv4AddressIsDialledWhole) {
  TempDir dir;
  const auto c = ht::MakeTestCerts(dir.Path(), {"10.1.2.3.example.test"}, {});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ht::TestServer server(tlsOptions(*c), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "ok");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  // The certificate's CA is not trusted: the handshake fails after the dial, naming the name.
  auto resp = send(client, "GET", "https://10.1.2.3.example.test:8443/a");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), HasSubstr("certificate"));
  ASSERT_EQ(*r.dialled, (std::vector<std::string>{"10.1.2.3.example.test:8443"}));
  auto next = internal::ResolveReference("https://10.1.2.3.example.test/a", "/b");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(*next, "https://10.1.2.3.example.test/b");
  auto parsed = internal::ParseRequestURL("http://u:p@10.1.2.3.example.test:81/x/y?q=1");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->host, "10.1.2.3.example.test");
  EXPECT_EQ(parsed->port, "81");
  EXPECT_EQ(parsed->hostHeader, "10.1.2.3.example.test:81");
  EXPECT_EQ(parsed->requestTarget, "/x/y?q=1");
  EXPECT_EQ(parsed->user, "u");
}

// --- keep-alive pool ------------------------------------------------------------------------

TEST(Pool, DefaultSettingsAreThePlatforms) {
  Transport t;
  EXPECT_EQ(t.Options().maxIdleConns, 100);
  EXPECT_EQ(t.Options().idleConnTimeout, 90 * Second);
  EXPECT_EQ(t.Options().tlsHandshakeTimeout, 10 * Second);
  using ProxyFn = Result<std::string> (*)(const Request&);
  const ProxyFn* proxy = t.Options().proxy.target<ProxyFn>();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(*proxy, &ProxyFromEnvironment);
  EXPECT_FALSE(t.Options().dial);
  EXPECT_FALSE(t.Options().resolve);
}

TEST(Pool, ReusesWithinTheIdleTimeoutAndRedialsAfterIt) {
  ht::TestServer server(
      tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "ok"); }));
  Routed r(server.Address(), {.idleConnTimeout = 200 * Millisecond});
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/1")), "ok");
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/2")), "ok");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(r.transport->IdleCount(), 1);
  // Closed by the transport itself, without waiting for another request.
  auto limit = Context::Clock::now() + std::chrono::seconds(5);
  while (r.transport->IdleCount() > 0 && Context::Clock::now() < limit) {
    client.Sleep(10 * Millisecond);
  }
  EXPECT_EQ(r.transport->IdleCount(), 0);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/3")), "ok");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(r.dialled->size(), 2u);
}

TEST(Pool, KeepsAtMostMaxIdleConnectionsInAll) {
  ht::TestServer server(
      tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "ok"); }));
  Routed r(server.Address(), {.maxIdleConns = 2});
  Client client(r.transport, 5 * Second);
  for (const char* host :
       {"https://good.test:1/", "https://good.test:2/", "https://good.test:3/"}) {
    EXPECT_EQ(bodyOf(send(client, "GET", host)), "ok");
  }
  EXPECT_EQ(r.transport->IdleCount(), 2);
  // The oldest was dropped; the two latest are reused.
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test:3/")), "ok");
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test:2/")), "ok");
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test:1/")), "ok");
  EXPECT_EQ(server.Connections(), 4);
}

TEST(Pool, ConnectionClosedByTheServerIsNotReused) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "ok", "Connection: close\r\n");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "ok");
  EXPECT_EQ(r.transport->IdleCount(), 0);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "ok");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(Pool, ClientsOnSeveralThreadsShareOneTransport) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest& req) {
                          return ht::Reply(200, req.target);
                        }));
  Routed r(server.Address(), {.maxIdleConns = 2});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Client client(r.transport, 10 * Second);
      for (int i = 0; i < 10; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        if (bodyOf(send(client, "GET", "https://good.test" + path)) == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE(r.transport->IdleCount(), 2);
}

// The first connection answers once, then takes the next request and drops it unanswered.
ht::Handler staleAfterFirst() {
  return [](ht::ServerConn& conn) {
    if (conn.Number() == 1) {
      if (!conn.ReadRequest()) return;
      conn.Write(ht::Reply(200, "first"));
      if (conn.ReadRequest()) conn.Abort();
      return;
    }
    while (conn.ReadRequest()) {
      if (!conn.Write(ht::Reply(200, "fresh"))) return;
    }
  };
}

TEST(Pool, StaleConnectionIsRetriedOnceOnANewOne) {
  ht::TestServer server(tlsOptions(), staleAfterFirst());
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "first");
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "fresh");
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(Pool, WrittenPostOnAStaleConnectionIsNotSentTwice) {
  ht::TestServer server(tlsOptions(), staleAfterFirst());
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "first");
  auto resp = send(client, "POST", "https://good.test/", "payload");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Post \"https://good.test/\": unexpected EOF");
  EXPECT_EQ(server.Connections(), 1);
}

// --- proxy ---------------------------------------------------------------------------------

class ProxyEnv : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* v :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(ProxyEnv, TunnelsHttpsThroughConnectWithCredentials) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "through");
                        }));
  ht::TestProxy proxy(
      {.credentials = "user:s3cret", .route = [&](std::string_view) { return server.Address(); }});
  ::setenv("https_proxy", ("http://user:s3cret@127.0.0.1:" + std::to_string(proxy.Port())).c_str(),
           1);
  Routed r("127.0.0.1:" + std::to_string(proxy.Port()));
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/api")), "through");
  EXPECT_EQ(*r.dialled, std::vector<std::string>{"127.0.0.1:" + std::to_string(proxy.Port())});
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "good.test:443");
  EXPECT_EQ(seen[0].Header("Host"), "good.test:443");
  // The tunnelled connection is pooled under the proxy and reused.
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/api")), "through");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(ProxyEnv, CredentialsNeverAppearInErrors) {
  ht::TestProxy proxy({.credentials = "user:other", .route = {}});
  ::setenv("HTTPS_PROXY", ("http://user:s3cret@127.0.0.1:" + std::to_string(proxy.Port())).c_str(),
           1);
  Client client(std::make_shared<Transport>(), 5 * Second);
  auto resp = send(client, "GET", "https://good.test/api");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "Get \"https://good.test/api\": proxyconnect tcp: proxy answered 407 Proxy "
            "Authentication Required");

  uint16_t closed;
  {
    ht::TestServer gone(ht::ServerOptions{.tls = false}, [](ht::ServerConn&) {});
    closed = gone.Port();
  }
  ::setenv("HTTPS_PROXY", ("http://user:s3cret@127.0.0.1:" + std::to_string(closed)).c_str(), 1);
  resp = send(client, "GET", "https://good.test/api");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "Get \"https://good.test/api\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                std::to_string(closed) + ": connect: connection refused");
  ::setenv("HTTPS_PROXY", "socks5://user:s3cret@127.0.0.1:1", 1);
  resp = send(client, "GET", "https://good.test/api");
  ASSERT_FALSE(resp.ok());
  EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));
}

// An https:// proxy: TLS to the proxy, verified against the proxy's host name, then CONNECT
// and TLS to the server inside it; an http URL goes to it in absolute form over that TLS.
TEST_F(ProxyEnv, HttpsProxyCarriesTheTunnelInsideItsOwnTls) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest& req) {
                          return ht::Reply(200, "inside " + req.serverName);
                        }));
  ht::TestProxy proxy({.credentials = "user:s3cret",
                       .route = [&](std::string_view) { return server.Address(); },
                       .tls = true,
                       .certFile = certs().trusted.certFile,
                       .keyFile = certs().trusted.keyFile});
  ::setenv("HTTPS_PROXY",
           ("https://user:s3cret@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::setenv("HTTP_PROXY", ("https://user:s3cret@127.0.0.1:" + std::to_string(proxy.Port())).c_str(),
           1);
  Client client(std::make_shared<Transport>(), 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/api")), "inside good.test");
  EXPECT_EQ(bodyOf(send(client, "GET", "http://good.test/plain")),
            "proxied http://good.test/plain");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "good.test:443");
  EXPECT_EQ(seen[0].serverName, "");  // an IP host gets no SNI
  EXPECT_EQ(seen[1].Header("Proxy-Authorization"), seen[0].Header("Proxy-Authorization"));
}

TEST_F(ProxyEnv, HttpsProxyIsVerifiedAgainstItsOwnName) {
  ht::TestProxy proxy({.credentials = "",
                       .route = {},
                       .tls = true,
                       .certFile = certs().trusted.certFile,
                       .keyFile = certs().trusted.keyFile});
  ::setenv("HTTPS_PROXY", "https://proxy.test:3128", 1);
  Routed r("127.0.0.1:" + std::to_string(proxy.Port()));
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/api");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(),
            "Get \"https://good.test/api\": proxyconnect tcp: tls: certificate verify failed: "
            "hostname mismatch");
  EXPECT_EQ(*r.dialled, std::vector<std::string>{"proxy.test:3128"});
}

struct SocksCase {
  std::string scheme;
  std::string wantTarget;  // what the proxy was asked to connect to
};

class SocksProxy : public ProxyEnv, public ::testing::WithParamInterface<SocksCase> {};

// socks5 sends the address that the transport's resolution gives; socks5h sends the name.
TEST_P(SocksProxy, ConnectsThroughTheProxyWithCredentials) {
  const SocksCase& c = GetParam();
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest& req) {
                          return ht::Reply(200, "via socks " + req.serverName);
                        }));
  ht::TestSocksProxy proxy(
      {.user = "user", .password = "s3cret", .route = [&](std::string_view) {
         return server.Address();
       }});
  ::setenv("HTTPS_PROXY",
           (c.scheme + "://user:s3cret@proxy.test:" + std::to_string(proxy.Port())).c_str(), 1);
  std::vector<std::string> resolved;
  TransportOptions options;
  options.resolve = [&](const Context&, std::string_view hostPort) -> Result<std::string> {
    resolved.emplace_back(hostPort);
    return std::string("192.0.2.7:443");
  };
  Routed r("127.0.0.1:" + std::to_string(proxy.Port()), std::move(options));
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/api")), "via socks good.test");
  EXPECT_EQ(*r.dialled, std::vector<std::string>{"proxy.test:" + std::to_string(proxy.Port())});
  EXPECT_EQ(proxy.Targets(), std::vector<std::string>{c.wantTarget});
  EXPECT_EQ(resolved.size(), c.scheme == "socks5" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, SocksProxy,
                         ::testing::Values(SocksCase{"socks5", "192.0.2.7:443"},
                                           SocksCase{"socks5h", "good.test:443"}),
                         [](const auto& info) { return info.param.scheme; });

TEST_F(ProxyEnv, SocksFailuresReadAsTheProxyStage) {
  struct Case {
    std::string password;
    uint8_t reply;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong", 0, "proxyconnect tcp: socks5: user name and password refused"},
           {"s3cret", 5, "proxyconnect tcp: socks5: connection refused"},
           {"s3cret", 1, "proxyconnect tcp: socks5: general SOCKS server failure"},
       }) {
    ht::TestSocksProxy proxy({.user = "user", .password = "s3cret", .route = {}, .reply = c.reply});
    ::setenv("HTTPS_PROXY", ("socks5h://user:" + c.password + "@127.0.0.1:" +
                             std::to_string(proxy.Port()))
                                .c_str(),
             1);
    Client client(std::make_shared<Transport>(), 5 * Second);
    auto resp = send(client, "GET", "https://good.test/api");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), "Get \"https://good.test/api\": " + c.want);
  }
}

TEST_F(ProxyEnv, NoProxyExemptionDialsTheServerDirectly) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(200, "direct");
                        }));
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "example.com, .test", 1);
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/api")), "direct");
  EXPECT_EQ(*r.dialled, std::vector<std::string>{"good.test:443"});
}

TEST_F(ProxyEnv, PlainHttpGoesInAbsoluteFormAndHttpsVariableIsIgnoredForIt) {
  ht::TestProxy proxy({.credentials = "", .route = {}});
  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  Client client(std::make_shared<Transport>(), 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "http://plain.test:8080/x?y=1")),
            "proxied http://plain.test:8080/x?y=1");
  ::unsetenv("HTTP_PROXY");
  ::setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  auto direct = send(client, "GET", "http://127.0.0.1:1/");
  ASSERT_FALSE(direct.ok());
  EXPECT_THAT(direct.error().Message(), HasSubstr("dial tcp 127.0.0.1:1: connect"));
}

struct NoProxyCase {
  std::string noProxy;
  std::string host;
  std::string port;
  bool exempt;
};

class NoProxyRules : public ::testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyRules, Decide) {
  const NoProxyCase& c = GetParam();
  EXPECT_EQ(ExemptFromProxy(c.noProxy, c.host, c.port), c.exempt)
      << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyRules,
    ::testing::Values(NoProxyCase{"", "api.example.com", "443", false},
                      NoProxyCase{"*", "api.example.com", "443", true},
                      NoProxyCase{"example.com", "example.com", "443", true},
                      NoProxyCase{"example.com", "api.example.com", "443", true},
                      NoProxyCase{"example.com", "badexample.com", "443", false},
                      NoProxyCase{".example.com", "example.com", "443", false},
                      NoProxyCase{".example.com", "api.example.com", "443", true},
                      NoProxyCase{"*.example.com", "api.example.com", "443", true},
                      NoProxyCase{"EXAMPLE.com", "Api.Example.COM", "443", true},
                      NoProxyCase{"other.org, example.com:8443", "example.com", "443", false},
                      NoProxyCase{"other.org, example.com:8443", "example.com", "8443", true},
                      NoProxyCase{"192.0.2.10", "192.0.2.10", "443", true},
                      NoProxyCase{"192.0.2.10", "192.0.2.11", "443", false},
                      NoProxyCase{"10.0.0.0/8", "10.20.30.40", "443", true},
                      NoProxyCase{"10.0.0.0/8", "11.0.0.1", "443", false},
                      NoProxyCase{"10.0.0.0/8", "ten.example", "443", false},
                      NoProxyCase{"2001:db8::/32", "2001:db8::5", "443", true},
                      NoProxyCase{"[2001:db8::1]:443", "2001:db8::1", "443", true},
                      NoProxyCase{" , example.com ,", "example.com", "443", true}));

// --- redirects -----------------------------------------------------------------------------

// /r/N redirects (relatively) to /r/N-1; /r/0 answers "done".
ht::Handler countdown() {
  return ht::Respond([](const ht::ReceivedRequest& req) {
    int n = std::stoi(req.target.substr(3));
    if (n == 0) return ht::Reply(200, "done");
    return ht::Reply(302, "", "Location: " + std::to_string(n - 1) + "\r\n");
  });
}

TEST(Redirects, FollowsTenInARow) {
  ht::TestServer server(tlsOptions(), countdown());
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/r/10");
  EXPECT_EQ(bodyOf(resp), "done");
  EXPECT_EQ(server.Requests().size(), 11u);
}

TEST(Redirects, StopsAtTheEleventh) {
  ht::TestServer server(tlsOptions(), countdown());
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/r/11");
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "Get \"https://good.test/r/0\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 11u);
}

struct RedirectCase {
  int status;
  std::string method;
  std::string body;
  std::string wantMethod;
  std::string wantBody;
};

class RedirectMethods : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectMethods, ChangeOrKeepMethodAndBody) {
  const RedirectCase& rc = GetParam();
  ht::TestServer server(tlsOptions(), ht::Respond([&](const ht::ReceivedRequest& req) {
                          if (req.target == "/from") {
                            return ht::Reply(rc.status, "", "Location: https://good.test/to\r\n");
                          }
                          return ht::Reply(201, "landed");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, rc.method, "https://good.test/from", rc.body);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);  // the final response's status
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, rc.wantMethod);
  EXPECT_EQ(seen[1].target, "/to");
  EXPECT_EQ(seen[1].body, rc.wantBody);
  EXPECT_EQ(seen[1].Header("Content-Length").has_value(),
            !rc.wantBody.empty() || rc.wantMethod == "POST");
}

INSTANTIATE_TEST_SUITE_P(Table, RedirectMethods,
                         ::testing::Values(RedirectCase{303, "POST", "abc", "GET", ""},
                                           RedirectCase{302, "POST", "abc", "GET", ""},
                                           RedirectCase{301, "GET", "abc", "GET", ""},
                                           RedirectCase{302, "HEAD", "", "HEAD", ""},
                                           RedirectCase{307, "POST", "abc", "POST", "abc"},
                                           RedirectCase{308, "PUT", "abc", "PUT", "abc"}));

TEST(Redirects, ThreeHundredWithoutLocationIsTheAnswer) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const ht::ReceivedRequest&) {
                          return ht::Reply(302, "no location");
                        }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  auto resp = send(client, "GET", "https://good.test/");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(bodyOf(resp), "no location");
}

TEST(Redact, HidesOnlyThePassword) {
  EXPECT_EQ(internal::Redact("http://user:pw@proxy:3128/"), "http://user:***@proxy:3128/");
  EXPECT_EQ(internal::Redact("https://good.test/a?b=c"), "https://good.test/a?b=c");
}

TEST(Redact, TextThatDoesNotParseHidesEverythingUpToTheLastAt) {
  EXPECT_EQ(internal::Redact("http://alice:p@ss word@proxy:3128"), "http://***@proxy:3128");
  EXPECT_EQ(internal::Redact("alice:s3cret@proxy:3128/%zz"), "***@proxy:3128/%zz");
  EXPECT_EQ(internal::Redact("http://no at here/%zz"), "http://no at here/%zz");
}

TEST_F(ProxyEnv, UnparsableProxyValueNeverShowsItsPassword) {
  struct Case {
    std::string value, want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://alice:p@ss word@proxy:3128", "\"http://***@proxy:3128\""},
           {"alice:s3cret@proxy:3128/%zz", "\"***@proxy:3128/%zz\""},
       }) {
    ::setenv("HTTPS_PROXY", c.value.c_str(), 1);
    Client client(std::make_shared<Transport>(), 5 * Second);
    auto resp = send(client, "GET", "https://good.test/api");
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().Message(),
                ::testing::StartsWith("Get \"https://good.test/api\": proxyconnect tcp: "
                                      "invalid proxy address " +
                                      c.want + ": "));
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("alice")));
  }
}

// --- per-request trace -------------------------------------------------------------------

// A traced request's response, the trace filled, and the time the request took.
struct Traced {
  Result<Response> response = Error::New("not sent");
  RequestTrace trace;
  Duration took{0};
};

void sendTraced(Client& c, std::string_view url, Traced& out) {
  auto req = NewRequest(Context::Background(), "GET", url);
  ASSERT_TRUE(req.ok());
  const auto start = std::chrono::steady_clock::now();
  out.trace.Start(start);
  req->trace = &out.trace;
  out.response = c.Do(*req);
  out.took = Duration(std::chrono::steady_clock::now() - start);
}

Duration phaseSum(const RequestTrace& trace) {
  Duration sum(0);
  for (const HopTrace& hop : trace) {
    for (const auto& d : hop.took) sum = sum + d.value_or(Duration(0));
  }
  return sum;
}

std::optional<Duration> phase(const HopTrace& hop, Phase p) {
  return hop.took[static_cast<size_t>(p)];
}

TEST(Trace, AStaleConnectionsRetryIsOneHopOnTheNewConnection) {
  ht::TestServer server(tlsOptions(), staleAfterFirst());
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "first");
  Traced t;
  sendTraced(client, "https://good.test/", t);
  EXPECT_EQ(bodyOf(t.response), "fresh");
  ASSERT_EQ(t.trace.size(), 1u);
  const HopTrace& hop = *t.trace.begin();
  EXPECT_FALSE(hop.reused) << "the pooled connection failed; the new one carried the exchange";
  EXPECT_EQ(hop.addr, server.Address());
  EXPECT_TRUE(hop.target.empty());
  for (Phase p : {Phase::kConnect, Phase::kTls, Phase::kSend, Phase::kWait, Phase::kRead}) {
    EXPECT_TRUE(phase(hop, p)) << PhaseName(p);
  }
  EXPECT_FALSE(phase(hop, Phase::kDns)) << "nothing was resolved";
  EXPECT_FALSE(phase(hop, Phase::kProxy));
  EXPECT_FALSE(hop.failed);
  EXPECT_EQ(hop.tlsVersion, "TLSv1.3");
  EXPECT_EQ(hop.certificates.size(), 2u) << "the verified chain: the leaf and the CA";
  // The failed attempt's time is in the phases too: they add up to all of it.
  EXPECT_LE(phaseSum(t.trace), t.took);
  EXPECT_GT(phaseSum(t.trace), t.took - Millisecond);
}

TEST(Trace, AnUntrustedCertificateIsKeptWithTheFailedHandshake) {
  ht::TestServer server(tlsOptions(certs().untrusted), [](ht::ServerConn& c) { c.Hold(); });
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  Traced t;
  sendTraced(client, "https://good.test/", t);
  ASSERT_FALSE(t.response.ok());
  ASSERT_EQ(t.trace.size(), 1u);
  const HopTrace& hop = *t.trace.begin();
  EXPECT_EQ(hop.failed, Phase::kTls);
  EXPECT_TRUE(phase(hop, Phase::kTls));
  EXPECT_FALSE(phase(hop, Phase::kSend));
  EXPECT_TRUE(hop.tlsVersion.empty());
  ASSERT_EQ(hop.certificates.size(), 1u) << "what the server presented: its leaf";
  auto summary = SummarizeChain(hop.certificates);
  ASSERT_TRUE(summary.ok()) << summary.error().Message();
  EXPECT_EQ(summary->subject, "CN=good.test");
  EXPECT_EQ(summary->chainExpiryDepth, 0);
  EXPECT_EQ(summary->sha256.size(), 64u);
}

TEST(Trace, AnUntracedRequestLeavesNothingBehind) {
  ht::TestServer server(tlsOptions(), ht::Respond([](const auto&) { return ht::Reply(200, "x"); }));
  Routed r(server.Address());
  Client client(r.transport, 5 * Second);
  RequestTrace trace;
  trace.Start(std::chrono::steady_clock::now());
  EXPECT_EQ(bodyOf(send(client, "GET", "https://good.test/")), "x");
  EXPECT_EQ(trace.size(), 0u);
}

// What passes between the last phase and the caller's reading of the time (a busy machine can
// make it milliseconds) goes to the last phase, so the phases add up to the whole time exactly.
TEST(Trace, FinishGivesTheTimeAfterTheLastPhaseToIt) {
  const auto start = std::chrono::steady_clock::now();
  RequestTrace trace;
  trace.Start(start);
  trace.Finish(start + std::chrono::milliseconds(3));  // no hop yet: nothing to give it to
  EXPECT_EQ(trace.size(), 0u);
  trace.BeginHop();
  trace.Finish(start + std::chrono::milliseconds(3));  // no phase of the hop ended yet
  for (const auto& took : trace.Hop().took) EXPECT_FALSE(took);
  trace.End(Phase::kConnect);
  trace.End(Phase::kRead);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  const Duration read = *trace.Hop().took[static_cast<size_t>(Phase::kRead)];
  trace.Finish(end);
  const HopTrace& hop = trace.Hop();
  EXPECT_GE(*hop.took[static_cast<size_t>(Phase::kRead)] - read, 5 * Millisecond);
  EXPECT_EQ(*hop.took[static_cast<size_t>(Phase::kConnect)] +
                *hop.took[static_cast<size_t>(Phase::kRead)],
            Duration(end - start));
}

TEST(Trace, SummarizeChainRefusesWhatIsNotACertificate) {
  EXPECT_FALSE(SummarizeChain({}).ok());
  EXPECT_FALSE(SummarizeChain({std::string("not DER")}).ok());
}

}  // namespace
}  // namespace platform::http
