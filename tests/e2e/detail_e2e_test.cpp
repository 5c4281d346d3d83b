// End-to-end tests of the probe's detail (DRAVLIK_DETAIL=1): the real binary, inside a private
// network namespace, against local peers, each run bounded. Every outcome must show the phases
// that ran (per hop), the failing one with how long it had run, and add up to its took; each new
// leaf certificate a task sees gets one certificate record, before the outcome.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "platform/time/duration.h"
#include "tests/support/e2e_probe.h"
#include "tests/support/unanswered_port.h"

namespace {

using dnscache::testpeer::DnsResponder;
using platform::Duration;
using platform::http::httptest::MakeTestCerts;
using platform::http::httptest::Reply;
using platform::http::httptest::ServerConn;
using platform::http::httptest::TestCerts;
using platform::http::httptest::TestProxy;
using platform::http::httptest::TestSocksProxy;
using probe::e2e::BothTasksDid;
using probe::e2e::Probe;
using probe::e2e::ProbeE2E;
using probe::e2e::Record;
using probe::e2e::TempDir;
using probe::e2e::TestServer;
using namespace std::chrono_literals;

// A text that does not parse fails the test but does not end it; the zero returned lets the caller
// go on.
Duration durationOf(const std::string& text) {
  auto d = platform::ParseDuration(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : Duration(0);
}

// Whole milliseconds, the remainder cut off: 1.9997s gives 1999. The lower time bounds in the
// tests leave 2 ms of room, which absorbs such a cut.
long long msOf(const std::string& text) { return durationOf(text).Nanoseconds() / 1'000'000; }

// |took - the sum of every hop's phases| <= max(1 ms, 2 % of took).
void expectPhasesAddUp(const Record& r) {
  auto sum = probe::e2e::SumPhases(r);
  // In a helper, ASSERT leaves only the helper: the caller goes on with its next check. It is
  // needed here because sum is dereferenced on the next line.
  ASSERT_TRUE(sum) << r.message;
  EXPECT_TRUE(sum->Agree()) << "took " << r.fields.at("took") << ", phases add up to "
                            << fmt::format("{}", sum->phases);
}

// The certificate record's parts.
struct CertRecord {
  std::string id, subject, issuer, serial, notBefore, notAfter, sha256, chainExpiry, chainSubject;
  // Position in the chain of the certificate that expires first: 0 is the leaf, 1 the CA above it.
  // It is -1 until a record is parsed.
  int chainDepth = -1;
};

// Also serves as the test for the record's kind: a message of another form gives nullopt, which
// callers use to tell certificate records from begin and outcome records.
std::optional<CertRecord> certRecordOf(const Record& r) {
  // Built once, on the first call. The raw strings need the delimiter re because the pattern
  // itself contains a parenthesis followed by a quote, which would end a plain raw string. Serial
  // digits must be upper case and the digest 64 lower-case digits, the same forms factsOf
  // produces.
  static const std::regex form(
      R"re(tls certificate subject="([^"]*)" issuer="([^"]*)" serial=([0-9A-F]+) )re"
      R"re(notbefore=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) )re"
      R"re(notafter=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) sha256=([0-9a-f]{64}) )re"
      R"re(chainexpiry=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) )re"
      R"re(chainexpirysubject="([^"]*)" chainexpirydepth=(\d+))re");
  std::smatch m;
  if (!std::regex_match(r.message, m, form)) return std::nullopt;
  // Filled by position: groups 1 to 9 follow the order of the struct's members after id, so a new
  // group or member must be added at the same place in both. The id comes from the record's
  // fields, not from its message.
  return CertRecord{r.fields.count("id") ? r.fields.at("id") : "",
                    m[1],
                    m[2],
                    m[3],
                    m[4],
                    m[5],
                    m[6],
                    m[7],
                    m[8],
                    std::stoi(m[9])};
}

// What a test CA certificate file holds, read with OpenSSL apart from the probe's own reading.
struct PemFacts {
  std::string serial, sha256;
  long long notAfter = 0;  // seconds since the epoch
};

// A file that cannot be opened or holds no certificate gives empty facts. They cannot equal a
// parsed record, whose serial and digest are never empty, so the comparison fails in the calling
// test.
PemFacts factsOf(const std::string& pemFile) {
  PemFacts f;
  FILE* in = std::fopen(pemFile.c_str(), "r");
  if (in == nullptr) return f;
  // Reads the first certificate in the file. The result belongs to this function, which frees it
  // after the last field is taken.
  X509* x = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (x == nullptr) return f;
  // Whole bytes, as the serial is encoded: an even count of digits.
  f.serial = fmt::format("{:X}", ASN1_INTEGER_get(X509_get0_serialNumber(x)));
  // For example, ABC becomes 0ABC, while 1F stays as it is.
  if (f.serial.size() % 2 != 0) f.serial.insert(0, "0");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  // Two digits per byte, zero-padded: the 32 bytes of SHA-256 give the 64 digits that the record
  // carries.
  for (unsigned int i = 0; i < n; ++i) f.sha256 += fmt::format("{:02x}", md[i]);
  struct tm tm {};
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
  // timegm takes the broken-down time as UTC; mktime would shift it by the machine's time zone.
  f.notAfter = timegm(&tm);
  X509_free(x);
  return f;
}

// Seconds since the epoch for a time in the record's form: 1970-01-02T00:00:00Z gives 86400. The Z
// is matched as a plain letter, so it is timegm that makes the reading UTC.
long long epochOf(const std::string& utc) {
  struct tm tm {};
  strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

// On the same scale as epochOf and PemFacts::notAfter, so that the values can be subtracted
// directly.
long long nowEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The dial time-out (ms) that the task of `letter` announced.
long long dialLimitMs(const std::vector<Record>& rs, char letter) {
  static const std::regex task(R"(task ([A-Z]) will request api with (\S+) dial timeout)");
  std::smatch m;
  for (const auto& r : rs) {
    if (std::regex_match(r.message, m, task) && m[1].str()[0] == letter) return msOf(m[2]);
  }
  // No announcement by this task was found in the log.
  return -1;
}

// A task's records of its own requests, in log order.
std::vector<const Record*> ofTask(const std::vector<Record>& rs, char letter) {
  // The pointers lead into rs, so the caller must keep that vector alive and unchanged while it
  // uses them.
  std::vector<const Record*> out;
  for (const auto& r : rs) {
    // A task's ids start with its letter. Records without an id, such as the announcement that
    // dialLimitMs reads, belong to no request and are left out.
    auto id = r.fields.find("id");
    if (id != r.fields.end() && id->second[0] == letter) out.push_back(&r);
  }
  return out;
}

// Takes the list by value, so the environment passed in can be used again for another case.
std::vector<std::string> withVar(std::vector<std::string> env, std::string var) {
  env.push_back(std::move(var));
  return env;
}

class DetailE2E : public ProbeE2E {
 protected:
  // caFile is the set of CAs the probe trusts. A test makes a server trusted or untrusted by the
  // choice of this file, without changing the server.
  std::vector<std::string> detailEnv(const std::string& caFile) const {
    return {"SSL_CERT_FILE=" + caFile, "DRAVLIK_DETAIL=1"};
  }
};

// One run of the probe and what its log must show. The table fills this by position, so members
// cannot be reordered alone; a case that stops early gets the defaults: no failing phase, a
// certificate record, two outcomes.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::set<std::string> firstKeys;            // the detail keys of each task's first outcome
  std::set<std::string> laterKeys;            // of its later ones
  std::map<std::string, std::string> values;  // fields whose value is known
  std::string outcome;                        // how every outcome's message starts
  std::string failed;                         // the phase that fails; empty: none
  // The lower bound is inclusive and the upper exclusive. With a minimum of -1 the maximum given
  // here is ignored, and both bounds are worked out from the task's own time-out.
  long long failMinMs = 0, failMaxMs = 0;     // its duration; min -1: the task's dial time-out
  bool certificate = true;  // one certificate record per task, before its first outcome
  int outcomes = 2;         // per task, before the run ends
};

// Sets up one peer per behaviour, describes the runs in a table, starts a probe for each entry and
// then checks the logs one after another. The peers are locals declared before the probes, so they
// outlive them.
TEST_F(DetailE2E, EachOutcomeShowsItsPhasesAndTheyAddUpToTook) {
  // Peers. gw.test resolves by HTTP DNS to 127.0.0.1; nx.test by neither lookup.
  auto ok = api([](const probe::e2e::ReceivedRequest&) { return Reply(200, "pong"); });
  auto dns = std::make_unique<TestServer>(
      [] {
        auto o = dnscache::testpeer::PlainHttp();
        o.ip = "119.29.29.29";
        o.port = 80;
        return o;
      }(),
      dnscache::testpeer::HttpDnsHandler([](const std::string& target) {
        // Only the exact query for gw.test is answered. The 404 for other names makes nx.test fail
        // by this lookup.
        if (target == "/d?dn=gw.test") return dnscache::testpeer::HttpReply{.body = "127.0.0.1"};
        return dnscache::testpeer::HttpReply{.status = 404, .body = ""};
      }));
  auto stdDns = DnsResponder::Start("8.8.8.8");  // knows no name: nx.test fails there too
  ASSERT_TRUE(stdDns.ok()) << stdDns.error().Message();
  const std::string okPort = std::to_string(ok->Port());

  // A chain: /api/gateway -> /hop (same server: the pooled connection) -> the second server,
  // whose leaf outlives its CA, so the chain's earliest expiry is the CA's.
  TempDir longDir;
  auto longCerts = MakeTestCerts(longDir.Path(), {"gw.test"}, {"127.0.0.1"}, 60);
  ASSERT_TRUE(longCerts.ok());
  auto serve = [](const TestCerts& c, auto reply) {
    return std::make_unique<TestServer>(
        probe::e2e::ServerOptions{.tls = true, .certFile = c.certFile, .keyFile = c.keyFile},
        probe::e2e::Respond(reply));
  };
  // Started before the first server, because that server's second redirect must contain this one's
  // port.
  auto last =
      serve(*longCerts, [](const probe::e2e::ReceivedRequest&) { return Reply(200, "end"); });
  const std::string lastPort = std::to_string(last->Port());
  auto first = serve(*longCerts, [lastPort](const probe::e2e::ReceivedRequest& r) {
    // The relative Location keeps the probe on the same host and port, which allows the pooled
    // connection to be used. The other redirect names another port and so forces a new connection.
    if (r.target == "/api/gateway") return Reply(302, "", "Location: /hop\r\n");
    return Reply(302, "", "Location: https://127.0.0.1:" + lastPort + "/final\r\n");
  });
  const std::string firstPort = std::to_string(first->Port());

  // Sends each target to the ok server, whatever name is asked for. The probe therefore need not
  // resolve gw.test itself, and the proxied cases expect no dns key.
  TestProxy httpProxy(
      {.credentials = "", .route = [okPort](std::string_view) { return "127.0.0.1:" + okPort; }});
  TestSocksProxy socks({.route = [okPort](std::string_view) { return "127.0.0.1:" + okPort; }});
  const std::string socksAt = "127.0.0.1:" + std::to_string(socks.Port());

  uint16_t closed;
  {
    // Binds a port and gives it up again at the end of the block, which leaves a port number with
    // no listener: a connect to it is refused.
    TestServer gone(probe::e2e::ServerOptions{.tls = false}, [](ServerConn&) {});
    closed = gone.Port();
  }
  probe::e2e::UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.Full());
  // Accepts the connection but takes no part in the handshake, so connect succeeds and the tls
  // phase runs into its limit.
  TestServer silentTls(
      probe::e2e::ServerOptions{
          .tls = true, .handshake = false, .certFile = certs_.certFile, .keyFile = certs_.keyFile},
      [](ServerConn& c) { c.Hold(); });
  TempDir otherDir;
  // Made by a separate call, so its CA is not the one in certs_.caFile that the probe gets.
  // Verification fails after the leaf has arrived, which is why that case still expects a
  // certificate record.
  auto otherCerts = MakeTestCerts(otherDir.Path(), {"gw.test"}, {"127.0.0.1"});
  ASSERT_TRUE(otherCerts.ok());
  TestServer untrusted(
      probe::e2e::ServerOptions{
          .tls = true, .certFile = otherCerts->certFile, .keyFile = otherCerts->keyFile},
      [](ServerConn& c) { c.Hold(); });
  auto tlsServer = [&](std::function<void(ServerConn&)> h) {
    return std::make_unique<TestServer>(
        probe::e2e::ServerOptions{
            .tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile},
        std::move(h));
  };
  // Reads the whole request and then stays silent, so that send completes and the failure falls in
  // wait.
  auto mute = tlsServer([](ServerConn& c) {
    if (c.ReadRequest()) c.Hold();
  });
  // Promises 100 bytes and sends 3. The head ends the wait phase, and the read phase then waits
  // for the other 97 until it times out.
  auto stall = tlsServer([](ServerConn& c) {
    if (c.ReadRequest() && c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")) c.Hold();
  });

  auto at = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  // The keys of a single hop on a new connection to an address that needs no lookup. The other
  // sets are built from this one.
  const std::set<std::string> direct = {"addr", "connect", "tls", "tlsver", "send", "wait", "read"};
  auto plus = [](std::set<std::string> s, std::initializer_list<std::string> more) {
    s.insert(more);
    return s;
  };
  const std::set<std::string> proxied = plus(direct, {"target", "proxy"});
  // Hop 1 has h1.reused in place of connect, tls and tlsver, since it opens no connection; hop 2
  // goes to another port and has the full set again.
  const std::set<std::string> chain =
      plus(direct, {"h1.addr", "h1.reused", "h1.send", "h1.wait", "h1.read", "h2.addr",
                    "h2.connect", "h2.tls", "h2.tlsver", "h2.send", "h2.wait", "h2.read"});
  const std::string sendFailed = "send request failed (09902): ";
  std::vector<Case> cases = {
      {"Success",
       {"-host", "gw.test:" + okPort},
       detailEnv(certs_.caFile),
       // Both first dials wait for the one resolution; later ones find the cache.
       plus(direct, {"dns"}),
       direct,
       {{"addr", at(ok->Port())}, {"tlsver", "TLSv1.3"}},
       "success, got pong"},
      {"RedirectChainReusesThePooledConnection",
       {"-host", "127.0.0.1:" + firstPort},
       detailEnv(longCerts->caFile),
       chain,
       chain,
       {{"addr", "127.0.0.1:" + firstPort},
        {"h1.addr", "127.0.0.1:" + firstPort},
        {"h1.reused", "1"},
        {"h2.addr", "127.0.0.1:" + lastPort}},
       "success, got end"},
      {"HttpProxy",
       {"-host", "gw.test:" + okPort},
       withVar(detailEnv(certs_.caFile),
               "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(httpProxy.Port())),
       proxied,
       proxied,
       {{"addr", at(httpProxy.Port())}, {"target", "gw.test:" + okPort}},
       "success, got pong"},
      {"Socks5hProxy",
       {"-host", "gw.test:" + okPort},
       withVar(detailEnv(certs_.caFile), "HTTPS_PROXY=socks5h://" + socksAt),
       proxied,
       proxied,
       {{"addr", socksAt}, {"target", "gw.test:" + okPort}},
       "success, got pong"},
      {"Socks5Proxy",
       {"-host", "127.0.0.1:" + okPort},
       withVar(detailEnv(certs_.caFile), "HTTPS_PROXY=socks5://" + socksAt),
       proxied,
       proxied,
       {{"addr", socksAt}, {"target", "127.0.0.1:" + okPort}},
       "success, got pong"},
      {"DnsFails",
       {"-host", "nx.test:443"},
       detailEnv(certs_.caFile),
       {"dns", "fail"},
       {"dns", "fail"},
       {{"fail", "dns"}},
       sendFailed,
       "dns",
       0,
       9000,
       false},
      {"ConnectRefused",
       {"-host", at(closed)},
       detailEnv(certs_.caFile),
       {"addr", "connect", "fail"},
       {"addr", "connect", "fail"},
       {{"addr", at(closed)}, {"fail", "connect"}},
       sendFailed,
       "connect",
       0,
       1000,
       false},
      {"ConnectTimesOut",
       {"-host", at(unanswered.Port())},
       detailEnv(certs_.caFile),
       {"addr", "connect", "fail"},
       {"addr", "connect", "fail"},
       {{"addr", at(unanswered.Port())}, {"fail", "connect"}},
       sendFailed,
       "connect",
       -1,
       0,
       false,
       1},
      {"TlsHandshakeTimesOut",
       {"-host", silentTls.Address()},
       detailEnv(certs_.caFile),
       {"addr", "connect", "tls", "fail"},
       {"addr", "connect", "tls", "fail"},
       {{"addr", silentTls.Address()}, {"fail", "tls"}},
       sendFailed,
       "tls",
       2000 - 2,
       2900,
       false,
       1},
      {"UntrustedCertificate",
       {"-host", untrusted.Address()},
       detailEnv(certs_.caFile),
       {"addr", "connect", "tls", "fail"},
       {"addr", "connect", "tls", "fail"},
       {{"addr", untrusted.Address()}, {"fail", "tls"}},
       sendFailed,
       "tls",
       0,
       1000,
       true},
      {"NoReplyHead",
       {"-host", mute->Address()},
       detailEnv(certs_.caFile),
       {"addr", "connect", "tls", "tlsver", "send", "wait", "fail"},
       {"addr", "connect", "tls", "tlsver", "send", "wait", "fail"},
       {{"addr", mute->Address()}, {"fail", "wait"}},
       sendFailed,
       "wait",
       9000,
       10900,
       true,
       1},
      {"BodyStalls",
       {"-host", stall->Address()},
       detailEnv(certs_.caFile),
       plus(direct, {"fail"}),
       plus(direct, {"fail"}),
       {{"addr", stall->Address()}, {"fail", "read"}},
       "receive response failed (09902): ",
       "read",
       9000,
       10900,
       true,
       1},
  };

  // The runs are independent: all at once, each in a directory of its own.
  std::vector<std::unique_ptr<TempDir>> dirs;
  // Declared after dirs and so destroyed before it: each Probe object is gone before the directory
  // it was given.
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-itv", "1s"});
    probes.push_back(std::make_unique<Probe>(dirs.back()->Path(), args, c.env));
  }
  // Cases are checked in table order while the later probes keep running. By its turn a probe may
  // have logged far more than the outcomes asked for, so the checks below must hold for a log of
  // greater length.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Probe& p = *probes[i];
    const int n = c.outcomes;
    ASSERT_TRUE(p.WaitForLog([n](const auto& rs) { return BothTasksDid(rs, n); }, 40s)) << p.Log();
    // Stopped before its records are read, so the log no longer grows under the checks.
    p.Kill();
    const auto rs = p.Records(true);
    bool resolved = false;  // a task's first outcome carries the resolution
    for (char letter : {'A', 'B'}) {
      SCOPED_TRACE(std::string(1, letter));
      int outcomes = 0, certs = 0;
      // True between a request's begin record and its outcome, which is where a certificate record
      // has to lie.
      bool begun = false;
      for (const Record* r : ofTask(rs, letter)) {
        if (r->message == "begin request") {
          // The one field is the id: ofTask passes on only records that have it.
          EXPECT_EQ(r->fields.size(), 1u) << r->message;
          begun = true;
          continue;
        }
        if (auto cert = certRecordOf(*r)) {
          EXPECT_TRUE(begun) << "a certificate record before its request began";
          EXPECT_EQ(r->level, "info");
          EXPECT_EQ(r->fields.size(), 1u);
          EXPECT_EQ(outcomes, 0) << "a certificate record for a leaf the task saw before";
          ++certs;
          continue;
        }
        // What is neither a begin nor a certificate record must be an outcome. ASSERT, because the
        // code below reads took with at(), which throws if it is missing.
        ASSERT_TRUE(r->fields.count("took")) << r->message;
        begun = false;
        EXPECT_TRUE(r->message.starts_with(c.outcome)) << r->message;
        // A copy, since dns may be taken out of it below without changing the case for the other
        // task.
        std::set<std::string> want = outcomes == 0 ? c.firstKeys : c.laterKeys;
        const std::set<std::string> keys = probe::e2e::DetailKeys(*r);
        // The first dial resolves; a task whose first dial comes after the other task's
        // resolution has ended finds the name cached. One of the two resolves.
        if (outcomes == 0 && want.contains("dns")) {
          if (keys.contains("dns")) {
            resolved = true;
          } else {
            want.erase("dns");
          }
        }
        // Compared as whole sets: a key too many, such as a phase that never ran, fails just like
        // a missing one.
        EXPECT_EQ(keys, want) << r->fields.at("id") << ": " << r->message;
        for (const auto& [k, v] : c.values) {
          // The placeholder lets an absent key show up as a mismatch with its name instead of an
          // exception from at().
          EXPECT_EQ(r->fields.count(k) ? r->fields.at(k) : "(none)", v) << k;
        }
        for (const auto& [k, v] : r->fields) {
          // A value may not hold a character that could be taken for a separator between fields or
          // lines.
          EXPECT_EQ(v.find_first_of(",= \r\n"), std::string::npos) << k;
        }
        expectPhasesAddUp(*r);
        if (!c.failed.empty()) {
          long long ms = msOf(r->fields.at(c.failed));
          long long low = c.failMinMs, high = c.failMaxMs;
          // With an announced time-out of 500 ms, the connect phase must have run for at least 498
          // ms and less than 1398 ms.
          if (low < 0) {
            low = dialLimitMs(rs, letter) - 2;
            high = low + 900;
          }
          EXPECT_GE(ms, low) << c.failed;
          EXPECT_LT(ms, high) << c.failed;
        }
        ++outcomes;
      }
      EXPECT_GE(outcomes, n);
      // Counts leaves, not connections: in the redirect chain both servers present the same
      // certificate, so one record is right there too. Cases that end before a leaf arrives expect
      // none.
      EXPECT_EQ(certs, c.certificate ? 1 : 0);
    }
    if (c.firstKeys.contains("dns")) {
      EXPECT_TRUE(resolved) << "neither task's first dial resolved";
    }
  }
}

// The certificate record names the leaf the server presented, and the chain's earliest expiry:
// the leaf of 10 days here, or the CA where the leaf outlives it.
TEST_F(DetailE2E, CertificateRecordDescribesTheLeafAndTheChainsEarliestExpiry) {
  // chainSubject and chainDepth name the certificate expected to expire first; trusted says
  // whether the probe is given the CA that issued the leaf.
  struct CertCase {
    std::string name;
    int leafDays;
    bool trusted;
    std::string chainSubject;
    int chainDepth;
  };
  const std::vector<CertCase> cases = {
      {"LeafOfTenDays", 10, true, "CN=gw.test", 0},
      {"LeafOutlivesItsCa", 60, true, "CN=dravlik test CA", 1},
      // Not verified: what the server presented, its leaf alone.
      {"Untrusted", 60, false, "CN=gw.test", 0},
  };
  for (const CertCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir, work;
    auto certs = MakeTestCerts(dir.Path(), {"gw.test"}, {"127.0.0.1"}, c.leafDays);
    ASSERT_TRUE(certs.ok());
    TestServer server(
        probe::e2e::ServerOptions{
            .tls = true, .certFile = certs->certFile, .keyFile = certs->keyFile},
        probe::e2e::Respond([](const auto&) { return Reply(200, "pong"); }));
    // Taken just after the certificates are made, as the reference point for their validity times;
    // the 120 s of tolerance below cover the delay between the two.
    const long long started = nowEpoch();
    // In the untrusted case the probe gets the fixture's CA instead, so the handshake fails, but
    // the outcome it logs still ends the wait.
    Probe p(work.Path(), {"-host", server.Address()},
            detailEnv(c.trusted ? certs->caFile : certs_.caFile));
    ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
    p.Kill();
    const PemFacts leaf = factsOf(certs->certFile);
    const PemFacts ca = factsOf(certs->caFile);
    int seen = 0;
    for (const Record& r : p.Records(true)) {
      auto cert = certRecordOf(r);
      if (!cert) continue;
      ++seen;
      EXPECT_EQ(cert->subject, "CN=gw.test");
      EXPECT_EQ(cert->issuer, "CN=dravlik test CA");
      EXPECT_EQ(cert->serial, leaf.serial);
      EXPECT_EQ(cert->sha256, leaf.sha256);
      EXPECT_EQ(epochOf(cert->notAfter), leaf.notAfter);
      // For the leaf of 10 days this is 864000 s after the start, give or take 120.
      EXPECT_NEAR(epochOf(cert->notAfter) - started, c.leafDays * 86400LL, 120);
      // The leaf's validity begins an hour before it was made.
      EXPECT_NEAR(epochOf(cert->notBefore) - started, -3600, 120);
      EXPECT_EQ(cert->chainSubject, c.chainSubject);
      EXPECT_EQ(cert->chainDepth, c.chainDepth);
      // Depth 0 means the leaf expires first, otherwise the CA does. The expected time is read
      // from the matching file, not from the record under test.
      EXPECT_EQ(epochOf(cert->chainExpiry), c.chainDepth == 0 ? leaf.notAfter : ca.notAfter);
    }
    EXPECT_EQ(seen, 2) << "one per task:\n" << p.Log();
  }
}

// A renewed (here: reissued by another CA) certificate on the same address: each task records
// it once more, at its first request that sees it.
TEST_F(DetailE2E, ReplacedCertificateGetsASecondRecord) {
  TempDir dir;
  auto renewed = MakeTestCerts(dir.Path(), {"gw.test"}, {"127.0.0.1"});
  ASSERT_TRUE(renewed.ok());
  // Holds both CAs, so requests succeed before and after the change of server and only the leaf
  // differs.
  const std::string bundle = dir.File("bundle.pem");
  {
    // The inner block closes the stream, which writes the file out before the probe is started
    // with it.
    std::ofstream out(bundle);
    out << probe::e2e::ReadFile(certs_.caFile) << probe::e2e::ReadFile(renewed->caFile);
  }
  auto pong = probe::e2e::Respond([](const auto&) { return Reply(200, "pong"); });
  auto server = std::make_unique<TestServer>(
      probe::e2e::ServerOptions{
          .tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile},
      pong);
  const uint16_t port = server->Port();
  Probe p(work_.Path(), {"-host", server->Address(), "-itv", "1s"}, detailEnv(bundle));
  ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 2); })) << p.Log();
  // Marks the place in the log where the time after the first certificate begins; the wait below
  // looks only at records past it.
  const size_t before = p.Records(true).size();
  // The old server must release the port before the new one can bind it. Requests made in between
  // may fail, so the wait below counts successes only.
  server.reset();
  server = std::make_unique<TestServer>(
      probe::e2e::ServerOptions{
          .tls = true, .certFile = renewed->certFile, .keyFile = renewed->keyFile, .port = port},
      pong);
  ASSERT_TRUE(p.WaitForLog(
      [&](const auto& rs) {
        // Guards the iterator arithmetic on the next line, which would run past the end with fewer
        // records.
        if (rs.size() < before) return false;
        std::vector<Record> after(rs.begin() + static_cast<long>(before), rs.end());
        int a = 0, b = 0;
        for (const auto& r : after) {
          if (r.message != "success, got pong") continue;
          (r.fields.at("id")[0] == 'A' ? a : b)++;
        }
        // Two per task, as one success may still have come from the old server after the count was
        // taken. A further request also gives a wrongly repeated record the chance to appear.
        return a >= 2 && b >= 2;
      },
      30s))
      << p.Log();
  p.Kill();
  const auto rs = p.Records(true);
  const std::string oldSha = factsOf(certs_.certFile).sha256;
  const std::string newSha = factsOf(renewed->certFile).sha256;
  for (char letter : {'A', 'B'}) {
    SCOPED_TRACE(std::string(1, letter));
    std::vector<std::string> seen;
    for (const Record* r : ofTask(rs, letter)) {
      if (auto cert = certRecordOf(*r)) seen.push_back(cert->sha256);
    }
    // The exact sequence: old, then new, each once, although each task made several requests.
    EXPECT_EQ(seen, (std::vector<std::string>{oldSha, newSha}));
  }
}

// DRAVLIK_DETAIL takes 1, or 0, empty or unset; anything else is refused after the lock and the
// command line (-h still shows the usage), with one line and status 2.
TEST_F(DetailE2E, TheVariableTakesOneOrZeroOrNothing) {
  auto server = api([](const auto&) { return Reply(200, "pong"); });
  struct VarCase {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    int status;  // -1: it runs
    // How standard error must start; when it ends in a newline, it is the complete text.
    std::string err;
  };
  const std::string refused =
      "dravlik: DRAVLIK_DETAIL must be 1 (detail on), or 0, empty or unset (detail off), not ";
  // In OneWithNewline the value's newline is expected as a backslash and an n, which keeps the
  // message on one line.
  const std::vector<VarCase> cases = {
      {"Unset", {}, {}, -1, ""},
      {"Empty", {"DRAVLIK_DETAIL="}, {}, -1, ""},
      {"Zero", {"DRAVLIK_DETAIL=0"}, {}, -1, ""},
      {"Yes", {"DRAVLIK_DETAIL=yes"}, {}, 2, refused + "\"yes\"\n"},
      {"Two", {"DRAVLIK_DETAIL=2"}, {}, 2, refused + "\"2\"\n"},
      {"OneWithNewline", {"DRAVLIK_DETAIL=1\n"}, {}, 2, refused + "\"1\\n\"\n"},
      {"HelpFirst", {"DRAVLIK_DETAIL=yes"}, {"-h"}, 0, "Usage of "},
      {"ParserFirst",
       {"DRAVLIK_DETAIL=yes"},
       {"-nope"},
       2,
       "flag provided but not defined: -nope\nUsage of "},
  };
  for (const VarCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> env = c.env;
    env.push_back("SSL_CERT_FILE=" + certs_.caFile);
    std::vector<std::string> args = {"-host", server->Address()};
    // The extra arguments follow a valid -host, so the parser accepts that one before it meets -h
    // or -nope.
    args.insert(args.end(), c.args.begin(), c.args.end());
    Probe p(dir.Path(), args, env);
    if (c.status >= 0) {
      EXPECT_EQ(p.WaitExit(), c.status);
      EXPECT_TRUE(p.Stderr().starts_with(c.err)) << p.Stderr();
      // Usage texts are compared by their beginning alone; the refusal must be the whole output,
      // with nothing after its line.
      if (c.err.ends_with("\n")) {
        EXPECT_EQ(p.Stderr(), c.err);
      }
      // A run that ends this early must not have created the log.
      EXPECT_FALSE(probe::e2e::fs::exists(dir.File("dravlik.log")));
      EXPECT_EQ(p.Stdout(), "");
      continue;
    }
    ASSERT_TRUE(p.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); })) << p.Log();
    p.Kill();
    for (const Record& r : p.Records(true)) {
      EXPECT_EQ(r.message.find("tls certificate"), std::string::npos);
      // Begin records have no took and are not outcomes.
      if (!r.fields.count("took")) continue;
      std::set<std::string> keys;
      for (const auto& [k, v] : r.fields) keys.insert(k);
      // With detail off, an outcome has these two fields and not one phase key.
      EXPECT_EQ(keys, (std::set<std::string>{"id", "took"}));
    }
  }

  // The lock comes first of all: a second copy with a bad value finds it taken and exits 0.
  Probe first(work_.Path(), {"-host", server->Address()}, {"SSL_CERT_FILE=" + certs_.caFile});
  // Waits for outcomes so that the first copy is certain to hold the lock when the second starts.
  ASSERT_TRUE(first.WaitForLog([](const auto& rs) { return BothTasksDid(rs, 1); }));
  // Uses the same directory as the first copy, and so competes for the same lock.
  Probe second(work_.Path(), {"-host", server->Address()}, {"DRAVLIK_DETAIL=yes"}, "second");
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_NE(second.Stderr().find("failed to acquire lock"), std::string::npos) << second.Stderr();
  // Standard error must not mention the variable, which shows that its value was not yet judged
  // when the lock was refused.
  EXPECT_EQ(second.Stderr().find("DRAVLIK_DETAIL"), std::string::npos) << second.Stderr();
}

}  // namespace
