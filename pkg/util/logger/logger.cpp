#include "pkg/util/logger/logger.h"

#include <iterator>

#include <fmt/format.h>

namespace logger {

using platform::log::Level;

platform::Result<std::string_view> LogFormatter::Format(platform::log::Entry& entry) {
  std::string& out = entry.Buffer();
  size_t start = out.size();
  platform::CivilTime t = platform::InLocal(entry.GetTime());
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}  [",
                 t.year, t.month, t.day, t.hour, t.minute, t.second, t.nanosecond / 1'000'000);
  auto name = platform::log::LevelName(entry.GetLevel());
  out += name.ok() ? *name : "unknown";
  out += "]  ";
  out += entry.Message();
  const auto& fields = entry.Data();
  if (!fields.empty()) {
    out += "  |  ";
    bool first = true;
    for (const auto& [key, value] : fields) {
      if (!first) out += ',';
      first = false;
      out += key;
      out += '=';
      out += value;
    }
  }
  out += "\r\n";
  return std::string_view(out).substr(start);
}

RotateOutput SetRotateOutput(platform::log::Logger& l, std::string fileName, std::string_view level,
                             int64_t size, int64_t count) {
  return SetRotateOutputTo(l, std::move(fileName), level, size, count, platform::Stdout());
}

RotateOutput SetRotateOutputTo(platform::log::Logger& l, std::string fileName,
                               std::string_view level, int64_t size, int64_t count,
                               std::shared_ptr<platform::Writer> console) {
  auto rotating = std::make_shared<quillorant::Logger>();
  rotating->Filename = std::move(fileName);
  // Zero or below means "use the default", never "no limit".
  rotating->MaxSize = size >= 1 ? size : 10;
  rotating->MaxBackups = count >= 1 ? count : 20;
  rotating->LocalTime = true;
  rotating->Daily = true;
  rotating->MaxAge = 0;
  rotating->Compress = false;

  l.SetFormatter(std::make_shared<LogFormatter>());
  auto output = std::make_shared<platform::MultiWriter>(
      std::vector<std::shared_ptr<platform::Writer>>{rotating, std::move(console)});
  l.SetOutput(output);
  SetLogLevel(l, level);
  return {output, rotating};
}

void SetLogLevel(platform::log::Logger& l, std::string_view level) {
  auto parsed = platform::log::ParseLevel(level);
  Level lvl = Level::Info;
  if (parsed.ok()) {
    lvl = *parsed;
  } else {
    platform::log::StandardLogger().Warnf("parse level failed, use [info] level: {}",
                                          parsed.error());
  }
  l.SetLevel(lvl);
}

}  // namespace logger
