// The packaged programs under the system-call filters of their units (packaging/dravlik.service,
// contrib/systemd/dravlik-metrics.service) as dravlik-seccomp-run applies them: the probe
// against local peers inside a private network namespace where the default HTTP DNS and first
// DNS server addresses live on `lo`, then the metrics unit's own command over the probe's log;
// and what the filter refuses, shown with a small program's calls.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "tools/probe/child.h"
#include "tools/probe/e2e_test_util.h"
#include "tools/sandbox/sandbox.h"

namespace {

using namespace std::chrono_literals;
using dnscache::testpeer::DnsRecords;
using dnscache::testpeer::DnsResponder;
using dnscache::testpeer::HttpReply;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestServer;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using probe::e2e::Record;

sandbox::Filter unitFilter(const char* path) {
  auto unit = sandbox::ReadUnit(ReadFile(path));
  EXPECT_TRUE(unit.ok()) << unit.error().Message();
  if (!unit.ok()) return {};
  auto filter = sandbox::MakeFilter(*unit, sandbox::SystemdGroupMembers);
  EXPECT_TRUE(filter.ok()) << filter.error().Message();
  return filter.ok() ? *filter : sandbox::Filter{};
}

// A program run to its end under a unit's filter (or none): its exit status (128 + the signal
// that ended it) and output.
struct Run {
  int status;
  std::string out, err;
};

Run runUnder(const char* unit, std::vector<std::string> argv, const TempDir& dir,
             std::vector<std::string> env = {}) {
  probe::e2e::ChildOptions o;
  if (unit != nullptr) argv.insert(argv.begin(), {SECCOMP_RUN, unit});
  o.argv = std::move(argv);
  o.env = probe::e2e::ChildEnvironment(std::move(env));
  o.cwd = dir.Path();
  o.outFile = dir.File("run.out");
  o.errFile = dir.File("run.err");
  std::remove(o.outFile.c_str());
  std::remove(o.errFile.c_str());
  probe::e2e::Child child(o);
  int status = child.WaitExit(20s);
  return {status, ReadFile(o.outFile), ReadFile(o.errFile)};
}

TEST(UnitFilter, IsSystemServiceWithoutPrivilegedOrResourceCalls) {
  for (const char* path : {PROBE_UNIT, METRICS_UNIT}) {
    SCOPED_TRACE(path);
    auto f = unitFilter(path);
    ASSERT_TRUE(f.allowed.has_value());
    for (const char* call : {"connect", "sendto", "recvfrom", "openat", "clone3", "epoll_wait",
                             "futex", "execve", "rename", "getrandom", "clock_gettime"}) {
      EXPECT_TRUE(f.allowed->count(call)) << call;
    }
    for (const char* call : {"chroot", "setuid", "setgroups", "setpriority", "setrlimit", "mount",
                             "swapoff", "reboot", "init_module", "ptrace", "settimeofday"}) {
      EXPECT_FALSE(f.allowed->count(call)) << call;
    }
    EXPECT_EQ(f.errnoValue, EPERM);
    EXPECT_TRUE(f.denyWriteExecute);
    EXPECT_GT(f.known.size(), f.allowed->size());
  }
  EXPECT_EQ(unitFilter(PROBE_UNIT).families, (std::set<int>{AF_UNIX, AF_INET, AF_INET6}));
  EXPECT_EQ(unitFilter(METRICS_UNIT).families, std::set<int>{});
}

// Each call with its outcome without a filter (as root, in the test's namespace) and under
// the probe's unit.
struct CallCase {
  std::string call, unfiltered, filtered;
};

TEST(UnitFilter, RefusedCallsFailWithEpermAndTheRestStillWork) {
  DNSCACHE_REQUIRE_NETNS();
  ASSERT_EQ(::geteuid(), 0u) << "the unfiltered outcomes below are root's";
  const std::vector<CallCase> cases = {
      // Allowed: the filter is no blanket refusal.
      {"mkdir", "ENOENT", "ENOENT"},
      {"socket-inet", "ok", "ok"},
      {"socket-unix", "ok", "ok"},
      // Outside @system-service.
      {"mount", "ENOENT", "EPERM"},
      {"swapoff", "ENOENT", "EPERM"},
      // In @system-service, taken out again by ~@privileged and ~@resources.
      {"chroot", "ENOENT", "EPERM"},
      {"setpriority", "ok", "EPERM"},
      // MemoryDenyWriteExecute=yes.
      {"mmap-write-exec", "ok", "EPERM"},
      {"mprotect-exec", "ok", "EPERM"},
      // RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX.
      {"socket-netlink", "ok", "EAFNOSUPPORT"},
  };
  std::vector<std::string> argv = {SECCOMP_TRY};
  std::string unfiltered, filtered;
  for (const auto& c : cases) {
    argv.push_back(c.call);
    unfiltered += c.call + "=" + c.unfiltered + "\n";
    filtered += c.call + "=" + c.filtered + "\n";
  }
  TempDir dir;
  auto plain = runUnder(nullptr, argv, dir);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, unfiltered);
  auto under = runUnder(PROBE_UNIT, argv, dir);
  EXPECT_EQ(under.status, 0) << under.err;
  EXPECT_EQ(under.out, filtered);
}

// The unit's start script (dash) under the filter: its refusal of an empty DRAVLIK_HOST.
TEST(UnitFilter, StartScriptRunsUnderIt) {
  TempDir dir;
  auto run = runUnder(PROBE_UNIT, {"/bin/sh", START_SCRIPT}, dir, {"DRAVLIK_HOST="});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("DRAVLIK_HOST is empty"), std::string::npos) << run.err;
}

#if defined(__x86_64__)
TEST(UnitFilter, AnotherAbisCallKillsTheProcess) {
  TempDir dir;
  int tried = 0;
  for (std::string abi : {"int80", "x32"}) {
    SCOPED_TRACE(abi);
    // Without a filter: getpid through the 32-bit ABI works, through x32 it works or is not
    // implemented. A kernel built without the 32-bit ABI kills the process (SIGSEGV) there:
    // nothing to compare with then.
    auto plain = runUnder(nullptr, {SECCOMP_TRY, abi}, dir);
    if (plain.status != 0) {
      std::printf("%s: the process dies without a filter too (status %d): not tried\n", abi.c_str(),
                  plain.status);
      continue;
    }
    ++tried;
    EXPECT_TRUE(plain.out == abi + "=ok\n" || plain.out == abi + "=ENOSYS\n") << plain.out;
    auto under = runUnder(PROBE_UNIT, {SECCOMP_TRY, abi}, dir);
    EXPECT_EQ(under.status, 128 + SIGSYS) << under.out << under.err;
    EXPECT_EQ(under.out, "");
  }
  if (tried == 0) GTEST_SKIP() << "this kernel runs neither the 32-bit nor the x32 ABI";
}
#endif

// How the probe finds the API's address: by HTTP DNS over TCP, or, when that answers 404, by
// standard DNS over UDP.
struct Resolution {
  std::string name;
  HttpReply httpDns;
  std::string resolvedBy;
};

void PrintTo(const Resolution& r, std::ostream* os) { *os << r.name; }

class ProbeUnderItsUnit : public testing::TestWithParam<Resolution> {};

TEST_P(ProbeUnderItsUnit, ProbesSucceedAndTheMetricsCommandReadsTheLog) {
  DNSCACHE_REQUIRE_NETNS();
  TempDir certDir, state, run;
  auto certs = platform::http::httptest::MakeTestCerts(certDir.Path(), {"gw.test"}, {"127.0.0.1"});
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  TestServer api(ServerOptions{.tls = true, .certFile = certs->certFile, .keyFile = certs->keyFile},
                 Respond([](const ReceivedRequest&) { return Reply(200, "pong"); }));
  ServerOptions dnsOptions = dnscache::testpeer::PlainHttp();
  dnsOptions.ip = "119.29.29.29";
  dnsOptions.port = 80;
  HttpReply answer = GetParam().httpDns;
  TestServer httpDns(dnsOptions, dnscache::testpeer::HttpDnsHandler(
                                     [answer](const std::string&) { return answer; }));
  auto stdDns = DnsResponder::Start("8.8.8.8");
  ASSERT_TRUE(stdDns.ok()) << stdDns.error().Message();
  (*stdDns)->Set("gw.test", DnsRecords{.a = {"127.0.0.1"}});

  // The probe under its unit's filter, for at least two outcomes of each task.
  {
    probe::e2e::ChildOptions o;
    // In a mount namespace of its own whose /proc holds nothing but processes, as with the
    // unit's ProcSubset=pid.
    o.argv = {"/usr/bin/unshare",
              "-m",
              "--propagation",
              "private",
              "--",
              "/bin/sh",
              "-c",
              "mount -t proc -o subset=pid proc /proc && exec \"$0\" \"$@\"",
              SECCOMP_RUN,
              PROBE_UNIT,
              DRAVLIK_BINARY,
              "-host",
              "gw.test:" + std::to_string(api.Port()),
              "-itv",
              "500ms"};
    o.env = probe::e2e::ChildEnvironment({"SSL_CERT_FILE=" + certs->caFile});
    o.cwd = state.Path();
    o.outFile = run.File("probe.out");
    o.errFile = run.File("probe.err");
    probe::e2e::Child probe(o);
    std::vector<Record> rs;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until && probe.Alive()) {
      rs = probe::e2e::ParseLog(ReadFile(state.File("dravlik.log")), {.partialTail = true}).records;
      if (probe::e2e::BothTasksDid(rs, 2)) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(probe::e2e::BothTasksDid(rs, 2))
        << ReadFile(state.File("dravlik.log")) << ReadFile(run.File("probe.err"));
    probe.StopAfterWholeRecord(state.File("dravlik.log"));
  }
  auto log = probe::e2e::ParseLog(ReadFile(state.File("dravlik.log")));
  EXPECT_TRUE(log.problems.empty()) << log.problems.front();
  int successes = 0;
  bool resolved = false;
  for (const auto& r : log.records) {
    EXPECT_NE(r.level, "error") << r.message;
    if (r.message == "success, got pong") ++successes;
    if (r.message == "resolve gw.test success by " + GetParam().resolvedBy + ": [127.0.0.1]") {
      resolved = true;
    }
  }
  EXPECT_GE(successes, 4);
  EXPECT_TRUE(resolved) << ReadFile(state.File("dravlik.log"));
  EXPECT_EQ(ReadFile(run.File("probe.err")), "");
  EXPECT_GE(api.Requests().size(), 4u);

  // The metrics unit's own command line over that log, its paths moved into the test's
  // directories, under the metrics unit's filter (no socket at all).
  static const std::regex execStart(R"(\nExecStart=(\S+) (.*)\n)");
  std::smatch m;
  std::string unit = ReadFile(METRICS_UNIT);
  ASSERT_TRUE(std::regex_search(unit, m, execStart));
  EXPECT_EQ(m[1].str(), "/usr/bin/dravlik-report");
  std::vector<std::string> argv = {DRAVLIK_REPORT_BINARY};
  std::string args = m[2].str();
  std::regex word(R"(\S+)");
  for (auto it = std::sregex_iterator(args.begin(), args.end(), word); it != std::sregex_iterator();
       ++it) {
    std::string a = it->str();
    if (a.starts_with("/var/lib/dravlik")) a = state.Path() + a.substr(16);
    if (a.starts_with("/run/dravlik-metrics")) a = run.Path() + a.substr(20);
    argv.push_back(a);
  }
  auto report = runUnder(METRICS_UNIT, argv, run);
  EXPECT_EQ(report.status, 0) << report.err;
  std::string prom = ReadFile(run.File("dravlik.prom"));
  EXPECT_TRUE(std::regex_search(
      // Tasks by their connect limit, as the run's task records give it.
      prom, std::regex(R"(\ndravlik_probes\{task="[24]s",outcome="success"\} [1-9])")))
      << prom;
  EXPECT_NE(prom.find("\ndravlik_availability_ratio 1\n"), std::string::npos) << prom;
}

INSTANTIATE_TEST_SUITE_P(
    Resolutions, ProbeUnderItsUnit,
    testing::Values(Resolution{"HttpDnsOverTcp", {.status = 200, .body = "127.0.0.1"}, "http-dns"},
                    Resolution{"StandardDnsOverUdp", {.status = 404, .body = "no"}, "std-dns"}),
    [](const testing::TestParamInfo<Resolution>& info) { return info.param.name; });

}  // namespace
