#pragma once

// The module's internal operations, for its own sources and its tests. Not part of the
// interface other modules use.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillorant/quillorant.h"

namespace quillorant {

// The extension of a path element: from its last "." to the end; empty when a separator
// (slash or backslash) or the start of the element comes first.
std::string_view extensionOf(std::string_view element);

// The backup path for the log file at name: its directory joined with <prefix>-<time><ext>,
// the time being currentTime() (local time when local, else UTC) as YYYY-MM-DDThh-mm-ss.mmm
// with the milliseconds truncated; ext is the last element's extension, prefix the rest.
std::string backupName(const std::string& name, bool local);

// Compresses src into dst (one gzip member, the mode of src) and removes src. On failure src
// stays and no partial dst is left behind.
platform::Error compressLogFile(const std::string& src, const std::string& dst);

// Newest first by the time stamp in the name.
bool byFormatTime(const logInfo& a, const logInfo& b);

// Reaches the Logger's internal operations from tests.
struct LoggerInternals {
  static int64_t max(const Logger& l) { return l.max(); }
  static std::string filename(const Logger& l) { return l.filename(); }
  static std::string dir(const Logger& l) { return l.dir(); }
  static int64_t getDay(const Logger& l, platform::Time t) { return l.getDay(t); }
  static std::pair<std::string, std::string> prefixAndExt(const Logger& l) {
    return l.prefixAndExt();
  }
  static platform::Result<std::vector<logInfo>> oldLogFiles(const Logger& l) {
    return l.oldLogFiles();
  }
  static platform::Error millRunOnce(Logger& l) { return l.millRunOnce(); }
  static platform::Error openNew(Logger& l) {
    std::lock_guard lock(l.mu_);
    return l.openNew();
  }
  static platform::Error rotate(Logger& l) {
    std::lock_guard lock(l.mu_);
    return l.rotate();
  }
  static bool fileOpen(Logger& l) {
    std::lock_guard lock(l.mu_);
    return l.file_.IsOpen();
  }
  static int64_t size(Logger& l) {
    std::lock_guard lock(l.mu_);
    return l.size_;
  }
  static int64_t day(Logger& l) {
    std::lock_guard lock(l.mu_);
    return l.day_;
  }
  static bool workerStarted(Logger& l) {
    std::lock_guard lock(l.millMu_);
    return l.millWorker_.joinable();
  }
  // Waits until no signal is pending and no pass is running; false when timeout passes first.
  static bool waitMillIdle(Logger& l, std::chrono::milliseconds timeout) {
    std::unique_lock lock(l.millMu_);
    return l.idleCv_.wait_for(lock, timeout, [&] { return !l.millSignal_ && !l.millBusy_; });
  }
};

}  // namespace quillorant
