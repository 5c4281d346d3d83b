// dravlik-report run: the command line taken, the logs read, the report and its files written.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/time/clock.h"
#include "tools/report/command_line.h"
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/pipeline.h"
#include "tools/report/report.h"

namespace report {

namespace fs = platform::fs;

namespace {

// Buffers writes to a file; the first failure is kept and later writes are dropped.
class FileSink {
 public:
  // A failure to open is only returned, not kept, so the caller must check it before writing.
  platform::Error Open(const std::string& path) {
    auto f = fs::File::Open(
        path, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
    if (!f.ok()) return f.error();
    file_ = std::move(*f);
    return {};
  }
  void Write(std::string_view s) {
    buf_ += s;
    // Passed on in pieces of 64 KiB or more, so that a CSV row doesn't cost a write of its own.
    if (buf_.size() >= (1 << 16)) flush();
  }
  // The place to learn of a failed write, as Write returns nothing. Closing can fail too, but its
  // error is kept only when none came before, so the first cause is reported.
  platform::Error Close() {
    flush();
    if (file_.IsOpen()) {
      platform::Error e = file_.Close();
      if (!err_) err_ = e;
    }
    return err_;
  }

 private:
  void flush() {
    if (!err_ && !buf_.empty()) err_ = file_.Write(buf_).err;
    // Cleared after a failure as well, so that dropped writes don't pile up in memory.
    buf_.clear();
  }
  fs::File file_;
  std::string buf_;
  platform::Error err_;
};

// A failed write to these streams is ignored and doesn't change the exit status.
void say(platform::Writer& w, std::string_view s) { (void)w.Write(s); }

// The CSV written so far to `path` (closed here), with the detail's columns, into a new sink
// on `widened`, which `csv` becomes.
platform::Error WidenCsvFile(FileSink& csv, const std::string& path, const std::string& widened) {
  platform::Error e = csv.Close();
  FileSink out;
  if (!e) e = out.Open(widened);
  auto in = fs::File::Open(path, fs::OpenFlags::ReadOnly, 0);
  if (!e && !in.ok()) e = in.error();
  if (!e) {
    std::string header = CsvHeader();
    header.resize(header.size() - 2);
    out.Write(header + std::string(CsvDetailHeader()) + "\r\n");
    size_t skip = CsvHeader().size();
    bool quoted = false;
    std::string buf(size_t{1} << 16, '\0'), chunk;
    for (;;) {
      auto n = in->Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok()) {
        e = n.error();
        break;
      }
      if (*n == 0) break;
      std::string_view got(buf.data(), *n);
      const size_t cut = std::min(skip, got.size());
      got.remove_prefix(cut);
      skip -= cut;
      chunk.clear();
      CsvWidenRows(got, quoted, chunk);
      out.Write(chunk);
    }
  }
  csv = std::move(out);
  return e;
}

// Writes a whole file. Atomically: through "<path>.tmp" in the same directory and a rename, so
// that a reader (node_exporter's textfile collector) never sees half of it.
platform::Error writeWhole(const std::string& path, std::string_view content, bool atomically) {
  const std::string target = atomically ? path + ".tmp" : path;
  FileSink f;
  platform::Error e = f.Open(target);
  if (!e) {
    f.Write(content);
    e = f.Close();
  }
  if (!e && atomically) e = fs::Rename(target, path);
  // The removal's own result is dropped, so e still tells the first failure. When not writing
  // atomically, a partly written file stays in place.
  if (e && atomically) (void)fs::Remove(target);
  return e;
}

// writeWhole, its failure said on err; false when it failed.
bool writeOrSay(const std::string& path, std::string_view content, bool atomically,
                platform::Writer& err) {
  if (platform::Error e = writeWhole(path, content, atomically)) {
    say(err, fmt::format("dravlik-report: writing {}: {}\n", path, e));
    return false;
  }
  return true;
}

// The report to standard output, or to the --output file. False when the file failed.
bool emit(std::string_view text, const std::string& outputPath, platform::Writer& out,
          platform::Writer& err) {
  if (outputPath.empty()) {
    say(out, text);
    return true;
  }
  return writeOrSay(outputPath, text, true, err);
}

// Runs job(i) for every i below n, on two threads where there are two cores. The jobs share
// nothing (each is one machine's logs and report), so nothing passes between the threads but
// the finished results. Each thread holds a report's memory (about 2 MB): two, not one per
// core, keep the peak the same on every machine. A job's failure is thrown here once every
// thread has stopped.
void onTwoCores(size_t n, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i = next++; i < n; i = next++) job(i);
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
      next = n;  // the other threads stop after their current job
    }
  };
  const size_t threads =
      std::min<size_t>({n, 2, std::max(1u, std::thread::hardware_concurrency())});
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, the same work
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

int usageError(platform::Writer& err, const platform::Error& e) {
  say(err, "dravlik-report: " + e.Message() + "\n");
  say(err, Usage());
  return 2;
}

int runFleet(const Command& c, Millis now, int64_t utcOffsetSeconds, platform::Writer& out,
             platform::Writer& err) {
  Fleet f;
  for (const std::string& in : c.inputs) {
    auto m = ParseMachineArg(in);
    if (!m.ok()) return usageError(err, m.error());
    f.machines.push_back(std::move(*m));
  }
  onTwoCores(f.machines.size(), [&](size_t i) {
    Machine& m = f.machines[i];
    Options mine = c.options;
    mine.utcOffsetSeconds = m.utcOffsetSeconds;
    // A span back from now ends at now in that machine's zone.
    if (c.sinceBack)
      mine.since = now - utcOffsetSeconds * 1000 + m.utcOffsetSeconds * 1000 - *c.sinceBack;
    std::vector<std::string> warnings;
    std::vector<InputFile> files =
        CollectInputs({m.dir}, warnings, c.sinceBack ? mine.since : std::nullopt);
    if (files.empty()) warnings.push_back("no log files found (dravlik.log or its backups)");
    m.report = AnalyzeFiles(files, mine, {}, std::move(warnings));
  });
  Correlate(f);
  int status = f.Incomplete() ? 1 : 0;
  if (!c.htmlPath.empty() && !writeOrSay(c.htmlPath, RenderFleetHtml(f), false, err)) status = 2;
  std::string text = c.format == "json" ? RenderFleetJson(f) : RenderFleetText(f);
  return emit(text, c.outputPath, out, err) ? status : 2;
}

// The --csv file: one row per probe, then the gaps. The detail's columns only when the log
// holds detail: from the first probe with detail on, the rows go to "<csv>.tmp", which starts
// with the rows written so far given those columns.
class CsvFile {
 public:
  CsvFile(std::string path, platform::Writer& err)
      : path_(std::move(path)), written_(path_), err_(err) {}

  platform::Error Open() {
    if (platform::Error e = sink_.Open(path_)) return e;
    sink_.Write(CsvHeader());
    return {};
  }

  void Row(const Probe& p) {
    if (!detail_ && !p.detail.empty()) {
      detail_ = true;
      written_ = path_ + ".tmp";
      if (platform::Error e = WidenCsvFile(sink_, path_, written_)) {
        say(err_, fmt::format("dravlik-report: writing {}: {}\n", written_, e));
      }
    }
    sink_.Write(line(CsvRow(p), p));
  }

  // The gaps' rows written, the file closed and in place.
  platform::Error Finish(const std::vector<Gap>& gaps) {
    // A gap's row has the detail's columns empty, as a probe without detail.
    for (const Gap& g : gaps) sink_.Write(line(CsvGapRow(g), Probe{}));
    platform::Error e = sink_.Close();
    if (!e && written_ != path_) e = fs::Rename(written_, path_);
    return e;
  }

 private:
  // A row as the file takes it: once the file has the detail's columns, `detail` before the
  // row's line end.
  std::string line(std::string row, const Probe& detail) const {
    if (detail_) row.insert(row.size() - 2, CsvDetailColumns(detail));
    return row;
  }

  FileSink sink_;
  std::string path_;
  std::string written_;  // the file the rows go to
  bool detail_ = false;
  platform::Writer& err_;
};

int runOne(Command& c, Millis now, int64_t utcOffsetSeconds, platform::Writer& out,
           platform::Writer& err) {
  std::vector<std::string> warnings;
  // A span back from now needs only the files that can hold it: the current one and the
  // backups rotated since.
  std::vector<InputFile> files =
      CollectInputs(c.inputs, warnings, c.sinceBack ? c.options.since : std::nullopt);
  if (files.empty()) {
    for (const std::string& w : warnings) say(err, "dravlik-report: " + w + "\n");
    say(err, "dravlik-report: no log files found (dravlik.log or its backups)\n");
    return 2;
  }
  CsvFile csv(c.csvPath, err);
  std::function<void(const Probe&)> sink;
  if (!c.csvPath.empty()) {
    if (platform::Error e = csv.Open()) {
      say(err, fmt::format("dravlik-report: {}\n", e));
      return 2;
    }
    sink = [&](const Probe& p) { csv.Row(p); };
  }
  // The recent counts end at now: what the Prometheus output's short-window gauges show.
  c.options.now = now;
  c.options.utcOffsetSeconds = utcOffsetSeconds;
  Report report = AnalyzeFiles(files, c.options, sink, std::move(warnings));

  int status = report.Incomplete() ? 1 : 0;
  if (report.records == 0) say(err, "dravlik-report: the files read hold no log records\n");
  if (!c.csvPath.empty()) {
    if (platform::Error e = csv.Finish(report.coverage.gaps)) {
      say(err, fmt::format("dravlik-report: writing {}: {}\n", c.csvPath, e));
      status = 2;
    }
  }
  if (!c.htmlPath.empty() && !writeOrSay(c.htmlPath, RenderHtml(report), false, err)) status = 2;
  std::string text = c.format == "json"         ? RenderJson(report)
                     : c.format == "prometheus" ? RenderPrometheus(report, utcOffsetSeconds)
                                                : RenderText(report);
  return emit(text, c.outputPath, out, err) ? status : 2;
}

}  // namespace

int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err) {
  return Run(args, out, err, LocalNow(), platform::InLocal(platform::Now()).utcOffsetSeconds);
}

int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err,
        Millis now, int64_t utcOffsetSeconds) {
  platform::Result<Command> c = ParseCommand(args, now);
  if (!c.ok()) return usageError(err, c.error());
  if (c->help) {
    say(out, Usage());
    return 0;
  }
  if (platform::Error e = CheckCommand(*c)) return usageError(err, e);
  return c->fleet ? runFleet(*c, now, utcOffsetSeconds, out, err)
                  : runOne(*c, now, utcOffsetSeconds, out, err);
}

}  // namespace report
