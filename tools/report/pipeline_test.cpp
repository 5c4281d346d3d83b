#include "tools/report/pipeline.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"
#include "tests/fixtures/fixture.h"
#include "tools/report/outputs/outputs.h"

namespace report {
namespace {

using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;

// Everything a report run shows: the reports in their formats and the CSV rows, in order.
struct Shown {
  std::string reports;
  std::string csv;
};

Shown show(const Report& r, std::string csv) {
  return {RenderJson(r) + RenderText(r) + RenderPrometheus(r, 3600) + RenderHtml(r),
          std::move(csv)};
}

// The plainest way to the report: each file through report::ReadFile (its own buffer), every
// record handed to the analysis (none passed by in the reader).
Shown plainly(const std::vector<InputFile>& files, const Options& options,
              std::vector<std::string> warnings) {
  std::string csv;
  Analyzer analyzer(options, [&csv](const Probe& p) { csv += CsvRow(p); });
  RecordReader reader([&analyzer](const Record& r) { analyzer.Add(r); });
  std::vector<std::string> names;
  for (const InputFile& f : files) {
    report::ReadFile(f, reader, warnings);
    names.push_back(f.path);
  }
  // The last probes reach the CSV as the analysis finishes.
  Report r = analyzer.Finish(reader, std::move(names), std::move(warnings));
  return show(r, std::move(csv));
}

Shown analyzed(const std::vector<InputFile>& files, const Options& options,
               std::vector<std::string> warnings) {
  std::string csv;
  Report r = AnalyzeFiles(
      files, options, [&csv](const Probe& p) { csv += CsvRow(p); }, std::move(warnings));
  return show(r, std::move(csv));
}

// Compared whole, but shown only where they first differ.
void expectSame(const Shown& got, const Shown& want) {
  auto firstDiff = [](const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return a.substr(i, 200) + "\n---\n" + b.substr(i, 200);
  };
  EXPECT_TRUE(got.reports == want.reports) << firstDiff(got.reports, want.reports);
  EXPECT_TRUE(got.csv == want.csv) << firstDiff(got.csv, want.csv);
}

// AnalyzeFiles takes shortcuts: one read buffer for every file, and the kinds the analysis
// passes by only counted in the reader. Its report must be what the plain way gives, on small
// files (probes begin in one file and end in the next, outages span files) with ".gz" backups,
// a restart, multi-line bodies and garbage lines; among them a file that is missing, a cut
// ".gz", an empty ".gz" after it and a file with a line past the reader's cap, larger than
// the read buffer.
TEST(AnalyzeFiles, GivesWhatAPlainReadGivesWhateverTheFiles) {
  TempDir dir;
  fixture::Options o;
  o.fileBytes = 16 * 1024;
  o.gzBackups = 3;
  const fixture::Tally tally = fixture::Write(dir.Path(), o);
  ASSERT_GE(tally.files.size(), 20u);
  std::vector<std::string> collected;
  std::vector<InputFile> files = CollectInputs({dir.Path()}, collected);
  ASSERT_TRUE(collected.empty());
  ASSERT_EQ(files.size(), tally.files.size());

  auto at = [&](size_t i) { return files.begin() + static_cast<long>(i); };
  files.insert(at(2), InputFile{dir.File("gone.log"), false});
  const std::string whole = ReadFile(files[1].path);  // a ".gz" backup
  ASSERT_TRUE(WriteFile(dir.File("cut.log.gz"), whole.substr(0, whole.size() / 2)));
  files.insert(at(5), InputFile{dir.File("cut.log.gz"), true});
  ASSERT_TRUE(WriteFile(dir.File("empty.log.gz"), ""));
  files.insert(at(6), InputFile{dir.File("empty.log.gz"), true});
  std::string huge = "2026-12-15 10:00:00.000  [info]  success, got ";
  huge.append(RecordReader::kMaxLine, 'z');
  huge += "  |  id=A1,took=1ms\r\n2026-12-15 10:00:00.001  [info]  begin request  |  id=Z1\r\n";
  ASSERT_TRUE(WriteFile(dir.File("huge.log"), huge));
  files.insert(at(14), InputFile{dir.File("huge.log"), false});

  Options windowed;
  windowed.since = *ParseStamp("2026-12-15 10:20:00.000");
  windowed.until = *ParseStamp("2026-12-15 11:30:00.000");
  for (const Options& options : {Options{}, windowed}) {
    const std::vector<std::string> given = {"a warning from collecting the inputs"};
    const Shown want = plainly(files, options, given);
    ASSERT_NE(want.csv, "");
    ASSERT_NE(want.reports.find("gone.log"), std::string::npos);
    ASSERT_NE(want.reports.find("cut short"), std::string::npos);
    expectSame(analyzed(files, options, given), want);
  }
}

// AnalyzeFiles reads a file kAnalyzeReadBytes at a time: a record across the end of a read (cut
// in its stamp, its level, its message, its fields, between CR and LF, or in a body of several
// lines) must come out as from one read. report::ReadFile reads these files in one.
TEST(AnalyzeFiles, RecordsAcrossTheEndOfAReadAreTheSameAsFromOneRead) {
  TempDir dir;
  Millis t = *ParseStamp("2026-12-15 10:00:00.000");
  auto stamp = [&t] { return FormatStamp(t += 7); };
  int a = 0;
  auto probe = [&] {  // a begin and its success
    const std::string id = "A" + std::to_string(a++);
    std::string s = stamp() + "  [info]  begin request  |  id=" + id + "\n";
    return s + stamp() + "  [info]  success, got {\"code\":0}  |  id=" + id + ",took=7ms\n";
  };
  // The outcome of probe B<n> (after its stamp), and where the read's end cuts it (counted
  // from its stamp; past the end: between the last two bytes).
  struct Cut {
    std::string outcome;
    size_t at;
  };
  const std::vector<Cut> cuts = {
      {"  [info]  success, got {\"code\":0}  |  id=B1,took=3ms\n", 0},
      {"  [info]  success, got {\"code\":0}  |  id=B2,took=3ms\n", 5},
      {"  [info]  success, got {\"code\":0}  |  id=B3,took=3ms\n", 24},
      {"  [info]  success, got {\"code\":0}  |  id=B4,took=3ms\n", 28},
      {"  [info]  success, got {\"code\":0}  |  id=B5,took=3ms\n", 45},
      {"  [info]  success, got {\"code\":0}  |  id=B6,took=3.085615ms\n", 72},
      {"  [info]  success, got {\"code\":0}  |  id=B7,took=3ms\r\n", 999},
      {"  [warning]  got http code 503 (09903), raw: <p>\r\nbusy\r\n</p>  |  id=B8,took=9ms\n", 76},
  };
  constexpr size_t kRead = kAnalyzeReadBytes;
  std::vector<InputFile> files;
  for (size_t i = 0; i < cuts.size(); ++i) {
    std::string text;
    while (text.size() + 1000 < kRead) text += probe();
    const std::string id = "B" + std::to_string(i + 1);
    text += stamp() + "  [info]  begin request  |  id=" + id + "\n";
    const std::string outcome = stamp() + cuts[i].outcome;
    const size_t at = std::min(cuts[i].at, outcome.size() - 1);
    // A record as long as it takes to put the cut where it belongs.
    const std::string lead = stamp() + "  [debug]  load dns cache result for ";
    const std::string tail = ": [203.0.113.10]\n";
    text += lead + std::string(kRead - at - text.size() - lead.size() - tail.size(), 'h') + tail;
    ASSERT_EQ(text.size(), kRead - at);
    text += outcome;
    while (text.size() < 2 * kRead) text += probe();
    const std::string path = dir.File(id + ".log");
    ASSERT_TRUE(WriteFile(path, text));
    files.push_back({path, false});
  }
  const Shown got = analyzed(files, Options{}, {});
  for (size_t i = 0; i < cuts.size(); ++i) {
    const std::string row = ",B" + std::to_string(i + 1) + ",B,";
    const std::string result = i + 1 == cuts.size() ? ",failed," : ",ok,";
    const size_t at = got.csv.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_NE(got.csv.substr(at, got.csv.find('\n', at) - at).find(result), std::string::npos)
        << got.csv.substr(at, 120);
  }
  expectSame(got, plainly(files, Options{}, {}));
}

TEST(AnalyzeFiles, NoFilesGiveAnEmptyReportWithTheWarningsGiven) {
  Report r = AnalyzeFiles({}, Options{}, {}, {"nothing here"});
  EXPECT_EQ(r.records, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "nothing here");
}

}  // namespace
}  // namespace report
