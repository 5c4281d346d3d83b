#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/report.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/context/context.h"
#include "platform/fs/fs.h"
#include "platform/http/http.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/test_util.h"

namespace report {
namespace {

using platform::Duration;
using platform::Millisecond;
using platform::Second;
using platform::log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace ht = platform::http::httptest;
using platform::testsupport::CaptureWriter;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
namespace json = boost::json;

using test::run;
using test::RunResult;
using test::T;

// --- time stamps ----------------------------------------------------------------------------

TEST(Stamp, RoundTripsAndRefusesWhatIsNotTheLayout) {
  for (std::string_view s : {"2026-12-15 16:03:13.042", "2024-02-29 23:59:59.999",
                             "1970-01-01 00:00:00.000", "1969-12-31 23:59:59.999"}) {
    auto t = ParseStamp(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatStamp(*t), s);
  }
  EXPECT_EQ(*ParseStamp("2026-12-15 16:03:13.042") - *ParseStamp("2026-12-14 16:03:13.041"),
            86'400'001);
  for (std::string_view s :
       {"2026-12-15 16:03:13", "2026-13-15 16:03:13.042", "2023-02-29 10:00:00.000",
        "2026-12-15 24:00:00.000", "2026-12-15 16:60:00.000", "2026-12-15T16:03:13.042",
        "2026-12-15 16:03:1x.042", ""}) {
    EXPECT_FALSE(ParseStamp(s)) << s;
  }
}

TEST(Stamp, TimeArgumentsMayLeaveOutTheFinerParts) {
  EXPECT_EQ(*ParseTimeArg("2026-12-15"), T("2026-12-15 00:00:00.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15 10:05"), T("2026-12-15 10:05:00.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15T10:05:07"), T("2026-12-15 10:05:07.000"));
  EXPECT_EQ(*ParseTimeArg("2026-12-15 10:05:07.250"), T("2026-12-15 10:05:07.250"));
  EXPECT_FALSE(ParseTimeArg("yesterday").ok());
  EXPECT_FALSE(ParseTimeArg("2026-12-15 10").ok());
}

// --- records --------------------------------------------------------------------------------

struct Seen {
  Millis time;
  Level level;
  Kind kind;
  std::string message;
  std::string fields;
  int lines;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.time << " " << static_cast<int>(s.level) << " " << static_cast<int>(s.kind) << " \""
      << s.message << "\" \"" << s.fields << "\" " << s.lines;
}

struct ReaderResult {
  std::vector<Seen> records;
  int64_t skipped;
};

// Feeds the text in pieces of `piece` bytes (0: at once) and ends the file.
ReaderResult readText(std::string_view text, size_t piece = 0) {
  ReaderResult res;
  RecordReader reader([&](const Record& r) {
    res.records.push_back(
        {r.time, r.level, r.kind, std::string(r.message), std::string(r.fields), r.lines});
  });
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
  reader.EndOfFile();
  res.skipped = reader.SkippedLines();
  return res;
}

struct ReaderCase {
  std::string name;
  std::string text;
  std::vector<Seen> want;
  int64_t skipped;
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class RecordReaderTable : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RecordReaderTable, SplitsRecordsWhicheverWayTheBytesArrive) {
  const ReaderCase& c = GetParam();
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
    ReaderResult got = readText(c.text, piece);
    EXPECT_EQ(got.records, c.want) << "piece " << piece;
    EXPECT_EQ(got.skipped, c.skipped) << "piece " << piece;
  }
}

const Millis kT0 = *ParseStamp("2026-12-15 16:03:13.042");

INSTANTIATE_TEST_SUITE_P(
    Table, RecordReaderTable,
    ::testing::Values(
        ReaderCase{"StartUpRecord",
                   "2026-12-15 16:03:13.042  [info]  start connection checking\r\n",
                   {{kT0, Level::Info, Kind::Start, "start connection checking", "", 1}},
                   0},
        ReaderCase{"BeginWithFieldsAndLfOnly",
                   "2026-12-15 16:03:13.042  [info]  begin request  |  id=A0\n",
                   {{kT0, Level::Info, Kind::Begin, "begin request", "id=A0", 1}},
                   0},
        // A last line without its line end was cut by a kill during its write: here a took of
        // 2.5ms would read as 2.5 minutes.
        ReaderCase{"LastLineWithoutLineEndIsACutRecord",
                   "2026-12-15 16:03:13.042  [info]  begin request  |  id=B3\r\n"
                   "2026-12-15 16:03:13.042  [error]  send request failed (09902): x  |  "
                   "id=B3,took=2.5m",
                   {{kT0, Level::Info, Kind::Begin, "begin request", "id=B3", 1}},
                   1},
        ReaderCase{"OutcomeCutInItsBodyAtTheEnd",
                   "2026-12-15 16:03:13.042  [info]  success, got {\r\n  \"a\": 1\r\n  \"b",
                   {},
                   3},
        ReaderCase{"ErrorTextCutOnItsSecondLine",
                   "2026-12-15 16:03:13.042  [warning]  resolve h failed by std-dns: a\r\nb",
                   {},
                   2},
        ReaderCase{"ARecordBeforeACutOneIsWhole",
                   "2026-12-15 16:03:13.042  [warning]  resolve h failed by std-dns: a\r\n"
                   "2026-12-15 16:03:13.043  [info]  begin req",
                   {{kT0, Level::Warning, Kind::Resolve, "resolve h failed by std-dns: a", "", 1}},
                   1},
        ReaderCase{"BodyOverThreeLinesFieldsOnTheLast",
                   "2026-12-15 16:03:13.042  [info]  success, got {\r\n  \"a\": 1\r\n}  |  "
                   "took=5ms,id=A1\r\n2026-12-15 16:03:13.043  [info]  begin request  |  id=A2\r\n",
                   {{kT0, Level::Info, Kind::Success, "success, got {", "took=5ms,id=A1", 3},
                    {kT0 + 1, Level::Info, Kind::Begin, "begin request", "id=A2", 1}},
                   0},
        // A body line that reads as a begin is the body's: its fields end the outcome (the
        // line after it is stray).
        ReaderCase{"BeginLineInsideAnOpenBodyEndsIt",
                   "2026-12-15 16:03:13.042  [info]  success, got {\n"
                   "2026-12-15 16:03:13.043  [info]  begin request  |  id=A2\n"
                   "}  |  id=A1,took=5ms\n"
                   "2026-12-15 16:03:13.044  [info]  begin request  |  id=A2\n",
                   {{kT0, Level::Info, Kind::Success, "success, got {", "id=A2", 2},
                    {kT0 + 2, Level::Info, Kind::Begin, "begin request", "id=A2", 1}},
                   1},
        ReaderCase{"SuccessWithLfOnlyAndNoTook",
                   "2026-12-15 16:03:13.042  [info]  success, got {}  |  id=A1\n",
                   {{kT0, Level::Info, Kind::Success, "success, got {}", "id=A1", 1}},
                   0},
        ReaderCase{"SuccessWhoseFieldsDoNotReadGoesOn",
                   "2026-12-15 16:03:13.042  [info]  success, got x  |  took=1ms\n"
                   "}  |  id=A1\n",
                   {{kT0, Level::Info, Kind::Success, "success, got x  |  took=1ms", "id=A1", 2}},
                   0},
        ReaderCase{"SuccessWithoutAStampIsSkipped",
                   "2026-12-15 16:03:1x.042  [info]  success, got {}  |  id=A1\n"
                   "2026-12-15 16:03:13.042  [info]  success, got {}  |  id=A2\r\n",
                   {{kT0, Level::Info, Kind::Success, "success, got {}", "id=A2", 1}},
                   1},
        ReaderCase{"BarInsideTheBodyTheLastOneCounts",
                   "2026-12-15 16:03:13.042  [info]  success, got a  |  b  |  id=A1,took=1ms\r\n",
                   {{kT0, Level::Info, Kind::Success, "success, got a  |  b", "id=A1,took=1ms", 1}},
                   0},
        ReaderCase{"GarbageAfterACompleteRecordIsSkipped",
                   "junk before anything\r\n2026-12-15 16:03:13.042  [info]  begin request  |  "
                   "id=A0\r\n### note\r\n\r\n2026-12-15 16:03:13.042  [bogus]  begin request\r\n",
                   {{kT0, Level::Info, Kind::Begin, "begin request", "id=A0", 1}},
                   4},
        ReaderCase{"LinesAfterTheFieldsOfAMultiLineRecordAreSkipped",
                   "2026-12-15 16:03:13.042  [error]  got http code 503 (09903), raw: <p>\r\n"
                   "</p>  |  id=A4,took=40ms\r\nstray\r\n",
                   {{kT0, Level::Error, Kind::HttpCode, "got http code 503 (09903), raw: <p>",
                     "id=A4,took=40ms", 2}},
                   1},
        ReaderCase{"UnknownLevelNameAndOtherMessages",
                   "2026-12-15 16:03:13.042  [unknown]  \r\n"
                   "2026-12-15 16:03:13.042  [warning]  resolve h failed by std-dns: e\r\n",
                   {{kT0, kUnknownLevel, Kind::Other, "", "", 1},
                    {kT0, Level::Warning, Kind::Resolve, "resolve h failed by std-dns: e", "", 1}},
                   0}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeFields, AnyOrderAndAnIdRequired) {
  ProbeFields f;
  ASSERT_TRUE(ParseProbeFields("took=1.5s,id=B12", f));
  EXPECT_EQ(f.id, "B12");
  EXPECT_EQ(f.took, "1.5s");
  ASSERT_TRUE(ParseProbeFields("id=A0", f));
  EXPECT_EQ(f.took, "");
  EXPECT_FALSE(ParseProbeFields("took=1s", f));
  EXPECT_FALSE(ParseProbeFields("b", f));
  EXPECT_FALSE(ParseProbeFields("", f));
  // A text that fails half-way leaves nothing behind: no view into a line that is gone later.
  EXPECT_FALSE(ParseProbeFields("id=A1,took=1ms,junk", f));
  EXPECT_EQ(f.id, "");
  EXPECT_EQ(f.took, "");
  EXPECT_FALSE(f.tookValue.has_value());
}

// The usual lists ("id=A0", "id=A0,took=5ms") are read by a shorter way than the others: both
// ways must agree on the lists near the usual ones.
TEST(ProbeFields, ListsNearTheUsualOnes) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view id, took;
  };
  const Case cases[] = {
      {"id=A0,took=52ms", true, "A0", "52ms"},
      {"id=A0,took=", true, "A0", ""},
      {"id=A0,", true, "A0", ""},
      {"id=A0,took", false, "", ""},
      {"id=a=b,took=1=2", true, "a=b", "1=2"},
      {"id=A0,took=1ms,id=B1", true, "B1", "1ms"},
      {"id=A0,took=1ms,took=2ms", true, "A0", "2ms"},
      {"id=A0,try=2", true, "A0", ""},
      {"id=A0,,took=1ms", false, "", ""},
      {"id=,took=1ms", false, "", ""},
      {"id=", false, "", ""},
      {"id=A0,tooK=1ms", true, "A0", ""},
      {"id=A0,took=1ms,", true, "A0", "1ms"},
  };
  for (const Case& c : cases) {
    ProbeFields f{"stale", "stale", Duration(7)};
    EXPECT_EQ(ParseProbeFields(c.text, f), c.ok) << c.text;
    EXPECT_EQ(f.id, c.id) << c.text;
    EXPECT_EQ(f.took, c.took) << c.text;
    // The took's value is the took's own, never one left from before.
    if (c.took.empty()) {
      EXPECT_FALSE(f.tookValue.has_value()) << c.text;
    }
  }
}

// The reader reads each took for the analysis: its value is what platform::ParseDuration
// makes of the text, by the short way for the usual "<n>ms" and "<n>.<f>ms" and by the long
// one for the rest, in the usual list and in another order alike; none when the text is not a
// duration.
TEST(ProbeFields, TookIsReadAsADuration) {
  const std::string_view texts[] = {
      "52ms", "0ms", "007ms", "999999999ms", "9999999999ms", "1.5ms", "1.5s", "2s", "1m30s",
      "250us", "ms", "-5ms", "+5ms", "5ms ", " 5ms", "5MS", "5m", "5", "x", "1e3ms", "5 ms",
      "12a4ms", "1h2m3.5s", "3.085615ms", "0.5ms", "12.0ms", "999999999.999999ms",
      "1.1234567ms", "3.ms", ".5ms", "1.5.5ms", "1.-5ms", "1234567890.5ms", "1.5µs"};
  for (std::string_view t : texts) {
    const auto want = platform::ParseDuration(t);
    for (const std::string& list :
         {"id=A0,took=" + std::string(t), "took=" + std::string(t) + ",id=A0"}) {
      ProbeFields f;
      ASSERT_TRUE(ParseProbeFields(list, f)) << list;
      EXPECT_EQ(f.took, t) << list;
      ASSERT_EQ(f.tookValue.has_value(), want.ok()) << list;
      if (want.ok()) {
        EXPECT_EQ(f.tookValue->Nanoseconds(), want->Nanoseconds()) << list;
      }
    }
  }
  ProbeFields f;
  ASSERT_TRUE(ParseProbeFields("id=A0,took=52ms", f));
  EXPECT_EQ(f.tookValue, 52 * Millisecond);
  ASSERT_TRUE(ParseProbeFields("id=A0,took=3.085615ms", f));
  EXPECT_EQ(f.tookValue, platform::Duration(3'085'615));
  ASSERT_TRUE(ParseProbeFields("took=1.5s,id=A0", f));
  EXPECT_EQ(f.tookValue, 1500 * Millisecond);
  ASSERT_TRUE(ParseProbeFields("id=A0", f));
  EXPECT_FALSE(f.tookValue.has_value());
}

// Kinds passed by are counted as records but never reach the sink, whether their record ends
// on its line or goes on over the lines after it.
TEST(RecordReaderPassBy, PassedByKindsAreCountedOnly) {
  const std::string text =
      "2026-12-15 16:03:13.042  [info]  something else\n"
      "  that goes on\n"
      "2026-12-15 16:03:13.043  [debug]  load dns cache result for h: [203.0.113.10]\n"
      "2026-12-15 16:03:13.044  [info]  begin request  |  id=A0\n"
      "2026-12-15 16:03:13.045  [info]  another thing\n";
  for (bool passBy : {false, true}) {
    std::vector<Kind> kinds;
    RecordReader reader([&](const Record& r) { kinds.push_back(r.kind); });
    if (passBy) reader.PassBy({Kind::Other, Kind::CacheLoad});
    reader.Feed(text);
    reader.EndOfFile();
    EXPECT_EQ(reader.Records(), 4);
    EXPECT_EQ(reader.SkippedLines(), 0);
    if (passBy) {
      EXPECT_EQ(kinds, std::vector<Kind>{Kind::Begin});
    } else {
      EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Other, Kind::CacheLoad, Kind::Begin, Kind::Other}));
    }
  }
}

// A cache load's usual line is only counted, by a shorter way, when cache loads are passed by:
// the counts, and the records handed on, must be those of the usual way, whichever way the
// bytes arrive.
TEST(RecordReaderPassBy, CacheLoadLinesCountAsTheUsualWayReadsThem) {
  const std::string load = "2026-12-15 16:03:13.043  [debug]  load dns cache result for h: [a]";
  struct Case {
    std::string text;
    int64_t records, skipped;
  };
  const Case cases[] = {
      {load + "\n" + load + "\r\n", 2, 0},
      {load, 0, 1},  // without its line end: a cut record
      {"2026-12-15 16:03:13.043  [debug]  load dns cache result for \n", 1, 0},
      {"2026-12-15 16:03:13.043  [debug]  load dns cache result fo\n", 1, 0},
      {"2026-12-15 16:03:13.043  [info]  load dns cache result for h: [a]\n", 1, 0},
      {"2026-12-15 16:03:13.043  [debug]   load dns cache result for h: [a]\n", 1, 0},
      {"2026-12-15 16:03:13.043 [debug]  load dns cache result for h: [a]\n", 0, 1},
      {"2026-13-15 16:03:13.043  [debug]  load dns cache result for h: [a]\n", 0, 1},
      {"2026-12-15 16:03:13.043  [debug]  load dns cache result for h\n" + load + "\n", 2, 0},
      // Inside an open body: lines of the body, counted with it.
      {"2026-12-15 16:03:13.042  [info]  success, got {\n" + load + "\n}  |  id=A1\n" + load + "\n",
       2, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> seen;
    for (bool passBy : {false, true}) {
      for (size_t piece : {c.text.size(), size_t{1}}) {
        std::vector<std::string> got;
        RecordReader reader([&](const Record& r) {
          EXPECT_FALSE(passBy && r.kind == Kind::CacheLoad) << c.text;
          if (r.kind != Kind::CacheLoad) got.push_back(std::string(r.message));
        });
        if (passBy) reader.PassBy({Kind::CacheLoad});
        for (size_t at = 0; at < c.text.size(); at += piece) reader.Feed(c.text.substr(at, piece));
        reader.EndOfFile();
        EXPECT_EQ(reader.Records(), c.records) << c.text << " piece " << piece;
        EXPECT_EQ(reader.SkippedLines(), c.skipped) << c.text << " piece " << piece;
        seen.push_back(got);
      }
    }
    for (const auto& got : seen) EXPECT_EQ(got, seen[0]) << c.text;
  }
}

// A begin's usual line ("begin request  |  id=A0") is read by a shorter way than the other
// probe lines: the lines near it must read as the fields part's rules say (the last bar counts).
TEST(ProbeFields, BeginLinesNearTheUsualOne) {
  struct Case {
    std::string message;  // after the level
    std::string wantMessage, wantFields, wantId, wantTook;
  };
  const Case cases[] = {
      {"begin request  |  id=A0", "begin request", "id=A0", "A0", ""},
      {"begin request  |  id=A0,took=1ms", "begin request", "id=A0,took=1ms", "A0", "1ms"},
      {"begin request  |  id=A0,", "begin request", "id=A0,", "A0", ""},
      {"begin request  |  id=A0  |  id=B1", "begin request  |  id=A0", "id=B1", "B1", ""},
      {"begin request  |  id=a|b", "begin request", "id=a|b", "a|b", ""},
      {"begin request  |  id=a=b", "begin request", "id=a=b", "a=b", ""},
      {"begin request  |  id=", "begin request  |  id=", "", "", ""},
      {"begin request  |  id", "begin request  |  id", "", "", ""},
      {"begin request  |  idx=A0", "begin request  |  idx=A0", "", "", ""},
      {"begin request", "begin request", "", "", ""},
      {"begin request  |  id=A0\rB", "begin request", "id=A0\rB", "A0\rB", ""},
      {"begin request  |  id=A0 ", "begin request", "id=A0 ", "A0 ", ""},
      {"begin request  |  id=A1234567", "begin request", "id=A1234567", "A1234567", ""},
      {"begin request  |  id=A12345678", "begin request", "id=A12345678", "A12345678", ""},
      {"begin request  |  id=" + std::string(300, 'x'), "begin request",
       "id=" + std::string(300, 'x'), std::string(300, 'x'), ""},
      {"begin request  |  id=" + std::string(300, 'x') + ",", "begin request",
       "id=" + std::string(300, 'x') + ",", std::string(300, 'x'), ""},
  };
  // Whole lines (then the line end is found with the id) and byte by byte, with either line end,
  // and the same line again after it.
  for (const Case& c : cases) {
    for (std::string_view end : {"\n", "\r\n"}) {
      for (size_t piece : {size_t{0}, size_t{1}}) {
        std::vector<std::array<std::string, 4>> got;
        RecordReader reader([&](const Record& r) {
          EXPECT_EQ(r.kind, Kind::Begin);
          EXPECT_EQ(r.level, Level::Info);
          EXPECT_EQ(r.time, kT0);
          got.push_back({std::string(r.message), std::string(r.fields), std::string(r.probe.id),
                         std::string(r.probe.took)});
        });
        std::string line = "2026-12-15 16:03:13.042  [info]  " + c.message + std::string(end);
        std::string text = line + line;
        if (piece == 0) piece = text.size();
        for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
        reader.EndOfFile();
        EXPECT_EQ(reader.SkippedLines(), 0) << c.message;
        ASSERT_EQ(got.size(), 2u) << c.message;
        const std::array<std::string, 4> want{c.wantMessage, c.wantFields, c.wantId, c.wantTook};
        EXPECT_EQ(got[0], want) << c.message << " piece " << piece;
        EXPECT_EQ(got[1], want) << c.message << " piece " << piece;
      }
    }
  }
}

// --- stages ---------------------------------------------------------------------------------

struct StageCase {
  std::string error;  // as logged after "send request failed (09902): "
  Stage want;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.error; }

class StageTable : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageTable, ClassifiesTheClientsAndResolversTexts) {
  EXPECT_EQ(ClassifySendError(GetParam().error), GetParam().want) << GetParam().error;
}

// The texts come from the tests of the HTTP client (platform/http/http_test.cpp), the dialer
// (platform/net/net_test.cpp) and the DNS cache (pkg/util/dnscache/*_test.cpp).
INSTANTIATE_TEST_SUITE_P(
    ClientTexts, StageTable,
    ::testing::Values(
        StageCase{"Get \"https://127.0.0.1:4431/api\": dial tcp 127.0.0.1:4431: connect: "
                  "connection refused",
                  Stage::ConnectRefused},
        StageCase{"Get \"https://user:***@127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: "
                  "connection refused",
                  Stage::ConnectRefused},
        StageCase{"Get \"https://good.test/\": dial tcp [::1]:443: i/o timeout",
                  Stage::ConnectTimeout},
        StageCase{"Get \"https://good.test/\": dial tcp 10.0.0.1:443: connect: network is "
                  "unreachable",
                  Stage::ConnectOther},
        StageCase{"Get \"https://good.test/api\": TLS handshake timeout",
                  Stage::TlsHandshakeTimeout},
        StageCase{"Get \"https://good.test/api\": timeout awaiting response headers",
                  Stage::ResponseTimeout},
        StageCase{"Get \"https://good.test/\": unexpected EOF", Stage::Response},
        StageCase{"Post \"https://good.test/\": unexpected EOF", Stage::Response},
        StageCase{"Get \"https://wrong.test/\": tls: certificate verify failed: hostname "
                  "mismatch",
                  Stage::Certificate},
        StageCase{"Get \"https://127.0.0.2/\": tls: certificate verify failed: IP address "
                  "mismatch",
                  Stage::Certificate},
        StageCase{"Get \"https://good.test/\": tls: certificate verify failed: unable to get "
                  "local issuer certificate",
                  Stage::Certificate},
        StageCase{"Get \"https://good.test/api\": proxyconnect tcp: proxy answered 407 Proxy "
                  "Authentication Required",
                  Stage::Proxy},
        StageCase{"Get \"https://good.test/api\": proxyconnect tcp: dial tcp 127.0.0.1:9: "
                  "connect: connection refused",
                  Stage::Proxy},
        StageCase{"Get \"https://good.test/r/0\": stopped after 10 redirects", Stage::Redirects},
        StageCase{"Get \"https:///api/gateway\": no Host in request URL",
                  Stage::RequestConstruction},
        StageCase{"Get \"ftp://good.test/\": unsupported protocol scheme \"ftp\"",
                  Stage::RequestConstruction},
        StageCase{"Post \"https://api.good.test/gw\": lookup api.good.test failed: no answer",
                  Stage::Other},
        // The method as given, letters after the first in lower case, or any other token.
        StageCase{"get \"https://good.test/\": dial tcp 127.0.0.1:1: connect: connection refused",
                  Stage::ConnectRefused},
        StageCase{"M-SEARCH \"https://good.test/\": TLS handshake timeout",
                  Stage::TlsHandshakeTimeout},
        StageCase{"parse \"https://a b/\": invalid character \" \" in host name",
                  Stage::RequestConstruction}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    ResolverTexts, StageTable,
    ::testing::Values(
        StageCase{"Get \"https://gateway.test/api\": lookup ip addr failed: lookup gateway.test: "
                  "i/o timeout",
                  Stage::StdDns},
        StageCase{"Get \"https://missing.test/\": lookup ip addr failed: lookup missing.test: "
                  "Domain name not found",
                  Stage::StdDns},
        StageCase{"Get \"https://gateway.test/\": no valid IPv4 address from 2 results",
                  Stage::StdDns},
        StageCase{"Get \"https://strict.test/\": http dns get abnormal status: 404, content: no "
                  "such name",
                  Stage::HttpDns},
        StageCase{"Get \"https://h.test/\": request http dns failed: Get "
                  "\"http://127.0.0.1:9/d?dn=h.test\": dial tcp 127.0.0.1:9: connect: connection "
                  "refused",
                  Stage::HttpDns}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Outcomes, EachOutcomeRecordHasItsStage) {
  Outcome o = ClassifyOutcome(Kind::Success, "success, got ");
  EXPECT_TRUE(o.ok);
  o = ClassifyOutcome(Kind::HttpCode, "got http code 503 (09903), raw: busy");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.stage, Stage::HttpStatus);
  EXPECT_EQ(o.httpCode, 503);
  o = ClassifyOutcome(Kind::InitFailed,
                      "initialize new request failed (09902): invalid method \"G T\"");
  EXPECT_EQ(o.stage, Stage::RequestConstruction);
  EXPECT_EQ(o.error, "invalid method \"G T\"");
  o = ClassifyOutcome(Kind::ReceiveFailed, "receive response failed (09902): timeout reading body");
  EXPECT_EQ(o.stage, Stage::BodyRead);
  o = ClassifyOutcome(Kind::ReceiveFailed, "receive response failed (09902): gzip: unexpected EOF");
  EXPECT_EQ(o.stage, Stage::BodyRead);
}

// Errors made right now by our own client against local peers.
TEST(Outcomes, LiveClientErrorsFallIntoTheirStages) {
  using platform::Context;
  namespace http = platform::http;
  auto send = [](const std::string& url, Duration timeout, Duration tlsTimeout) {
    auto transport = std::make_shared<http::Transport>(
        http::TransportOptions{.tlsHandshakeTimeout = tlsTimeout});
    http::Client client(transport, timeout);
    auto req = http::NewRequest(Context::Background(), "GET", url, "");
    EXPECT_TRUE(req.ok());
    auto resp = client.Do(*req);
    EXPECT_FALSE(resp.ok());
    return resp.ok() ? std::string() : resp.error().Message();
  };
  uint16_t closed;
  {
    ht::TestServer gone(ht::ServerOptions{.tls = false}, [](ht::ServerConn&) {});
    closed = gone.Port();
  }
  std::string refused =
      send("https://127.0.0.1:" + std::to_string(closed) + "/api", 5 * Second, 2 * Second);
  EXPECT_EQ(ClassifySendError(refused), Stage::ConnectRefused) << refused;

  TempDir dir;
  auto certs = ht::MakeTestCerts(dir.Path(), {"good.test"}, {"127.0.0.1"});
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ht::TestServer silent(
      ht::ServerOptions{
          .tls = true, .handshake = false, .certFile = certs->certFile, .keyFile = certs->keyFile},
      [](ht::ServerConn& c) { c.Hold(); });
  std::string tls = send("https://" + silent.Address() + "/api", 5 * Second, 100 * Millisecond);
  EXPECT_EQ(ClassifySendError(tls), Stage::TlsHandshakeTimeout) << tls;

  ht::TestServer mute(ht::ServerOptions{.tls = false}, [](ht::ServerConn& c) {
    if (c.ReadRequest()) c.Hold();
  });
  std::string headers = send("http://" + mute.Address() + "/api", 150 * Millisecond, 2 * Second);
  EXPECT_EQ(ClassifySendError(headers), Stage::ResponseTimeout) << headers;

  ht::TestServer closer(ht::ServerOptions{.tls = false}, [](ht::ServerConn& c) {
    if (c.ReadRequest()) c.Abort();
  });
  std::string eof = send("http://" + closer.Address() + "/api", 5 * Second, 2 * Second);
  EXPECT_EQ(ClassifySendError(eof), Stage::Response) << eof;
}

// --- outages --------------------------------------------------------------------------------

struct Step {
  Millis at;  // seconds: begin at, outcome 1 s later
  std::string task;
  bool ok;
};

IntervalFinder find(const std::vector<Step>& steps) {
  IntervalFinder f(Duration(60 * Second));
  for (const Step& s : steps) {
    if (s.task == "restart") {
      f.Break();
      continue;
    }
    f.Finished(s.at * 1000, s.at * 1000 + 1000, s.task, s.ok,
               s.ok ? Stage::None : Stage::ConnectRefused, 0, s.ok ? "" : "refused");
  }
  f.Break();
  return f;
}

TEST(IntervalFinder, ASingleFailureIsDegradedNotAnOutage) {
  auto f = find({{0, "A", true}, {1, "B", true}, {3, "A", false}, {4, "B", true}, {6, "A", true}});
  EXPECT_TRUE(f.Outages().empty());
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].failed, 1);
  EXPECT_EQ(f.Degraded()[0].probes, 1);
  EXPECT_EQ(f.Degraded()[0].tasks, "A");
  EXPECT_EQ(f.Degraded()[0].cause, Stage::ConnectRefused);
}

TEST(IntervalFinder, BothTasksFailingIsAnOutageWithExactBoundaries) {
  auto f = find({{0, "A", true},
                 {1, "B", true},  // ends at 2 s
                 {3, "A", false},
                 {4, "B", false},
                 {6, "A", false},
                 {7, "B", false},  // ends at 8 s
                 {9, "A", true},
                 {10, "B", true}});
  ASSERT_EQ(f.Outages().size(), 1u);
  const Interval& o = f.Outages()[0];
  EXPECT_EQ(o.start, 3000);  // the first failure's begin, after the last success (2 s)
  EXPECT_EQ(o.end, 8000);    // the last failure's outcome
  EXPECT_EQ(o.failed, 4);
  EXPECT_EQ(o.tasks, "AB");
  EXPECT_TRUE(f.Degraded().empty());
}

TEST(IntervalFinder, OutageStartsNoEarlierThanTheSuccessBeforeIt) {
  // B's failure began before A's success ended: the outage starts at that success.
  IntervalFinder f;
  f.Finished(0, 5000, "A", true, Stage::None, 0, "");
  f.Finished(1000, 6000, "B", false, Stage::ConnectTimeout, 0, "t");
  f.Finished(6000, 7000, "A", false, Stage::ConnectTimeout, 0, "t");
  f.Break();
  ASSERT_EQ(f.Outages().size(), 1u);
  EXPECT_EQ(f.Outages()[0].start, 5000);
  EXPECT_EQ(f.Outages()[0].end, 7000);
}

TEST(IntervalFinder, OneTaskFailingAloneIsNeverAnOutage) {
  std::vector<Step> steps;
  for (int i = 0; i < 20; ++i) {
    steps.push_back({i * 2, "A", false});
    steps.push_back({i * 2 + 1, "B", true});
  }
  auto f = find(steps);
  EXPECT_TRUE(f.Outages().empty());
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].failed, 20);
  EXPECT_EQ(f.Degraded()[0].probes, 39);  // from the first failure to the last
  EXPECT_EQ(f.Degraded()[0].start, 0);
  EXPECT_EQ(f.Degraded()[0].end, 39'000);
}

// Failures with no success between them are one interval however far apart; a restart ends
// it.
TEST(IntervalFinder, OnlyASuccessOrARestartEndsAnInterval) {
  auto f = find({{0, "A", false},
                 {100, "B", true},
                 {200, "B", false},
                 {300, "A", false},
                 {301, "B", false},
                 {0, "restart", true},
                 {400, "A", false},
                 {401, "B", false}});
  ASSERT_EQ(f.Outages().size(), 2u);
  EXPECT_EQ(f.Outages()[0].start, 200'000);
  EXPECT_EQ(f.Outages()[0].end, 302'000);
  EXPECT_EQ(f.Outages()[0].failed, 3);
  EXPECT_EQ(f.Outages()[1].start, 400'000);
  ASSERT_EQ(f.Degraded().size(), 1u);
  EXPECT_EQ(f.Degraded()[0].end, 1000);
}

TEST(Histogram, QuantilesWithinTheBinResolution) {
  Histogram h;
  for (int i = 1; i <= 1000; ++i) h.Add(Duration(i * Millisecond));
  auto isNear = [](Duration got, double wantMs) {
    double g = static_cast<double>(got.Nanoseconds()) / 1e6;
    EXPECT_NEAR(g, wantMs, wantMs * 0.05);
  };
  isNear(h.Quantile(0.5), 500);
  isNear(h.Quantile(0.9), 900);
  isNear(h.Quantile(0.99), 990);
  EXPECT_EQ(h.Max(), Duration(1000 * Millisecond));
  Histogram one;
  one.Add(Duration(37 * Millisecond));
  EXPECT_EQ(one.Quantile(0.5), Duration(37 * Millisecond));
}

// --- the analysis on hand-made logs ---------------------------------------------------------

Report analyze(const std::string& text, Options options = {}, std::vector<Probe>* probes = nullptr,
               std::vector<std::string>* rows = nullptr) {
  Analyzer a(options, [&](const Probe& p) {
    if (probes) probes->push_back(p);
    if (rows) rows->push_back(CsvRow(p));
  });
  RecordReader reader([&](const Record& r) { a.Add(r); });
  reader.Feed(text);
  reader.EndOfFile();
  return a.Finish(reader, {"x"}, {});
}

std::string L(std::string_view stamp, std::string_view level, std::string_view message,
              std::string_view fields = {}) {
  return fixture::Line(T(stamp), platform::log::ParseLevel(level).value(), message,
                       fixture::FieldsOf(fields));
}

TEST(Analyzer, PairsWithinARunAndCountsABeginWithoutOutcomeAsUnfinished) {
  std::string log =
      L("2026-12-15 10:00:00.000", "info", "start connection checking") +
      L("2026-12-15 10:00:00.001", "info", "will make GET request to https://h/api in 2s") +
      L("2026-12-15 10:00:00.002", "info", "task A will request api with 2s dial timeout") +
      L("2026-12-15 10:00:00.002", "info", "task B will request api with 4s dial timeout") +
      L("2026-12-15 10:00:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:00:00.011", "info", "begin request", "id=B0") +
      L("2026-12-15 10:00:00.050", "info", "success, got ok", "id=A0,took=40ms") +
      L("2026-12-15 10:00:00.060", "error", "got http code 500 (09903), raw: x",
        "id=B0,took=49ms") +
      L("2026-12-15 10:00:02.060", "info", "begin request", "id=A1") +
      // killed here; the new run counts from A0 again
      L("2026-12-15 10:05:00.000", "info", "start connection checking") +
      L("2026-12-15 10:05:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:05:00.030", "info", "success, got ok", "id=A0,took=20ms");
  std::vector<Probe> probes;
  std::vector<std::string> rows;
  Report r = analyze(log, {}, &probes, &rows);
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_EQ(r.runs[0].method, "GET");
  EXPECT_EQ(r.runs[0].url, "https://h/api");
  EXPECT_EQ(r.runs[0].interval, "2s");
  EXPECT_THAT(r.runs[0].tasks, ElementsAre(std::pair<std::string, std::string>{"A", "2s"},
                                           std::pair<std::string, std::string>{"B", "4s"}));
  EXPECT_EQ(r.runs[0].probes, 3);
  EXPECT_EQ(r.runs[0].unfinished, 1);
  EXPECT_EQ(r.runs[1].probes, 1);
  EXPECT_EQ(r.total.ok, 2);
  EXPECT_EQ(r.total.failed, 1);
  EXPECT_EQ(r.total.unfinished, 1);
  // By connect limit: the first run's A is the 2-s task; the second run names no limits, so
  // its A stays apart.
  EXPECT_EQ(r.tasks["2s"].ok, 1);
  EXPECT_EQ(r.tasks["2s"].unfinished, 1);
  EXPECT_EQ(r.tasks["4s"].failed, 1);
  EXPECT_EQ(r.tasks["A"].ok, 1);
  EXPECT_EQ(r.tasks.size(), 3u);
  ASSERT_EQ(r.stages.size(), 1u);
  EXPECT_EQ(r.stages[0].stage, Stage::HttpStatus);
  EXPECT_EQ(r.stages[0].httpCode, 500);
  EXPECT_EQ(*r.first, T("2026-12-15 10:00:00.010"));
  EXPECT_EQ(*r.last, T("2026-12-15 10:05:00.030"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "1,A0,A,2026-12-15 10:00:00.010,2026-12-15 10:00:00.050,40.000,ok,,,,2s\r\n");
  EXPECT_EQ(rows[1],
            "1,B0,B,2026-12-15 10:00:00.011,2026-12-15 10:00:00.060,49.000,failed,"
            "http-status,500,x,4s\r\n");
  EXPECT_EQ(rows[2], "1,A1,A,2026-12-15 10:00:02.060,,,unfinished,,,,2s\r\n");
  EXPECT_EQ(rows[3].substr(0, 6), "2,A0,A");
}

// Probe ids are kept by the matching in a copy of their own, copied by pieces that depend on
// the length: every length up to the longest kept comes back whole, told from ids that differ
// only in their middle, and a longer id is skipped.
TEST(Analyzer, IdsOfEveryLengthAreKeptWhole) {
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking");
  std::vector<std::string> ids;
  for (size_t n = 1; n <= Analyzer::kMaxId + 1; ++n) {
    // One task ("q") and digits: two ids of one length differ in a middle digit.
    const std::string id = "q" + std::string(n - 1, '1');
    std::string twin = id;
    if (n >= 3) twin[n / 2] = '2';
    log += L("2026-12-15 10:00:01.000", "info", "begin request", "id=" + id);
    ids.push_back(id);
    if (twin != id) {
      log += L("2026-12-15 10:00:01.000", "info", "begin request", "id=" + twin);
      ids.push_back(twin);
    }
    log += L("2026-12-15 10:00:02.000", "info", "success, got ok", "id=" + id + ",took=1s");
  }
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  // The id past the longest: its begin, its twin's and its success.
  EXPECT_EQ(r.skippedRecords, 3);
  std::vector<std::string> okIds, unfinishedIds;
  for (const std::string& row : rows) {
    const std::string id = row.substr(2, row.find(',', 2) - 2);
    (row.find(",ok,") != std::string::npos ? okIds : unfinishedIds).push_back(id);
  }
  std::vector<std::string> wantOk, wantUnfinished;
  for (const std::string& i : ids) {
    if (i.size() > Analyzer::kMaxId) continue;
    const bool twin = i.find('2') != std::string::npos;
    (twin ? wantUnfinished : wantOk).push_back(i);
  }
  std::sort(okIds.begin(), okIds.end());
  std::sort(wantOk.begin(), wantOk.end());
  std::sort(unfinishedIds.begin(), unfinishedIds.end());
  std::sort(wantUnfinished.begin(), wantUnfinished.end());
  EXPECT_EQ(okIds, wantOk);
  EXPECT_EQ(unfinishedIds, wantUnfinished);
}

// The matching on orders other than the usual "a begin, then its own outcome": each case is a
// list of steps 10 ms apart ("s": a start; "b A0": a begin; "o A0": a success, "f A0": a
// failure, both with took=5ms; "b A*64": the begins of A0 to A63, and so for the others), and
// the probes handed on, in their order, with how each ended.
struct OrderCase {
  std::string name;
  std::vector<std::string> steps;
  std::vector<std::string> want;  // "<id> <outcome>" in the order handed on
  int64_t unmatched = 0;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
class MatchingOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MatchingOrders, ProbesAreHandedOnAsTheirRecordsSay) {
  const OrderCase& c = GetParam();
  std::string log;
  Millis t = T("2026-12-15 10:00:00.000");
  for (const std::string& step : c.steps) {
    t += 10;
    if (step == "s") {
      log += fixture::Line(t, Level::Info, "start connection checking", {});
      continue;
    }
    std::vector<std::string> ids{step.substr(2)};
    if (const size_t star = ids[0].find('*'); star != std::string::npos) {
      const std::string task = ids[0].substr(0, star);
      const int n = std::stoi(ids[0].substr(star + 1));
      ids.clear();
      for (int i = 0; i < n; ++i) ids.push_back(task + std::to_string(i));
    }
    for (const std::string& id : ids) {
      if (step[0] == 'b') {
        log += fixture::Line(t, Level::Info, "begin request", fixture::FieldsOf("id=" + id));
      } else {
        log += fixture::Line(
            t, step[0] == 'o' ? Level::Info : Level::Error,
            step[0] == 'o' ? "success, got ok" : "got http code 500 (09903), raw: x",
            fixture::FieldsOf("id=" + id + ",took=5ms"));
      }
    }
  }
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  std::vector<std::string> got;
  for (const std::string& row : rows) {
    // "<run>,<id>,<task>,<begin>,<end>,<took>,<outcome>,..."
    std::vector<std::string> cells;
    std::stringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_GE(cells.size(), 7u) << row;
    got.push_back(cells[1] + " " + cells[6]);
  }
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(r.unmatched, c.unmatched);
}

// "<task><i> <how>" for i from `from` up to `to`.
std::vector<std::string> Ended(const std::string& task, int from, int to, const std::string& how) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(task + std::to_string(i) + " " + how);
  return v;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> v;
  for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Analyzer, MatchingOrders,
    ::testing::Values(
        OrderCase{"TwoTasksInterleaved",
                  {"s", "b A0", "b B0", "o A0", "f B0", "b A1", "b B1", "f B1", "o A1", "b B2"},
                  {"A0 ok", "B0 failed", "B1 failed", "A1 ok", "B2 unfinished"}},
        OrderCase{"OutcomesInTheOtherOrder",
                  {"s", "b A0", "b B0", "o B0", "o A0", "b A1", "b B1"},
                  {"B0 ok", "A0 ok", "A1 unfinished", "B1 unfinished"}},
        OrderCase{"ASecondOutcomeDisputes",
                  {"s", "b A0", "b B0", "o A0", "o B0", "f A0", "b A1", "b B1"},
                  {"A0 disputed", "B0 ok", "A1 unfinished", "B1 unfinished"}},
        OrderCase{"ASecondOutcomeAfterOtherTasksOutcomesDisputes",
                  {"s", "b A0", "b B0", "b C0", "o A0", "o B0", "o C0", "o A0", "b C1", "b B1",
                   "b A1"},
                  {"A0 disputed", "B0 ok", "C0 ok", "C1 unfinished", "B1 unfinished",
                   "A1 unfinished"}},
        OrderCase{"ABeginAgainAfterItsOutcomeDisputes",
                  {"s", "b A0", "o A0", "b A0", "b A1"},
                  {"A0 disputed", "A1 unfinished"}},
        OrderCase{"TheSameIdBegunTwiceLeavesTheFirstUnfinished",
                  {"s", "b A0", "b B0", "b A0", "o A0", "o B0"},
                  {"A0 unfinished", "A0 ok", "B0 ok"}},
        OrderCase{"AnOutcomeWithoutItsBeginInARunThatStarted",
                  {"s", "b A0", "o A1", "o B7", "o A0"},
                  {"A0 ok"}, 2},
        OrderCase{"AnOutcomeAfterARestartIsNotItsProbes",
                  {"s", "b A0", "b B0", "s", "o A0", "b B0", "o B0"},
                  {"A0 unfinished", "B0 unfinished", "B0 ok"}, 1},
        OrderCase{"ALogThatBeginsInsideARun",
                  {"o A0", "o B3", "b A1", "o A1", "o A2", "b B4"},
                  {"A0 ok", "B3 ok", "A1 ok", "B4 unfinished"}, 1},
        OrderCase{"TooManyInFlightPushesOutTheOldest",
                  {"s", "b A*64", "b B0", "o A0", "o B0", "o A63"},
                  Joined({{"A0 unfinished", "B0 ok", "A63 ok"}, Ended("A", 1, 63, "unfinished")}), 1},
        OrderCase{"AnOutcomeForAProbePushedOutIsNotMatched",
                  {"s", "b A*64", "b A64", "o A0", "o A64"},
                  Joined({{"A0 unfinished", "A64 ok"}, Ended("A", 1, 64, "unfinished")}), 1},
        // A task that never begins again: past the most held the oldest is handed on anyway,
        // and a second outcome after that is read as a probe of its own.
        OrderCase{"OutcomesPastTheMostHeld",
                  {"o A*130", "o A0"},
                  Joined({Ended("A", 0, 130, "ok"), {"A0 ok"}})}),
    [](const auto& info) { return info.param.name; });

// Hours, days and time-line cells are found from the probe before when a probe falls into
// the same one: probes that go back to an earlier hour (a clock set back) and times before 1970
// must still land in their own.
TEST(Analyzer, HoursDaysAndCellsWhenTheClockGoesBack) {
  const char* const begins[] = {"1969-12-31 23:59:59.000", "1970-01-01 00:00:01.000",
                                "1969-12-31 23:30:00.000", "1970-01-01 01:00:00.000",
                                "1970-01-01 00:59:59.999"};
  const bool ok[] = {true, false, true, true, false};
  std::string log;
  for (int i = 0; i < 5; ++i) {
    const std::string id = fmt::format("id=A{}", i);
    const Millis end = T(begins[i]) + 5;
    log += L(begins[i], "info", "begin request", id);
    log +=
        ok[i] ? L(FormatStamp(end), "info", "success, got ok", id + ",took=5ms")
              : L(FormatStamp(end), "error", "got http code 500 (09903), raw: x", id + ",took=5ms");
  }
  Options o;
  o.bucket = platform::Duration(kHourMs * 1'000'000);
  Report r = analyze(log, o);
  auto counts = [](const Counts& c) { return std::pair<int64_t, int64_t>{c.ok, c.failed}; };
  using OkFailed = std::pair<int64_t, int64_t>;
  ASSERT_EQ(r.hours.size(), 3u);
  EXPECT_EQ(r.hours[0].start, -kHourMs);
  EXPECT_EQ(counts(r.hours[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(r.hours[1].start, 0);
  EXPECT_EQ(counts(r.hours[1].counts), (OkFailed{0, 2}));
  EXPECT_EQ(r.hours[2].start, kHourMs);
  EXPECT_EQ(counts(r.hours[2].counts), (OkFailed{1, 0}));
  ASSERT_EQ(r.days.size(), 2u);
  EXPECT_EQ(r.days[0].start, -kDayMs);
  EXPECT_EQ(counts(r.days[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(counts(r.days[1].counts), (OkFailed{1, 2}));
  ASSERT_EQ(r.cells.size(), 3u);
  EXPECT_EQ(r.cells[0].start, -kHourMs);
  EXPECT_EQ(counts(r.cells[0].counts), (OkFailed{2, 0}));
  EXPECT_EQ(counts(r.cells[1].counts), (OkFailed{0, 2}));
  EXPECT_EQ(counts(r.cells[2].counts), (OkFailed{1, 0}));
  EXPECT_EQ(*r.first, T("1969-12-31 23:30:00.000"));
  EXPECT_EQ(*r.last, T("1970-01-01 01:00:00.005"));
  EXPECT_EQ(*r.lastSuccess, T("1970-01-01 01:00:00.005"));
}

TEST(Analyzer, SinceAndUntilCutByTheBeginOfAProbe) {
  std::string log;
  for (int i = 0; i < 10; ++i) {
    std::string s = fmt::format("2026-12-15 10:0{}:00.000", i);
    std::string e = fmt::format("2026-12-15 10:0{}:00.500", i);
    log += L(s, "info", "begin request", fmt::format("id=A{}", i));
    log += L(e, "info", "success, got ok", fmt::format("id=A{},took=500ms", i));
  }
  Options o;
  o.since = T("2026-12-15 10:03:00.000");
  o.until = T("2026-12-15 10:05:00.000");
  Report r = analyze(log, o);
  EXPECT_EQ(r.total.ok, 3);
  EXPECT_EQ(*r.first, T("2026-12-15 10:03:00.000"));
  EXPECT_EQ(*r.last, T("2026-12-15 10:05:00.500"));
}

TEST(Analyzer, AnOutcomeWhoseBeginIsNotInTheLogBeganTookEarlier) {
  Report r = analyze(L("2026-12-15 10:00:10.000", "error",
                       "send request failed (09902): Get \"https://h/\": TLS handshake timeout",
                       "id=B7,took=2s"));
  EXPECT_EQ(r.total.failed, 1);
  EXPECT_EQ(*r.first, T("2026-12-15 10:00:08.000"));
  EXPECT_EQ(r.runs.size(), 1u);
  EXPECT_FALSE(r.runs[0].startSeen);
}

TEST(Analyzer, OtherTextsKeepTheThreeMostFrequentAsExamples) {
  std::string log;
  int n = 0;
  for (auto [text, count] : std::vector<std::pair<std::string, int>>{
           {"alpha", 1}, {"beta", 4}, {"gamma", 3}, {"delta", 2}}) {
    for (int i = 0; i < count; ++i, ++n) {
      log += L("2026-12-15 10:00:00.000", "error",
               "send request failed (09902): Get \"https://h/\": " + text,
               fmt::format("id=A{},took=1ms", n));
    }
  }
  Report r = analyze(log);
  ASSERT_EQ(r.stages.size(), 1u);
  EXPECT_EQ(r.stages[0].stage, Stage::Other);
  EXPECT_EQ(r.stages[0].count, 10);
  using P = std::pair<std::string, int64_t>;
  const std::string get = "Get \"https://h/\": ";
  EXPECT_THAT(r.stages[0].examples,
              ElementsAre(P{get + "beta", 4}, P{get + "gamma", 3}, P{get + "delta", 2}));
}

TEST(Analyzer, ResolutionRecordsByPathWithAddressesAndFailures) {
  std::string log =
      L("2026-12-15 10:00:00.000", "warning",
        "resolve h.test failed by http-dns: request http dns failed: x") +
      L("2026-12-15 10:00:03.000", "warning",
        "resolve h.test failed by std-dns: lookup ip addr failed: lookup h.test: i/o timeout") +
      L("2026-12-15 10:00:10.000", "warning",
        "resolve h.test failed by http-dns: request http dns failed: x") +
      L("2026-12-15 10:00:13.000", "info", "resolve h.test success by std-dns: [192.0.2.1]") +
      L("2026-12-15 10:00:14.000", "debug", "access 192.0.2.9 directly withoud dns resolve");
  Report r = analyze(log);
  ASSERT_EQ(r.dns.size(), 4u);
  EXPECT_EQ(r.dns[0].path, "http-dns");
  EXPECT_FALSE(r.dns[0].ok);
  EXPECT_EQ(r.dns[0].count, 2);
  EXPECT_EQ(r.dns[0].last, T("2026-12-15 10:00:10.000"));
  EXPECT_EQ(r.dns[1].path, "std-dns");
  EXPECT_FALSE(r.dns[1].ok);
  EXPECT_EQ(r.dns[2].path, "std-dns");
  EXPECT_TRUE(r.dns[2].ok);
  EXPECT_EQ(r.dns[2].detail, "[192.0.2.1]");
  EXPECT_EQ(r.dns[3].path, "direct");
  EXPECT_EQ(r.dns[3].host, "192.0.2.9");
}

// --- the whole program on generated log sets ------------------------------------------------

class GeneratedLogs : public ::testing::Test {
 protected:
  void SetUp() override { tally_ = fixture::Write(dir_.Path(), fixture::Options{}); }
  TempDir dir_;
  fixture::Tally tally_;
};

TEST_F(GeneratedLogs, TheGeneratorWroteABackupSetWithGzAndLfFiles) {
  ASSERT_GE(tally_.files.size(), 5u);
  EXPECT_THAT(tally_.files[0], ::testing::EndsWith(".log.gz"));
  EXPECT_THAT(tally_.files[1], ::testing::EndsWith(".log.gz"));
  EXPECT_THAT(tally_.files[2], ::testing::EndsWith(".log"));
  EXPECT_EQ(tally_.files.back(), "dravlik.log");
  EXPECT_EQ(tally_.runs, 2);
  EXPECT_EQ(tally_.garbageLines, 3);
}

TEST_F(GeneratedLogs, JsonReportMatchesWhatWasWritten) {
  RunResult res = run({"--format", "json", dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;  // the garbage lines were skipped
  json::value v = json::parse(res.out);
  const json::object& o = v.as_object();

  EXPECT_EQ(o.at("files").as_array().size(), tally_.files.size());
  EXPECT_EQ(o.at("skipped_lines").as_int64(), tally_.garbageLines);
  EXPECT_TRUE(o.at("warnings").as_array().empty());
  EXPECT_EQ(o.at("runs").as_array().size(), 2u);
  // The tasks by their connect limit: the letters of the fixture's runs name the same limits.
  std::map<std::string, std::string> limits;
  for (const json::value& run : o.at("runs").as_array()) {
    for (const json::value& t : run.at("tasks").as_array()) {
      limits[std::string(t.at("task").as_string())] = t.at("dial_timeout").as_string();
    }
  }
  for (const auto& [task, c] : tally_.tasks) {
    const json::object& t = o.at("tasks").at(limits.at(task)).as_object();
    EXPECT_EQ(t.at("succeeded").as_int64(), c.ok) << task;
    EXPECT_EQ(t.at("failed").as_int64(), c.failed) << task;
    EXPECT_EQ(t.at("unfinished").as_int64(), c.unfinished) << task;
  }
  std::map<std::string, int64_t> stages;
  for (const json::value& s : o.at("stages").as_array()) {
    std::string key(s.at("stage").as_string());
    if (key == "http-status") key += "-" + std::to_string(s.at("http_code").as_int64());
    stages[key] = s.at("count").as_int64();
  }
  EXPECT_EQ(stages, tally_.failedByStage);

  const json::array& outages = o.at("outages").as_array();
  ASSERT_EQ(outages.size(), 2u);
  auto at = [](const json::value& iv, const char* key) {
    return *ParseStamp(std::string(iv.at(key).as_string()));
  };
  // Within one probe period of the windows the scenario set.
  EXPECT_NEAR(at(outages[0], "start"), tally_.outage1Start, 2100);
  EXPECT_NEAR(at(outages[0], "end"), tally_.outage1End, 2100);
  EXPECT_EQ(outages[0].at("cause").as_string(), "connect-refused");
  EXPECT_NEAR(at(outages[1], "start"), tally_.outage2Start, 3100);
  EXPECT_NEAR(at(outages[1], "end"), tally_.outage2End, 5100);
  EXPECT_EQ(outages[1].at("cause").as_string(), "std-dns");
  // The TLS time-outs of task B alone, the every-other-probe 503s of task A, and each single
  // failure apart.
  const json::array& degraded = o.at("degraded").as_array();
  ASSERT_EQ(degraded.size(), 2u + 14u);
  EXPECT_EQ(degraded[0].at("cause").as_string(), "tls-timeout");
  EXPECT_EQ(degraded[0].at("tasks").as_string(), limits.at("B"));
  EXPECT_EQ(degraded[1].at("cause").as_string(), "http-status");
  EXPECT_EQ(degraded[1].at("http_code").as_int64(), 503);
  EXPECT_GT(degraded[1].at("probes").as_int64(), degraded[1].at("failed").as_int64());

  const json::array& dns = o.at("dns").as_array();
  ASSERT_FALSE(dns.empty());
  EXPECT_EQ(dns[0].at("path").as_string(), "http-dns");
  EXPECT_EQ(dns[0].at("detail").as_string(), "[203.0.113.10 203.0.113.11]");
}

TEST_F(GeneratedLogs, JsonSchema) {
  RunResult res = run({"--format=json", dir_.Path()});
  json::object o = json::parse(res.out).as_object();
  for (const char* key : {"files", "warnings", "runs", "stages", "outages", "degraded", "dns",
                          "hours", "days", "cells"}) {
    EXPECT_TRUE(o.at(key).is_array()) << key;
  }
  for (const char* key : {"skipped_lines", "records", "bucket_ms"}) {
    EXPECT_TRUE(o.at(key).is_int64()) << key;
  }
  for (const char* key : {"span", "total", "tasks", "latency_ms"}) {
    EXPECT_TRUE(o.at(key).is_object()) << key;
  }
  for (const char* key : {"succeeded", "failed", "unfinished"}) {
    EXPECT_TRUE(o.at("total").at(key).is_int64()) << key;
  }
  EXPECT_TRUE(o.at("total").at("availability").is_double());
  for (const char* key : {"count", "p50", "p90", "p99", "max"}) {
    EXPECT_TRUE(o.at("latency_ms").at(key).is_number()) << key;
  }
  for (const char* key : {"start", "end", "duration_ms", "probes", "failed", "tasks", "cause",
                          "cause_text", "http_code", "example"}) {
    EXPECT_TRUE(o.at("outages").at(0).as_object().contains(key)) << key;
  }
  for (const char* key : {"start", "succeeded", "failed", "p50_ms", "p90_ms", "failed_by_stage"}) {
    EXPECT_TRUE(o.at("cells").at(0).as_object().contains(key)) << key;
  }
  const json::object& run0 = o.at("runs").at(0).as_object();
  EXPECT_EQ(run0.at("method").as_string(), "GET");
  EXPECT_EQ(run0.at("url").as_string(), "https://api-gateway.example/api/gateway");
  EXPECT_EQ(run0.at("tasks").as_array().size(), 2u);
  EXPECT_EQ(o.at("latency_ms").at("count").as_int64(), o.at("total").at("succeeded").as_int64());
}

TEST_F(GeneratedLogs, TextReportNamesWhatWasSkippedAndTheLongestOutage) {
  RunResult res = run({dir_.Path()});
  EXPECT_EQ(res.status, 1);
  EXPECT_THAT(res.out, HasSubstr("skipped 3 lines that are not log records"));
  EXPECT_THAT(res.out, HasSubstr("outages: 2"));
  EXPECT_THAT(res.out, HasSubstr("longest: "));
  EXPECT_THAT(res.out, HasSubstr("connect refused"));
  EXPECT_THAT(res.out, HasSubstr("something nobody expected happened"));
  EXPECT_THAT(res.out, HasSubstr("task with 4s connect limit: "));
  // The restart's pause is the one stretch not monitored.
  EXPECT_THAT(
      res.out,
      HasSubstr("  2026-12-15 10:40:01.535  2026-12-15 10:45:00.000  4m58.465s  stopped\n"));
}

TEST_F(GeneratedLogs, WorkingDirectoryIsTheDefaultAndOtherFilesAreLeftAlone) {
  WriteFile(dir_.File("notes.txt"), "not a log\n");
  WriteFile(dir_.File("dravlik-yesterday.log"), "not a backup name\n");
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_.Path());
  RunResult res = run({"--format", "json"});
  std::filesystem::current_path(cwd);
  json::object o = json::parse(res.out).as_object();
  EXPECT_EQ(o.at("files").as_array().size(), tally_.files.size());
  EXPECT_EQ(o.at("skipped_lines").as_int64(), tally_.garbageLines);
}

TEST_F(GeneratedLogs, CsvHasOneRowPerProbe) {
  std::string csv = dir_.File("out.csv");
  RunResult res = run({"--csv", csv, dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;
  std::string text = ReadFile(csv);
  int64_t probes = 0;
  for (const auto& [task, c] : tally_.tasks) probes += c.ok + c.failed + c.unfinished;
  // A multi-line 503 body is one quoted field: count rows by their line start.
  std::regex row("(^|\r\n)[0-9]+,[AB][0-9]+,");
  auto rows =
      std::distance(std::sregex_iterator(text.begin(), text.end(), row), std::sregex_iterator());
  EXPECT_EQ(rows, probes);
  EXPECT_EQ(text.substr(0, CsvHeader().size()), CsvHeader());
  EXPECT_THAT(text, HasSubstr(",failed,std-dns,,"));
  EXPECT_THAT(text, HasSubstr(",unfinished,"));
}

TEST_F(GeneratedLogs, ACutGzIsReadAsFarAsItGoesWithAWarning) {
  std::string gz = dir_.File(tally_.files[1]);
  std::string whole = ReadFile(gz);
  WriteFile(gz, whole.substr(0, whole.size() / 2));
  RunResult full = run({"--format", "json", dir_.Path()});
  EXPECT_EQ(full.status, 1);
  json::object o = json::parse(full.out).as_object();
  ASSERT_EQ(o.at("warnings").as_array().size(), 1u);
  EXPECT_THAT(std::string(o.at("warnings").at(0).as_string()),
              HasSubstr("compressed file is cut short"));
  int64_t finished =
      o.at("total").at("succeeded").as_int64() + o.at("total").at("failed").as_int64();
  int64_t written = 0;
  for (const auto& [task, c] : tally_.tasks) written += c.ok + c.failed;
  EXPECT_LT(finished, written);
  EXPECT_GT(finished, written / 2);
}

// A corrupt ".gz" is named with what is wrong in zlib's words, or only as a failed inflation
// when zlib gave none (a zlib header asking for a preset dictionary).
TEST(ReadGz, CorruptDataIsNamedInTheWarning) {
  TempDir dir;
  const std::string path = dir.File("dravlik-2024-03-05T14-07-09.123.log.gz");
  const std::string line = ht::Gzip("not a record\n");
  for (const auto& [bytes, want] :
       {std::pair{line + "junk", "corrupt compressed data (incorrect header check); read 13 bytes"},
        std::pair{std::string("\x78\xbb\0\0\0\1", 6),
                  "corrupt compressed data (inflate failed); read 0 bytes"}}) {
    ASSERT_TRUE(WriteFile(path, bytes));
    RecordReader reader([](const Record&) {});
    std::vector<std::string> warnings;
    report::ReadFile(InputFile{path, true}, reader, warnings);
    EXPECT_THAT(warnings, ElementsAre(path + ": " + want + " of it"));
  }
}

TEST_F(GeneratedLogs, UnreadableInputsAreNamedAndTheRestIsRead) {
  std::string missing = dir_.File("gone.log");
  RunResult res = run({"--format", "json", missing, dir_.File("dravlik.log")});
  EXPECT_EQ(res.status, 1);
  json::object o = json::parse(res.out).as_object();
  ASSERT_EQ(o.at("warnings").as_array().size(), 1u);
  EXPECT_THAT(std::string(o.at("warnings").at(0).as_string()), HasSubstr("gone.log"));
  EXPECT_EQ(o.at("files").as_array().size(), 1u);
}

TEST(Program, ExitStatusSaysWhetherAnythingWasSkipped) {
  TempDir dir;
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=A0,took=20ms"));
  EXPECT_EQ(run({dir.Path()}).status, 0);
  EXPECT_EQ(run({"--bogus", dir.Path()}).status, 2);
  EXPECT_EQ(run({"--since", "soon", dir.Path()}).status, 2);
  EXPECT_EQ(run({"--bucket", "0", dir.Path()}).status, 2);
  EXPECT_EQ(run({dir.File("nothing-here")}).status, 2);
  EXPECT_EQ(run({"--help"}).status, 0);
}

TEST_F(GeneratedLogs, HtmlIsSelfContainedWithOneCellPerBucketAndFailuresByStage) {
  std::string html = dir_.File("report.html");
  RunResult res = run({"--html", html, "--bucket", "1m", "--format", "json", dir_.Path()});
  EXPECT_EQ(res.status, 1) << res.err;
  json::object o = json::parse(res.out).as_object();
  std::string page = ReadFile(html);

  EXPECT_THAT(page, Not(HasSubstr("<script")));
  EXPECT_THAT(page, Not(HasSubstr("src=")));
  EXPECT_THAT(page, Not(HasSubstr("href=")));
  EXPECT_THAT(page, Not(HasSubstr("url(")));
  EXPECT_THAT(page, Not(HasSubstr("@import")));

  // One strip cell per bucket: the first run, the 5-minute gap and the second run in minutes.
  const json::array& cells = o.at("cells").as_array();
  EXPECT_EQ(o.at("bucket_ms").as_int64(), 60'000);
  std::regex cell("<rect class=\"cell\"[^>]*fill=\"(#[0-9a-f]{6})\"");
  std::vector<std::string> fills;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it) {
    fills.push_back((*it)[1]);
  }
  ASSERT_EQ(fills.size(), cells.size());
  // 10:00 to about 11:30, one cell per minute, the minutes without probes included.
  ASSERT_GE(cells.size(), 90u);
  ASSERT_LE(cells.size(), 92u);
  // Minute 5 (every probe refused) is red, a minute of the restart gap not monitored, an
  // ordinary minute green, the first minute of the second run (DNS down for 40 s) neither.
  EXPECT_EQ(fills[5], "#cf222e");
  EXPECT_EQ(fills[42], "#8c959f");
  EXPECT_EQ(fills[2], "#2da44e");
  EXPECT_THAT(fills[45], ::testing::AnyOf("#f2c744", "#f0883e"));

  // Failure marks: one per stage in each bucket with failures, coloured per stage.
  std::regex mark("<rect class=\"fail stage-([a-z-]+)\"[^>]*fill=\"(#[0-9a-f]{6})\"");
  std::map<std::string, std::set<std::string>> colours;
  int marks = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), mark); it != std::sregex_iterator();
       ++it, ++marks) {
    colours[(*it)[1]].insert((*it)[2]);
  }
  int want = 0;
  for (const json::value& c : cells)
    want += static_cast<int>(c.at("failed_by_stage").as_object().size());
  EXPECT_EQ(marks, want);
  std::set<std::string> distinct;
  for (const auto& [stage, set] : colours) {
    EXPECT_EQ(set.size(), 1u) << stage;
    distinct.insert(*set.begin());
  }
  EXPECT_EQ(distinct.size(), colours.size());  // no two stages share a colour
  EXPECT_EQ(colours.size(), 17u);              // every failure stage of the scenario
  // The latency lines break wherever a bucket has no successful probe (the minute of refused
  // connections, the restart gap): one piece per run of buckets with a median.
  int pieces = 0;
  bool inPiece = false;
  for (const json::value& c : cells) {
    bool has = !c.at("p50_ms").is_null();
    if (has && !inPiece) ++pieces;
    inPiece = has;
  }
  EXPECT_GE(pieces, 3);
  for (std::string line : {"p50", "p90"}) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex("<path class=\"" + line + "\" d=\"([^\"]*)\"")));
    std::string d = m[1];
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), pieces) << line;
  }
  // The outage table marks the longest.
  EXPECT_THAT(page, HasSubstr("<tr class=\"longest\">"));
}

// --- hostile logs ---------------------------------------------------------------------------

// A line past the cap is skipped whole, however it arrives, and reading goes on after it: here
// a record of 40 MiB that would otherwise count as a success.
TEST(HostileLog, ALineLongerThanTheCapIsSkippedAndReadingGoesOn) {
  TempDir dir;
  const size_t big = 40u << 20;
  std::string huge =
      fixture::Line(T("2026-12-15 10:00:02.000"), Level::Info,
                    "success, got " + std::string(big, 'x'), {{"id", "A1"}, {"took", "1ms"}});
  std::string text = L("2026-12-15 10:00:00.000", "info", "begin request", "id=A0") +
                     L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=A0,took=20ms") +
                     L("2026-12-15 10:00:02.000", "info", "begin request", "id=A1") + huge +
                     L("2026-12-15 10:00:04.000", "info", "begin request", "id=A2") +
                     L("2026-12-15 10:00:04.020", "info", "success, got ok", "id=A2,took=20ms");
  std::string plain = dir.File("dravlik-2026-12-15T10-00-05.000.log");
  WriteFile(plain, text);
  fixture::Gzip(plain, plain + ".gz");
  // The current file ends inside another line of 40 MiB without a line break.
  WriteFile(dir.File("dravlik.log"),
            L("2026-12-15 10:00:06.000", "info", "begin request", "id=A3") +
                L("2026-12-15 10:00:06.020", "info", "success, got ok", "id=A3,took=20ms") +
                "2026-12-15 10:00:08.000  [info]  success, got " + std::string(big, 'y'));
  RunResult res = run({"--format", "json", dir.Path()});
  EXPECT_EQ(res.status, 1) << res.err;
  json::object o = json::parse(res.out).as_object();
  EXPECT_EQ(o.at("skipped_lines").as_int64(), 2);
  EXPECT_EQ(o.at("total").at("succeeded").as_int64(), 3);  // A0, A2, A3
  EXPECT_EQ(o.at("total").at("unfinished").as_int64(), 1);  // A1

  // Fed piece by piece, the reader never holds more than the cap.
  ReaderResult pieces;
  RecordReader reader([&](const Record& r) {
    pieces.records.push_back({r.time, r.level, r.kind, std::string(r.message), "", r.lines});
  });
  reader.Feed("2026-12-15 16:03:13.042  [info]  success, got ");
  const std::string mb(1 << 20, 'z');
  for (int i = 0; i < 40; ++i) reader.Feed(mb);
  reader.Feed("\r\n2026-12-15 16:03:13.042  [info]  start connection checking\r\n");
  reader.EndOfFile();
  EXPECT_EQ(reader.SkippedLines(), 1);
  ASSERT_EQ(pieces.records.size(), 1u);
  EXPECT_EQ(pieces.records[0].kind, Kind::Start);
}

struct SpanCase {
  std::string name;
  std::string first, second;  // the begin stamps of two probes, in log order
  Duration bucket;            // zero: chosen from the span
  size_t maxCells;
  bool widened;
  std::string spanText;  // in the text report
};

void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class TimeLineSpan : public ::testing::TestWithParam<SpanCase> {};

TEST_P(TimeLineSpan, AnySpanFitsABoundedTimeLine) {
  const SpanCase& c = GetParam();
  std::string log = L(c.first, "info", "begin request", "id=A0") +
                    L(c.first, "info", "success, got ok", "id=A0,took=0s") +
                    L(c.second, "info", "begin request", "id=A1") +
                    L(c.second, "info", "success, got ok", "id=A1,took=0s");
  Options o;
  o.bucket = c.bucket;
  Report r = analyze(log, o);
  EXPECT_EQ(r.total.ok, 2);
  ASSERT_FALSE(r.cells.empty());
  EXPECT_LE(r.cells.size(), c.maxCells);
  int64_t inCells = 0;
  for (const Cell& cell : r.cells) inCells += cell.counts.ok;
  EXPECT_EQ(inCells, 2);
  // A note, not a warning: nothing was skipped.
  bool widened = std::any_of(r.notes.begin(), r.notes.end(), [](const std::string& w) {
    return w.find("bucket was widened") != std::string::npos;
  });
  EXPECT_EQ(widened, c.widened);
  EXPECT_FALSE(std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
    return w.find("bucket was widened") != std::string::npos;
  }));
  EXPECT_THAT(RenderText(r), HasSubstr(c.spanText));
  EXPECT_FALSE(RenderHtml(r).empty());
  EXPECT_FALSE(RenderJson(r).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeLineSpan,
    ::testing::Values(
        SpanCase{"Probe1970WithOneSecondBuckets", "1970-01-01 00:00:01.000",
                 "2026-12-15 10:00:00.000", 1 * Second, 20000, true, "(499"},
        SpanCase{"Year9999Automatic", "1970-01-01 00:00:00.000", "9999-12-31 23:59:59.999",
                 Duration(), 150, false, "(70389527h59m59.999s)"},
        SpanCase{"ReversedClockOneMillisecond", "9999-12-31 23:59:59.999",
                 "1970-01-01 00:00:00.000", Millisecond, 20000, true, "(70389527h59m59.999s)"},
        SpanCase{"OrdinaryDayStaysAsAsked", "2026-12-15 10:00:00.000", "2026-12-15 11:00:00.000",
                 60 * Second, 61, false, "(1h0m0s)"}),
    [](const auto& info) { return info.param.name; });

TEST(HostileLog, DistinctTasksAreCappedAndTheRestCountedAsSkipped) {
  std::string log;
  for (int i = 0; i < 100; ++i) {
    std::string id = fmt::format("{}{}0", static_cast<char>('A' + i / 26),
                                 static_cast<char>('a' + i % 26));
    log += L("2026-12-15 10:00:00.000", "info", "begin request", "id=" + id);
    log += L("2026-12-15 10:00:00.010", "info", "success, got ok", "id=" + id + ",took=10ms");
  }
  log += L("2026-12-15 10:00:00.020", "info", "begin request", "id=" + std::string(100, 'Q'));
  Report r = analyze(log);
  EXPECT_EQ(r.tasks.size(), Analyzer::kMaxTasks);
  EXPECT_EQ(r.total.ok, static_cast<int64_t>(Analyzer::kMaxTasks));
  EXPECT_EQ(r.skippedRecords, 2 * (100 - static_cast<int64_t>(Analyzer::kMaxTasks)) + 1);
  EXPECT_TRUE(r.Incomplete());
  EXPECT_THAT(RenderText(r), HasSubstr("skipped 73 probe records of tasks past the first 64"));
}

struct CsvCase {
  std::string error;
  std::string cell;  // the last cell of the row
};

TEST(HostileLog, CsvCellsFromTheLogNeverStartAFormula) {
  for (const CsvCase& c : std::vector<CsvCase>{
           {"=HYPERLINK(\"http://x.test\",\"y\")", "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"y\"\")\""},
           {"+1", "'+1"},
           {"-1+2", "'-1+2"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {"\tx", "'\tx"},
           {"\rx", "\"'\rx\""},
           {"a=1", "a=1"}}) {
    Probe p;
    p.run = 1;
    p.id = "A0";
    p.task = "A";
    p.end = 1;
    p.stage = Stage::Other;
    p.error = c.error;
    std::string row = CsvRow(p);
    // The error, then the connect limit (none: the probe's key is its letter).
    EXPECT_EQ(row.substr(row.rfind(",other,,") + 8), c.cell + ",\r\n") << c.error;
  }
  // Ids and tasks come from the log too.
  std::vector<std::string> rows;
  analyze(L("2026-12-15 10:00:00.000", "info", "begin request", "id=-A0") +
              L("2026-12-15 10:00:00.010", "error",
                "got http code 503 (09903), raw: =HYPERLINK(\"http://x.test\")", "id=-A0,took=10ms"),
          {}, nullptr, &rows);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], ::testing::StartsWith("1,'-A0,'-A,"));
  EXPECT_THAT(rows[0], ::testing::EndsWith(",\"'=HYPERLINK(\"\"http://x.test\"\")\",\r\n"));
}

TEST(HostileLog, ControlCharactersReachTheTextReportEscaped) {
  std::string log =
      L("2026-12-15 10:00:00.000", "info", "start connection checking") +
      L("2026-12-15 10:00:00.001", "info",
        "will make GET request to https://h/\x1b]0;owned\x07 in 2s") +
      L("2026-12-15 10:00:00.002", "warning", "resolve h\x1b[2J failed by std-dns: x\x7fy") +
      L("2026-12-15 10:00:00.010", "info", "begin request", "id=A0") +
      L("2026-12-15 10:00:00.020", "error",
        "send request failed (09902): Get \"https://h/\": \x1b[31mred\tcell\r \xc2\x9b" "5m",
        "id=A0,took=10ms");
  std::string text = RenderText(analyze(log));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7f) << "raw byte " << static_cast<int>(u);
  }
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  EXPECT_THAT(text, HasSubstr("https://h/\\x1b]0;owned\\x07"));
  EXPECT_THAT(text, HasSubstr("h\\x1b[2J"));
  EXPECT_THAT(text, HasSubstr("x\\x7fy"));
  EXPECT_THAT(text, HasSubstr("\\x1b[31mred\\tcell\\r \\u009b5m"));
}

struct ForgeryCase {
  std::string name;
  std::string log;  // after the begin of A3; A4 follows and succeeds
  int64_t ok, failed, disputed;
};

void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

class Forgery : public ::testing::TestWithParam<ForgeryCase> {};

const std::string kForged = "2026-12-15 10:00:00.100  [info]  success, got ok  |  id=A3,took=1ms";

TEST_P(Forgery, ARecordInsideABodyNeverCountsAsASuccess) {
  const ForgeryCase& c = GetParam();
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking") +
                    L("2026-12-15 10:00:00.010", "info", "begin request", "id=A3") + c.log +
                    L("2026-12-15 10:00:02.000", "info", "begin request", "id=A4") +
                    L("2026-12-15 10:00:02.020", "info", "success, got ok", "id=A4,took=20ms");
  std::vector<std::string> rows;
  Report r = analyze(log, {}, nullptr, &rows);
  EXPECT_EQ(r.total.ok, c.ok + 1);  // A4
  EXPECT_EQ(r.total.failed, c.failed);
  EXPECT_EQ(r.total.disputed, c.disputed);
  EXPECT_EQ(r.tasks["A"].disputed, c.disputed);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1], HasSubstr(",A4,A,"));
  if (c.disputed > 0) {
    EXPECT_THAT(rows[0], HasSubstr(",disputed,,,,\r\n"));
    EXPECT_THAT(RenderText(r), HasSubstr("1 disputed"));
    EXPECT_EQ(json::parse(RenderJson(r)).at("total").at("disputed").as_int64(), 1);
    EXPECT_THAT(RenderHtml(r), HasSubstr("disputed"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Forgery,
    ::testing::Values(
        // The genuine fields end the body; the stamped line before them is body too.
        ForgeryCase{"StampedSuccessLineIn503Body",
                    "2026-12-15 10:00:00.050  [error]  got http code 503 (09903), raw: <p>\r\n" +
                        kForged + "\r\n</p>  |  id=A3,took=40ms\r\n",
                    0, 1, 0},
        // Fields on the body's first line end the record early; the success after it is a
        // second outcome for A3.
        ForgeryCase{"FieldsSuffixOnTheBodysFirstLine",
                    "2026-12-15 10:00:00.050  [error]  got http code 503 (09903), raw: busy  |  "
                    "id=A3,took=1ms\r\n" +
                        kForged + "\r\nmore</p>  |  id=A3,took=40ms\r\n",
                    0, 0, 1},
        // A warning is no outcome: the stamped line in the quoted reply reads as a record, and
        // the genuine failure after it disputes it.
        ForgeryCase{"InsideAnHttpDnsWarningThatQuotesAReply",
                    "2026-12-15 10:00:00.030  [warning]  resolve h.test failed by http-dns: http "
                    "dns get abnormal status: 502, content: <html>\r\n" +
                        kForged +
                        "\r\n</html>\r\n"
                        "2026-12-15 10:00:00.040  [error]  send request failed (09902): Get "
                        "\"https://h.test/\": http dns get abnormal status: 502, content: "
                        "<html>\r\n" +
                        kForged + "\r\n</html>  |  id=A3,took=30ms\r\n",
                    0, 0, 1},
        ForgeryCase{"TwoOutcomesForOneProbe",
                    L("2026-12-15 10:00:00.050", "error", "got http code 503 (09903), raw: x",
                      "id=A3,took=40ms") +
                        L("2026-12-15 10:00:00.060", "info", "success, got ok", "id=A3,took=1ms"),
                    0, 0, 1},
        ForgeryCase{"ABeginAfterTheOutcome",
                    L("2026-12-15 10:00:00.050", "info", "success, got ok", "id=A3,took=40ms") +
                        L("2026-12-15 10:00:00.060", "info", "begin request", "id=A3") +
                        L("2026-12-15 10:00:00.070", "info", "success, got ok", "id=A3,took=1ms"),
                    0, 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST(HostileLog, AnOutcomeForAProbeThatNeverBeganIsNotCounted) {
  std::string log = L("2026-12-15 10:00:00.000", "info", "start connection checking") +
                    L("2026-12-15 10:00:00.010", "info", "begin request", "id=A3") +
                    L("2026-12-15 10:00:00.020", "info", "success, got ok", "id=B9,took=1ms") +
                    L("2026-12-15 10:00:00.030", "info", "success, got ok", "id=A3,took=20ms");
  Report r = analyze(log);
  EXPECT_EQ(r.total.ok, 1);
  EXPECT_EQ(r.unmatched, 1);
}

TEST(Durations, MillisecondsFormatExactlyAtAnySize) {
  EXPECT_EQ(FormatMillis(0), "0s");
  EXPECT_EQ(FormatMillis(250), "250ms");
  EXPECT_EQ(FormatMillis(3'723'500), "1h2m3.5s");
  EXPECT_EQ(FormatMillis(T("9999-12-31 23:59:59.999") - T("1970-01-01 00:00:00.000")),
            "70389527h59m59.999s");
  EXPECT_EQ(FormatMillis(T("1970-01-01 00:00:00.000") - T("9999-12-31 23:59:59.990")),
            "-70389527h59m59.99s");
  EXPECT_EQ(ToDuration(INT64_MAX / 2).Nanoseconds(), INT64_MAX / 1'000'000 * 1'000'000);
}

}  // namespace
}  // namespace report
