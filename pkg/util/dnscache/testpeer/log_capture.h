#pragma once

// Captures the records written through the standard logger while it lives: the level is set to
// debug and every record is kept as (level, message). Restores the default text form, standard
// error and level info when it goes.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace dnscache::testpeer {

struct Record {
  platform::log::Level level;
  std::string message;
  friend bool operator==(const Record&, const Record&) = default;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    auto& log = platform::log::StandardLogger();
    log.SetFormatter(sink_);
    log.SetOutput(sink_);
    log.SetLevel(platform::log::Level::Debug);
  }
  ~LogCapture() {
    auto& log = platform::log::StandardLogger();
    log.SetFormatter(std::make_shared<platform::log::TextFormatter>());
    log.SetOutput(platform::Stderr());
    log.SetLevel(platform::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  // The messages of the records at the level, in order.
  std::vector<std::string> Messages(platform::log::Level level) const {
    std::vector<std::string> out;
    for (const Record& r : Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->records.clear();
  }

 private:
  // Formatter and output in one: Format keeps the record, Write accepts the (empty) bytes.
  struct Sink : platform::log::Formatter, platform::Writer {
    platform::Result<std::string_view> Format(platform::log::Entry& entry) override {
      std::lock_guard lock(mu);
      records.push_back({entry.GetLevel(), entry.Message()});
      return std::string_view();
    }
    platform::WriteResult Write(std::string_view p) override {
      return {static_cast<int64_t>(p.size()), {}};
    }
    mutable std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace dnscache::testpeer
