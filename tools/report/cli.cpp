// The command line of dravlik-report.

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "tools/report/report.h"

namespace report {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kUsage =
    "Usage: dravlik-report [options] [file or directory ...]\n"
    "Reads dravlik.log and its backups (\".gz\" included) in the working directory, or the\n"
    "files and directories given, and reports availability, outages and failures.\n"
    "  --format text|json  the report on standard output (default text)\n"
    "  --csv FILE          also write one row per probe to FILE\n"
    "  --html FILE         also write a self-contained HTML page with the time line to FILE\n"
    "  --since TIME        only probes that began at or after TIME (local time,\n"
    "                      YYYY-MM-DD[ HH:MM[:SS[.mmm]]])\n"
    "  --until TIME        only probes that began at or before TIME\n"
    "  --bucket DURATION   the time line's cell width (e.g. 5m, 1h; default: from the span)\n"
    "Exit status: 0 all read, 1 something skipped, 2 usage error, no input or output failure.\n";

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

}  // namespace

int Run(const std::vector<std::string>& args, platform::Writer& out, platform::Writer& err) {
  Options options;
  std::string format = "text", csvPath, htmlPath;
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
    if (name != "format" && name != "csv" && name != "html" && name != "since" && name != "until" &&
        name != "bucket") {
      return usageError("unknown option " + a);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return usageError("option --" + name + " needs a value");
      value = args[++i];
    }
    if (name == "format") {
      if (value != "text" && value != "json") return usageError("--format is text or json");
      format = value;
    } else if (name == "csv") {
      csvPath = value;
    } else if (name == "html") {
      htmlPath = value;
    } else if (name == "since" || name == "until") {
      auto t = ParseTimeArg(value);
      if (!t.ok()) return usageError(t.error().Message());
      (name == "since" ? options.since : options.until) = *t;
    } else {
      auto d = platform::ParseDuration(value);
      if (!d.ok() || d->Nanoseconds() < 1'000'000) {
        return usageError(
            fmt::format("invalid --bucket \"{}\": want a duration of 1ms or more", value));
      }
      options.bucket = *d;
    }
  }

  std::vector<std::string> warnings;
  std::vector<InputFile> files = CollectInputs(inputs, warnings);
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
  if (!csvPath.empty()) sink = [&csv](const Probe& p) { csv.Write(CsvRow(p)); };

  Analyzer analyzer(options, sink);
  RecordReader reader([&analyzer](const Record& r) { analyzer.Add(r); });
  std::vector<std::string> names;
  for (const InputFile& f : files) {
    ReadFile(f, reader, warnings);
    names.push_back(f.path);
  }
  Report report = analyzer.Finish(reader, std::move(names), std::move(warnings));

  int status = report.Incomplete() ? 1 : 0;
  if (!csvPath.empty()) {
    if (platform::Error e = csv.Close()) {
      say(err, fmt::format("dravlik-report: writing {}: {}\n", csvPath, e));
      status = 2;
    }
  }
  if (!htmlPath.empty()) {
    FileSink html;
    platform::Error e = html.Open(htmlPath);
    if (!e) {
      html.Write(RenderHtml(report));
      e = html.Close();
    }
    if (e) {
      say(err, fmt::format("dravlik-report: writing {}: {}\n", htmlPath, e));
      status = 2;
    }
  }
  say(out, format == "json" ? RenderJson(report) : RenderText(report));
  return status;
}

}  // namespace report
