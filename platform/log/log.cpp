#include "platform/log/log.h"

#include <array>

#include <fmt/format.h>

#include "platform/text/strings.h"

namespace platform::log {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// The default text form quotes any value holding a character outside this set.
bool needsQuoting(std::string_view text) {
  for (char ch : text) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '.' || ch == '_' || ch == '/' || ch == '@' || ch == '^' ||
                 ch == '+';
    if (!plain) return true;
  }
  return false;
}

void appendKeyValue(std::string& out, size_t lineStart, std::string_view key,
                    std::string_view value) {
  if (out.size() > lineStart) out += ' ';
  out += key;
  out += '=';
  if (needsQuoting(value)) {
    out += Quote(value);
  } else {
    out += value;
  }
}

}  // namespace

Result<std::string_view> LevelName(Level level) {
  auto n = static_cast<uint32_t>(level);
  if (n < kLevelNames.size()) return kLevelNames[n];
  return Error::Format("not a valid level: {}", n);
}

Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = platform::text::ToLower(text);
  if (lower == "warn") return Level::Warning;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return Error::New("not a valid level: " + Quote(text));
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [key, value] : fields) e.data_.insert_or_assign(key, value);
  return e;
}

Entry Entry::WithTime(Time t) const {
  Entry e = *this;
  e.time_ = t;
  return e;
}

bool Entry::IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }

void Entry::Log(Level level, std::string message) const {
  if (!logger_->IsLevelEnabled(level)) return;
  Entry e = *this;
  if (!e.time_) e.time_ = Now();
  e.level_ = level;
  e.message_ = std::move(message);
  logger_->write(e);
}

Result<std::string_view> TextFormatter::Format(Entry& entry) {
  std::string& out = entry.Buffer();
  size_t start = out.size();
  appendKeyValue(out, start, "time", FormatRFC3339(InLocal(entry.GetTime())));
  auto name = LevelName(entry.GetLevel());
  appendKeyValue(out, start, "level", name.ok() ? *name : "unknown");
  if (!entry.Message().empty()) appendKeyValue(out, start, "msg", entry.Message());
  for (const auto& [key, value] : entry.Data()) appendKeyValue(out, start, key, value);
  out += '\n';
  return std::string_view(out).substr(start);
}

Logger::Logger()
    : level_(static_cast<uint32_t>(Level::Info)),
      formatter_(std::make_shared<TextFormatter>()),
      output_(Stderr()),
      errors_(Stderr()) {}

namespace {

// Puts next in slot under mu. The old value is released after the lock, when next (holding it
// by then) goes out of scope, so that its destructor may log or set the logger up again.
template <typename T>
void replaceUnder(std::mutex& mu, std::shared_ptr<T>& slot, std::shared_ptr<T> next) {
  std::lock_guard lock(mu);
  std::swap(slot, next);
}

}  // namespace

void Logger::SetFormatter(std::shared_ptr<Formatter> formatter) {
  replaceUnder(mu_, formatter_, std::move(formatter));
}

void Logger::SetOutput(std::shared_ptr<Writer> output) {
  replaceUnder(mu_, output_, std::move(output));
}

void Logger::SetErrorOutput(std::shared_ptr<Writer> errors) {
  replaceUnder(mu_, errors_, std::move(errors));
}

void Logger::SetLevel(Level level) {
  level_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
}

Level Logger::GetLevel() const {
  return static_cast<Level>(level_.load(std::memory_order_relaxed));
}

void Logger::write(Entry& entry) const {
  // Each thread reuses one buffer, emptied for every record.
  thread_local std::string buffer;
  buffer.clear();
  entry.SetBuffer(&buffer);

  std::shared_ptr<Formatter> formatter;
  std::shared_ptr<Writer> errors;
  {
    std::lock_guard lock(mu_);
    formatter = formatter_;
    errors = errors_;
  }
  Result<std::string_view> bytes = formatter->Format(entry);
  if (!bytes.ok()) {
    errors->Write(fmt::format("Failed to obtain reader, {}\n", bytes.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    WriteResult r = output_->Write(*bytes);
    if (r.err) errors_->Write(fmt::format("Failed to write to log, {}\n", r.err));
  }
  // One large record (a response body of up to a mebibyte) must not stay allocated for the
  // thread's lifetime: a buffer grown past the usual record size is given back.
  constexpr size_t kKeptCapacity = 64 * 1024;
  if (buffer.capacity() > kKeptCapacity) std::string().swap(buffer);
}

Logger& StandardLogger() {
  static Logger logger;
  return logger;
}

}  // namespace platform::log
