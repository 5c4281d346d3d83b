#pragma once

// The structured logger: one process-wide standard logger with a level, a replaceable formatter
// and a replaceable output. Records below the level are dropped before their message is built;
// the rest are formatted outside the logger's lock and written to the output in one write under
// it, so lines from concurrent threads never mix.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "platform/errors/errors.h"
#include "platform/format/format.h"
#include "platform/io/io.h"
#include "platform/time/clock.h"

namespace platform::log {

// Levels, most severe first. Numbers above Trace are representable but have no name.
enum class Level : uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; an error for any other number.
Result<std::string_view> LevelName(Level level);

// The seven names in any letter case, and "warn" for Warning. Other text is an error whose
// message quotes it: not a valid level: "verbose".
Result<Level> ParseLevel(std::string_view text);

// Field values are kept in their printed form ({fmt} "{}" with the program's formatters), so
// both formatters print them the same way. Sorted by key.
using Fields = std::map<std::string, std::string, std::less<>>;

class Logger;

// Adds the level-named log calls to Logger and Entry. Derived provides IsLevelEnabled(Level)
// and Log(Level, std::string message).
template <typename Derived>
class LevelCalls {
 public:
  // Builds the message with {fmt} only when the level is enabled.
  template <typename... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!self().IsLevelEnabled(level)) return;
    self().Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::Error, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::Warning, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::Debug, f, std::forward<Args>(args)...);
  }
  void Error(std::string_view msg) const { logText(Level::Error, msg); }
  void Warn(std::string_view msg) const { logText(Level::Warning, msg); }
  void Info(std::string_view msg) const { logText(Level::Info, msg); }
  void Debug(std::string_view msg) const { logText(Level::Debug, msg); }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  void logText(Level level, std::string_view msg) const {
    if (self().IsLevelEnabled(level)) self().Log(level, std::string(msg));
  }
};

// A record in the making: fields, time, level, message and the buffer a formatter writes into.
// WithField / WithFields / WithTime return a new entry and leave this one unchanged.
class Entry : public LevelCalls<Entry> {
 public:
  explicit Entry(const Logger& logger) : logger_(&logger) {}

  template <typename T>
  Entry WithField(std::string key, const T& value) const {
    return WithFields(Fields{{std::move(key), fmt::format("{}", value)}});
  }
  // Adds the fields; a new value replaces an old one of the same key.
  Entry WithFields(const Fields& fields) const;
  Entry WithTime(Time t) const;

  bool IsLevelEnabled(Level level) const;
  // Logs the message at the level (when enabled): the time is read now unless set.
  void Log(Level level, std::string message) const;

  const Fields& Data() const { return data_; }
  // The entry's time: set by WithTime, or read when the record is logged.
  Time GetTime() const { return time_.value_or(Time{}); }
  Level GetLevel() const { return level_; }
  const std::string& Message() const { return message_; }
  // The buffer a formatter appends the record to: the one the logger handed over, or the
  // entry's own when it was given none.
  std::string& Buffer() { return buffer_ ? *buffer_ : ownBuffer_; }

  // For formatters' tests and for building records by hand.
  Entry& SetLevel(Level l) { return level_ = l, *this; }
  Entry& SetMessage(std::string m) { return message_ = std::move(m), *this; }
  Entry& SetBuffer(std::string* b) { return buffer_ = b, *this; }

 private:
  const Logger* logger_;
  Fields data_;
  std::optional<Time> time_;
  Level level_ = Level::Panic;
  std::string message_;
  std::string* buffer_ = nullptr;
  std::string ownBuffer_;
};

// Turns an entry into the bytes of one record. Format may be called from many threads at once.
class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record to entry.Buffer() and returns the appended bytes, which stay valid until
  // the record has been written.
  virtual Result<std::string_view> Format(Entry& entry) = 0;
};

// The default text form: time="<RFC 3339, local offset>" level=<name> msg=<message> then the
// fields sorted by key, space-separated, ending "\n". A value with any character other than
// ASCII letters, digits and - . _ / @ ^ + is double-quoted with escapes.
class TextFormatter : public Formatter {
 public:
  Result<std::string_view> Format(Entry& entry) override;
};

class Logger : public LevelCalls<Logger> {
 public:
  // Level info, the default text form, standard error.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetFormatter(std::shared_ptr<Formatter> formatter);  // under the lock
  void SetOutput(std::shared_ptr<Writer> output);           // under the lock
  void SetLevel(Level level);                               // one atomic store
  Level GetLevel() const;
  bool IsLevelEnabled(Level level) const { return GetLevel() >= level; }

  // Where the logger reports its own failures ("Failed to write to log, ..."): standard error.
  // Replaceable so tests can read the reports.
  void SetErrorOutput(std::shared_ptr<Writer> errors);

  template <typename T>
  Entry WithField(std::string key, const T& value) {
    return Entry(*this).WithField(std::move(key), value);
  }
  Entry WithFields(const Fields& fields) { return Entry(*this).WithFields(fields); }
  Entry WithTime(Time t) { return Entry(*this).WithTime(t); }

  void Log(Level level, std::string message) const { Entry(*this).Log(level, std::move(message)); }

 private:
  friend class Entry;
  // Formats the entry outside the lock, then writes it under the lock.
  void write(Entry& entry) const;

  std::atomic<uint32_t> level_;
  mutable std::mutex mu_;
  std::shared_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> output_;
  std::shared_ptr<Writer> errors_;
};

// The process-wide standard logger, made on first use.
Logger& StandardLogger();

}  // namespace platform::log
