// The report's failure stages against the real probe: dravlik runs inside a private network
// namespace against local peers that each fail in one way, and dravlik-report reads the log it
// wrote. Every finished probe of a run must come out in the stage that names that failure, so a
// change to any of the probe's error texts that the report no longer knows shows here.
//
// The runs are independent and go on at once, each in a working directory of its own; the
// slowest (the request's own 10-s time-out) bounds the test's time.


#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "platform/text/strings.h"
#include "tests/support/child.h"
#include "tests/support/e2e_test_util.h"
#include "tests/support/unanswered_port.h"

namespace {

using namespace std::chrono_literals;
using dnscache::testpeer::DnsResponder;
using dnscache::testpeer::HttpReply;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerConn;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestCerts;
using platform::http::httptest::TestProxy;
using platform::http::httptest::TestServer;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using probe::e2e::Child;
using probe::e2e::ChildOptions;
using probe::e2e::UnansweredPort;

// argv[0] run in `dir` with `env` before this process's own (see ChildEnvironment), standard
// output and error into files.
std::unique_ptr<Child> start(const std::string& dir, std::vector<std::string> argv,
                             std::vector<std::string> env, const std::string& out,
                             const std::string& err) {
  return std::make_unique<Child>(ChildOptions{.argv = std::move(argv),
                                              .env = probe::e2e::ChildEnvironment(std::move(env)),
                                              .cwd = dir,
                                              .outFile = out,
                                              .errFile = err});
}

// The rows of a CSV text (RFC 4180: quoted fields with "" inside, CR LF line ends).
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      ++i;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// What one case's peers give the probe: its -host, its environment, and the peers themselves,
// which live until the probe is stopped.
struct Peers {
  std::string host;
  std::vector<std::string> env;
  std::vector<std::shared_ptr<void>> peers;
};

struct Case {
  std::string name;
  std::string stage;  // the report's key of the stage every finished probe must be in
  int httpCode = 0;   // the status the report must name (http-status only)
  int perTask = 1;    // finished probes of each task before the probe is stopped
  std::function<Peers()> setup;
  // The lookups of gw.test the report must list as failed ("http-dns", "std-dns").
  std::vector<std::string> failedLookups = {};
};

class ReportE2E : public testing::Test {
 protected:
  void SetUp() override {
    DNSCACHE_REQUIRE_NETNS();
    auto certs = platform::http::httptest::MakeTestCerts(certDir_.Path(), {"gw.test"},
                                                         {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
    // A CA of its own that signed nothing the probe meets.
    auto other = platform::http::httptest::MakeTestCerts(otherCaDir_.Path(), {"gw.test"},
                                                         {"127.0.0.1"});
    ASSERT_TRUE(other.ok()) << other.error().Message();
    otherCa_ = other->caFile;
  }

  ServerOptions tls() const {
    return ServerOptions{.tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile};
  }

  std::shared_ptr<TestServer> api(std::function<std::string(const ReceivedRequest&)> reply) const {
    return std::make_shared<TestServer>(tls(), Respond(std::move(reply)));
  }

  // An HTTPS server that runs `handler` for each connection.
  std::shared_ptr<TestServer> raw(std::function<void(ServerConn&)> handler) const {
    return std::make_shared<TestServer>(tls(), std::move(handler));
  }

  // A loopback port nothing listens on.
  static uint16_t closedPort() {
    TestServer s(dnscache::testpeer::PlainHttp(), [](ServerConn&) {});
    return s.Port();
  }

  static std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
  std::string trust() const { return "SSL_CERT_FILE=" + certs_.caFile; }

  TempDir certDir_, otherCaDir_;
  TestCerts certs_;
  std::string otherCa_;
};

TEST_F(ReportE2E, EveryFinishedProbeIsInTheStageOfItsFailure) {
  // The name service the probe uses by default, both on `lo` here: the HTTP DNS service knows
  // no name, the DNS server answers NXDOMAIN for every one.
  ServerOptions httpDnsAt = dnscache::testpeer::PlainHttp();
  httpDnsAt.ip = "119.29.29.29";
  httpDnsAt.port = 80;
  TestServer httpDns(httpDnsAt, dnscache::testpeer::HttpDnsHandler([](const std::string&) {
                       return HttpReply{.status = 404, .body = "not here"};
                     }));
  auto dns = DnsResponder::Start("8.8.8.8");
  ASSERT_TRUE(dns.ok()) << dns.error().Message();

  const std::vector<Case> cases = {
      {"http-503", "http-status", 503, 2,
       [&] {
         auto s = api([](const ReceivedRequest&) { return Reply(503, "down"); });
         return Peers{local(s->Port()), {trust()}, {s}};
       }},
      {"connect-refused", "connect-refused", 0, 2,
       [&] { return Peers{local(closedPort()), {trust()}, {}}; }},
      // A listener whose accept queue is full drops every further SYN, on loopback, without a
      // firewall rule: the connect ends at the task's dial time-out (2 s and 4 s). A blackhole
      // route would not do: a local connect through one fails at once (EINVAL).
      {"connect-timeout", "connect-timeout", 0, 1,
       [&] {
         auto port = std::make_shared<UnansweredPort>();
         EXPECT_TRUE(port->Full()) << "the listener's queue did not fill; its port would answer";
         return Peers{local(port->Port()), {trust()}, {port}};
       }},
      {"tls-handshake-timeout", "tls-timeout", 0, 2,
       [&] {
         ServerOptions o = tls();
         o.handshake = false;  // accepts, then never speaks
         auto s = std::make_shared<TestServer>(o, [](ServerConn& c) { c.Hold(); });
         return Peers{local(s->Port()), {trust()}, {s}};
       }},
      {"untrusted-certificate", "certificate", 0, 2,
       [&] {
         auto s = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
         return Peers{local(s->Port()), {"SSL_CERT_FILE=" + otherCa_}, {s}};
       }},
      {"proxy-refused", "proxy", 0, 2,
       [&] {
         auto s = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
         return Peers{"gw.test:" + std::to_string(s->Port()),
                      {trust(), "HTTPS_PROXY=http://" + local(closedPort())},
                      {s}};
       }},
      {"proxy-407", "proxy", 0, 2,
       [&] {
         auto s = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
         std::string to = local(s->Port());
         auto proxy = std::make_shared<TestProxy>(TestProxy::Options{
             .credentials = "user:secret", .route = [to](std::string_view) { return to; }});
         return Peers{"gw.test:" + std::to_string(s->Port()),
                      {trust(), "HTTPS_PROXY=" + proxy->Url()},
                      {proxy, s}};
       }},
      // The request's own 10-s limit ends the next two.
      {"no-response", "response-timeout", 0, 1,
       [&] {
         auto s = raw([](ServerConn& c) {
           if (c.ReadRequest()) c.Hold();
         });
         return Peers{local(s->Port()), {trust()}, {s}};
       }},
      {"body-stall", "body", 0, 1,
       [&] {
         auto s = raw([](ServerConn& c) {
           if (!c.ReadRequest()) return;
           c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
           c.Hold();
         });
         return Peers{local(s->Port()), {trust()}, {s}};
       }},
      {"redirect-loop", "redirects", 0, 2,
       [&] {
         auto s = api([](const ReceivedRequest& r) {
           return Reply(302, "", "Location: " + r.target + "\r\n");
         });
         return Peers{local(s->Port()), {trust()}, {s}};
       }},
      // The probe falls back to standard DNS whenever HTTP DNS fails (it never insists on HTTP
      // DNS alone), so a name neither resolves fails with standard DNS's error, and both
      // failed lookups are in the report.
      {"http-dns-then-dns", "std-dns", 0, 2,
       [&] {
         auto s = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
         return Peers{"gw.test:" + std::to_string(s->Port()), {trust()}, {s}};
       },
       {"http-dns", "std-dns"}},
  };

  struct Run {
    Peers setup;
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Child> probe;
  };
  std::vector<Run> runs;
  for (const Case& c : cases) {
    Run r{c.setup(), std::make_unique<TempDir>(), nullptr};
    r.probe = start(
        r.dir->Path(),
        std::vector<std::string>{DRAVLIK_BINARY, "-host", r.setup.host, "-itv", "1s"},
        r.setup.env, r.dir->File("probe.out"), r.dir->File("probe.err"));
    runs.push_back(std::move(r));
  }

  // Bounded: the slowest case needs about 10 s per probe; 40 s leaves room for a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 40s;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Run& r = runs[i];
    const std::string log = r.dir->File("dravlik.log");
    bool enough = false;
    while (!enough && std::chrono::steady_clock::now() < until) {
      auto records = probe::e2e::ParseLog(ReadFile(log), {.partialTail = true}).records;
      enough = probe::e2e::BothTasksDid(records, c.perTask);
      if (!enough) std::this_thread::sleep_for(50ms);
    }
    r.probe->StopAfterWholeRecord(log);
    EXPECT_TRUE(enough) << c.name << ": the probe did not finish " << c.perTask
                        << " probe(s) per task in time; its log:\n"
                        << ReadFile(log) << ReadFile(r.dir->File("probe.err"));
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + c.name);
    const TempDir& dir = *runs[i].dir;
    auto report = start(dir.Path(),
                        {DRAVLIK_REPORT_BINARY, "--format", "json", "--csv",
                         dir.File("probes.csv"), dir.File("dravlik.log")},
                        {}, dir.File("report.json"), dir.File("report.err"));
    int status = report->WaitExit(30s);
    const std::string err = ReadFile(dir.File("report.err"));
    EXPECT_EQ(status, 0) << c.name << ": dravlik-report's exit status; standard error:\n" << err;
    const std::string whole = "\nthe log:\n" + ReadFile(dir.File("dravlik.log"));

    // Per probe: every finished one failed, in the case's stage.
    auto rows = parseCsv(ReadFile(dir.File("probes.csv")));
    ASSERT_FALSE(rows.empty()) << c.name << ": no CSV" << whole;
    ASSERT_EQ(rows[0].size(), 11u);
    EXPECT_EQ(rows[0][7], "stage");
    EXPECT_EQ(rows[0][10], "connect_limit");
    std::map<std::string, int> finishedPerTask;
    int failed = 0;
    for (size_t k = 1; k < rows.size(); ++k) {
      const auto& row = rows[k];
      ASSERT_EQ(row.size(), 11u) << c.name << ": CSV row " << k;
      const std::string &id = row[1], &task = row[2], &result = row[6], &stage = row[7];
      if (result == "unfinished" || result == "not-monitored") continue;
      ++finishedPerTask[task];
      EXPECT_EQ(result, "failed") << c.name << ": probe " << id << whole;
      if (result != "failed") continue;
      ++failed;
      EXPECT_EQ(stage, c.stage) << c.name << ": probe " << id << " failed with \"" << row[9]
                                << "\"";
      EXPECT_EQ(row[8], c.httpCode ? std::to_string(c.httpCode) : "")
          << c.name << ": probe " << id;
    }
    EXPECT_GE(finishedPerTask["A"], c.perTask) << c.name << whole;
    EXPECT_GE(finishedPerTask["B"], c.perTask) << c.name << whole;

    // The report as a whole says the same: one stage, all failures in it.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(ReadFile(dir.File("report.json")), ec);
    ASSERT_FALSE(ec) << c.name << ": the JSON report does not parse: " << ec.message();
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("skipped_lines").as_int64(), 0) << c.name;
    EXPECT_EQ(o.at("total").at("succeeded").as_int64(), 0) << c.name;
    EXPECT_EQ(o.at("total").at("failed").as_int64(), failed) << c.name;
    const auto& stages = o.at("stages").as_array();
    ASSERT_EQ(stages.size(), 1u) << c.name << ": " << boost::json::serialize(stages);
    EXPECT_EQ(std::string(stages[0].at("stage").as_string()), c.stage) << c.name;
    EXPECT_EQ(stages[0].at("http_code").as_int64(), c.httpCode) << c.name;
    EXPECT_EQ(stages[0].at("count").as_int64(), failed) << c.name;
    for (const std::string& path : c.failedLookups) {
      bool listed = false;
      for (const auto& e : o.at("dns").as_array()) {
        listed = listed || (e.at("host").as_string() == "gw.test" &&
                            e.at("path").as_string() == path && !e.at("ok").as_bool() &&
                            e.at("count").as_int64() > 0);
      }
      EXPECT_TRUE(listed) << c.name << ": no failed " << path << " lookup of gw.test in "
                          << boost::json::serialize(o.at("dns"));
    }
  }
}

}  // namespace
