// The record reader: records split from the bytes however they arrive, the probe's fields
// and the kinds passed by.

#include "tools/report/records/records.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/time/duration.h"
#include "tools/report/testing/records_util.h"

namespace report {
namespace {

using platform::Duration;
using platform::Millisecond;
using platform::log::Level;
using test::ReaderResult;
using test::readText;
using test::Seen;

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
  const std::string_view texts[] = {"52ms",        "0ms",          "007ms",
                                    "999999999ms", "9999999999ms", "1.5ms",
                                    "1.5s",        "2s",           "1m30s",
                                    "250us",       "ms",           "-5ms",
                                    "+5ms",        "5ms ",         " 5ms",
                                    "5MS",         "5m",           "5",
                                    "x",           "1e3ms",        "5 ms",
                                    "12a4ms",      "1h2m3.5s",     "3.085615ms",
                                    "0.5ms",       "12.0ms",       "999999999.999999ms",
                                    "1.1234567ms", "3.ms",         ".5ms",
                                    "1.5.5ms",     "1.-5ms",       "1234567890.5ms",
                                    "1.5µs"};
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

}  // namespace
}  // namespace report
