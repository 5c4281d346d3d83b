// The probe's detail in the report: phases, the failing phase of outages, addresses and
// certificates, checked against what the generated log itself says (read here by a plain scan
// of its lines, not by the report's reader).

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/analysis/detail.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;
using test::run;
using test::RunResult;
using test::T;

constexpr std::string_view kPhaseKeys[] = {"dns",  "connect", "proxy", "tls",
                                           "send", "wait",    "read"};

// An outcome as its lines say it: whether it is a success, its task and its fields.
struct LoggedOutcome {
  bool success = false;
  std::string task;
  std::map<std::string, std::string> fields;
};

std::map<std::string, std::string> fieldsOf(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string pair; std::getline(in, pair, ',');) {
    size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
  }
  return out;
}

// Every outcome of the plain files of dir, oldest file first: a record that begins with an
// outcome's message ends at the first line with a took field.
std::vector<LoggedOutcome> outcomes(const std::string& dir, const fixture::Tally& tally) {
  std::vector<LoggedOutcome> out;
  int open = -1;  // inside an outcome: 1 a success, 0 a failure
  for (const std::string& name : tally.files) {
    std::istringstream in(ReadFile((std::filesystem::path(dir) / name).string()));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > 26 && line[4] == '-' && line[23] == ' ') {
        if (line.find("]  success, got ") != std::string::npos) {
          open = 1;
        } else if (line.find(" (0990") != std::string::npos) {
          open = 0;
        }
      }
      size_t bar = line.rfind("  |  ");
      if (open < 0 || bar == std::string::npos || line.find("took=", bar) == std::string::npos) {
        continue;
      }
      LoggedOutcome o;
      o.success = open == 1;
      o.fields = fieldsOf(line.substr(bar + 5));
      std::string id = o.fields["id"];
      o.task = id.substr(0, id.find_first_of("0123456789"));
      out.push_back(std::move(o));
      open = -1;
    }
  }
  return out;
}

// A phase of a probe summed over its hops, in ns; -1 when no hop ran it.
int64_t phaseSum(const std::map<std::string, std::string>& fields, std::string_view phase) {
  int64_t sum = -1;
  for (const auto& [key, value] : fields) {
    std::string_view k = key;
    if (k.size() > 2 && k[0] == 'h' && std::isdigit(static_cast<unsigned char>(k[1]))) {
      k.remove_prefix(k.find('.') + 1);
    }
    if (k != phase) continue;
    sum = std::max<int64_t>(sum, 0) + platform::ParseDuration(value)->Nanoseconds();
  }
  return sum;
}

int64_t nearestRank(std::vector<int64_t> v, int percent) {
  std::sort(v.begin(), v.end());
  size_t rank = (static_cast<size_t>(percent) * v.size() + 99) / 100;
  return v[std::max<size_t>(rank, 1) - 1];
}

class DetailSet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fixture::Options o = fixture::DetailOptions();
    o.gzBackups = 0;  // every file plain, for the scan above
    tally_ = new fixture::Tally(fixture::Write(dir_->Path(), o));
  }
  static void TearDownTestSuite() {
    delete tally_;
    delete dir_;
  }
  static json::object detailJson(Millis now) {
    RunResult res = run({"--format", "json", dir_->Path()}, now);
    EXPECT_EQ(res.status, 1) << res.err;  // the scenario's garbage lines
    json::value v = json::parse(res.out);
    EXPECT_TRUE(v.as_object().contains("detail"));
    return v.as_object().at("detail").as_object();
  }
  static TempDir* dir_;
  static fixture::Tally* tally_;
};
TempDir* DetailSet::dir_ = nullptr;
fixture::Tally* DetailSet::tally_ = nullptr;

const Millis kNow = *ParseStamp("2026-12-15 12:00:00.000");

TEST_F(DetailSet, PhasePercentilesAreTheNearestRanksOfTheLoggedPhases) {
  std::vector<LoggedOutcome> all = outcomes(dir_->Path(), *tally_);
  json::object detail = detailJson(kNow);
  const json::object& phases = detail.at("phases").as_object();
  int checked = 0;
  // Tasks are kept by their connect limit: the fixture gives A 4 s and B 2 s in every run.
  for (auto [task, limit] :
       {std::pair<std::string, std::string>{"", ""}, {"A", "4s"}, {"B", "2s"}}) {
    const json::object& table = task.empty() ? phases.at("overall").as_object()
                                             : phases.at("tasks").as_object().at(limit).as_object();
    for (std::string_view phase : kPhaseKeys) {
      std::vector<int64_t> values;
      for (const LoggedOutcome& o : all) {
        if (!o.success || (!task.empty() && o.task != task)) continue;
        if (int64_t v = phaseSum(o.fields, phase); v >= 0) values.push_back(v);
      }
      SCOPED_TRACE(task + " " + std::string(phase));
      if (values.empty()) {
        EXPECT_FALSE(table.contains(phase));
        continue;
      }
      const json::object& s = table.at(phase).as_object();
      EXPECT_EQ(s.at("count").as_int64(), static_cast<int64_t>(values.size()));
      EXPECT_EQ(s.at("p50_ns").as_int64(), nearestRank(values, 50));
      EXPECT_EQ(s.at("p90_ns").as_int64(), nearestRank(values, 90));
      EXPECT_EQ(s.at("p99_ns").as_int64(), nearestRank(values, 99));
      EXPECT_EQ(s.at("max_ns").as_int64(), *std::max_element(values.begin(), values.end()));
      ++checked;
    }
  }
  // Every phase overall and in both tasks but name resolution, which only a run's first dial
  // does.
  EXPECT_GE(checked, 7 + 6 + 6);
}

TEST_F(DetailSet, EachOutageNamesThePhaseThatFailedAndHowLongItRan) {
  json::array outages = detailJson(kNow).at("outages").as_array();
  ASSERT_EQ(outages.size(), 2u);
  // Connections refused for a minute: every failure in the connect, which ran 1 to 3 ms.
  const json::object& refused = outages[0].as_object();
  EXPECT_EQ(refused.at("phase").as_string(), "connect");
  EXPECT_EQ(refused.at("count").as_int64(), refused.at("failures_with_detail").as_int64());
  EXPECT_GE(refused.at("count").as_int64(), 50);
  EXPECT_LE(refused.at("ran_max_ns").as_int64(), 3'000'000);
  EXPECT_GE(refused.at("ran_median_ns").as_int64(), 1'000'000);
  // The restart's name resolution down: 3.005 s of DNS each time.
  const json::object& dns = outages[1].as_object();
  EXPECT_EQ(dns.at("phase").as_string(), "dns");
  EXPECT_EQ(dns.at("ran_median_ns").as_int64(), 3'005'000'000);
}

TEST_F(DetailSet, AddressesCountTheirHopsAndTheFailuresThatEndedOnThem) {
  std::vector<LoggedOutcome> all = outcomes(dir_->Path(), *tally_);
  std::map<std::string, int64_t> failed, probes;
  int64_t redirected = 0;
  for (const LoggedOutcome& o : all) {
    auto it = o.fields.find("addr");
    if (it == o.fields.end()) continue;
    ++probes[it->second];
    if (!o.success) ++failed[it->second];
    if (o.fields.contains("h1.addr")) ++redirected;
  }
  ASSERT_GT(redirected, 0);
  json::object detail = detailJson(kNow);
  json::array addresses = detail.at("addresses").as_array();
  ASSERT_EQ(addresses.size(), 2u);
  int64_t hops = 0;
  for (const json::value& v : addresses) {
    const json::object& a = v.as_object();
    std::string addr(a.at("addr").as_string());
    SCOPED_TRACE(addr);
    EXPECT_EQ(a.at("probes").as_int64(), probes[addr]);
    EXPECT_EQ(a.at("failed").as_int64(), failed[addr]);
    hops += a.at("hops").as_int64();
    // The second run goes through the proxy, which is asked for the API.
    EXPECT_EQ(a.at("target").as_string(),
              addr == "192.0.2.80:3128" ? "api-gateway.example:443" : "");
  }
  EXPECT_EQ(hops, probes["203.0.113.10:443"] + probes["192.0.2.80:3128"] + redirected);
  EXPECT_EQ(detail.at("failed_with_address").as_int64(), failed["203.0.113.10:443"]);
}

// The server's certificate expires 10 days after the log's start (the fixture's times stand for
// UTC); the untrusted one presented once is not the one in use.
TEST_F(DetailSet, ACertificateExpiringWithinFourteenDaysIsWarnedOfInEveryOutput) {
  struct Case {
    Millis now;
    bool warned;
    int64_t days;
  };
  for (const Case& c :
       {Case{kNow, true, 9}, Case{*ParseStamp("2026-12-10 10:00:00.000"), false, 15}}) {
    SCOPED_TRACE(FormatStamp(c.now));
    json::object detail = detailJson(c.now);
    EXPECT_EQ(detail.at("earliest_expiry").at("days_left").as_int64(), c.days);
    EXPECT_EQ(detail.at("earliest_expiry").at("at").as_string(), "2026-12-25T10:00:00Z");
    EXPECT_EQ(detail.at("certificate_warning").is_string(), c.warned);
    json::array certs = detail.at("certificates").as_array();
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_TRUE(certs[0].at("current").as_bool());
    EXPECT_EQ(certs[0].at("tasks").as_string(), "AB");
    EXPECT_FALSE(certs[1].at("current").as_bool());
    EXPECT_EQ(certs[1].at("issuer").as_string(), "CN=Intercepting Proxy CA");

    const std::string text = run({dir_->Path()}, c.now).out;
    TempDir out;
    run({"--html", out.File("r.html"), dir_->Path()}, c.now);
    const std::string page = ReadFile(out.File("r.html"));
    const std::string warning = "the certificate chain of CN=api-gateway.example expires in";
    if (c.warned) {
      EXPECT_THAT(text, HasSubstr("warning: " + warning + " 9 days (2026-12-25T10:00:00Z)"));
      EXPECT_THAT(page, HasSubstr(warning + " 9 days"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr(warning)));
      EXPECT_THAT(page, Not(HasSubstr(warning)));
    }
    // The gauge is the time itself, for the alert to compare with its own clock.
    EXPECT_THAT(run({"--format", "prometheus", dir_->Path()}, c.now).out,
                HasSubstr("dravlik_certificate_expiry_timestamp_seconds 1798192800\n"));
  }
}

// The number of fields of each CSV row (quoted commas and line breaks are inside a field).
std::vector<size_t> csvWidths(const std::string& csv) {
  std::vector<size_t> widths;
  size_t fields = 1;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    if (csv[i] == '"') quoted = !quoted;
    if (quoted) continue;
    if (csv[i] == ',') ++fields;
    if (csv[i] == '\n') {
      widths.push_back(fields);
      fields = 1;
    }
  }
  return widths;
}

TEST_F(DetailSet, CsvRowsGainThePhaseColumns) {
  TempDir out;
  run({"--csv", out.File("p.csv"), dir_->Path()}, kNow);
  std::string csv = ReadFile(out.File("p.csv"));
  EXPECT_TRUE(csv.starts_with(
      "run,id,task,begin,end,took_ms,result,stage,http_code,error,connect_limit,addr,target,hops,"
      "reused,dns_ms,"
      "connect_ms,proxy_ms,tls_ms,send_ms,wait_ms,read_ms,tlsver,fail\r\n"));
  std::vector<size_t> widths = csvWidths(csv);
  ASSERT_GT(widths.size(), 1000u);
  for (size_t w : widths) ASSERT_EQ(w, 24u);
  // Not the whole file on failure: it is long.
  for (std::string_view want :
       {",ok,,,,4s,203.0.113.10:443,,1,0,1.100,",  // A's first probe resolved
        ",connect-refused,,\"Get \"\"https://api-gateway.example/api/gateway\"\": dial tcp "
        "203.0.113.10:443: connect: connection refused\",4s,203.0.113.10:443,,1,0,,",
        ",ok,,,,2s,192.0.2.80:3128,api-gateway.example:443,2,1,,3.200,0.900,6.250,0.085,"}) {
    EXPECT_NE(csv.find(want), std::string::npos) << want;
  }
}

// Detail turned on at a restart: the rows written before it get the columns, empty, in place.
TEST(DetailCsv, RowsBeforeTheFirstProbeWithDetailAreWidenedInPlace) {
  TempDir dir;
  const std::string log =
      fixture::Line(T("2026-12-15 10:00:00.000"), platform::log::Level::Info, "begin request",
                    {{"id", "A0"}}) +
      fixture::Line(T("2026-12-15 10:00:00.020"), platform::log::Level::Error,
                    "got http code 503 (09903), raw: a,\"b\"\rc",
                    {{"id", "A0"}, {"took", "20ms"}}) +
      fixture::Line(T("2026-12-15 10:00:02.000"), platform::log::Level::Info, "begin request",
                    {{"id", "A1"}}) +
      fixture::Line(T("2026-12-15 10:00:02.030"), platform::log::Level::Info, "success, got {}",
                    fixture::FieldsOf("id=A1,took=30ms,addr=192.0.2.1:443,connect=10ms,tls=10ms,"
                                      "tlsver=TLSv1.3,send=1ms,wait=8ms,read=1ms"));
  WriteFile(dir.File("dravlik.log"), log);
  RunResult res = run({"--csv", dir.File("p.csv"), dir.Path()}, kNow);
  EXPECT_EQ(res.status, 0) << res.err;
  const std::string csv = ReadFile(dir.File("p.csv"));
  EXPECT_EQ(csv,
            "run,id,task,begin,end,took_ms,result,stage,http_code,error,connect_limit,addr,target,"
            "hops,reused,dns_ms,connect_ms,proxy_ms,tls_ms,send_ms,wait_ms,read_ms,tlsver,fail\r\n"
            "1,A0,A,2026-12-15 10:00:00.000,2026-12-15 10:00:00.020,20.000,failed,http-status,503,"
            "\"a,\"\"b\"\"\rc\",,,,,,,,,,,,,,\r\n"
            "1,A1,A,2026-12-15 10:00:02.000,2026-12-15 10:00:02.030,30.000,ok,,,,,192.0.2.1:443,,1,"
            "0,,10.000,,10.000,1.000,8.000,1.000,TLSv1.3,\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("p.csv.tmp")));
  // Without detail, the rows are as they always were.
  WriteFile(dir.File("dravlik.log"), log.substr(0, log.rfind("2026-12-15 10:00:02.030")));
  run({"--csv", dir.File("q.csv"), dir.Path()}, kNow);
  EXPECT_TRUE(
      ReadFile(dir.File("q.csv"))
          .starts_with(
              "run,id,task,begin,end,took_ms,result,stage,http_code,error,connect_limit\r\n"));
  EXPECT_THAT(ReadFile(dir.File("q.csv")), Not(HasSubstr("addr")));
}

struct HopsCase {
  const char* name;
  const char* fields;
  std::vector<std::string> expected;  // per hop: "addr target reused fail dns,connect,...,read"
};

void PrintTo(const HopsCase& c, std::ostream* os) { *os << c.name; }

std::string describe(const Hop& h) {
  std::string s =
      std::string(h.addr) + " " + std::string(h.target) + " " + (h.reused ? "reused" : "new") +
      " " + (h.fail < 0 ? std::string("-") : std::string(PhaseKey(static_cast<Phase>(h.fail))));
  for (int64_t v : h.ns) s += " " + std::to_string(v);
  return s;
}

class Hops : public ::testing::TestWithParam<HopsCase> {};

TEST_P(Hops, AreReadFromTheOutcomesFields) {
  std::vector<std::string> got;
  for (const Hop& h : ParseHops(GetParam().fields)) got.push_back(describe(h));
  EXPECT_EQ(got, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hops,
    ::testing::Values(
        HopsCase{"None", "id=A0,took=5ms", {}},
        HopsCase{"Success",
                 "id=A3,took=41.2ms,addr=192.0.2.10:443,dns=1.1ms,connect=10.3ms,tls=20.1ms,"
                 "tlsver=TLSv1.3,send=45µs,wait=9.2ms,read=310µs",
                 {"192.0.2.10:443  new - 1100000 10300000 -1 20100000 45000 9200000 310000"}},
        HopsCase{"ConnectFailed",
                 "id=B7,took=4.001s,addr=192.0.2.10:443,connect=4s,fail=connect",
                 {"192.0.2.10:443  new connect -1 4000000000 -1 -1 -1 -1 -1"}},
        HopsCase{"ReusedThroughAProxy",
                 "took=9.9ms,addr=192.0.2.80:3128,target=api.example:443,reused=1,send=30µs,"
                 "wait=9.6ms,read=200µs,id=A4",
                 {"192.0.2.80:3128 api.example:443 reused - -1 -1 -1 -1 30000 9600000 200000"}},
        HopsCase{"Redirected",
                 "id=A5,took=3ms,addr=192.0.2.1:443,connect=1ms,wait=1ms,h1.addr=192.0.2.2:443,"
                 "h1.connect=500µs,h1.tls=1ms,h1.fail=tls,h2x=1,h.x=2,h0.connect=9s",
                 {"192.0.2.1:443  new - -1 1000000 -1 -1 -1 1000000 -1",
                  "192.0.2.2:443  new tls -1 500000 -1 1000000 -1 -1 -1"}},
        // Each unit of the compact form, those read without platform::ParseDuration included.
        HopsCase{"Durations",
                 "id=A7,took=1s,addr=192.0.2.9:443,dns=2m0s,connect=999ns,proxy=1.5s,"
                 "tls=1.234567ms,send=850µs,wait=0.5ms,read=3s",
                 {"192.0.2.9:443  new - 120000000000 999 1500000000 1234567 850000 500000 "
                  "3000000000"}},
        // A gap in the hop indices and values that are not durations.
        HopsCase{"Odd",
                 "id=A6,took=1ms,h2.addr=192.0.2.3:443,h2.wait=soon,dns=-1ms",
                 {"192.0.2.3:443  new - -1 -1 -1 -1 -1 -1 -1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A renewed certificate replaces the one in use: its expiry counts, not the old one's.
TEST(Certificates, TheOnesInUseAreTheLastEachTaskSaw) {
  auto cert = [](std::string_view stamp, std::string_view id, char sha, std::string_view after) {
    fixture::FixtureCertificate c{"CN=api.example",
                                  "CN=CA",
                                  "0F",
                                  "2026-01-01T00:00:00Z",
                                  std::string(after),
                                  std::string(64, sha),
                                  std::string(after),
                                  "CN=api.example",
                                  0};
    return fixture::Line(T(stamp), platform::log::Level::Info, fixture::CertificateMessage(c),
                         {{"id", std::string(id)}});
  };
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            cert("2026-12-15 10:00:00.000", "A0", 'a', "2026-12-20T00:00:00Z") +
                cert("2026-12-15 10:00:00.100", "B0", 'a', "2026-12-20T00:00:00Z") +
                cert("2026-12-15 11:00:00.000", "A900", 'c', "2027-03-20T00:00:00Z") +
                cert("2026-12-15 11:00:01.000", "B900", 'c', "2027-03-20T00:00:00Z"));
  json::object d =
      json::parse(run({"--format", "json", dir.Path()}, kNow).out).at("detail").as_object();
  json::array certs = d.at("certificates").as_array();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_FALSE(certs[0].at("current").as_bool());
  EXPECT_EQ(certs[0].at("last").as_string(), "2026-12-15 10:00:00.100");
  EXPECT_TRUE(certs[1].at("current").as_bool());
  EXPECT_EQ(d.at("earliest_expiry").at("at").as_string(), "2027-03-20T00:00:00Z");
  EXPECT_TRUE(d.at("certificate_warning").is_null());
  // Task B still on the old one: it is in use, and warned of.
  WriteFile(dir.File("dravlik.log"),
            cert("2026-12-15 10:00:00.000", "A0", 'a', "2026-12-20T00:00:00Z") +
                cert("2026-12-15 10:00:00.100", "B0", 'a', "2026-12-20T00:00:00Z") +
                cert("2026-12-15 11:00:00.000", "A900", 'c', "2027-03-20T00:00:00Z"));
  d = json::parse(run({"--format", "json", dir.Path()}, kNow).out).at("detail").as_object();
  EXPECT_EQ(d.at("earliest_expiry").at("at").as_string(), "2026-12-20T00:00:00Z");
  EXPECT_EQ(d.at("earliest_expiry").at("days_left").as_int64(), 4);
}

// A log without detail has none of it in any output.
TEST(Detail, ALogWithoutDetailShowsNoneOfIt) {
  TempDir dir;
  fixture::Write(dir.Path(), fixture::Options{});
  EXPECT_FALSE(
      json::parse(run({"--format", "json", dir.Path()}, kNow).out).as_object().contains("detail"));
  const std::string prom = run({"--format", "prometheus", dir.Path()}, kNow).out;
  EXPECT_THAT(prom, Not(HasSubstr("dravlik_phase_seconds")));
  EXPECT_THAT(prom, Not(HasSubstr("dravlik_certificate")));
  EXPECT_THAT(run({dir.Path()}, kNow).out, Not(HasSubstr("certificates seen")));
}

}  // namespace
}  // namespace report

namespace report {
namespace {

// Two machines with detail: their addresses merged, naming both, and each one's warning.
TEST(FleetDetail, AddressesAcrossTheMachinesAndEachMachinesCertificateWarning) {
  TempDir dir;
  std::vector<std::string> args = {"--fleet"};
  for (std::string name : {"tokyo", "lima"}) {
    std::filesystem::create_directories(dir.File(name));
    fixture::Write(dir.File(name), fixture::DetailOptions());
    args.push_back(dir.File(name));
  }
  // The fleet's certificates count from the end of each machine's log: 9 days left.
  const std::string text = run(args, kNow).out;
  EXPECT_THAT(text, HasSubstr("Addresses dialled (every machine): 2\n"));
  EXPECT_THAT(text, HasSubstr("192.0.2.80:3128 -> api-gateway.example:443  "));
  EXPECT_THAT(text, HasSubstr("(0.0% of failures)  tokyo, lima\n"));
  EXPECT_THAT(text, HasSubstr("(100.0% of failures)  tokyo, lima\n"));
  for (std::string name : {"tokyo", "lima"}) {
    EXPECT_THAT(text, HasSubstr("warning: " + name +
                                ": the certificate chain of CN=api-gateway.example expires in 9 "
                                "days (2026-12-25T10:00:00Z)\n"));
  }
  args.insert(args.begin() + 1, {"--format", "json"});
  json::object d = json::parse(run(args, kNow).out).at("detail").as_object();
  EXPECT_EQ(d.at("addresses").as_array().size(), 2u);
  EXPECT_EQ(d.at("certificate_warnings").as_array().size(), 2u);
}

}  // namespace
}  // namespace report
