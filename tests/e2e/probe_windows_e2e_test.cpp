// The real dravlik.exe end to end on Windows: an HTTPS API on 127.0.0.1 trusted through
// SSL_CERT_FILE, the probe pointed at it with an IP literal (so no name is resolved and nothing
// but the two probe tasks' requests leaves the process), killed as soon as the log shows enough.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "platform/wintest/child.h"
#include "tests/support/e2e_test_util.h"

namespace {

namespace ht = platform::http::httptest;
using namespace std::chrono_literals;

using platform::testsupport::ReadFile;
using platform::testsupport::ScopedEnv;
using platform::testsupport::TempDir;
using probe::e2e::IpLiteralIsNeverResolved;
using probe::e2e::Record;

// The records of a log; whatever the strict reader finds wrong with it (a line that is not a
// record or does not end in CR LF, a stray line break, two records merged) fails the test.
std::vector<Record> parseLog(const std::string& text) {
  auto log = probe::e2e::ParseLog(text);
  for (const auto& problem : log.problems) ADD_FAILURE() << problem;
  return std::move(log.records);
}

int count(const std::vector<Record>& rs, const std::string& level, const std::string& message) {
  int n = 0;
  for (const Record& r : rs) n += r.level == level && r.message == message;
  return n;
}

TEST(ProbeWindowsE2E, LogsEveryRequestWithCrLfAgainstALocalHttpsApi) {
  TempDir certDir;
  auto certs = ht::MakeTestCerts(certDir.Path(), {}, {"127.0.0.1"});
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ht::TestServer api(
      ht::ServerOptions{
          .tls = true, .handshake = true, .certFile = certs->certFile, .keyFile = certs->keyFile},
      ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "pong"); }));
  const std::string host = api.Address();  // 127.0.0.1:<port>
  ASSERT_TRUE(IpLiteralIsNeverResolved(host) && IpLiteralIsNeverResolved("127.0.0.1:443"))
      << "an IP literal would be resolved; not running the probe";

  ScopedEnv certFile("SSL_CERT_FILE", certs->caFile.c_str());
  ScopedEnv certDirVar("SSL_CERT_DIR", nullptr);
  std::list<ScopedEnv> noProxy;  // set in place: a ScopedEnv never moves
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY"}) {
    noProxy.emplace_back(v, nullptr);  // Windows variables ignore case
  }

  TempDir work;
  platform::wintest::Child probe(platform::wintest::BesideMe(L"dravlik.exe"),
                                 {"-host", host, "-itv", "1s"}, work.Path());
  probe.CloseInput();
  const std::string log = work.File("dravlik.log");
  std::vector<Record> rs;
  std::string out;
  // Two answered requests per task, within a generous bound.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    std::string text = ReadFile(log);
    size_t complete = text.rfind("\r\n");
    if (complete == std::string::npos) continue;
    out += probe.ReadAll(0);  // keep the pipe from filling up
    std::string whole = text.substr(0, complete + 2);
    if (static_cast<int>(api.Requests().size()) >= 4 &&
        count(parseLog(whole), "info", "success, got pong") >= 4) {
      break;
    }
  }

  // A second copy in the same directory finds the lock taken: one error record on standard
  // error, exit status 0, and the log is left to the first.
  {
    const std::string logBefore = ReadFile(log);
    platform::wintest::Child second(platform::wintest::BesideMe(L"dravlik.exe"),
                                    {"-host", host, "-itv", "1s"}, work.Path(), true);
    second.CloseInput();
    std::string said = second.ReadAll(30'000);
    EXPECT_EQ(second.Wait(30'000), 0u);
    EXPECT_NE(said.find("level=error msg=\"dravlik: failed to acquire lock, only one instance is "
                        "allowed > dravlik.lock: locked by another process\""),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("start connection checking"), std::string::npos) << said;
    EXPECT_EQ(ReadFile(log).compare(0, logBefore.size(), logBefore), 0);
  }

  probe.Kill();
  out += probe.ReadAll(5'000);
  std::string text = ReadFile(log);
  rs = parseLog(text);
  ASSERT_GE(rs.size(), 2u) << text;

  EXPECT_EQ(rs[0].level, "info");
  EXPECT_EQ(rs[0].message, "start connection checking");
  EXPECT_EQ(rs[1].message, "will make GET request to https://" + host + "/api/gateway in 1s");
  EXPECT_GE(count(rs, "info", "success, got pong"), 4) << text;
  EXPECT_EQ(count(rs, "info", "task A will request api with 2s dial timeout") +
                count(rs, "info", "task A will request api with 4s dial timeout"),
            1);
  for (const char* id : {"A0", "B0", "A1", "B1"}) {
    bool begun = false, answered = false;
    for (const Record& r : rs) {
      auto ofRecord = r.fields.find("id");
      if (ofRecord == r.fields.end() || ofRecord->second != id) continue;
      if (r.fields.size() == 1 && r.message == "begin request") begun = true;
      bool ofThisId = r.fields.size() == 2 && r.fields.count("took") == 1;
      if (ofThisId && r.message == "success, got pong") {
        answered = begun;
      }
    }
    EXPECT_TRUE(answered) << id << " has no begin request followed by its answer:\n" << text;
  }
  // No lookup of any kind: the only word of DNS is the note that the address is used as it is.
  for (const Record& r : rs) {
    EXPECT_NE(r.level, "error") << r.message;
    if (r.message.find("dns") != std::string::npos) {
      EXPECT_EQ(r.message, "access 127.0.0.1 directly withoud dns resolve");
    }
  }
  EXPECT_EQ(text.find("\r\r\n"), std::string::npos);

  // Standard output carries the same lines, byte for byte: binary mode, CR LF once.
  EXPECT_EQ(out.find("\r\r\n"), std::string::npos);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(
      text.compare(0, std::min(out.size(), text.size()), out, 0, std::min(out.size(), text.size())),
      0)
      << "stdout:\n"
      << out << "\nlog:\n"
      << text;

  for (const ht::ReceivedRequest& req : api.Requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/gateway");
  }
}

// With DRAVLIK_DETAIL=1, every outcome carries the address dialled and the phases of its
// request, which add up to its took, and each task records the server's certificate once,
// before its first outcome.
TEST(ProbeWindowsE2E, DetailShowsEachRequestsPhasesAndTheCertificateOnce) {
  TempDir certDir;
  auto certs = ht::MakeTestCerts(certDir.Path(), {}, {"127.0.0.1"}, 10);
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ht::TestServer api(
      ht::ServerOptions{
          .tls = true, .handshake = true, .certFile = certs->certFile, .keyFile = certs->keyFile},
      ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "pong"); }));
  const std::string host = api.Address();
  ASSERT_TRUE(IpLiteralIsNeverResolved(host)) << "an IP literal would be resolved";

  ScopedEnv certFile("SSL_CERT_FILE", certs->caFile.c_str());
  ScopedEnv certDirVar("SSL_CERT_DIR", nullptr);
  ScopedEnv detail("DRAVLIK_DETAIL", "1");
  std::list<ScopedEnv> noProxy;
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "ALL_PROXY"}) {
    noProxy.emplace_back(v, nullptr);
  }

  TempDir work;
  platform::wintest::Child probe(platform::wintest::BesideMe(L"dravlik.exe"),
                                 {"-host", host, "-itv", "1s"}, work.Path());
  probe.CloseInput();
  const std::string log = work.File("dravlik.log");
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    std::string text = ReadFile(log);
    size_t complete = text.rfind("\r\n");
    if (complete == std::string::npos) continue;
    probe.ReadAll(0);  // keep the pipe from filling up
    if (count(parseLog(text.substr(0, complete + 2)), "info", "success, got pong") >= 4) break;
  }
  probe.Kill();
  probe.ReadAll(5'000);
  std::string text = ReadFile(log);
  const std::vector<Record> rs = parseLog(text.substr(0, text.rfind("\r\n") + 2));

  const std::set<std::string> keys = {"addr", "connect", "tls", "tlsver", "send", "wait", "read"};
  int outcomes = 0;
  std::map<char, int> certificates;
  for (const Record& r : rs) {
    auto id = r.fields.find("id");
    if (id == r.fields.end()) continue;
    const char task = id->second[0];
    if (r.message.starts_with("tls certificate ")) {
      EXPECT_EQ(r.level, "info");
      EXPECT_EQ(r.fields.size(), 1u);
      EXPECT_TRUE(
          r.message.starts_with("tls certificate subject=\"CN=server\" "
                                "issuer=\"CN=dravlik test CA\" serial="))
          << r.message;
      EXPECT_NE(r.message.find(" chainexpirysubject=\"CN=server\" chainexpirydepth=0"),
                std::string::npos)
          << r.message;
      EXPECT_EQ(id->second.substr(1), "0") << "the first request of the task saw it";
      ++certificates[task];
      continue;
    }
    if (!r.fields.count("took")) continue;
    ++outcomes;
    EXPECT_EQ(r.message, "success, got pong");
    EXPECT_EQ(probe::e2e::DetailKeys(r), keys) << id->second;
    EXPECT_EQ(r.fields.at("addr"), host);
    EXPECT_EQ(r.fields.at("tlsver"), "TLSv1.3");
    auto sum = probe::e2e::SumPhases(r);
    ASSERT_TRUE(sum) << r.message;
    EXPECT_TRUE(sum->Agree()) << id->second << " took " << r.fields.at("took");
  }
  EXPECT_GE(outcomes, 4) << text;
  EXPECT_EQ(certificates, (std::map<char, int>{{'A', 1}, {'B', 1}})) << text;
}

}  // namespace
