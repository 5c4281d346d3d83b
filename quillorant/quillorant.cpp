#include "quillorant/quillorant.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "quillorant/internal.h"

namespace quillorant {

using platform::Error;
using platform::Time;
using platform::WriteResult;
namespace fs = platform::fs;

int64_t megabyte = 1024 * 1024;
std::function<Time()> currentTime = platform::Now;
std::function<platform::Result<fs::FileInfo>(const std::string&)> os_Stat = fs::Stat;

namespace {

constexpr uint32_t kAppendMode = 0644;
constexpr uint32_t kDirMode = 0755;
constexpr uint32_t kNewFileMode = 0600;

// How far openNew looks past a taken backup name before it gives up and replaces it.
constexpr int kBackupNameTries = 1000;

std::string backupNameAt(const std::string& name, Time t, bool local) {
  std::string base = fs::Base(name);
  std::string_view ext = extensionOf(base);
  std::string_view prefix = std::string_view(base).substr(0, base.size() - ext.size());
  platform::CivilTime c = local ? platform::InLocal(t) : platform::InUtc(t);
  std::string element =
      fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}{}", prefix, c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.nanosecond / 1'000'000, ext);
  return fs::Join(fs::Dir(name), element);
}

}  // namespace

std::string_view extensionOf(std::string_view element) {
  for (size_t i = element.size(); i > 0; --i) {
    char c = element[i - 1];
    if (c == '.') return element.substr(i - 1);
    if (c == '/' || c == '\\') break;
  }
  return {};
}

std::string backupName(const std::string& name, bool local) {
  return backupNameAt(name, currentTime(), local);
}

Logger::~Logger() {
  {
    std::lock_guard lock(millMu_);
    millStop_ = true;
  }
  millCv_.notify_all();
  if (millWorker_.joinable()) millWorker_.join();
}

WriteResult Logger::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  const int64_t writeLen = static_cast<int64_t>(p.size());
  if (writeLen > max()) {
    return {0, Error::Format("write length {} exceeds maximum file size {}", writeLen, max())};
  }
  if (!file_.IsOpen()) {
    if (Error err = openExistingOrNew(writeLen)) return {0, err};
  }
  // Strictly greater: a write that fills the file exactly still goes into it.
  if (size_ + writeLen > max()) {
    if (Error err = rotate()) return {0, err};
  }
  if (Daily) {
    int64_t day = getDay(currentTime());
    if (day != day_) {
      if (Error err = rotate()) return {0, err};
    }
    day_ = day;
  }
  WriteResult r = file_.Write(p);
  size_ += r.n;
  return r;
}

platform::Error Logger::Flush() {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return {};
  return file_.Sync();
}

platform::Error Logger::Close() {
  std::lock_guard lock(mu_);
  return close();
}

int64_t Logger::max() const {
  const int64_t units = MaxSize != 0 ? MaxSize : 100;
  int64_t bytes;
  if (__builtin_mul_overflow(units, megabyte, &bytes)) {
    // A size beyond the counter's range is no limit at all (or, if negative, refuses all).
    return (units > 0) == (megabyte > 0) ? std::numeric_limits<int64_t>::max()
                                         : std::numeric_limits<int64_t>::min();
  }
  return bytes;
}

std::string Logger::filename() const {
  if (!Filename.empty()) return Filename;
  return fs::Join(fs::TempDir(), fs::Base(fs::ArgZero()) + "-quillorant.log");
}

std::string Logger::dir() const { return fs::Dir(filename()); }

int64_t Logger::getDay(Time t) const {
  return LocalTime ? platform::InLocal(t).yearDay : platform::InUtc(t).yearDay;
}

platform::Error Logger::openExistingOrNew(int64_t writeLen) {
  mill();
  const std::string name = filename();
  auto info = os_Stat(name);
  if (!info.ok()) {
    if (fs::IsNotExist(info.error())) return openNew();
    return Error::Wrap(info.error(), "error getting log file info");
  }
  // Greater than or equal here, against strictly greater in Write.
  if (info->size + writeLen >= max()) return rotate();
  auto f = fs::File::Open(name, fs::OpenFlags::WriteOnly | fs::OpenFlags::Append, kAppendMode);
  if (!f.ok()) return openNew();
  file_ = std::move(*f);
  size_ = info->size;
  day_ = getDay(info->modTime);
  return {};
}

// The backup name for a rotation now. When that name, or its compressed twin, is already taken
// (two rotations within one millisecond), the time stamp is moved on a millisecond at a time,
// so that a rotation never replaces an earlier backup.
std::string Logger::freeBackupName(const std::string& name) const {
  Time t = currentTime();
  std::string candidate = backupNameAt(name, t, LocalTime);
  for (int i = 0; i < kBackupNameTries; ++i) {
    if (!os_Stat(candidate).ok() && !os_Stat(candidate + ".gz").ok()) break;
    t += std::chrono::milliseconds(1);
    candidate = backupNameAt(name, t, LocalTime);
  }
  return candidate;
}

platform::Error Logger::openNew() {
  if (Error err = fs::MkdirAll(dir(), kDirMode)) {
    return Error::Wrap(err, "can't make directories for new logfile");
  }
  const std::string name = filename();
  uint32_t mode = kNewFileMode;
  auto info = os_Stat(name);
  if (info.ok()) {
    mode = info->mode;
    if (Error err = fs::Rename(name, freeBackupName(name))) {
      return Error::Wrap(err, "can't rename log file");
    }
  } else if (!fs::IsNotExist(info.error())) {
    // Without knowing whether the file is there, truncating could destroy it.
    return Error::Wrap(info.error(), "error getting log file info");
  }
  auto f = fs::File::Open(
      name, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, mode);
  if (!f.ok()) return Error::Wrap(f.error(), "can't open new logfile");
  file_ = std::move(*f);
  size_ = 0;
  day_ = getDay(currentTime());
  return {};
}

platform::Error Logger::rotate() {
  if (Error err = close()) return err;
  if (Error err = openNew()) return err;
  mill();
  return {};
}

platform::Error Logger::close() {
  if (!file_.IsOpen()) return {};
  return file_.Close();
}

}  // namespace quillorant
