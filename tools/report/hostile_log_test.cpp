// A hostile log through the whole program: a line past the cap, in a ".gz" backup and at the
// end of the current file.

#include "tools/report/report.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/log/log.h"
#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/testing/analysis_util.h"
#include "tools/report/testing/cli_util.h"

namespace report {
namespace {

using platform::log::Level;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;
namespace json = boost::json;
using test::L;
using test::ReaderResult;
using test::run;
using test::RunResult;
using test::T;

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
  EXPECT_EQ(o.at("total").at("succeeded").as_int64(), 3);   // A0, A2, A3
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

}  // namespace
}  // namespace report
