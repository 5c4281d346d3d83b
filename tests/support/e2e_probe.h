#pragma once

// What the end-to-end tests of the real dravlik binary (POSIX) share: a run of the binary in a
// working directory of its own, the strict reading of its log, and the local peers (an HTTPS API
// trusted through SSL_CERT_FILE, the HTTP DNS service at its default address). DRAVLIK_BINARY
// names the binary.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "tests/support/child.h"
#include "tests/support/e2e_test_util.h"

namespace probe::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dnscache::testpeer::HttpReply;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestServer;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;

// The records of a log; whatever the strict reader finds wrong with it fails the test. With
// partialTail, a last record still being written is left out instead.
inline std::vector<Record> parseLog(const std::string& text, bool partialTail = false) {
  auto log = probe::e2e::ParseLog(text, {.partialTail = partialTail});
  for (const auto& problem : log.problems) ADD_FAILURE() << problem;
  return std::move(log.records);
}

// One run of the binary in a working directory of its own.
class Probe {
 public:
  // Output goes to <tag>.out and <tag>.err in the working directory.
  // addressSpace, when not 0, limits the child's address space (RLIMIT_AS) in bytes.
  // launcher, when given, runs the binary (its arguments, then the binary's path and args).
  Probe(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {},
        std::string tag = "probe", uint64_t addressSpace = 0,
        std::vector<std::string> launcher = {})
      : dir_(dir),
        tag_(std::move(tag)),
        child_(options(std::move(launcher), args, std::move(env), addressSpace)) {}

  // The exit status once the process has ended by itself within the limit; -1 otherwise.
  int WaitExit(std::chrono::milliseconds limit = 20s) { return child_.WaitExit(limit); }

  // Waits until the log's records satisfy pred (true) or the limit passes (false).
  template <typename Pred>
  bool WaitForLog(Pred pred, std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(Records(true))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Kill() { child_.Kill(); }

  // Whether the process still runs (has not ended by itself).
  bool Alive() { return child_.Alive(); }

  // The process's peak resident set size in KiB (VmHWM), or -1.
  long PeakRssKb() const {
    std::ifstream in("/proc/" + std::to_string(child_.Pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
  }

  std::string Log() const { return ReadFile((dir_ / "dravlik.log").string()); }
  std::string Stdout() const { return ReadFile((dir_ / (tag_ + ".out")).string()); }
  std::string Stderr() const { return ReadFile((dir_ / (tag_ + ".err")).string()); }
  // partialTail: the log of a process that may have been writing a record (see parseLog).
  std::vector<Record> Records(bool partialTail = false) const {
    return parseLog(Log(), partialTail);
  }

 private:
  probe::e2e::ChildOptions options(std::vector<std::string> launcher,
                                   const std::vector<std::string>& args,
                                   std::vector<std::string> env, uint64_t addressSpace) const {
    probe::e2e::ChildOptions o;
    o.argv = std::move(launcher);
    o.argv.push_back(DRAVLIK_BINARY);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = probe::e2e::ChildEnvironment(std::move(env));
    o.cwd = dir_.string();
    o.outFile = (dir_ / (tag_ + ".out")).string();
    o.errFile = (dir_ / (tag_ + ".err")).string();
    o.addressSpace = addressSpace;
    return o;
  }

  fs::path dir_;
  std::string tag_;
  probe::e2e::Child child_;
};

inline bool hasMessage(const std::vector<Record>& rs, const std::string& level,
                       const std::string& msg) {
  for (const auto& r : rs) {
    if (r.level == level && r.message == msg) return true;
  }
  return false;
}

// The begin and outcome records of one request id (other records of the id are not either).
struct Exchange {
  const Record* begin = nullptr;
  const Record* outcome = nullptr;
};

inline std::map<std::string, Exchange> exchangesOf(const std::vector<Record>& rs) {
  std::map<std::string, Exchange> out;
  for (const auto& r : rs) {
    auto id = r.fields.find("id");
    if (id == r.fields.end()) continue;
    if (r.fields.count("took")) {
      out[id->second].outcome = &r;
    } else if (r.message == "begin request") {
      out[id->second].begin = &r;
    }
  }
  return out;
}

// Milliseconds from record a to record b, by the log's own time stamps.
inline long long msBetween(const Record& a, const Record& b) {
  return StampMillis(b.time) - StampMillis(a.time);
}

// Local peers for the probe: a test CA whose server certificate names gw.test and 127.0.0.1,
// HTTPS APIs with it, and the HTTP DNS service at its default address.
class ProbeE2E : public testing::Test {
 protected:
  void SetUp() override {
    DNSCACHE_REQUIRE_NETNS();
    auto certs =
        platform::http::httptest::MakeTestCerts(certDir_.Path(), {"gw.test"}, {"127.0.0.1"});
    ASSERT_TRUE(certs.ok()) << certs.error().Message();
    certs_ = *certs;
  }

  // An HTTPS API on 127.0.0.1 answering every request with reply(request).
  std::unique_ptr<TestServer> api(std::function<std::string(const ReceivedRequest&)> reply) {
    return std::make_unique<TestServer>(
        ServerOptions{.tls = true, .certFile = certs_.certFile, .keyFile = certs_.keyFile},
        Respond(std::move(reply)));
  }

  // The HTTP DNS service at its default address, answering for gw.test with `answer`.
  std::unique_ptr<TestServer> httpDns(HttpReply answer) {
    ServerOptions options = dnscache::testpeer::PlainHttp();
    options.ip = "119.29.29.29";
    options.port = 80;
    return std::make_unique<TestServer>(
        options, dnscache::testpeer::HttpDnsHandler([answer](const std::string& target) {
          if (target == "/d?dn=gw.test") return answer;
          return HttpReply{.status = 404, .body = ""};
        }));
  }

  std::vector<std::string> env() const { return {"SSL_CERT_FILE=" + certs_.caFile}; }

  TempDir certDir_;
  TempDir work_;
  platform::http::httptest::TestCerts certs_;
};

}  // namespace probe::e2e
