// The fleet's alerting chain with the real engines operators run: six machines, each a log that
// grows while the test runs, the metrics timer's dravlik-report command over it every second and
// a node_exporter reading what it writes; one Prometheus scraping them with the zone labels of
// its scrape configuration and evaluating the shipped rule files; one Alertmanager with the
// shipped example configuration, whose webhook receiver is a peer of the test that records every
// notification. A shared outage of one zone must reach the receiver as one notification that
// names its machines and their failure stage, with no per-machine outage notification for them;
// a machine alone in an outage meanwhile gets its own; both end with resolved notifications.
//
// The rule files and the Alertmanager configuration are copies of those in packaging/ with the
// waits shortened ten times (`for:`, `keep_firing_for:`) and the Alertmanager's group timings
// and webhook address made the test's; everything else is used as it is shipped.
//
// Every program listens on fixed loopback ports, which is safe only because the test runs in a
// network namespace of its own (ctest runs it through scripts/test/in-netns.sh): it refuses to run
// anywhere else.

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "pkg/util/dnscache/testpeer/netns.h"
#include "platform/fs/fs.h"
#include "platform/http/testing/testing.h"
#include "platform/http/texts.h"
#include "platform/testsupport/testsupport.h"
#include "platform/time/duration.h"
#include "tests/fixtures/fixture.h"
#include "tests/support/child.h"
#include "tools/probe/messages.h"
#include "tools/report/records/records.h"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace pm = probe::messages;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Respond;
using platform::http::httptest::ServerOptions;
using platform::http::httptest::TestServer;
using platform::log::Level;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using probe::e2e::Child;
using probe::e2e::ChildOptions;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kAlertmanager = "/usr/bin/prometheus-alertmanager";
constexpr const char* kNodeExporter = "/usr/bin/prometheus-node-exporter";

// Fixed ports: nothing else listens in the test's own network namespace.
constexpr uint16_t kPrometheusPort = 9090;
constexpr uint16_t kAlertmanagerPort = 9093;
constexpr uint16_t kFirstExporterPort = 9101;

// How much shorter the test's waits are than the shipped ones.
constexpr int kShorten = 10;
// The alerts the scenario is about: their `for:` is shortened. The other per-machine alerts
// keep their shipped waits (minutes), longer than this test runs, so they cannot fire here.
const std::set<std::string> kShortened = {"DravlikOutageInProgress", "DravlikSharedOutage",
                                          "DravlikFleetOutage", "DravlikCertificateExpiring",
                                          "DravlikMachineMetricsGone"};
constexpr std::string_view kShared = "DravlikSharedOutage";
constexpr std::string_view kPerMachine = "DravlikOutageInProgress";
constexpr std::string_view kGone = "DravlikMachineMetricsGone";
constexpr std::string_view kStageText = "TLS handshake time-out";
constexpr std::string_view kCertificateAlert = "DravlikCertificateExpiring";

// ---- The test's copies of the shipped configuration ------------------------------------------

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joinLines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// A rule file with the `for:` and `keep_firing_for:` of the alerts in kShortened divided by
// kShorten. Lines are changed in place, so everything else stays as shipped (the fleet-wide
// alert's three quarters included: the scenario's 3, then 4 machines of 6 stay under it). A wait
// that is not a duration goes to `problems`.
std::string testRules(const std::string& text, std::vector<std::string>& problems) {
  static const std::regex alertLine(
      R"(^\s*-?\s*alert:\s*["']?([A-Za-z_:][A-Za-z0-9_:]*)["']?\s*$)");
  static const std::regex recordLine(R"(^\s*-?\s*record:\s*(\S+)\s*$)");
  static const std::regex waitLine(R"(^(\s*)(for|keep_firing_for):\s*["']?([0-9a-z]+)["']?\s*$)");
  std::vector<std::string> ls = lines(text);
  std::string alert;
  for (std::string& l : ls) {
    std::smatch m;
    if (std::regex_match(l, m, alertLine)) {
      alert = m[1];
    } else if (std::regex_match(l, m, recordLine)) {
      alert.clear();
    } else if (std::regex_match(l, m, waitLine) && kShortened.contains(alert)) {
      // The rule files use only units the probe's own durations have (ms, s, m, h).
      auto d = platform::ParseDuration(m[3].str());
      if (!d.ok()) {
        problems.push_back("not a duration: " + l);
        continue;
      }
      const int64_t ms = d->Nanoseconds() / 1'000'000;
      l = fmt::format("{}{}: {}ms", m[1].str(), m[2].str(), ms / kShorten);
    }
  }
  return joinLines(ls);
}

// The Alertmanager example with the group timings made the test's and every webhook sent to
// `url`. A group's first notification waits 3 s: longer than an evaluation interval and a scrape
// interval together, so that a machine's own outage alert that arrives just before the shared
// one is still waiting when the inhibition starts (the shipped example's wait is longer than
// Prometheus's evaluation interval for the same reason). Then 1 s between notifications of a
// group, and no repeats while the test runs.
std::string testAlertmanager(const std::string& text, const std::string& url,
                             std::vector<std::string>& problems) {
  static const std::regex timing(R"(^(\s*)(group_wait|group_interval|repeat_interval):.*$)");
  static const std::regex urlLine(R"(^(\s*-?\s*)url:.*$)");
  static const std::regex topKey(R"(^[A-Za-z_]+:.*$)");
  const std::map<std::string, std::string> values = {
      {"group_wait", "3s"}, {"group_interval", "1s"}, {"repeat_interval", "1h"}};
  std::vector<std::string> ls = lines(text);
  std::vector<std::string> out;
  bool inRoute = false, webhook = false;
  std::set<std::string> routeHas;
  size_t routeAt = 0;
  std::string routeIndent;
  for (const std::string& l : ls) {
    std::smatch m;
    if (std::regex_match(l, topKey)) {
      inRoute = l.starts_with("route:");
      if (inRoute) routeAt = out.size();
    } else if (inRoute && routeIndent.empty() && l.find_first_not_of(' ') != std::string::npos &&
               l[l.find_first_not_of(' ')] != '#') {
      routeIndent = l.substr(0, l.find_first_not_of(' '));  // the route's own keys
    }
    if (std::regex_match(l, m, timing)) {
      if (inRoute && m[1] == routeIndent) routeHas.insert(m[2]);
      out.push_back(fmt::format("{}{}: {}", m[1].str(), m[2].str(), values.at(m[2])));
      continue;
    }
    if (std::regex_match(l, m, urlLine)) {
      out.push_back(fmt::format("{}url: {}", m[1].str(), url));
      webhook = true;
      continue;
    }
    out.push_back(l);
  }
  if (!webhook) problems.push_back("the Alertmanager example has no webhook url");
  if (routeIndent.empty()) routeIndent = "  ";
  for (const auto& [key, value] : values) {
    if (!routeHas.contains(key)) {
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(routeAt) + 1,
                 fmt::format("{}{}: {}", routeIndent, key, value));
    }
  }
  return joinLines(out);
}

// ---- Talking to the engines -------------------------------------------------------------------

// The body of a GET to 127.0.0.1:port when it answers 200 within 3 s.
std::optional<std::string> httpGet(uint16_t port, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace asio = boost::asio;
  asio::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  std::optional<std::string> body;
  stream.expires_after(3s);
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code ec) {
                         if (ec) return;
                         http::async_write(stream, req, [&](beast::error_code ec, size_t) {
                           if (ec) return;
                           http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) {
                             if (!ec && res.result_int() == 200) body = res.body();
                           });
                         });
                       });
  io.run();
  return body;
}

std::string str(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::map<std::string, std::string> stringMap(const json::value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& [k, x] : v->as_object()) out[std::string(k)] = str(&x);
  return out;
}

// One alert of a webhook notification, or of Alertmanager's list of alerts.
struct Alert {
  std::string status;  // "firing" or "resolved"; in Alertmanager's list its state
  std::map<std::string, std::string> labels, annotations;
  bool inhibited = false;

  std::string Name() const { return labels.count("alertname") ? labels.at("alertname") : ""; }
  std::string Instance() const { return labels.count("instance") ? labels.at("instance") : ""; }
};

struct Notification {
  std::string status;
  std::vector<Alert> alerts;
  std::string body;
  std::string error;  // what is wrong with the request, if anything

  std::string Name() const {
    std::set<std::string> names;
    for (const Alert& a : alerts) names.insert(a.Name());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "+") + n;
    return out;
  }
};

Notification parseNotification(const ReceivedRequest& r) {
  Notification n;
  n.body = r.body;
  if (r.method != "POST") n.error = "method " + r.method;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    n.error = "not a JSON object";
    return n;
  }
  const json::object& o = v.as_object();
  n.status = str(o.if_contains("status"));
  if (const json::value* as = o.if_contains("alerts"); as != nullptr && as->is_array()) {
    for (const json::value& a : as->as_array()) {
      if (!a.is_object()) continue;
      Alert alert;
      alert.status = str(a.as_object().if_contains("status"));
      alert.labels = stringMap(a.as_object().if_contains("labels"));
      alert.annotations = stringMap(a.as_object().if_contains("annotations"));
      n.alerts.push_back(std::move(alert));
    }
  }
  return n;
}

std::string describe(const Notification& n) {
  std::string out = fmt::format("{} {}", n.status, n.Name());
  for (const Alert& a : n.alerts) {
    out += fmt::format("\n    [{}] {}", a.status, a.Name());
    for (const auto& [k, v] : a.labels) {
      if (k != "alertname") out += fmt::format(" {}={}", k, v);
    }
    if (a.annotations.count("summary")) out += " summary=\"" + a.annotations.at("summary") + "\"";
  }
  if (!n.error.empty()) out += "\n    (" + n.error + "): " + n.body;
  return out;
}

// ---- The machines -----------------------------------------------------------------------------

struct Machine {
  std::string name, zone;
  uint16_t port = 0;
  std::string logDir, textDir, log, err;
  std::unique_ptr<Child> exporter;
  int64_t next = 0;             // the next probe's number
  int64_t certificateDays = 0;  // the chain's days left in its certificate record; 0: none yet
};

constexpr std::string_view kHost = "api-gateway.example";
constexpr std::string_view kPath = "/api/gateway";

// The records the probe writes as it starts.
std::string startRecords(report::Millis now) {
  namespace fx = report::fixture;
  return fx::Line(now, Level::Info, pm::kStart) +
         fx::Line(now + 1, Level::Info,
                  fmt::format(pm::kWillMake, "GET", kHost, kPath, 1 * platform::Second)) +
         fx::Line(now + 2, Level::Info, fmt::format(pm::kTaskStart, "A", 4 * platform::Second)) +
         fx::Line(now + 2, Level::Info, fmt::format(pm::kTaskStart, "B", 2 * platform::Second));
}

// One probe of each task that ends now, begun `took` before: both succeed, or both fail in the
// TLS handshake, as when the API (or the network to it) stops answering the handshake.
std::string probeRecords(report::Millis now, int64_t n, bool failing) {
  namespace fx = report::fixture;
  const report::Millis took = failing ? 900 : 20 + n % 30;
  std::string text;
  for (std::string_view task : {"A", "B"}) {
    text += fx::Line(now - took + (task == "B" ? 3 : 0), Level::Info, pm::kBegin,
                     {{"id", fmt::format("{}{}", task, n)}});
  }
  for (std::string_view task : {"A", "B"}) {
    platform::log::Fields fields = {
        {"id", fmt::format("{}{}", task, n)},
        {"took",
         fmt::format("{}", platform::Duration((took - (task == "B" ? 3 : 0)) * 1'000'000))}};
    if (failing) {
      text += fx::Line(
          now, Level::Error,
          fmt::format(pm::kSendFailed, fmt::format("Get \"https://{}{}\": {}", kHost, kPath,
                                                   platform::http::texts::kTlsHandshakeTimeout)),
          fields);
    } else {
      text += fx::Line(
          now, Level::Info,
          fmt::format(pm::kSuccess,
                      fmt::format(R"({{"code":0,"msg":"ok","data":{{"ts":{}}}}})", now / 1000)),
          fields);
    }
  }
  return text;
}

// The certificate record the probe writes with DRAVLIK_DETAIL=1 when task A's handshake sees a
// certificate other than the one before, for a chain whose intermediate expires `days` from
// `now` (the leaf later).
std::string certificateRecord(report::Millis now, int64_t n, int64_t days, std::string_view sha) {
  namespace fx = report::fixture;
  // Unix milliseconds as "2027-01-04T12:00:00Z".
  const auto utc = [](int64_t ms) {
    std::string t = report::FormatStamp(ms).substr(0, 19);
    t[10] = 'T';
    return t + "Z";
  };
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  constexpr int64_t kDay = 86'400'000;
  fx::FixtureCertificate c{
      "CN=api-gateway.example", "CN=Example Issuing CA", "0A1B2C",
      utc(at - 30 * kDay),      utc(at + 80 * kDay),     std::string(64, sha[0]),
      utc(at + days * kDay),    "CN=Example Issuing CA", 1};
  return fx::Line(now, Level::Info, fx::CertificateMessage(c), {{"id", fmt::format("A{}", n)}});
}

bool appendTo(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// The last lines of a file.
std::string tail(const std::string& path, size_t count = 15) {
  std::vector<std::string> ls = lines(ReadFile(path));
  std::string out;
  for (size_t i = ls.size() > count ? ls.size() - count : 0; i < ls.size(); ++i) {
    out += "    " + ls[i] + "\n";
  }
  return out;
}

// Whether this process runs in a network namespace of its own where only `lo` exists; the
// reason when it does not.
std::optional<std::string> notIsolated() {
  auto ns = [](const char* path) {
    char buf[256];
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  const std::string mine = ns("/proc/self/ns/net");
  if (mine.empty()) return "cannot read /proc/self/ns/net";
  if (mine == ns("/proc/1/ns/net")) return "the network namespace is the machine's own";
  if (const char* stage = std::getenv("DRAVLIK_STAGE_NETNS"); stage != nullptr && mine == stage) {
    return "the network namespace is the test stage's, not the test's own";
  }
  std::vector<std::string> ls = lines(ReadFile("/proc/self/net/dev"));
  for (size_t i = 2; i < ls.size(); ++i) {
    std::string name = ls[i].substr(0, ls[i].find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return "the namespace has the interface " + name;
  }
  return std::nullopt;
}

class PrometheusChain : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {kPrometheus, kAlertmanager, kNodeExporter}) {
      if (::access(program, X_OK) != 0) {
        GTEST_SKIP() << program
                     << " is not installed (the Debian packages prometheus, "
                        "prometheus-alertmanager and prometheus-node-exporter): the chain "
                        "cannot run";
      }
    }
    if (!dnscache::testpeer::InPrivateNetns()) {
      GTEST_SKIP() << "needs a network namespace of its own: run as root through "
                      "scripts/test/in-netns.sh (ctest does); the engines listen on fixed loopback "
                      "ports";
    }
    if (auto why = notIsolated()) FAIL() << "refusing to start the engines: " << *why;
    start_ = Clock::now();

    webhook_ = std::make_unique<TestServer>(
        ServerOptions{.tls = false},
        Respond([](const ReceivedRequest&) { return Reply(200, ""); }));

    std::vector<std::string> problems;
    const std::string packaging = std::string(DRAVLIK_SOURCE_DIR) + "/packaging";
    const std::string alerts = ReadFile(packaging + "/prometheus/dravlik-alerts.yml");
    const std::string fleet = ReadFile(packaging + "/prometheus/dravlik-fleet-rules.yml");
    const std::string am = ReadFile(packaging + "/alertmanager/dravlik-alertmanager.yml");
    ASSERT_FALSE(alerts.empty() || fleet.empty() || am.empty())
        << "the rule files and the Alertmanager example are read from " << packaging;
    ASSERT_TRUE(WriteFile(dir_.File("dravlik-alerts.yml"), testRules(alerts, problems)));
    ASSERT_TRUE(WriteFile(dir_.File("dravlik-fleet-rules.yml"), testRules(fleet, problems)));
    ASSERT_TRUE(WriteFile(
        dir_.File("alertmanager.yml"),
        testAlertmanager(am, fmt::format("http://{}/dravlik", webhook_->Address()), problems)));
    for (const auto& p : problems) ADD_FAILURE() << p;
    ASSERT_TRUE(problems.empty());

    const report::Millis now = report::LocalNow();
    for (int i = 0; i < 6; ++i) {
      Machine m;
      m.name = fmt::format("m{}", i + 1);
      m.zone = i < 3 ? "eu" : "us";
      m.port = static_cast<uint16_t>(kFirstExporterPort + i);
      m.logDir = dir_.File(m.name + "/log");
      m.textDir = dir_.File(m.name + "/textfile");
      m.log = m.logDir + "/dravlik.log";
      m.err = dir_.File(m.name + "/node_exporter.err");
      ASSERT_FALSE(platform::fs::MkdirAll(m.logDir, 0755));
      ASSERT_FALSE(platform::fs::MkdirAll(m.textDir, 0755));
      ASSERT_TRUE(appendTo(m.log, startRecords(now - 1000)));
      machines_.push_back(std::move(m));
    }
    // The first metrics before node_exporter's first read, so that no scrape misses them.
    feedOnce();

    ASSERT_TRUE(WriteFile(dir_.File("prometheus.yml"), prometheusConfig()));
    ASSERT_FALSE(platform::fs::MkdirAll(dir_.File("prometheus-data"), 0755));
    ASSERT_FALSE(platform::fs::MkdirAll(dir_.File("alertmanager-data"), 0755));

    for (Machine& m : machines_) {
      m.exporter =
          start({kNodeExporter, fmt::format("--web.listen-address=127.0.0.1:{}", m.port),
                 "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + m.textDir, "--web.disable-exporter-metrics"},
                m.err);
      processes_.push_back({"node_exporter " + m.name, m.err, m.exporter.get()});
    }
    alertmanager_ = start({kAlertmanager, "--config.file=" + dir_.File("alertmanager.yml"),
                           "--storage.path=" + dir_.File("alertmanager-data"),
                           fmt::format("--web.listen-address=127.0.0.1:{}", kAlertmanagerPort),
                           "--cluster.listen-address="},
                          dir_.File("alertmanager.err"));
    processes_.push_back({"alertmanager", dir_.File("alertmanager.err"), alertmanager_.get()});
    prometheus_ = start({kPrometheus, "--config.file=" + dir_.File("prometheus.yml"),
                         "--storage.tsdb.path=" + dir_.File("prometheus-data"),
                         fmt::format("--web.listen-address=127.0.0.1:{}", kPrometheusPort)},
                        dir_.File("prometheus.err"));
    processes_.push_back({"prometheus", dir_.File("prometheus.err"), prometheus_.get()});

    feeder_ = std::thread([this] { feed(); });
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    if (HasFailure()) {
      std::cout << "Notifications the webhook receiver got:\n";
      for (const Notification& n : notifications()) std::cout << "  " << describe(n) << "\n";
      std::cout << "Alerts in Alertmanager now:\n";
      for (const Alert& a : alertmanagerAlerts().value_or(std::vector<Alert>{})) {
        std::cout << fmt::format("  {} {} {}{}\n", a.Name(),
                                 a.labels.count("zone") ? a.labels.at("zone") : "", a.Instance(),
                                 a.inhibited ? " (inhibited)" : "");
      }
      for (const auto& p : processes_) {
        // node_exporter says little after its start: a few lines of it unless it ended.
        const bool exporter = p.name.starts_with("node_exporter");
        const bool alive = p.child->Alive();
        std::cout << p.name << (alive ? "" : " (ended)") << ", standard error:\n"
                  << tail(p.errFile, exporter && alive ? 3 : 20);
      }
      std::lock_guard lock(mu_);
      for (const auto& f : feedProblems_) std::cout << "feeding: " << f << "\n";
    }
    // Every process ends by its own PID (Child kills and reaps it).
    prometheus_.reset();
    alertmanager_.reset();
    for (Machine& m : machines_) m.exporter.reset();
    webhook_.reset();
  }

  std::unique_ptr<Child> start(std::vector<std::string> argv, const std::string& errFile) {
    return std::make_unique<Child>(ChildOptions{.argv = std::move(argv),
                                                .env = probe::e2e::ChildEnvironment({}),
                                                .cwd = dir_.Path(),
                                                .outFile = errFile,
                                                .errFile = errFile});
  }

  std::string prometheusConfig() const {
    std::string targets;
    for (const Machine& m : machines_) {
      targets += fmt::format(
          "      - targets: ['127.0.0.1:{}']\n"
          "        labels: {{zone: {}, instance: {}}}\n",
          m.port, m.zone, m.name);
    }
    return fmt::format(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  evaluation_interval: 1s\n"
        "rule_files:\n"
        "  - {}\n"
        "  - {}\n"
        "alerting:\n"
        "  alertmanagers:\n"
        "    - static_configs:\n"
        "        - targets: ['127.0.0.1:{}']\n"
        "scrape_configs:\n"
        "  - job_name: node\n"
        "    static_configs:\n"
        "{}",
        dir_.File("dravlik-alerts.yml"), dir_.File("dravlik-fleet-rules.yml"), kAlertmanagerPort,
        targets);
  }

  // One second's probes on every machine, then the metrics timer's command over each log.
  void feedOnce() {
    const report::Millis now = report::LocalNow();
    std::set<std::string> failing;
    {
      std::lock_guard lock(mu_);
      failing = failing_;
    }
    std::map<std::string, int64_t> certificates;
    {
      std::lock_guard lock(mu_);
      certificates = certificates_;
    }
    for (Machine& m : machines_) {
      // A new certificate is recorded before the outcome of the probe whose handshake saw it.
      std::string records;
      if (auto it = certificates.find(m.name);
          it != certificates.end() && it->second != m.certificateDays) {
        m.certificateDays = it->second;
        records =
            certificateRecord(now, m.next, m.certificateDays, m.certificateDays < 14 ? "b" : "a");
      }
      if (!appendTo(m.log, records + probeRecords(now, m.next++, failing.contains(m.name)))) {
        std::lock_guard lock(mu_);
        feedProblems_.push_back("cannot append to " + m.log);
      }
    }
    for (Machine& m : machines_) {
      // Exactly the shipped timer's arguments, with this machine's paths.
      Child report(ChildOptions{.argv = {DRAVLIK_REPORT_BINARY, "--format", "prometheus", "--since",
                                         "1h", "--output", m.textDir + "/dravlik.prom", m.logDir},
                                .env = probe::e2e::ChildEnvironment({}),
                                .cwd = dir_.Path(),
                                .outFile = dir_.File(m.name + "/report.out"),
                                .errFile = dir_.File(m.name + "/report.out")});
      int status = report.WaitExit(10s);
      if (status != 0) {
        std::lock_guard lock(mu_);
        feedProblems_.push_back(fmt::format("dravlik-report for {} ended with {}:\n{}", m.name,
                                            status, tail(dir_.File(m.name + "/report.out"))));
      }
    }
  }

  void feed() {
    auto next = Clock::now();
    for (;;) {
      next += 1s;
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
      }
      feedOnce();
    }
  }

  // The machines whose probe records a certificate chain with this many days left.
  void setCertificates(std::map<std::string, int64_t> days) {
    std::lock_guard lock(mu_);
    certificates_ = std::move(days);
  }

  void setFailing(std::set<std::string> names) {
    std::lock_guard lock(mu_);
    failing_ = std::move(names);
  }

  std::vector<Notification> notifications() const {
    std::vector<Notification> out;
    if (webhook_ == nullptr) return out;
    for (const ReceivedRequest& r : webhook_->Requests()) out.push_back(parseNotification(r));
    return out;
  }

  // Alertmanager's alerts that have not ended; nullopt when it does not answer.
  static std::optional<std::vector<Alert>> alertmanagerAlerts() {
    auto body = httpGet(kAlertmanagerPort, "/api/v2/alerts");
    if (!body) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    if (ec || !v.is_array()) return std::nullopt;
    std::vector<Alert> out;
    for (const json::value& a : v.as_array()) {
      if (!a.is_object()) continue;
      Alert alert;
      alert.labels = stringMap(a.as_object().if_contains("labels"));
      alert.annotations = stringMap(a.as_object().if_contains("annotations"));
      if (const json::value* s = a.as_object().if_contains("status");
          s != nullptr && s->is_object()) {
        alert.status = str(s->as_object().if_contains("state"));
        const json::value* by = s->as_object().if_contains("inhibitedBy");
        alert.inhibited = by != nullptr && by->is_array() && !by->as_array().empty();
      }
      out.push_back(std::move(alert));
    }
    return out;
  }

  // dravlik_outage_in_progress by instance as Prometheus has it now ("zone/instance" -> value).
  static std::map<std::string, std::string> outageInProgress() {
    std::map<std::string, std::string> out;
    auto body = httpGet(kPrometheusPort, "/api/v1/query?query=" +
                                             boost::urls::encode("dravlik_outage_in_progress",
                                                                 boost::urls::unreserved_chars));
    if (!body) return out;
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    if (ec || !v.is_object()) return out;
    const json::value* data = v.as_object().if_contains("data");
    const json::value* result =
        data != nullptr && data->is_object() ? data->as_object().if_contains("result") : nullptr;
    if (result == nullptr || !result->is_array()) return out;
    for (const json::value& s : result->as_array()) {
      if (!s.is_object()) continue;
      auto labels = stringMap(s.as_object().if_contains("metric"));
      const json::value* value = s.as_object().if_contains("value");
      if (value == nullptr || !value->is_array() || value->as_array().size() != 2) continue;
      out[labels["zone"] + "/" + labels["instance"]] = str(&value->as_array()[1]);
    }
    return out;
  }

  // Polls `done` every 100 ms until it holds or `limit` has passed (never beyond the test's
  // own limit of 85 s, which keeps the whole test under 90 s); false when it never held or a
  // program of the chain ended.
  bool waitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto until = std::min(Clock::now() + limit, start_ + 85s);
    for (;;) {
      if (done()) return true;
      for (const auto& p : processes_) {
        if (!p.child->Alive()) {
          ADD_FAILURE() << p.name << " ended";
          return false;
        }
      }
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // The notifications for one alert name and status; an alert of a notification matches when
  // `match` holds for it.
  std::vector<Notification> having(std::string_view name, std::string_view status,
                                   const std::function<bool(const Alert&)>& match = {}) const {
    std::vector<Notification> out;
    for (const Notification& n : notifications()) {
      if (n.status != status) continue;
      for (const Alert& a : n.alerts) {
        if (a.Name() == name && (!match || match(a))) {
          out.push_back(n);
          break;
        }
      }
    }
    return out;
  }

  struct Process {
    std::string name, errFile;
    Child* child;
  };

  TempDir dir_;
  Clock::time_point start_;
  std::vector<Machine> machines_;
  std::unique_ptr<TestServer> webhook_;
  std::unique_ptr<Child> alertmanager_, prometheus_;
  std::vector<Process> processes_;
  std::thread feeder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::set<std::string> failing_;
  std::map<std::string, int64_t> certificates_;
  std::vector<std::string> feedProblems_;
};

bool isIn(const Alert& a, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (a.Instance() == n) return true;
  }
  return false;
}

// Whether `text` holds `word` not as part of a longer word ("m1" is not in "m10").
bool hasWord(const std::string& text, const std::string& word) {
  return std::regex_search(text, std::regex("(^|[^A-Za-z0-9])" + word + "($|[^A-Za-z0-9])"));
}

TEST_F(PrometheusChain, SharedOutageIsOneNotificationAndLocalOutageItsOwn) {
  // Healthy start: every machine's metrics reach Prometheus, with the zone of its target.
  const std::map<std::string, std::string> healthy = {{"eu/m1", "0"}, {"eu/m2", "0"},
                                                      {"eu/m3", "0"}, {"us/m4", "0"},
                                                      {"us/m5", "0"}, {"us/m6", "0"}};
  ASSERT_TRUE(waitFor(30s, [&] { return outageInProgress() == healthy; }))
      << "Prometheus never had dravlik_outage_in_progress 0 for the six machines in their "
         "zones";
  std::cout << fmt::format("{:5.1f} s: all six machines healthy in Prometheus\n", elapsed());

  // m1 to m3 fail together, in the TLS handshake.
  setFailing({"m1", "m2", "m3"});
  const double sharedFrom = elapsed();
  ASSERT_TRUE(waitFor(30s, [&] { return !having(kShared, "firing").empty(); }))
      << "no " << kShared << " notification";
  std::cout << fmt::format("{:5.1f} s: {} notified, {:.1f} s after the outage began\n", elapsed(),
                           kShared, elapsed() - sharedFrom);

  // Their own outage alerts fire too, and Alertmanager holds them back.
  std::vector<Alert> perMachine;
  ASSERT_TRUE(waitFor(30s,
                      [&] {
                        perMachine.clear();
                        for (const Alert& a : alertmanagerAlerts().value_or(std::vector<Alert>{})) {
                          if (a.Name() == kPerMachine && isIn(a, {"m1", "m2", "m3"}))
                            perMachine.push_back(a);
                        }
                        return perMachine.size() == 3;
                      }))
      << kPerMachine << " never reached Alertmanager for all of m1, m2, m3";
  for (const Alert& a : perMachine) {
    EXPECT_TRUE(a.inhibited) << kPerMachine << " for " << a.Instance() << " is " << a.status
                             << ", not inhibited by the shared outage";
  }
  std::cout << fmt::format("{:5.1f} s: {} for m1, m2, m3 in Alertmanager\n", elapsed(),
                           kPerMachine);

  // m5 alone fails meanwhile: its own alert.
  setFailing({"m1", "m2", "m3", "m5"});
  const double localFrom = elapsed();
  auto isM5 = [](const Alert& a) { return a.Instance() == "m5"; };
  ASSERT_TRUE(waitFor(30s, [&] { return !having(kPerMachine, "firing", isM5).empty(); }))
      << "no " << kPerMachine << " notification for m5";
  std::cout << fmt::format("{:5.1f} s: {} for m5 notified, {:.1f} s after its outage began\n",
                           elapsed(), kPerMachine, elapsed() - localFrom);

  // Both end.
  setFailing({});
  const double endFrom = elapsed();
  ASSERT_TRUE(waitFor(30s, [&] {
    return !having(kShared, "resolved").empty() && !having(kPerMachine, "resolved", isM5).empty();
  })) << "the resolved notifications did not both arrive";
  std::cout << fmt::format("{:5.1f} s: both resolved notifications, {:.1f} s after the end\n",
                           elapsed(), elapsed() - endFrom);
  // Nothing is left to notify: Alertmanager has no alert that has not ended, and no group sends
  // anything within two of its intervals.
  ASSERT_TRUE(waitFor(20s, [&] {
    auto alerts = alertmanagerAlerts();
    return alerts && alerts->empty();
  })) << "alerts still open in Alertmanager";
  size_t count = notifications().size();
  auto quietSince = Clock::now();
  ASSERT_TRUE(waitFor(20s, [&] {
    if (notifications().size() != count) {
      count = notifications().size();
      quietSince = Clock::now();
    }
    return Clock::now() - quietSince >= 2500ms;
  }));

  // The whole record of what the receiver got.
  const std::vector<Notification> all = notifications();
  for (const Notification& n : all) {
    EXPECT_TRUE(n.error.empty()) << describe(n);
    bool expected = !n.alerts.empty();
    for (const Alert& a : n.alerts) {
      const bool shared =
          a.Name() == kShared && a.labels.count("zone") && a.labels.at("zone") == "eu";
      const bool local = a.Name() == kPerMachine && a.Instance() == "m5";
      expected = expected && (shared || local);
    }
    EXPECT_TRUE(expected) << "a notification nobody should get: " << describe(n);
  }
  const auto sharedFiring = having(kShared, "firing");
  ASSERT_EQ(sharedFiring.size(), 1u) << "one notification for the shared outage";
  ASSERT_EQ(sharedFiring[0].alerts.size(), 1u);
  const Alert& shared = sharedFiring[0].alerts[0];
  EXPECT_EQ(shared.labels.count("zone") ? shared.labels.at("zone") : "", "eu");
  const std::string summary =
      shared.annotations.count("summary") ? shared.annotations.at("summary") : "";
  EXPECT_NE(summary.find(kStageText), std::string::npos) << "the stage in: " << summary;
  for (std::string name : {"m1", "m2", "m3"}) {
    EXPECT_TRUE(hasWord(summary, name)) << name << " in: " << summary;
  }
  for (std::string name : {"m4", "m5", "m6"}) {
    EXPECT_FALSE(hasWord(summary, name)) << name << " in: " << summary;
  }
  EXPECT_EQ(having(kShared, "resolved").size(), 1u);
  EXPECT_EQ(having(kPerMachine, "firing", isM5).size(), 1u);
  EXPECT_EQ(having(kPerMachine, "resolved", isM5).size(), 1u);
  for (const Notification& n : having(kPerMachine, "firing", isM5)) {
    for (const Alert& a : n.alerts) EXPECT_EQ(a.Instance(), "m5") << describe(n);
  }
  // m6 stops altogether (its node_exporter ends, so its metrics go stale): not monitored, it
  // leaves its zone's count of machines, and DravlikMachineMetricsGone tells of it alone.
  std::erase_if(processes_, [](const Process& p) { return p.name == "node_exporter m6"; });
  for (Machine& m : machines_) {
    if (m.name == "m6") m.exporter.reset();
  }
  const double goneFrom = elapsed();
  ASSERT_TRUE(waitFor(40s, [&] { return !outageInProgress().contains("us/m6"); }))
      << "m6's dravlik_outage_in_progress is still in Prometheus";
  auto isM6 = [](const Alert& a) { return a.Instance() == "m6"; };
  ASSERT_TRUE(waitFor(40s, [&] { return !having(kGone, "firing", isM6).empty(); }))
      << "no " << kGone << " notification for m6";
  std::cout << fmt::format("{:5.1f} s: {} for m6 notified, {:.1f} s after its metrics stopped\n",
                           elapsed(), kGone, elapsed() - goneFrom);
  for (const Notification& n : having(kGone, "firing")) {
    for (const Alert& a : n.alerts) EXPECT_EQ(a.Instance(), "m6") << describe(n);
  }

  // On failure TearDown lists them with the programs' logs.
  if (!HasFailure()) {
    std::cout << fmt::format("{:5.1f} s: {} notifications:\n", elapsed(), all.size());
    for (const Notification& n : all) std::cout << "  " << describe(n) << "\n";
  }
}

// The probe's detail on every machine: all see a chain with 80 days left, then m4's API presents
// one whose intermediate expires in 10 days. Only m4's certificate alert reaches the receiver.
TEST_F(PrometheusChain, ACertificateExpiringWithinTwoWeeksFiresItsAlert) {
  std::map<std::string, int64_t> days;
  for (const Machine& m : machines_) days[m.name] = 80;
  setCertificates(days);
  const std::map<std::string, std::string> healthy = {{"eu/m1", "0"}, {"eu/m2", "0"},
                                                      {"eu/m3", "0"}, {"us/m4", "0"},
                                                      {"us/m5", "0"}, {"us/m6", "0"}};
  ASSERT_TRUE(waitFor(30s, [&] { return outageInProgress() == healthy; }))
      << "Prometheus never had the six machines";
  days["m4"] = 10;
  setCertificates(days);
  const double from = elapsed();
  auto isM4 = [](const Alert& a) { return a.Instance() == "m4"; };
  ASSERT_TRUE(waitFor(40s, [&] { return !having(kCertificateAlert, "firing", isM4).empty(); }))
      << "no " << kCertificateAlert << " notification for m4";
  std::cout << fmt::format("{:5.1f} s: {} for m4 notified, {:.1f} s after its record\n", elapsed(),
                           kCertificateAlert, elapsed() - from);
  const std::vector<Notification> all = notifications();
  for (const Notification& n : all) {
    EXPECT_TRUE(n.error.empty()) << describe(n);
    for (const Alert& a : n.alerts) {
      EXPECT_TRUE(a.Name() == kCertificateAlert && a.Instance() == "m4")
          << "a notification nobody should get: " << describe(n);
    }
  }
  const Alert a = having(kCertificateAlert, "firing", isM4)[0].alerts[0];
  const std::string summary = a.annotations.count("summary") ? a.annotations.at("summary") : "";
  // Prometheus's humanizeDuration: 9d 23h 59m ... (the record's second rounded down).
  EXPECT_NE(summary.find("expires in 9d 23h"), std::string::npos) << summary;
}

}  // namespace
