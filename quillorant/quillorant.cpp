#include "quillorant/quillorant.h"

#include <algorithm>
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

// After a failed rotation, writes go on into the current file; the next try waits this long.
constexpr auto kRotateRetry = std::chrono::seconds(1);

// The file's space is reserved ahead this much at a time: one reservation per thousands of
// records.
constexpr int64_t kReserveChunk = 1 << 20;

// A file's end is searched for a record's end this much at a time.
constexpr int64_t kScanBlock = 64 << 10;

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
  // A rotation that fails does not cost the record: it goes into the current file, past the
  // limit if need be, and the error is returned with it.
  Error rotateErr;
  if (!file_.IsOpen()) {
    if (Error err = openExistingOrNew(writeLen)) {
      if (!file_.IsOpen()) return {0, err};
      rotateErr = err;
    }
  }
  // Strictly greater: a write that fills the file exactly still goes into it.
  if (!rotateErr && size_ + writeLen > max()) rotateErr = rotateOrKeep();
  if (Daily) {
    int64_t day = getDay(currentTime());
    if (day != day_ && !rotateErr) rotateErr = rotateOrKeep();
    // A rotation still owed keeps the old day, so that a later write tries again.
    if (!rotateErr && !retryRotateAt_) day_ = day;
  }
  if (!file_.IsOpen()) return {0, rotateErr};
  WriteResult r = writeWhole(p);
  size_ += r.n;
  if (!r.err && rotateErr) r.err = rotateErr;
  return r;
}

WriteResult Logger::writeWhole(std::string_view p) {
  if (Error err = reserveFor(static_cast<int64_t>(p.size()))) return {0, err};
  WriteResult r = file_.Write(p);
  if (!r.err || r.n <= 0) return r;
  // Part of the record went in (a full disk, a size limit): cut it off again, so that it never
  // runs into the next record. The size before the write is read from the file itself, since
  // someone may have shortened it since it was opened.
  auto info = file_.Stat();
  if (info.ok() && info->size >= r.n && !file_.Truncate(info->size - r.n)) r.n = 0;
  return r;
}

// Makes sure that the disk holds the next writeLen bytes before they are written, so that a
// reader never sees part of a record: reserved ahead a chunk at a time, or, when the disk has no
// chunk left, just those bytes. An error ("write <file>: no space left on device") only when even
// they do not fit; the write is then not begun.
Error Logger::reserveFor(int64_t writeLen) {
  const int64_t end = size_ + writeLen;
  if (!canReserve_ || end <= reserved_) return {};
  const int64_t ahead =
      std::max(end, std::min((end + kReserveChunk - 1) / kReserveChunk * kReserveChunk, max()));
  int64_t got = ahead;
  Error err = file_.Reserve(ahead);
  if (err && fs::IsNoSpace(err) && ahead > end) {
    got = end;
    err = file_.Reserve(end);
  }
  if (!err) {
    reserved_ = got;
    return {};
  }
  if (fs::IsNoSpace(err)) return Error::FromErrno(err.SysCode(), "write", file_.Name());
  // This file system cannot reserve: writes go on without, and one that goes in only in part is
  // cut off again.
  canReserve_ = false;
  return {};
}

void Logger::opened(fs::File f, int64_t size) {
  file_ = std::move(f);
  size_ = size;
  reserved_ = size;
  canReserve_ = true;
}

Error Logger::rotateOrKeep() {
  const Time now = currentTime();
  if (retryRotateAt_ && now < *retryRotateAt_ && file_.IsOpen()) return {};
  Error err = rotate();
  if (!err) {
    retryRotateAt_.reset();
    return {};
  }
  retryRotateAt_ = now + kRotateRetry;
  return keepCurrent(err);
}

Error Logger::keepCurrent(Error err) {
  if (file_.IsOpen()) return err;
  const std::string name = filename();
  auto info = os_Stat(name);
  if (!info.ok()) return err;
  auto f = fs::File::Open(name, fs::OpenFlags::WriteOnly | fs::OpenFlags::Append, kAppendMode);
  if (!f.ok()) return err;
  opened(std::move(*f), info->size);
  return err;
}

platform::Error Logger::Flush() {
  std::lock_guard lock(mu_);
  if (!file_.IsOpen()) return {};
  Error err = file_.Sync();
  // A log file deleted or moved away under the writer would take every record out of sight:
  // when the name no longer reaches the open file, the file is opened (or made) anew there.
  auto named = os_Stat(filename());
  auto open = file_.Stat();
  bool gone =
      named.ok() ? open.ok() && !fs::SameFile(*open, *named) : fs::IsNotExist(named.error());
  if (open.ok() && open->links == 0) gone = true;
  if (gone) {
    (void)close();
    Error reopen = openExistingOrNew(0);
    if (!err) err = reopen;
  }
  return err;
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
  const int64_t size = RecordEnd.empty() ? info->size : cutPartialRecord(name, info->size);
  // Greater than or equal here, against strictly greater in Write.
  if (size + writeLen >= max()) {
    day_ = getDay(info->modTime);
    return rotateOrKeep();
  }
  auto f = fs::File::Open(name, fs::OpenFlags::WriteOnly | fs::OpenFlags::Append, kAppendMode);
  if (!f.ok()) return openNew();
  opened(std::move(*f), size);
  day_ = getDay(info->modTime);
  return {};
}

// A record cut by a kill during its write would run into the next one, and its line could read
// as a whole record with wrong values (a took of "152.3m" cut from "152.3ms" reads as minutes):
// the cut record goes, and the file ends with the last whole one. Returns the file's size
// afterwards; unchanged when it ends with RecordEnd, or cannot be read or cut.
int64_t Logger::cutPartialRecord(const std::string& name, int64_t size) const {
  if (size == 0) return size;
  auto in = fs::File::Open(name, fs::OpenFlags::ReadOnly, 0);
  if (!in.ok()) return size;
  const auto endLen = static_cast<int64_t>(RecordEnd.size());
  // Reads [from, to) whole; false when the file cannot be read there.
  std::string block;
  auto readRange = [&](int64_t from, int64_t to) {
    block.resize(static_cast<size_t>(to - from));
    for (int64_t done = 0; done < to - from;) {
      auto n = in->ReadAt(std::span<char>(block.data() + done, block.size() - done), from + done);
      if (!n.ok() || *n == 0) return false;
      done += static_cast<int64_t>(*n);
    }
    return true;
  };
  if (size >= endLen) {
    if (!readRange(size - endLen, size)) return size;
    if (block == RecordEnd) return size;  // the usual case: the last record is whole
  }
  // Backwards a block at a time; each block reaches endLen - 1 bytes into the one after it, so
  // that an end across two blocks is found. No end at all: the file is one cut record.
  int64_t keep = 0;
  for (int64_t to = size; to > 0;) {
    const int64_t from = std::max<int64_t>(0, to - kScanBlock);
    if (!readRange(from, to)) return size;
    const size_t at = block.rfind(RecordEnd);
    if (at != std::string::npos) {
      keep = from + static_cast<int64_t>(at) + endLen;
      break;
    }
    if (from == 0) break;
    to = from + endLen - 1;
  }
  auto out = fs::File::Open(name, fs::OpenFlags::WriteOnly, kAppendMode);
  if (!out.ok() || out->Truncate(keep)) return size;
  return keep;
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
  // Appending, as for a continued file: after a record cut off again, the next one must go to
  // the new end of the file, not to the offset the cut-off record left behind.
  auto f = fs::File::Open(name,
                          fs::OpenFlags::WriteOnly | fs::OpenFlags::Append | fs::OpenFlags::Create |
                              fs::OpenFlags::Truncate,
                          mode);
  if (!f.ok()) return Error::Wrap(f.error(), "can't open new logfile");
  opened(std::move(*f), 0);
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
  // Space reserved past the end goes back to the disk, and never stays with a backup: cutting
  // the file to its own size frees it.
  if (reserved_ > size_) {
    auto info = file_.Stat();
    if (info.ok()) (void)file_.Truncate(info->size);
  }
  return file_.Close();
}

}  // namespace quillorant
