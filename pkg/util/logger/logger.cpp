#include "pkg/util/logger/logger.h"

#include <iterator>

#include <fmt/format.h>

namespace logger {

using platform::log::Level;

namespace {

// The logger's output: the file first, then the console's queue, which takes the record also
// when the file has refused it (the console is then its only copy). Returns the file's outcome.
class FileThenConsole : public platform::Writer {
 public:
  FileThenConsole(std::shared_ptr<platform::Writer> file, std::shared_ptr<platform::Writer> console)
      : file_(std::move(file)), console_(std::move(console)) {}

  platform::WriteResult Write(std::string_view p) override {
    platform::WriteResult r = file_->Write(p);
    console_->Write(p);
    // A write can take fewer bytes than it was given without an error: 25 of 40 becomes "short
    // write" here, while an error from the file keeps its own text. The console's result has no
    // influence.
    if (!r.err && r.n != static_cast<int64_t>(p.size())) {
      r.err = platform::Error::New("short write");
    }
    return r;
  }

 private:
  std::shared_ptr<platform::Writer> file_;
  std::shared_ptr<platform::Writer> console_;
};

// "console missed <n> records" in the line form, at warning, timed now. Only formatted, never
// logged: the file has every record, so this one is for the console alone.
std::string missedRecord(int64_t missed) {
  platform::log::Entry e =
      platform::log::Entry(platform::log::StandardLogger()).WithTime(platform::Now());
  e.SetLevel(Level::Warning).SetMessage(fmt::format("console missed {} records", missed));
  LogFormatter formatter;
  auto line = formatter.Format(e);
  // The view points into the entry's buffer, so the text is copied before e goes out of scope; a
  // failed format yields an empty string.
  return line.ok() ? std::string(*line) : std::string();
}

}  // namespace

void AppendLine(std::string& out, const platform::CivilTime& t, Level level,
                std::string_view message, const platform::log::Fields& fields) {
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}  [",
                 t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond / 1'000'000);
  auto name = platform::log::LevelName(level);
  out += name.ok() ? *name : "unknown";
  out += "]  ";
  out += message;
  if (!fields.empty()) {
    out += "  |  ";
    bool first = true;
    auto put = [&](std::string_view key, std::string_view value) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += '=';
      out += value;
    };
    // The probe's id and took lead, where readers of the log look for them; the rest follow
    // in key order.
    const auto id = fields.find(kLeadingFields[0]);
    const auto took = fields.find(kLeadingFields[1]);
    if (id != fields.end()) put(id->first, id->second);
    if (took != fields.end()) put(took->first, took->second);
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it != id && it != took) put(it->first, it->second);
    }
  }
  out += "\r\n";
}

platform::Result<std::string_view> LogFormatter::Format(platform::log::Entry& entry) {
  std::string& out = entry.Buffer();
  // The buffer may already hold text; with 10 bytes in it, the returned view starts at byte 10.
  // The view holds only as long as the buffer is left unchanged.
  size_t start = out.size();
  AppendLine(out, platform::InLocal(entry.GetTime()), entry.GetLevel(), entry.Message(),
             entry.Data());
  return std::string_view(out).substr(start);
}

RotateOutput SetRotateOutput(platform::log::Logger& l, std::string fileName, std::string_view level,
                             int64_t size, int64_t count) {
  return SetRotateOutputTo(l, std::move(fileName), level, size, count, platform::Stdout());
}

RotateOutput SetRotateOutputTo(platform::log::Logger& l, std::string fileName,
                               std::string_view level, int64_t size, int64_t count,
                               std::shared_ptr<platform::Writer> console,
                               std::shared_ptr<platform::Writer> errors, size_t consoleQueueBytes) {
  auto rotating = std::make_shared<quillorant::Logger>();
  rotating->Filename = std::move(fileName);
  // Zero or below means "use the default", never "no limit".
  rotating->MaxSize = size >= 1 ? size : 10;
  rotating->MaxBackups = count >= 1 ? count : 20;
  rotating->LocalTime = true;
  rotating->Daily = true;
  rotating->MaxAge = 0;
  rotating->Compress = false;
  // Every record ends with CR LF; one that a kill cut is cut off when the file is next opened.
  rotating->RecordEnd = "\r\n";

  l.SetFormatter(std::make_shared<LogFormatter>());
  auto queue = std::make_shared<platform::QueuedWriter>(std::move(console), consoleQueueBytes,
                                                        missedRecord, std::move(errors));
  auto output = std::make_shared<FileThenConsole>(rotating, queue);
  l.SetOutput(output);
  SetLogLevel(l, level);
  return {output, rotating, queue};
}

void SetLogLevel(platform::log::Logger& l, std::string_view level) {
  auto parsed = platform::log::ParseLevel(level);
  Level lvl = Level::Info;
  if (parsed.ok()) {
    lvl = *parsed;
  } else {
    // Goes to the standard logger, not to l, and before l's level changes.
    platform::log::StandardLogger().Warnf("parse level failed, use [info] level: {}",
                                          parsed.error());
  }
  l.SetLevel(lvl);
}

}  // namespace logger
