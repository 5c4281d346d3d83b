#include "tools/report/pipeline.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"
#include "tools/report/batch.h"
#include "tools/report/fixture.h"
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

// The report as one reader on one thread makes it: the files in turn through one RecordReader.
Shown oneReader(const std::vector<InputFile>& files, const Options& options,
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

Shown readers(const std::vector<InputFile>& files, const Options& options,
              std::vector<std::string> warnings, unsigned threads) {
  std::string csv;
  Report r = AnalyzeFiles(
      files, options, [&csv](const Probe& p) { csv += CsvRow(p); }, std::move(warnings), threads);
  return show(r, std::move(csv));
}

// Small files, so that probes begin in one file and end in the next and outages span files,
// with ".gz" backups, a restart, multi-line bodies and garbage lines; among them a file that
// is missing, a cut ".gz", an empty ".gz" and a file with a line past the reader's cap.
class ReaderThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Options o;
    o.fileBytes = 16 * 1024;
    o.gzBackups = 3;
    tally_ = fixture::Write(dir_.Path(), o);
    ASSERT_GE(tally_.files.size(), 20u);
    std::vector<std::string> warnings;
    files_ = CollectInputs({dir_.Path()}, warnings);
    ASSERT_TRUE(warnings.empty());
    ASSERT_EQ(files_.size(), tally_.files.size());

    auto at = [&](size_t i) { return files_.begin() + static_cast<long>(i); };
    files_.insert(at(2), InputFile{dir_.File("gone.log"), false});
    const std::string whole = ReadFile(files_[1].path);  // a ".gz" backup
    ASSERT_TRUE(WriteFile(dir_.File("cut.log.gz"), whole.substr(0, whole.size() / 2)));
    files_.insert(at(5), InputFile{dir_.File("cut.log.gz"), true});
    ASSERT_TRUE(WriteFile(dir_.File("empty.log.gz"), ""));
    files_.insert(at(9), InputFile{dir_.File("empty.log.gz"), true});
    std::string huge = "2026-12-15 10:00:00.000  [info]  success, got ";
    huge.append(RecordReader::kMaxLine, 'z');
    huge += "  |  id=A1,took=1ms\r\n2026-12-15 10:00:00.001  [info]  begin request  |  id=Z1\r\n";
    ASSERT_TRUE(WriteFile(dir_.File("huge.log"), huge));
    files_.insert(at(14), InputFile{dir_.File("huge.log"), false});
  }

  TempDir dir_;
  fixture::Tally tally_;
  std::vector<InputFile> files_;
};

TEST_F(ReaderThreads, TheReportIsTheSameWhateverTheNumberOfReaders) {
  Options windowed;
  windowed.since = *ParseStamp("2026-12-15 10:20:00.000");
  windowed.until = *ParseStamp("2026-12-15 11:30:00.000");
  for (const Options& options : {Options{}, windowed}) {
    const std::vector<std::string> given = {"a warning from collecting the inputs"};
    Shown want = oneReader(files_, options, given);
    ASSERT_NE(want.csv, "");
    ASSERT_NE(want.reports.find("gone.log"), std::string::npos);
    ASSERT_NE(want.reports.find("cut short"), std::string::npos);
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
      Shown got = readers(files_, options, given, threads);
      // Compared whole, but shown only where they first differ.
      auto firstDiff = [](const std::string& a, const std::string& b) {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        return a.substr(i, 200) + "\n---\n" + b.substr(i, 200);
      };
      EXPECT_TRUE(got.reports == want.reports)
          << threads << " threads:\n" << firstDiff(got.reports, want.reports);
      EXPECT_TRUE(got.csv == want.csv) << threads << " threads:\n" << firstDiff(got.csv, want.csv);
    }
  }
}

// A plain file is read a chunk at a time, and the batches' records point into the
// chunks: a record across the end of a chunk (cut in its stamp, its level, its message, its
// fields, between CR and LF, or in a body of several lines) must come out as from one read.
TEST(ReaderChunks, RecordsAcrossTheEndOfAReadAreTheSameAsFromOneRead) {
  TempDir dir;
  Millis t = *ParseStamp("2026-12-15 10:00:00.000");
  auto stamp = [&t] { return FormatStamp(t += 7); };
  int a = 0;
  auto probe = [&] {  // a begin and its success
    const std::string id = "A" + std::to_string(a++);
    std::string s = stamp() + "  [info]  begin request  |  id=" + id + "\n";
    return s + stamp() + "  [info]  success, got {\"code\":0}  |  id=" + id + ",took=7ms\n";
  };
  // The outcome of probe B<n> (after its stamp), and where the chunk's end cuts it (counted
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
      {"  [info]  success, got {\"code\":0}  |  id=B6,took=3ms\n", 72},
      {"  [info]  success, got {\"code\":0}  |  id=B7,took=3ms\r\n", 999},
      {"  [warning]  got http code 503 (09903), raw: <p>\r\nbusy\r\n</p>  |  id=B8,took=9ms\n", 76},
  };
  std::vector<InputFile> files;
  for (size_t i = 0; i < cuts.size(); ++i) {
    std::string text;
    while (text.size() + 1000 < kChunkBytes) text += probe();
    const std::string id = "B" + std::to_string(i + 1);
    text += stamp() + "  [info]  begin request  |  id=" + id + "\n";
    const std::string outcome = stamp() + cuts[i].outcome;
    const size_t at = std::min(cuts[i].at, outcome.size() - 1);
    // A record as long as it takes to put the cut where it belongs.
    const std::string lead = stamp() + "  [debug]  load dns cache result for ";
    const std::string tail = ": [203.0.113.10]\n";
    text += lead + std::string(kChunkBytes - at - text.size() - lead.size() - tail.size(), 'h') +
            tail;
    ASSERT_EQ(text.size(), kChunkBytes - at);
    text += outcome;
    while (text.size() < 2 * kChunkBytes) text += probe();
    const std::string path = dir.File(id + ".log");
    ASSERT_TRUE(WriteFile(path, text));
    files.push_back({path, false});
  }
  const Shown want = oneReader(files, Options{}, {});
  for (size_t i = 0; i < cuts.size(); ++i) {
    const std::string id = "B" + std::to_string(i + 1);
    const std::string result = i + 1 == cuts.size() ? "failed" : "ok";
    EXPECT_NE(want.csv.find("," + id + ",B,"), std::string::npos) << id;
    EXPECT_NE(want.csv.find(result, want.csv.find("," + id + ",B,")), std::string::npos) << id;
  }
  for (unsigned threads : {1u, 2u}) {
    const Shown got = readers(files, Options{}, {}, threads);
    EXPECT_TRUE(got.reports == want.reports) << threads << " threads";
    EXPECT_TRUE(got.csv == want.csv) << threads << " threads";
  }
}

// A batch counts the part of its chunk that its records lie in: the queues are bounded by it.
// Records without fields (a start, a resolution) count their message only.
TEST(ReaderChunks, ABatchCountsThePartOfTheChunkItsRecordsLieIn) {
  const std::string text =
      "2026-12-15 10:00:00.000  [info]  start connection checking\n"
      "2026-12-15 10:00:00.001  [info]  resolve h success by http-dns: [203.0.113.10]\n"
      "2026-12-15 10:00:00.002  [info]  begin request  |  id=A0\n"
      "2026-12-15 10:00:00.003  [info]  success, got {}  |  id=A0,took=1ms\n";
  for (size_t records = 1; records <= 4; ++records) {
    Chunk chunk(new char[kChunkBytes]);
    std::memcpy(chunk.get(), text.data(), text.size());
    Batch b;
    b.Reset(0);
    b.Hold(chunk, kChunkBytes);
    size_t n = 0;
    RecordReader reader([&](const Record& r) {
      if (++n <= records) b.Add(r);
    });
    reader.Feed(std::string_view(chunk.get(), text.size()));
    reader.EndOfFile();
    ASSERT_EQ(b.Records().size(), records);
    // From the first record's message to the end of the last one's line at most.
    const size_t own = b.text.capacity() + kBatchRecords * sizeof(Record);
    EXPECT_GT(b.Bytes(), own) << records;
    EXPECT_LE(b.Bytes(), own + text.size()) << records;
  }
}

// The reader writes records into the batch's room: those read straight from the chunk stay
// there, the others (put together across lines) are copied into the batch's text; all read as
// the reader hands them to a sink.
TEST(ReaderChunks, RecordsWrittenIntoTheRoomKeepTheirTexts) {
  const std::string text =
      "2026-12-15 10:00:00.002  [info]  begin request  |  id=A0\n"
      "2026-12-15 10:00:00.003  [info]  success, got {}  |  id=A0,took=1ms\n"
      "2026-12-15 10:00:00.004  [info]  begin request  |  id=A1\n"
      "2026-12-15 10:00:00.005  [error]  got http code 503 (09903), raw: <p>\r\n"
      "busy</p>  |  id=A1,took=1ms\r\n"
      "2026-12-15 10:00:00.006  [info]  success, got {}  |  id=A2,took=2ms\n"
      "2026-12-15 10:00:00.007  [info]  start connection checking\n";
  auto shown = [](const Record& r) {
    return fmt::format("{} {} {} [{}] [{}] [{}] [{}] {}", r.time, static_cast<int>(r.level),
                       static_cast<int>(r.kind), r.message, r.fields, r.probe.id, r.probe.took,
                       r.lines);
  };
  std::vector<std::string> want;
  RecordReader sinkReader([&](const Record& r) { want.push_back(shown(r)); });
  sinkReader.Feed(text);
  sinkReader.EndOfFile();
  ASSERT_EQ(want.size(), 6u);

  Chunk chunk(new char[kChunkBytes]);
  std::memcpy(chunk.get(), text.data(), text.size());
  Batch b;
  b.Reset(0);
  b.Hold(chunk, kChunkBytes);
  RecordReader reader(b.Room(), [&](size_t n) {
    b.Took(n);
    return b.Room();
  });
  reader.Feed(std::string_view(chunk.get(), text.size()));
  reader.EndOfFile();
  std::vector<std::string> got;
  for (const Record& r : b.Records()) got.push_back(shown(r));
  EXPECT_EQ(got, want);
  auto inChunk = [&](const Record& r) {
    for (std::string_view v : {r.message, r.fields, r.probe.id, r.probe.took}) {
      if (!v.empty() &&
          (v.data() < chunk.get() || v.data() + v.size() > chunk.get() + text.size())) {
        return false;
      }
    }
    return true;
  };
  ASSERT_EQ(b.Records().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // The record over two lines is the reader's copy, copied into the batch's text.
    EXPECT_EQ(inChunk(b.Records()[i]), i != 3) << i;
  }
  // The chunk counts from the first record's message to the end of the last line's.
  EXPECT_EQ(b.Bytes(), b.text.capacity() + kBatchRecords * sizeof(Record) + text.size() - 1 - 33);
}

// Records that are not in a chunk (from a ".gz", or put together across lines) are copied into
// the batch's own text; when a big one makes it grow, the records before it move along.
TEST(ReaderChunks, CopiedRecordsKeepTheirTextsWhenTheBatchTextGrows) {
  const std::string big = "success, got " + std::string(4 * (kBatchText + kBatchText / 2), 'b');
  // Lines as the reader's own copies hold them: a message, then its fields (if any) after a gap.
  struct Given {
    std::string message, gap, fields;
    std::string line() const { return message + gap + fields; }
  };
  const std::vector<Given> given = {
      {"begin request", "  |  ", "id=A1"},             // the fields end the message's line
      {"success, got {}", "  |  ", "id=A1,took=5ms"},  // id and took
      {"resolve api.example success by std-dns: [203.0.113.10]", "", ""},              // no fields
      {"got http code 503 (09903), raw: <p>", "\nbusy\n</p>  |  ", "took=9ms,id=B7"},  // apart
      {big, "  |  ", "id=C2,took=1s"},  // grows the text
      {"begin request", "  |  ", "id=A2"},
  };
  std::vector<std::string> lines;
  for (const Given& g : given) lines.push_back(g.line());
  std::vector<Record> records;
  for (size_t i = 0; i < given.size(); ++i) {
    Record r;
    r.message = std::string_view(lines[i]).substr(0, given[i].message.size());
    if (!given[i].fields.empty()) {
      r.fields = std::string_view(lines[i]).substr(given[i].message.size() + given[i].gap.size());
      ASSERT_TRUE(ParseProbeFields(r.fields, r.probe)) << lines[i];
    }
    records.push_back(r);
  }
  Batch b;
  b.Reset(0);
  const char* first = nullptr;
  for (const Record& r : records) {
    b.Add(r);
    if (first == nullptr) first = b.text.data();
  }
  ASSERT_NE(b.text.data(), first);  // the text grew, and moved
  ASSERT_EQ(b.Records().size(), records.size());
  auto inText = [&b](std::string_view v) {
    return v.empty() ||
           (v.data() >= b.text.data() && v.data() + v.size() <= b.text.data() + b.text.size());
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& got = b.Records()[i];
    const Record& want = records[i];
    EXPECT_EQ(got.message, want.message) << i;
    EXPECT_EQ(got.fields, want.fields) << i;
    EXPECT_EQ(got.probe.id, want.probe.id) << i;
    EXPECT_EQ(got.probe.took, want.probe.took) << i;
    for (std::string_view v : {got.message, got.fields, got.probe.id, got.probe.took}) {
      EXPECT_TRUE(inText(v)) << i << ": " << v.substr(0, 40);
    }
  }
}

TEST_F(ReaderThreads, NoFilesGiveAnEmptyReportWithTheWarningsGiven) {
  Report r = AnalyzeFiles({}, Options{}, {}, {"nothing here"}, 2);
  EXPECT_EQ(r.records, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "nothing here");
}

}  // namespace
}  // namespace report
