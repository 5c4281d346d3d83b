/*
 * Tests name resolution, the cached dial and the HTTP transports against local servers, with real
 * sockets and threads. A fixture starts an HTTP DNS service and two standard DNS responders,
 * points the module's process-wide settings at them, and puts those settings back to their
 * defaults afterwards. Tests register replies per name, call the module, then compare four traces:
 * returned addresses, log records, requests received and callback calls. The cache cannot be
 * emptied between tests, so a test that needs an uncached name must use one that nothing in the
 * process has stored before. Tests about locking hold a reply back at a gate, which keeps one
 * resolution in progress while another thread acts.
 */
#include "pkg/util/dnscache/dnscache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/testpeer/dns_responder.h"
#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "pkg/util/dnscache/testpeer/log_capture.h"
#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/testsupport/testsupport.h"

namespace dnscache {
namespace {

using platform::Context;
using platform::Error;
using platform::Second;
using platform::http::httptest::TestServer;
using platform::log::Level;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testpeer::DnsRecords;
using testpeer::DnsResponder;
using testpeer::HttpReply;
using testpeer::Record;
using testpeer::Targets;
using testpeer::UrlOf;

// One call of the resolve callback, with the error kept as its message text so that whole calls
// can be compared by value. A success has an empty error, a failure an empty list.
struct CallbackCall {
  std::string host;
  std::vector<std::string> list;
  std::string error;
  // ElementsAre compares calls with this operator, so a new field joins the comparison without
  // further code.
  friend bool operator==(const CallbackCall&, const CallbackCall&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the namespace of CallbackCall.
void PrintTo(const CallbackCall& c, std::ostream* os) {
  *os << "{" << c.host << ", " << ::testing::PrintToString(c.list) << ", \"" << c.error << "\"}";
}

// Whether the thread is blocked in a futex wait (a mutex it cannot take), as Linux reports it.
bool blockedOnFutex(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // For a running thread the file holds a word instead of a number, so the extraction fails and
  // the answer is false; the same happens when the file cannot be opened.
  return (in >> number) && number == SYS_futex;
}

// A gate that holds HTTP DNS replies for chosen names until the test opens it. Every wait is
// bounded, so a broken resolution fails the test instead of hanging it.
class Gate {
 public:
  // Called from the HTTP handler. It announces the arrival before blocking, so WaitArrived returns
  // only once a request is really being held.
  void Wait() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    changed_.notify_all();
    // The result is ignored: after 20 seconds the reply goes out even though the gate is still
    // shut. The predicate is checked first, so a gate already open does not delay the caller.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }
  // Returns false if no held request came within 10 seconds. The flag is never reset, so an
  // arrival before this call counts too.
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_; });
  }
  // Opens for good: there is no way to shut the gate again, and later calls of Wait pass straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  // Signals both flags, hence notify_all: the handler and the test may be waiting on it for
  // different conditions.
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// A local HTTP DNS service (replies chosen per name; 404 for other names) in front of standard
// DNS through the first server 8.8.8.8 (an address on `lo` in the private namespace) and a
// configured server at 127.0.0.2. Every resolution's records and callback calls are kept.
class ResolveAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DNSCACHE_REQUIRE_NETNS();
    // The module's transports take their proxy from the environment, so a proxy set on the machine
    // could divert the requests meant for the local server.
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
    server_ = std::make_unique<TestServer>(
        testpeer::PlainHttp(),
        testpeer::HttpDnsHandler([this](const std::string& target) { return handle(target); }));
    // The host name takes the place of %s, so a lookup of two.test arrives as the target
    // /d?dn=two.test, the form used as key in replies_ and gated_.
    SetHttpDnsUrlFormat(UrlOf(*server_, "/d?dn=%s"));

    ASSERT_TRUE(WriteFile(dir_.File("resolv.conf"), "nameserver 127.0.0.2\n"));
    setResolvConfPath(dir_.File("resolv.conf"));
    SetFirstDnsServer("8.8.8.8");
    auto first = DnsResponder::Start("8.8.8.8", 53);
    auto configured = DnsResponder::Start("127.0.0.2", 53);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_TRUE(configured.ok()) << configured.error().Message();
    first_ = std::move(*first);
    configured_ = std::move(*configured);

    // The callback captures the fixture but is stored in a process-wide holder, so TearDown must
    // clear it before the fixture is destroyed.
    SetResolveCallback(
        [this](const std::string& host, const std::vector<std::string>& list, const Error& err) {
          std::lock_guard lock(mu_);
          calls_.push_back({host, list, err.Message()});
        });
  }

  void TearDown() override {
    // Comes before the server is reset, so that a handler still parked in Wait can finish instead
    // of sitting out its 20 seconds.
    gate_.Open();
    server_.reset();
    SetResolveCallback({});
    SetMustByHttpDns(false);
    // An empty format or server selects the built-in default again; without these resets the next
    // user of the module would be sent to a server that no longer runs.
    SetHttpDnsUrlFormat("");
    SetFirstDnsServer("");
    setResolvConfPath("");
  }

  // Answers every request to the local server, not just HTTP DNS lookups: the target, path and
  // query together, is the key.
  HttpReply handle(const std::string& target) {
    std::unique_lock lock(mu_);
    if (gated_.count(target) != 0) {
      // The lock is dropped while the gate is shut; otherwise HttpDns, Hold, Calls and the resolve
      // callback would all block until it opened.
      lock.unlock();
      gate_.Wait();
      lock.lock();
    }
    // Looked up after the wait, so a held request gets the reply registered at the time the gate
    // opens.
    auto it = replies_.find(target);
    // An unregistered name gets a 404, which the module treats as a failed HTTP DNS lookup; tests
    // of the fallback rely on this by registering nothing.
    return it != replies_.end() ? it->second : HttpReply{404, "no such name", {}};
  }
  // The HTTP DNS reply for a name.
  void HttpDns(const std::string& name, std::string body) {
    std::lock_guard lock(mu_);
    replies_["/d?dn=" + name] = HttpReply{200, std::move(body), {}};
  }
  // Must run before the lookup it is meant to hold. All held names share one gate, so opening it
  // releases every one of them.
  void Hold(const std::string& name) {
    std::lock_guard lock(mu_);
    gated_.insert("/d?dn=" + name);
  }
  std::vector<CallbackCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Sums both servers over UDP and TCP, so zero means that no standard DNS query reached either of
  // them.
  int DnsQueries() const {
    return first_->UdpQueries() + first_->TcpQueries() + configured_->UdpQueries() +
           configured_->TcpQueries();
  }

  // The 10 seconds start when the fixture is constructed and are shared by all calls a test makes
  // with this context, not granted to each call.
  Context ctx_ = Context::Background().WithTimeout(10 * Second);
  boost::asio::io_context ioc_{1};
  TempDir dir_;
  testpeer::LogCapture log_;
  // Guards replies_, gated_ and calls_, which the test, the HTTP handler and the resolving threads
  // may use at the same time.
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::set<std::string> gated_;
  Gate gate_;
  std::vector<CallbackCall> calls_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<DnsResponder> first_;
  std::unique_ptr<DnsResponder> configured_;
};

// The split comes before the cache, the lock and the log in ResolveAddr, so a bad address must
// leave no trace in any of them.
TEST_F(ResolveAddrTest, AddressThatCannotBeSplitIsReturnedAsTheSplitError) {
  struct Case {
    std::string addr, host, wantError;
  };
  for (const Case& c : std::vector<Case>{
           {"nonport.test", "nonport.test", "address nonport.test: missing port in address"},
           {"[2001:db8::1", "[2001:db8::1", "address [2001:db8::1: missing ']' in address"},
       }) {
    auto got = ResolveAddr(ctx_, c.addr);
    ASSERT_FALSE(got.ok()) << c.addr;
    EXPECT_EQ(got.error().Message(), c.wantError);
    EXPECT_THAT(loadEntry(c.host), IsEmpty());
  }
  EXPECT_THAT(log_.Records(), IsEmpty());
  EXPECT_THAT(Targets(*server_), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ResolveAddrTest, IPLiteralIsReturnedUnchangedWithoutTouchingTheCache) {
  struct Case {
    std::string addr, host;
  };
  // The last case is an IPv4-mapped address: it must come back in the same spelling and brackets,
  // not rewritten as 192.0.2.2.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.1:443", "192.0.2.1"},
           {"[2001:db8::1]:443", "2001:db8::1"},
           {"[::ffff:192.0.2.2]:8443", "::ffff:192.0.2.2"},
       }) {
    log_.Clear();
    auto got = ResolveAddr(ctx_, c.addr);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.addr);
    EXPECT_THAT(
        log_.Records(),
        ElementsAre(Record{Level::Debug, "access " + c.host + " directly withoud dns resolve"}));
    EXPECT_THAT(loadEntry(c.host), IsEmpty());
  }
  EXPECT_THAT(Targets(*server_), IsEmpty());
  EXPECT_EQ(DnsQueries(), 0);
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ResolveAddrTest, FirstDialResolvesByHttpDnsAndLaterDialsUseTheCache) {
  HttpDns("two.test", "192.0.2.1;192.0.2.2");

  auto first = ResolveAddr(ctx_, "two.test:443");
  // The name's addresses change; the stored list stays for the rest of the process.
  HttpDns("two.test", "192.0.2.99");
  auto second = ResolveAddr(ctx_, "two.test:8443");

  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*first, "192.0.2.1:443");
  EXPECT_EQ(*second, "192.0.2.1:8443");
  EXPECT_THAT(
      log_.Records(),
      ElementsAre(
          Record{Level::Info, "resolve two.test success by http-dns: [192.0.2.1 192.0.2.2]"},
          Record{Level::Debug, "load dns cache result for two.test: [192.0.2.1 192.0.2.2]"}));
  // A single request proves that the second call was answered from the cache, as does its address,
  // which is not the new 192.0.2.99.
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=two.test"));
  EXPECT_THAT(loadEntry("two.test"), ElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_THAT(Calls(), ElementsAre(CallbackCall{"two.test", {"192.0.2.1", "192.0.2.2"}, ""}));
  EXPECT_EQ(DnsQueries(), 0);
}

TEST_F(ResolveAddrTest, FirstAddressHoldingAColonIsDialledInBrackets) {
  // This reply is a JSON object, whereas other tests use plain text with addresses separated by
  // semicolons. The IPv6 address stands first because only the front of the list is dialled.
  HttpDns("six.test", R"({"ips":["2001:db8::5","192.0.2.5"]})");

  auto first = ResolveAddr(ctx_, "six.test:443");
  // The cached path joins host and port in a separate statement, so the brackets are checked there
  // as well.
  auto cached = ResolveAddr(ctx_, "six.test:443");

  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(*first, "[2001:db8::5]:443");
  EXPECT_EQ(*cached, "[2001:db8::5]:443");
}

TEST_F(ResolveAddrTest, FailedHttpDnsFallsBackToStandardDns) {
  first_->Set("fallback.test", DnsRecords{{"192.0.2.9"}, {"2001:db8::9"}});

  auto got = ResolveAddr(ctx_, "fallback.test:443");
  auto cached = ResolveAddr(ctx_, "fallback.test:443");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "192.0.2.9:443");
  EXPECT_EQ(*cached, "192.0.2.9:443");
  EXPECT_THAT(
      log_.Records(),
      ElementsAre(
          Record{Level::Warning,
                 "resolve fallback.test failed by http-dns: http dns get abnormal status: 404, "
                 "content: no such name"},
          Record{Level::Info, "resolve fallback.test success by std-dns: [192.0.2.9]"},
          Record{Level::Debug, "load dns cache result for fallback.test: [192.0.2.9]"}));
  EXPECT_THAT(loadEntry("fallback.test"), ElementsAre("192.0.2.9"));
  EXPECT_THAT(Calls(), ElementsAre(CallbackCall{"fallback.test", {"192.0.2.9"}, ""}));
  // The first server answered, so the configured one must not have been asked.
  EXPECT_EQ(configured_->UdpQueries(), 0);
}

TEST_F(ResolveAddrTest, BothLookupsFailingReturnsTheStandardErrorAndStoresNothing) {
  const std::string httpError = "http dns get abnormal status: 404, content: no such name";
  const std::string stdError = "lookup ip addr failed: lookup nowhere.test: Domain name not found";

  auto got = ResolveAddr(ctx_, "nowhere.test:443");
  // Failures are not cached, so this call has to go through both lookups again; the doubled
  // records, requests and callback calls below show it.
  auto again = ResolveAddr(ctx_, "nowhere.test:443");

  ASSERT_FALSE(got.ok());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(got.error().Message(), stdError);
  EXPECT_EQ(again.error().Message(), stdError);
  const std::vector<Record> oneResolution = {
      {Level::Warning, "resolve nowhere.test failed by http-dns: " + httpError},
      {Level::Warning, "resolve nowhere.test failed by std-dns: " + stdError},
  };
  std::vector<Record> twice = oneResolution;
  twice.insert(twice.end(), oneResolution.begin(), oneResolution.end());
  EXPECT_EQ(log_.Records(), twice);
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=nowhere.test", "/d?dn=nowhere.test"));
  EXPECT_THAT(loadEntry("nowhere.test"), IsEmpty());
  // The callback runs once per resolution, with the final error only; the HTTP DNS failure before
  // it appears in the log alone.
  EXPECT_THAT(Calls(), ElementsAre(CallbackCall{"nowhere.test", {}, stdError},
                                   CallbackCall{"nowhere.test", {}, stdError}));
}

TEST_F(ResolveAddrTest, MustByHttpDnsEndsTheResolutionWithTheHttpDnsError) {
  SetMustByHttpDns(true);
  // Standard DNS could answer this name, so the failure below comes from the setting and not from
  // a missing record.
  first_->Set("strict.test", DnsRecords{{"192.0.2.10"}, {}});
  const std::string httpError = "http dns get abnormal status: 404, content: no such name";

  auto got = ResolveAddr(ctx_, "strict.test:443");

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), httpError);
  EXPECT_THAT(
      log_.Records(),
      ElementsAre(Record{Level::Warning, "resolve strict.test failed by http-dns: " + httpError}));
  EXPECT_EQ(DnsQueries(), 0);
  EXPECT_THAT(loadEntry("strict.test"), IsEmpty());
  EXPECT_THAT(Calls(), ElementsAre(CallbackCall{"strict.test", {}, httpError}));
}

// The host is used as cache key exactly as dialled, so a trailing dot makes a separate entry just
// as letter case does.
TEST_F(ResolveAddrTest, NamesDifferingInLetterCaseAreSeparateEntries) {
  HttpDns("Case.test", "192.0.2.21");
  HttpDns("case.test", "192.0.2.22");
  HttpDns("case.test.", "192.0.2.23");

  EXPECT_EQ(*ResolveAddr(ctx_, "Case.test:443"), "192.0.2.21:443");
  EXPECT_EQ(*ResolveAddr(ctx_, "case.test:443"), "192.0.2.22:443");
  EXPECT_EQ(*ResolveAddr(ctx_, "case.test.:443"), "192.0.2.23:443");
  // Repeats the first name and is served from the cache, which is why four calls cause only three
  // requests.
  EXPECT_EQ(*ResolveAddr(ctx_, "Case.test:443"), "192.0.2.21:443");

  EXPECT_THAT(Targets(*server_),
              ElementsAre("/d?dn=Case.test", "/d?dn=case.test", "/d?dn=case.test."));
}

TEST_F(ResolveAddrTest, ClearedCallbackIsNotCalled) {
  // Replaces the callback that SetUp installed; an empty function is stored as a null pointer,
  // which onResolve skips.
  SetResolveCallback({});
  HttpDns("quiet.test", "192.0.2.24");

  auto got = ResolveAddr(ctx_, "quiet.test:443");

  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(ResolveAddrTest, TwoThreadsDiallingOneUncachedNameCauseOneResolution) {
  HttpDns("same.test", "192.0.2.31");
  Hold("same.test");
  std::atomic<pid_t> secondTid{0};

  auto first = std::async(std::launch::async, [&] { return ResolveAddr(ctx_, "same.test:443"); });
  // Once the request has arrived, the first thread is inside its HTTP DNS lookup and therefore
  // holds the resolution lock; only then may the second thread start.
  ASSERT_TRUE(gate_.WaitArrived());
  auto second = std::async(std::launch::async, [&] {
    // The kernel's thread id is needed to find the thread under /proc; std::thread::id does not
    // provide it.
    secondTid = static_cast<pid_t>(::syscall(SYS_gettid));
    return ResolveAddr(ctx_, "same.test:443");
  });
  // The second thread has missed the cache and waits for the resolution lock: it stays in a
  // futex wait for 20 samples in a row (a passing wait on some other lock would not).
  bool waiting = false;
  int streak = 0;
  // Bounded at 10,000 samples, about 10 seconds or more, so a second thread that never blocks ends
  // the loop and fails the test.
  for (int i = 0; i < 10'000 && !waiting; ++i) {
    pid_t tid = secondTid.load();
    // Zero means the second thread has not published its id yet. Any sample outside a futex wait
    // starts the count again.
    streak = tid != 0 && blockedOnFutex(tid) ? streak + 1 : 0;
    waiting = streak >= 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Opened before any assertion that may return early: the futures of std::async join in their
  // destructors, so leaving with the gate shut would stall the test until the lookups timed out.
  gate_.Open();
  auto a = first.get();
  auto b = second.get();

  ASSERT_TRUE(waiting);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(*a, "192.0.2.31:443");
  EXPECT_EQ(*b, "192.0.2.31:443");
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=same.test"));
  // The load#2 record comes from the second cache check, made after the lock is taken; it is what
  // spares the second thread a resolution of its own.
  EXPECT_THAT(
      log_.Records(),
      ElementsAre(Record{Level::Info, "resolve same.test success by http-dns: [192.0.2.31]"},
                  Record{Level::Debug, "load#2 dns cache result for same.test: [192.0.2.31]"}));
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(ResolveAddrTest, CachedNameNeverWaitsForAResolutionInProgress) {
  HttpDns("cached.test", "192.0.2.41");
  // Fills the cache before the gate is used, so the later dial of this name needs no lookup.
  ASSERT_TRUE(ResolveAddr(ctx_, "cached.test:80").ok());
  HttpDns("slow.test", "192.0.2.42");
  Hold("slow.test");

  auto slow = std::async(std::launch::async, [&] { return ResolveAddr(ctx_, "slow.test:80"); });
  ASSERT_TRUE(gate_.WaitArrived());
  auto cached = std::async(std::launch::async, [&] { return ResolveAddr(ctx_, "cached.test:80"); });
  // A correct dial returns at once. One that waited for the lock would return only after the
  // held resolution had ended (the HTTP DNS lookup gives up after 3 s).
  bool returned = cached.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A zero wait only polls. If the cached dial had waited for the lock, the slow resolution would
  // already be over at this point and this would be false.
  bool resolutionStillRunning = slow.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  gate_.Open();

  EXPECT_TRUE(returned);
  EXPECT_TRUE(resolutionStillRunning);
  EXPECT_EQ(*cached.get(), "192.0.2.41:80");
  EXPECT_EQ(*slow.get(), "192.0.2.42:80");
}

TEST_F(ResolveAddrTest, DeadlinePassingWhileWaitingForTheLockFailsBothLookupsAtOnce) {
  HttpDns("held.test", "192.0.2.43");
  Hold("held.test");
  HttpDns("late.test", "192.0.2.44");
  // Both services could answer late.test, so the timeout below can only come from the deadline.
  first_->Set("late.test", DnsRecords{{"192.0.2.45"}, {}});

  auto slow = std::async(std::launch::async, [&] { return ResolveAddr(ctx_, "held.test:80"); });
  ASSERT_TRUE(gate_.WaitArrived());
  auto start = std::chrono::steady_clock::now();
  auto late = std::async(std::launch::async, [&] {
    // Needs a context of its own: with the 10 seconds of ctx_ the wait would outlast the held
    // lookup.
    return ResolveAddr(Context::Background().WithTimeout(500 * platform::Millisecond),
                       "late.test:80");
  });
  bool returned = late.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - start;
  gate_.Open();
  // held.test still succeeds because the gate opens before its 3-second lookup limit has passed.
  ASSERT_TRUE(slow.get().ok());

  ASSERT_TRUE(returned);
  // Lies between the 500 ms deadline and the 3 s after which the held lookup would give up and
  // free the lock, so waiting for the lock instead of the deadline would fail here.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  auto got = late.get();
  ASSERT_FALSE(got.ok());
  const std::string stdError = "lookup ip addr failed: lookup late.test: i/o timeout";
  EXPECT_EQ(got.error().Message(), stdError);
  // Neither service was asked: the time had run out.
  EXPECT_THAT(Targets(*server_), ElementsAre("/d?dn=held.test"));
  EXPECT_EQ(DnsQueries(), 0);
  auto records = log_.Records();
  // Not an exact count, since held.test logs its own success once the gate opens. The two records
  // of late.test come first because it finished while the gate was shut.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], (Record{Level::Warning,
                                "resolve late.test failed by http-dns: request http dns failed: "
                                "Get \"" +
                                    UrlOf(*server_, "/d?dn=late.test") + "\": dial tcp " +
                                    server_->Address() + ": i/o timeout"}));
  EXPECT_EQ(records[1],
            (Record{Level::Warning, "resolve late.test failed by std-dns: " + stdError}));
  EXPECT_THAT(loadEntry("late.test"), IsEmpty());
}

TEST_F(ResolveAddrTest, HttpDnsLookupGetsOnlyTheTimeLeft) {
  HttpReply slow{200, "192.0.2.46", {}};
  // Set on the reply directly, as HttpDns can only register ordinary replies.
  slow.stallBeforeHead = true;
  {
    std::lock_guard lock(mu_);
    replies_["/d?dn=stall.test"] = slow;
  }
  first_->Set("stall.test", DnsRecords{{"192.0.2.47"}, {}});
  auto start = std::chrono::steady_clock::now();

  auto got =
      ResolveAddr(Context::Background().WithTimeout(800 * platform::Millisecond), "stall.test:80");

  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  // The stalled HTTP DNS lookup uses up the whole 800 ms, so standard DNS has no time left and
  // fails too, although it holds a record for the name.
  EXPECT_EQ(got.error().Message(), "lookup ip addr failed: lookup stall.test: i/o timeout");
  // Below the 3-second limit of an HTTP DNS lookup, so the caller's deadline must have ended it.
  // The lower bound of 750 ms shows that the lookup really waited, with 50 ms of tolerance.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_GE(took, std::chrono::milliseconds(750));
}

// A TCP listener on 127.0.0.1 that accepts nothing by itself.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    // Non-blocking, so that HasPending can return at once when no connection is queued.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The port is left at zero, which lets the kernel choose a free one; it is read back after the
    // bind.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len);
    ::listen(fd_, backlog);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool HasPending() const {
    // Takes the connection off the queue, so a true answer uses it up and a second call looks for
    // another one.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(ResolveAddrTest, DialConnectsToTheResolvedAddress) {
  Listener listener;
  HttpDns("dial.test", "127.0.0.1");

  auto conn = DialContextWithDnsCache(ctx_, ioc_, "tcp", "dial.test:" + std::to_string(listener.Port()));

  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto peer = conn->remote_endpoint();
  EXPECT_EQ(platform::net::EndpointString(platform::net::IP::FromAsio(peer.address()), peer.port()),
            "127.0.0.1:" + std::to_string(listener.Port()));
  // The kernel completes the handshake and queues the connection without an accept, so the dial
  // can succeed before this call.
  EXPECT_TRUE(listener.HasPending());
}

TEST_F(ResolveAddrTest, DialReturnsTheResolutionErrorUnchangedAndConnectsNowhere) {
  Listener listener;
  // Makes the 404 for the unregistered name final, so the expected error is the HTTP DNS one.
  SetMustByHttpDns(true);

  auto conn =
      DialContextWithDnsCache(ctx_, ioc_, "tcp", "undialled.test:" + std::to_string(listener.Port()));

  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "http dns get abnormal status: 404, content: no such name");
  EXPECT_FALSE(listener.HasPending());
}

TEST_F(ResolveAddrTest, DialGivesUpAfterTwoSeconds) {
  // A listener whose queue is full drops further connection attempts unanswered.
  Listener listener(0);
  HttpDns("stuck.test", "127.0.0.1");
  // Linux still queues one connection with a backlog of zero. This one fills the queue and has to
  // stay unaccepted, so that the next attempt gets no answer.
  auto filler =
      DialContextWithDnsCache(ctx_, ioc_, "tcp", "stuck.test:" + std::to_string(listener.Port()));
  ASSERT_TRUE(filler.ok()) << filler.error().Message();
  auto start = std::chrono::steady_clock::now();

  auto conn = DialContextWithDnsCache(ctx_, ioc_, "tcp", "stuck.test:" + std::to_string(listener.Port()));

  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn.ok());
  // The message names the IP address, which shows that resolution had succeeded and that the
  // connect timed out. The name was cached by the first dial, so the time measured is that of the
  // connect.
  EXPECT_EQ(conn.error().Message(),
            "dial tcp 127.0.0.1:" + std::to_string(listener.Port()) + ": i/o timeout");
  // Well before the context's 10 s.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(ResolveAddrTest, NewHttpTransportDialsThroughTheCache) {
  HttpDns("web.test", "127.0.0.1");
  {
    std::lock_guard lock(mu_);
    replies_["/hello"] = HttpReply{200, "hello", {}};
  }
  platform::http::Client web(NewHttpTransport(), 5 * Second);

  auto req = platform::http::NewRequest(platform::Context::Background(), "GET",
                                       fmt::format("http://web.test:{}/hello", server_->Port()));
  ASSERT_TRUE(req.ok()) << req.error().Message();
  auto resp = web.Do(*req);

  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*resp->body, "hello");
  // The entry could only get there through ResolveAddr, so the transport did dial through the
  // cache.
  EXPECT_THAT(loadEntry("web.test"), ElementsAre("127.0.0.1"));
}

TEST(Transports, CarryTheModulesConnectionSettings) {
  auto direct = directHttpTransport();
  auto cached = NewHttpTransport();
  for (const auto& tr : {direct, cached}) {
    EXPECT_EQ(tr->Options().maxIdleConns, 10);
    EXPECT_EQ(tr->Options().idleConnTimeout, platform::Duration(0));
    EXPECT_EQ(tr->Options().tlsHandshakeTimeout, 2 * Second);
    EXPECT_TRUE(tr->Options().proxy);
  }
  // The HTTP DNS client uses this transport while the resolution lock is held. Resolving through
  // the cache here could start a second resolution inside the first, so both hooks must stay
  // empty.
  EXPECT_FALSE(direct->Options().dial);
  EXPECT_TRUE(cached->Options().dial);
  EXPECT_FALSE(direct->Options().resolve);
  EXPECT_TRUE(cached->Options().resolve);
}

TEST(Settings, EmptySettingSelectsTheDefault) {
  EXPECT_EQ(getSettingWithDefault("", "8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(getSettingWithDefault("192.0.2.53", "8.8.8.8"), "192.0.2.53");
  // Only an empty text selects the default; a single space counts as a setting and is not trimmed.
  EXPECT_EQ(getSettingWithDefault(" ", "8.8.8.8"), " ");
}

}  // namespace
}  // namespace dnscache
