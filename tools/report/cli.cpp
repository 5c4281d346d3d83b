// The command line of dravlik-report.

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
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/outputs.h"
#include "tools/report/pipeline.h"
#include "tools/report/report.h"

namespace report {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kUsage =
    "Usage: dravlik-report [options] [file or directory ...]\n"
    "       dravlik-report --fleet [options] DIR[=+HH:MM] ...\n"
    "Reads dravlik.log and its backups (\".gz\" included) in the working directory, or the\n"
    "files and directories given, and reports availability, outages and failures.\n"
    "  --format text|json|prometheus\n"
    "                      the report on standard output (default text); prometheus: the\n"
    "                      text exposition format for node_exporter's textfile collector\n"
    "  --output FILE       write the report to FILE (through FILE.tmp and a rename) instead\n"
    "  --csv FILE          also write one row per probe to FILE\n"
    "  --html FILE         also write a self-contained HTML page with the time line to FILE\n"
    "  --since TIME        only probes that began at or after TIME (local time,\n"
    "                      YYYY-MM-DD[ HH:MM[:SS[.mmm]]]), or within a span back from now\n"
    "                      (5m, 1h): then only the files that can hold that span are read\n"
    "  --until TIME        only probes that began at or before TIME, or a span back from now\n"
    "  --bucket DURATION   the time line's cell width (e.g. 5m, 1h; default: from the span)\n"
    "  --fleet             each DIR is one machine's folder, named by the folder; =+HH:MM\n"
    "                      gives the zone of its log's times (default +00:00). Reports each\n"
    "                      machine and the outages they share, in UTC (text, json, --html)\n"
    "Tasks are counted by their connect limit (each run's task records), not by letter.\n"
    "Percentiles: nearest rank, within 0.5% of it (four significant digits).\n"
    "Not monitored: between runs; inside a run where no record came for longer than the\n"
    "request limit (10s) plus the run's interval plus 5s; where the clock stepped back.\n"
    "Availability counts finished probes; the availability over monitored time counts the\n"
    "time outside outages and outside the stretches not monitored.\n"
    "Exit status: 0 when everything was read; 1 when something was skipped (lines that are\n"
    "not records, unreadable files, a cut .gz); 2 for a usage error, no input, or an output\n"
    "file that cannot be written; 3 for an internal failure.\n";

// Buffers writes to a file; the first failure is kept and later writes are dropped.
class FileSink {
 public:
  platform::Error Open(const std::string& path) {
    auto f = fs::File::Open(
        path, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, 0644);
    if (!f.ok()) return f.error();
    file_ = std::move(*f);
    return {};
  }
  void Write(std::string_view s) {
    buf_ += s;
    if (buf_.size() >= (1 << 16)) flush();
  }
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
    buf_.clear();
  }
  fs::File file_;
  std::string buf_;
  platform::Error err_;
};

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
  if (e && atomically) (void)fs::Remove(target);
  return e;
}

// The report to standard output, or to the --output file. False when the file failed.
bool emit(std::string_view text, const std::string& outputPath, platform::Writer& out,
          platform::Writer& err) {
  if (outputPath.empty()) {
    say(out, text);
    return true;
  }
  if (platform::Error e = writeWhole(outputPath, text, true)) {
    say(err, fmt::format("dravlik-report: writing {}: {}\n", outputPath, e));
    return false;
  }
  return true;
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

}  // namespace

int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err) {
  return Run(args, out, err, LocalNow(), platform::InLocal(platform::Now()).utcOffsetSeconds);
}

int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err,
        Millis now, int64_t utcOffsetSeconds) {
  Options options;
  std::string format = "text", csvPath, htmlPath, outputPath;
  bool fleet = false;
  std::optional<Millis> sinceBack;  // a relative --since: the span back from now
  std::vector<std::string> inputs;
  auto usageError = [&](const std::string& message) {
    say(err, "dravlik-report: " + message + "\n");
    say(err, kUsage);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") {
      inputs.insert(inputs.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      inputs.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help" || a == "-help") {
      say(out, kUsage);
      return 0;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "fleet" && !hasValue) {
      fleet = true;
      continue;
    }
    if (name != "format" && name != "csv" && name != "html" && name != "since" && name != "until" &&
        name != "bucket" && name != "output") {
      return usageError("unknown option " + a);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usageError("option --" + name + " needs a value");
      value = args[++i];
    }
    if (name == "format") {
      if (value == "html" || value == "csv") {
        return usageError(fmt::format("--format {} is a file: use --{} FILE", value, value));
      }
      if (value != "text" && value != "json" && value != "prometheus") {
        return usageError(
            "--format is text, json or prometheus (--html FILE and --csv FILE "
            "write the page and the rows)");
      }
      format = value;
    } else if (name == "output") {
      outputPath = value;
    } else if (name == "csv") {
      csvPath = value;
    } else if (name == "html") {
      htmlPath = value;
    } else if (name == "since") {
      auto t = ParseSinceArg(value, now);
      if (!t.ok()) return usageError(t.error().Message());
      options.since = *t;
      if (!ParseTimeArg(value).ok()) sinceBack = now - *t;
    } else if (name == "until") {
      auto t = ParseSinceArg(value, now);
      if (!t.ok()) return usageError(t.error().Message());
      options.until = *t;
    } else {
      auto d = platform::ParseDuration(value);
      if (!d.ok() || d->Nanoseconds() < 1'000'000) {
        return usageError(
            fmt::format("invalid --bucket \"{}\": want a duration of 1ms or more", value));
      }
      options.bucket = *d;
    }
  }

  if (options.since && options.until && *options.since > *options.until) {
    return usageError(fmt::format("--since {} is after --until {}", FormatStamp(*options.since),
                                  FormatStamp(*options.until)));
  }
  if (fleet) {
    if (!csvPath.empty()) return usageError("--csv is for one machine's logs, not --fleet");
    if (format == "prometheus") return usageError("--format prometheus is for one machine's logs");
    if (inputs.empty()) return usageError("--fleet needs one folder per machine");
    Fleet f;
    for (const std::string& in : inputs) {
      auto m = ParseMachineArg(in);
      if (!m.ok()) return usageError(m.error().Message());
      f.machines.push_back(std::move(*m));
    }
    onTwoCores(f.machines.size(), [&](size_t i) {
      Machine& m = f.machines[i];
      Options mine = options;
      mine.utcOffsetSeconds = m.utcOffsetSeconds;
      // A span back from now ends at now in that machine's zone.
      if (sinceBack)
        mine.since = now - utcOffsetSeconds * 1000 + m.utcOffsetSeconds * 1000 - *sinceBack;
      std::vector<std::string> warnings;
      std::vector<InputFile> files =
          CollectInputs({m.dir}, warnings, sinceBack ? mine.since : std::nullopt);
      if (files.empty()) warnings.push_back("no log files found (dravlik.log or its backups)");
      m.report = AnalyzeFiles(files, mine, {}, std::move(warnings));
    });
    Correlate(f);
    int status = f.Incomplete() ? 1 : 0;
    if (!htmlPath.empty()) {
      if (platform::Error e = writeWhole(htmlPath, RenderFleetHtml(f), false)) {
        say(err, fmt::format("dravlik-report: writing {}: {}\n", htmlPath, e));
        status = 2;
      }
    }
    std::string text = format == "json" ? RenderFleetJson(f) : RenderFleetText(f);
    return emit(text, outputPath, out, err) ? status : 2;
  }

  std::vector<std::string> warnings;
  // A span back from now needs only the files that can hold it: the current one and the
  // backups rotated since.
  std::vector<InputFile> files =
      CollectInputs(inputs, warnings, sinceBack ? options.since : std::nullopt);
  if (files.empty()) {
    for (const std::string& w : warnings) say(err, "dravlik-report: " + w + "\n");
    say(err, "dravlik-report: no log files found (dravlik.log or its backups)\n");
    return 2;
  }

  FileSink csv;
  if (!csvPath.empty()) {
    if (platform::Error e = csv.Open(csvPath)) {
      say(err, fmt::format("dravlik-report: {}\n", e));
      return 2;
    }
    csv.Write(CsvHeader());
  }
  std::function<void(const Probe&)> sink;
  // The detail's columns only when the log holds detail: from the first probe with detail on,
  // the rows go to "<csv>.tmp", which starts with the rows written so far given those columns.
  bool csvDetail = false;
  std::string csvWritten;  // the file the rows go to
  // A row as the file takes it: once the file has the detail's columns, `detail` before the
  // row's line end.
  auto csvLine = [&](std::string row, const Probe& detail) {
    if (csvDetail) row.insert(row.size() - 2, CsvDetailColumns(detail));
    return row;
  };
  if (!csvPath.empty()) {
    csvWritten = csvPath;
    sink = [&](const Probe& p) {
      if (!csvDetail && !p.detail.empty()) {
        csvDetail = true;
        csvWritten = csvPath + ".tmp";
        if (platform::Error e = WidenCsvFile(csv, csvPath, csvWritten)) {
          say(err, fmt::format("dravlik-report: writing {}: {}\n", csvWritten, e));
        }
      }
      csv.Write(csvLine(CsvRow(p), p));
    };
  }
  // The recent counts end at now: what the Prometheus output's short-window gauges show.
  options.now = now;
  options.utcOffsetSeconds = utcOffsetSeconds;
  Report report = AnalyzeFiles(files, options, sink, std::move(warnings));

  int status = report.Incomplete() ? 1 : 0;
  if (report.records == 0) say(err, "dravlik-report: the files read hold no log records\n");
  if (!csvPath.empty()) {
    // A gap's row has the detail's columns empty, as a probe without detail.
    for (const Gap& g : report.coverage.gaps) csv.Write(csvLine(CsvGapRow(g), Probe{}));
    platform::Error e = csv.Close();
    if (!e && csvWritten != csvPath) e = fs::Rename(csvWritten, csvPath);
    if (e) {
      say(err, fmt::format("dravlik-report: writing {}: {}\n", csvPath, e));
      status = 2;
    }
  }
  if (!htmlPath.empty()) {
    if (platform::Error e = writeWhole(htmlPath, RenderHtml(report), false)) {
      say(err, fmt::format("dravlik-report: writing {}: {}\n", htmlPath, e));
      status = 2;
    }
  }
  std::string text = format == "json"         ? RenderJson(report)
                     : format == "prometheus" ? RenderPrometheus(report, utcOffsetSeconds)
                                              : RenderText(report);
  return emit(text, outputPath, out, err) ? status : 2;
}

}  // namespace report
