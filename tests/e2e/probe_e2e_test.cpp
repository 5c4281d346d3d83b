// End-to-end tests of the real dravlik binary, run inside a private network namespace where
// `lo` also carries the default HTTP DNS service's and first DNS server's addresses, with local
// peers: an HTTPS API trusted through SSL_CERT_FILE, an HTTP DNS server, a DNS responder and a
// CONNECT proxy. Each run is bounded: the binary is killed as soon as the log shows enough.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "platform/text/strings.h"
#include "tests/support/child.h"
#include "tests/support/e2e_probe.h"
#include "tests/support/e2e_test_util.h"
#include "tests/support/unanswered_port.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dnscache::testpeer::DnsRecords;
using dnscache::testpeer::DnsResponder;
using dnscache::testpeer::HttpReply;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestProxy;
using platform::http::httptest::TestServer;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using probe::e2e::BothTasksDid;
using probe::e2e::Exchange;
using probe::e2e::exchangesOf;
using probe::e2e::hasMessage;
using probe::e2e::msBetween;
using probe::e2e::Outcomes;
using probe::e2e::parseLog;
using probe::e2e::Probe;
using probe::e2e::ProbeE2E;
using probe::e2e::Record;
using probe::e2e::StampMillis;
using probe::e2e::UnansweredPort;

// Every id of a letter runs 0, 1, 2 ... without gaps, with one "begin request" and then one
// outcome record each (the last may lack its outcome when the process was killed).
void expectContiguousIds(const std::vector<Record>& rs) {
  for (char letter : {'A', 'B'}) {
    std::map<int, std::vector<const Record*>> byIndex;
    for (const auto& r : rs) {
      auto id = r.fields.find("id");
      if (id == r.fields.end() || id->second[0] != letter) continue;
      byIndex[std::stoi(id->second.substr(1))].push_back(&r);
    }
    int expect = 0;
    for (const auto& [index, recs] : byIndex) {
      EXPECT_EQ(index, expect++) << "gap before " << letter << index;
      ASSERT_GE(recs.size(), 1u);
      EXPECT_EQ(recs[0]->message, "begin request");
      EXPECT_FALSE(recs[0]->fields.count("took"));
      bool last = index == byIndex.rbegin()->first;
      if (!last) {
        EXPECT_EQ(recs.size(), 2u) << letter << index;
      }
      // The kill may come between the two records, never after a second outcome.
      EXPECT_LE(recs.size(), 2u) << letter << index << " has more than one outcome";
      if (recs.size() == 2) {
        EXPECT_TRUE(recs[1]->fields.count("took")) << letter << index;
      }
    }
  }
}

// The letter of the task whose first record names the dial time-out `limit` (2s, 4s); 0 when
// no task does.
char taskWithDialTimeout(const std::vector<Record>& rs, const std::string& limit) {
  static const std::regex task(R"(task ([A-Z]) will request api with (\S+) dial timeout)");
  std::smatch m;
  for (const auto& r : rs) {
    if (std::regex_match(r.message, m, task) && m[2] == limit) return m[1].str()[0];
  }
  return 0;
}

// Every pause in the log: from an outcome to the same task's next begin, in milliseconds.
// Each must lie in [lowMs, highMs); false when there is none.
bool expectPauses(const std::vector<Record>& rs, long long lowMs, long long highMs) {
  auto ex = exchangesOf(rs);
  int pauses = 0;
  for (const auto& [id, e] : ex) {
    auto next = ex.find(id.substr(0, 1) + std::to_string(std::stol(id.substr(1)) + 1));
    if (e.outcome == nullptr || next == ex.end() || next->second.begin == nullptr) continue;
    ++pauses;
    long long ms = msBetween(*e.outcome, *next->second.begin);
    EXPECT_GE(ms, lowMs) << "pause after " << id;
    EXPECT_LT(ms, highMs) << "pause after " << id;
  }
  return pauses > 0;
}

// What follows a reply body cut at 1 MiB in its record.
const std::string kCutMark = "…[body cut at 1048576 bytes]";

TEST_F(ProbeE2E, MainPathResolvesByHttpDnsAndLogsSuccess) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
  auto dns = httpDns({.status = 200, .body = "127.0.0.1"});
  std::string host = "gw.test:" + std::to_string(server->Port());
  Probe p(work_.Path(), {"-host", host, "-itv", "500ms"}, env());
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 2); }))
      << p.Log() << p.Stderr();
  p.Kill();

  auto rs = p.Records();
  ASSERT_GE(rs.size(), 4u);
  EXPECT_EQ(rs[0].level, "info");
  EXPECT_EQ(rs[0].message, "start connection checking");
  EXPECT_EQ(rs[1].message, "will make GET request to https://" + host + "/api/gateway in 1s");
  // One record per task pairs A and B with 2s and 4s, either way round.
  std::set<std::string> tasks;
  for (const auto& r : rs) {
    if (r.message.starts_with("task ")) tasks.insert(r.level + " " + r.message);
  }
  bool aIs2 = tasks.count("info task A will request api with 2s dial timeout") > 0;
  EXPECT_EQ(tasks,
            (std::set<std::string>{aIs2 ? "info task A will request api with 2s dial timeout"
                                        : "info task A will request api with 4s dial timeout",
                                   aIs2 ? "info task B will request api with 4s dial timeout"
                                        : "info task B will request api with 2s dial timeout"}));
  expectContiguousIds(rs);
  EXPECT_TRUE(hasMessage(rs, "info", "success, got pong"));
  EXPECT_TRUE(hasMessage(rs, "info", "resolve gw.test success by http-dns: [127.0.0.1]"));
  // Later dials find the cache.
  bool cacheHit = hasMessage(rs, "debug", "load dns cache result for gw.test: [127.0.0.1]") ||
                  hasMessage(rs, "debug", "load#2 dns cache result for gw.test: [127.0.0.1]");
  EXPECT_TRUE(cacheHit);
  for (const auto& r : rs) EXPECT_NE(r.level, "error") << r.message;

  // Standard output carries the same lines (the kill may fall between the two writes).
  std::string log = p.Log(), out = p.Stdout();
  EXPECT_EQ(log.substr(0, out.size()), out);
  EXPECT_LE(parseLog(log.substr(out.size())).size(), 1u);
  EXPECT_EQ(p.Stderr(), "");

  // The request as it went out.
  auto reqs = server->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/gateway");
  EXPECT_EQ(reqs[0].serverName, "gw.test");
}

TEST_F(ProbeE2E, FallsBackToStandardDnsWhenHttpDnsFails) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "ok"); });
  auto dns = httpDns({.status = 404, .body = "not here"});
  auto std = DnsResponder::Start("8.8.8.8");
  ASSERT_TRUE(std.ok()) << std.error().Message();
  (*std)->Set("gw.test", DnsRecords{.a = {"127.0.0.1"}});
  std::string host = "gw.test:" + std::to_string(server->Port());
  Probe p(work_.Path(), {"-host", host}, env());
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
  p.Kill();
  auto rs = p.Records();
  bool warned = false;
  for (const auto& r : rs) {
    if (r.level == "warning" && r.message.starts_with("resolve gw.test failed by http-dns: "))
      warned = true;
  }
  EXPECT_TRUE(warned) << p.Log();
  EXPECT_TRUE(hasMessage(rs, "info", "resolve gw.test success by std-dns: [127.0.0.1]")) << p.Log();
  EXPECT_TRUE(hasMessage(rs, "info", "success, got ok"));
}

TEST_F(ProbeE2E, NonOkStatusIsAnErrorWithItsCodeAndBody) {
  auto server = api([](const ReceivedRequest&) { return Reply(503, "down"); });
  Probe p(work_.Path(),
          {"-host", "127.0.0.1:" + std::to_string(server->Port()), "-method", "POST", "-data",
           "{\"a\":1}"},
          env());
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
  p.Kill();
  auto rs = p.Records();
  EXPECT_TRUE(hasMessage(rs, "error", "got http code 503 (09903), raw: down")) << p.Log();
  EXPECT_TRUE(hasMessage(rs, "debug", "access 127.0.0.1 directly withoud dns resolve"));
  auto reqs = server->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"a\":1}");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
}

TEST_F(ProbeE2E, RefusedConnectionNamesTheStage) {
  // A port nothing listens on: bind one, note it, close it.
  uint16_t port;
  {
    auto s = api([](const ReceivedRequest&) { return Reply(200, ""); });
    port = s->Port();
  }
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/gateway";
  Probe p(work_.Path(), {"-host", "127.0.0.1:" + std::to_string(port)}, env());
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
  p.Kill();
  EXPECT_TRUE(hasMessage(p.Records(), "error",
                         "send request failed (09902): Get \"" + url + "\": dial tcp 127.0.0.1:" +
                             std::to_string(port) + ": connect: connection refused"))
      << p.Log();
}

TEST_F(ProbeE2E, GoesThroughTheProxyFromTheEnvironment) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "via proxy"); });
  std::string port = std::to_string(server->Port());
  TestProxy proxy(
      {.credentials = "", .route = [port](std::string_view) { return "127.0.0.1:" + port; }});
  auto e = env();
  e.push_back("HTTPS_PROXY=" + proxy.Url());
  Probe p(work_.Path(), {"-host", "gw.test:" + port}, e);
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
  p.Kill();
  auto rs = p.Records();
  EXPECT_TRUE(hasMessage(rs, "info", "success, got via proxy")) << p.Log();
  // The dial function was asked for the proxy's address, an IP literal: no resolution.
  EXPECT_TRUE(hasMessage(rs, "debug", "access 127.0.0.1 directly withoud dns resolve"));
  auto reqs = proxy.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "gw.test:" + port);
}

TEST_F(ProbeE2E, SecondInstanceIsRefusedAndTheFirstGoesOn) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
  std::string host = "127.0.0.1:" + std::to_string(server->Port());
  Probe first(work_.Path(), {"-host", host}, env());
  ASSERT_TRUE(first.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); }));

  // Same working directory, and -h: the lock comes before the command line.
  Probe second(work_.Path(), {"-h"}, env(), "second");
  EXPECT_EQ(second.WaitExit(), 0);
  std::string err = second.Stderr();
  EXPECT_NE(err.find("level=error msg=\"dravlik: failed to acquire lock, only one instance is "
                     "allowed > dravlik.lock: locked by another process\""),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Usage of"), std::string::npos);
  EXPECT_EQ(second.Stdout(), "");

  size_t before = first.Records().size();
  ASSERT_TRUE(first.WaitForLog([&](const auto& rs) { return rs.size() >= before + 2; }));
  first.Kill();
  int starts = 0;
  for (const auto& r : first.Records()) starts += r.message == "start connection checking";
  EXPECT_EQ(starts, 1);
}

TEST_F(ProbeE2E, LogIsContinuedAcrossRuns) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
  std::string host = "127.0.0.1:" + std::to_string(server->Port());
  for (int run = 1; run <= 2; ++run) {
    Probe p(work_.Path(), {"-host", host}, env());
    ASSERT_TRUE(p.WaitForLog([run](const auto& rs) {
      int starts = 0;
      for (const auto& r : rs) starts += r.message == "start connection checking";
      return starts == run && BothTasksDid(rs, run);
    }));
    p.Kill();
  }
  int files = 0;
  for (const auto& e : fs::directory_iterator(work_.Path())) {
    files += e.path().filename().string().starts_with("dravlik");
  }
  EXPECT_EQ(files, 2) << "dravlik.log and dravlik.lock only: no rotation within a day";
}

// A connect that is never answered ends at the dial time-out of the task that made it, which
// its first record names; and a task pauses -itv between an outcome and its next request.
TEST_F(ProbeE2E, EachTaskGivesUpAConnectAtItsOwnDialTimeoutAndPausesTheInterval) {
  UnansweredPort port;
  ASSERT_TRUE(port.Full()) << "the listener's queue did not fill; its port would answer";
  const std::string host = "127.0.0.1:" + std::to_string(port.Port());
  Probe p(work_.Path(), {"-host", host, "-itv", "2s"}, env());
  // The 2-s task's second request begins about 4 s in, when the 4-s task's first one ends.
  ASSERT_TRUE(p.WaitForLog(
      [](const auto& rs) {
        auto ex = exchangesOf(rs);
        return BothTasksDid(rs, 1) && (ex.count("A1") || ex.count("B1"));
      },
      20s))
      << p.Log();
  p.Kill();
  auto rs = p.Records(true);
  expectContiguousIds(rs);
  const char two = taskWithDialTimeout(rs, "2s"), four = taskWithDialTimeout(rs, "4s");
  ASSERT_TRUE(two != 0 && four != 0 && two != four) << p.Log();
  auto ex = exchangesOf(rs);
  for (auto [letter, limitMs] : {std::pair{two, 2000LL}, std::pair{four, 4000LL}}) {
    const Exchange& first = ex[std::string(1, letter) + "0"];
    ASSERT_TRUE(first.begin && first.outcome) << letter << "\n" << p.Log();
    EXPECT_EQ(first.outcome->level + " " + first.outcome->message,
              "error send request failed (09902): Get \"https://" + host +
                  "/api/gateway\": dial tcp " + host + ": i/o timeout");
    // Time stamps are cut to the millisecond; the upper margin keeps 2 s and 4 s apart.
    long long took = msBetween(*first.begin, *first.outcome);
    EXPECT_GE(took, limitMs - 2) << letter;
    EXPECT_LT(took, limitMs + 900) << letter;
  }
  EXPECT_TRUE(expectPauses(rs, 2000 - 2, 2000 + 900)) << "no pause in the log:\n" << p.Log();
}

// The HTTP DNS lookup has a limit of its own, far inside the request's 10 s: a service that
// never answers gives way to standard DNS after about 3 s, and the request still succeeds.
TEST_F(ProbeE2E, UnansweredHttpDnsGivesWayToStandardDnsWithinFiveSeconds) {
  auto server = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
  auto dns = httpDns({.status = 200, .body = "127.0.0.1", .stallBeforeHead = true});
  auto std = DnsResponder::Start("8.8.8.8");
  ASSERT_TRUE(std.ok()) << std.error().Message();
  (*std)->Set("gw.test", DnsRecords{.a = {"127.0.0.1"}});
  Probe p(work_.Path(), {"-host", "gw.test:" + std::to_string(server->Port())}, env());
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); }, 20s)) << p.Log();
  p.Kill();
  auto rs = p.Records(true);
  const Record* firstBegin = nullptr;
  const Record* gaveUp = nullptr;
  for (const auto& r : rs) {
    if (!firstBegin && r.message == "begin request") firstBegin = &r;
    if (!gaveUp && r.level == "warning" &&
        r.message.starts_with("resolve gw.test failed by http-dns: request http dns failed: ")) {
      gaveUp = &r;
    }
  }
  ASSERT_TRUE(firstBegin && gaveUp) << p.Log();
  long long ms = msBetween(*firstBegin, *gaveUp);
  EXPECT_GE(ms, 2900) << "the lookup's own 3-s limit ended it";
  EXPECT_LT(ms, 5000);
  EXPECT_TRUE(hasMessage(rs, "info", "resolve gw.test success by std-dns: [127.0.0.1]")) << p.Log();
  for (const auto& [id, e] : exchangesOf(rs)) {
    if (!e.outcome) continue;
    EXPECT_EQ(e.outcome->message, "success, got pong") << id;
    EXPECT_LT(msBetween(*e.begin, *e.outcome), 6000) << id;
  }
}

// A password in the proxy URL is sent to the proxy and written nowhere: not in the log, not
// on either output, whether the proxy refuses it (407) or tunnels.
TEST_F(ProbeE2E, ProxyPasswordIsNeverWritten) {
  const std::string password = "s3cr3tPW";
  auto server = api([](const ReceivedRequest&) { return Reply(200, "via proxy"); });
  const std::string port = std::to_string(server->Port());
  auto route = [port](std::string_view) { return "127.0.0.1:" + port; };
  struct Case {
    std::string name;
    bool tls;
    std::string credentials;  // what the proxy takes
    std::string outcome;      // what every outcome record starts with
  };
  const std::vector<Case> cases = {
      {"http-407", false, "user:other", "send request failed (09902): "},
      {"http-tunnel", false, "user:" + password, "success, got via proxy"},
      {"https-407", true, "user:other", "send request failed (09902): "},
      {"https-tunnel", true, "user:" + password, "success, got via proxy"},
  };
  // The runs are independent: all at once, each in a directory of its own.
  std::vector<std::unique_ptr<TestProxy>> proxies;
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    proxies.push_back(std::make_unique<TestProxy>(TestProxy::Options{.credentials = c.credentials,
                                                                     .route = route,
                                                                     .tls = c.tls,
                                                                     .certFile = certs_.certFile,
                                                                     .keyFile = certs_.keyFile}));
    std::string url = proxies.back()->Url();
    url.insert(url.find("://") + 3, "user:" + password + "@");
    auto e = env();
    e.push_back("HTTPS_PROXY=" + url);
    dirs.push_back(std::make_unique<TempDir>());
    probes.push_back(std::make_unique<Probe>(
        dirs.back()->Path(), std::vector<std::string>{"-host", "gw.test:" + port}, e));
  }
  const std::string encoded = "dXNlcjpzM2NyM3RQVw==";  // base64 of user:s3cr3tPW
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Probe& p = *probes[i];
    ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
    p.Kill();
    ASSERT_FALSE(proxies[i]->Requests().empty());
    EXPECT_EQ(proxies[i]->Requests()[0].Header("Proxy-Authorization"), "Basic " + encoded);
    auto rs = p.Records();
    for (const auto& [id, e] : exchangesOf(rs)) {
      if (e.outcome) {
        EXPECT_TRUE(e.outcome->message.starts_with(cases[i].outcome)) << e.outcome->message;
      }
    }
    for (const auto& [what, text] :
         {std::pair{"dravlik.log", p.Log()}, std::pair{"standard output", p.Stdout()},
          std::pair{"standard error", p.Stderr()}}) {
      EXPECT_EQ(text.find(password), std::string::npos) << "the password is in " << what << ":\n"
                                                        << text;
      EXPECT_EQ(text.find(encoded), std::string::npos) << "the credentials are in " << what << ":\n"
                                                       << text;
    }
  }
}

// The shipped size limit: with replies logged at their 1-MiB cut, the log file is rotated
// before it would pass 10 MiB, and no record is lost or split across the two files. An -itv
// below 1 s still pauses 1 s.
TEST_F(ProbeE2E, LogRotatesBeforeTenMebibytesAndTheIntervalHasAOneSecondFloor) {
  constexpr uintmax_t kMiB = 1 << 20;
  const std::string big((1 << 20) + 100, 'a');
  auto server = api([&](const ReceivedRequest&) { return Reply(200, big); });
  Probe p(work_.Path(), {"-host", "127.0.0.1:" + std::to_string(server->Port()), "-itv", "100ms"},
          env());
  auto backups = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(work_.Path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("dravlik-")) out.push_back(e.path());
    }
    return out;
  };
  // Ten such replies pass 10 MiB: about five seconds of both tasks.
  ASSERT_TRUE(p.WaitForLog([&](const auto& rs) { return !rs.empty() && !backups().empty(); }, 40s))
      << "no rotation; the log has " << p.Log().size() << " bytes";
  // The log read above may still have been the file about to be renamed: the new current file
  // is waited for on its own, read after the backup was seen.
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return !rs.empty(); }, 10s))
      << "nothing written after the rotation";
  p.Kill();
  auto files = backups();
  ASSERT_EQ(files.size(), 1u);
  static const std::regex name(R"(dravlik-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];
  const uintmax_t size = fs::file_size(files[0]);
  EXPECT_LE(size, 10 * kMiB);
  EXPECT_GT(size, 9 * kMiB - 4096) << "rotated before the next record would have passed 10 MiB";

  // The backup holds whole records only; the current file goes on with the next one.
  std::string backup = ReadFile(files[0].string());
  EXPECT_TRUE(backup.ends_with("\r\n"));
  auto rs = parseLog(backup);
  ASSERT_GE(rs.size(), 2u);
  EXPECT_EQ(rs[1].message, "will make GET request to https://127.0.0.1:" +
                               std::to_string(server->Port()) + "/api/gateway in 1s");
  auto current = p.Records(true);
  ASSERT_FALSE(current.empty());
  rs.insert(rs.end(), current.begin(), current.end());
  expectContiguousIds(rs);
  int answered = 0;
  for (const auto& [id, e] : exchangesOf(rs)) {
    if (!e.outcome) continue;
    ++answered;
    EXPECT_TRUE(e.outcome->message == "success, got " + std::string(1 << 20, 'a') + kCutMark)
        << id << ": " << e.outcome->message.substr(0, 100);
  }
  EXPECT_GE(answered, 9);
  EXPECT_TRUE(expectPauses(rs, 1000 - 2, 1000 + 900));
}

// --- hostile peers: the probe stays alive, bounded, and logs one outcome per request ------

// The sanitizers reserve terabytes of address space for their shadow memory: a probe built
// with one cannot start under an address-space limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string& kCut = kCutMark;

class HostileE2E : public ProbeE2E {
 protected:
  // Runs the probe against gw.test on `server` until both tasks have logged `n` outcomes, and
  // checks what must hold whatever the peer sent. Outside the sanitizer build the probe runs
  // with 1 GiB of address space, so a runaway allocation would end it at once; there its peak
  // resident size is checked instead.
  std::vector<Record> run(const TestServer& server, int n = 2) {
    std::string host = "gw.test:" + std::to_string(server.Port());
    Probe p(work_.Path(), {"-host", host, "-itv", "1s"}, env(), "probe",
            kSanitized ? 0 : uint64_t{1} << 30);
    bool done = p.WaitForLog([n](const auto& rs) { return BothTasksDid(rs, n); }, 60s);
    EXPECT_TRUE(p.Alive()) << p.Stderr();
    long peakKb = p.PeakRssKb();
    p.Kill();
    EXPECT_TRUE(done) << p.Stderr();
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 200 * 1024) << "peak resident size in KiB";
    auto rs = p.Records(true);  // killed, perhaps in the middle of a 1-MiB record
    expectContiguousIds(rs);
    for (const auto& r : rs) {
      // A record holds at most a cut body and its marker.
      EXPECT_LE(r.message.size(), (1u << 20) + 256) << r.message.substr(0, 200);
    }
    return rs;
  }

  // Outcome records only.
  static std::vector<Record> outcomesOf(const std::vector<Record>& rs) {
    std::vector<Record> out;
    for (const auto& r : rs) {
      if (r.fields.count("took")) out.push_back(r);
    }
    return out;
  }

  // A raw answer to every request, after which the server closes the connection.
  std::unique_ptr<TestServer> rawApi(std::string raw) {
    return std::make_unique<TestServer>(
        ServerOptions{.tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile},
        [raw](platform::http::httptest::ServerConn& conn) {
          if (!conn.ReadRequest()) return;
          conn.Write(raw);
          conn.Abort();
        });
  }
};

TEST_F(HostileE2E, HugeDeclaredLengthIsAReceiveFailure) {
  auto server = rawApi("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\nx");
  auto dns = httpDns({.status = 200, .body = "127.0.0.1"});
  auto rs = run(*server);
  auto outs = outcomesOf(rs);
  ASSERT_GE(outs.size(), 4u);
  for (const auto& r : outs) {
    EXPECT_EQ(r.level + " " + r.message, "error receive response failed (09902): unexpected EOF");
  }
}

TEST_F(HostileE2E, HugeBodyIsASuccessCutAtOneMebibyte) {
  const std::string big(5 << 20, 'a');
  auto server = api([&](const ReceivedRequest&) { return Reply(200, big); });
  auto dns = httpDns({.status = 200, .body = "127.0.0.1"});
  auto rs = run(*server);
  auto outs = outcomesOf(rs);
  ASSERT_GE(outs.size(), 4u);
  for (const auto& r : outs) {
    EXPECT_EQ(r.level, "info");
    EXPECT_TRUE(r.message == "success, got " + std::string(1 << 20, 'a') + kCut)
        << r.message.substr(0, 100) << " ... " << r.message.size();
  }
}

TEST_F(HostileE2E, GzipBombIsInflatedOnlyToOneMebibyte) {
  const std::string bomb = platform::http::httptest::GzipZeros(uint64_t{2} << 30);
  auto server =
      api([&](const ReceivedRequest&) { return Reply(200, bomb, "Content-Encoding: gzip\r\n"); });
  auto dns = httpDns({.status = 200, .body = "127.0.0.1"});
  auto rs = run(*server);
  auto outs = outcomesOf(rs);
  ASSERT_GE(outs.size(), 4u);
  for (const auto& r : outs) {
    EXPECT_EQ(r.level, "info");
    EXPECT_TRUE(r.message == "success, got " + std::string(1 << 20, '\0') + kCut)
        << r.message.substr(0, 100) << " ... " << r.message.size();
  }
}

struct HttpDnsFault {
  std::string name;
  HttpReply reply;
  std::string warning;   // the http-dns warning; empty: HTTP DNS succeeds
  std::string resolved;  // the info record of the resolution
};

class HostileHttpDns : public HostileE2E, public testing::WithParamInterface<HttpDnsFault> {};

TEST_P(HostileHttpDns, ResolutionStaysBoundedAndTheProbeGoesOn) {
  const HttpDnsFault& f = GetParam();
  auto server = api([](const ReceivedRequest&) { return Reply(200, "pong"); });
  auto dns = httpDns(f.reply);
  auto std = DnsResponder::Start("8.8.8.8");
  ASSERT_TRUE(std.ok()) << std.error().Message();
  (*std)->Set("gw.test", DnsRecords{.a = {"127.0.0.1"}});
  auto rs = run(*server);
  for (const auto& r : rs) EXPECT_LT(r.message.size(), 4096u) << r.message.substr(0, 200);
  if (!f.warning.empty()) {
    EXPECT_TRUE(hasMessage(rs, "warning", "resolve gw.test failed by http-dns: " + f.warning));
  }
  EXPECT_TRUE(hasMessage(rs, "info", f.resolved));
  for (const auto& r : outcomesOf(rs)) EXPECT_EQ(r.message, "success, got pong");
}

std::string thirtyTwo() {
  std::string list = "[127.0.0.1";
  for (int i = 1; i < 32; ++i) list += " 127.0.0.1";
  return list + "]";
}

std::string repeated(const std::string& item, int count) {
  std::string out = item;
  for (int i = 1; i < count; ++i) out += ";" + item;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileHttpDns,
    testing::Values(
        HttpDnsFault{"TwoMillionSemicolons",
                     {.status = 200, .body = "127.0.0.1" + std::string(2'000'000, ';')},
                     "read http dns response failed: response body larger than 65536 bytes",
                     "resolve gw.test success by std-dns: [127.0.0.1]"},
        HttpDnsFault{"HugeDeclaredLength",
                     {.status = 200,
                      .body = "x",
                      .headers = {{"Content-Length", "1000000000000000"}},
                      .declareLength = false},
                     "read http dns response failed: unexpected EOF",
                     "resolve gw.test success by std-dns: [127.0.0.1]"},
        HttpDnsFault{"ThousandItemsKeepThirtyTwo",
                     {.status = 200, .body = repeated("127.0.0.1", 1000)},
                     "",
                     "resolve gw.test success by http-dns: " + thirtyTwo()}),
    [](const auto& info) { return info.param.name; });

// A resolution that neither lookup can make: the HTTP DNS service is down and no DNS server can
// be reached (the probe runs in a network namespace of its own, with only `lo` and the resolver
// file of the case, so 119.29.29.29, 8.8.8.8 and the configured server are all unroutable). Every
// connection of the standard lookup falls back with one warning; the resolver's attempts bound
// how many connections a query makes: two unless the file's `attempts:` says otherwise, for each
// of the A and AAAA queries of a host name with a dot and no search list.
struct AttemptsCase {
  std::string label;
  std::string options;  // the resolver file's options line, if any
  size_t maxWarnings;   // per resolution
};

void PrintTo(const AttemptsCase& c, std::ostream* os) { *os << c.label; }

class ResolverAttemptsE2E : public ProbeE2E, public testing::WithParamInterface<AttemptsCase> {};

TEST_P(ResolverAttemptsE2E, AnUnreachableResolverWarnsOncePerConnectionWithinItsAttempts) {
  const AttemptsCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the probe a namespace of its own";
  TempDir confDir;
  std::string conf = confDir.File("resolv.conf");
  ASSERT_TRUE(platform::testsupport::WriteFile(conf, "nameserver 192.0.2.53\n" + c.options));
  Probe p(work_.Path(), {"-host", "gw.test:443", "-itv", "1s"}, env(), "probe", 0,
          {"/bin/bash", DRAVLIK_IN_NETNS, "-r", conf, "--"});
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 2); }))
      << p.Log() << p.Stderr();
  p.Kill();
  auto rs = p.Records(true);

  const std::string warning =
      "dial first dns server 8.8.8.8 failed (will try default 192.0.2.53:53): dial udp "
      "8.8.8.8:53: connect: network is unreachable";
  std::vector<size_t> perResolution;  // fall-back warnings of each finished resolution
  bool inLookup = false;              // between a resolution's two warnings
  size_t warnings = 0;                // those of the resolution in progress
  for (const auto& r : rs) {
    if (r.message.starts_with("resolve gw.test failed by http-dns: ")) {
      EXPECT_FALSE(inLookup) << "a resolution began inside another";
      inLookup = true;
      warnings = 0;
    } else if (r.message.starts_with("dial first dns server ")) {
      EXPECT_EQ(r.level, "warning");
      EXPECT_EQ(r.message, warning);
      EXPECT_TRUE(inLookup) << "a fall-back outside a standard lookup";
      ++warnings;
    } else if (r.message.starts_with("resolve gw.test failed by std-dns: ")) {
      ASSERT_TRUE(inLookup) << p.Log();
      perResolution.push_back(warnings);
      inLookup = false;
    }
  }
  ASSERT_GE(perResolution.size(), 4u) << p.Log();
  EXPECT_GE(*std::min_element(perResolution.begin(), perResolution.end()), 1u)
      << "a lookup made no connection: " << ::testing::PrintToString(perResolution);
  EXPECT_LE(*std::max_element(perResolution.begin(), perResolution.end()), c.maxWarnings)
      << ::testing::PrintToString(perResolution);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolverAttemptsE2E,
                         testing::Values(AttemptsCase{"TwoByDefault", "", 4},
                                         AttemptsCase{"AttemptsFromTheFile",
                                                      "options timeout:1 attempts:1\n", 2}),
                         [](const auto& info) { return info.param.label; });

struct UsageCase {
  std::vector<std::string> args;
  int status;
  std::string firstLine;  // empty: the usage text comes first
};

TEST_F(ProbeE2E, CommandLineHelpAndErrors) {
  for (const UsageCase& c : std::vector<UsageCase>{
           {{"-h"}, 0, ""},
           {{"--help"}, 0, ""},
           {{"-nope"}, 2, "flag provided but not defined: -nope"},
           {{"-itv"}, 2, "flag needs an argument: -itv"},
           {{"-itv", "abc"}, 2, "invalid value \"abc\" for flag -itv: parse error"},
           {{"---x"}, 2, "bad flag syntax: ---x"},
       }) {
    TempDir dir;
    Probe p(dir.Path(), c.args, env());
    EXPECT_EQ(p.WaitExit(), c.status) << c.args[0];
    std::string err = p.Stderr();
    std::string usage = std::string("Usage of ") + DRAVLIK_BINARY + ":\n";
    if (c.firstLine.empty()) {
      EXPECT_EQ(err.rfind(usage, 0), 0u) << err;
    } else {
      EXPECT_EQ(err.rfind(c.firstLine + "\n" + usage, 0), 0u) << err;
    }
    EXPECT_NE(err.find("  -itv duration\n    \trequest interval (default 2s)\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir.File("dravlik.log")));
    EXPECT_EQ(p.Stdout(), "");
  }
}

}  // namespace
