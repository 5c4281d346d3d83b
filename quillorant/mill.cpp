// The backup pass: pruning by count and age, and gzip compression, on the Logger's own worker.

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/gzip/gzip.h"
#include "platform/text/strings.h"
#include "quillorant/internal.h"
#include "quillorant/quillorant.h"

namespace quillorant {

using platform::Error;
using platform::Time;
using platform::text::ParseDigits;
namespace fs = platform::fs;

namespace {

constexpr std::string_view kCompressSuffix = ".gz";

// Parses YYYY-MM-DDThh-mm-ss.mmm as a UTC time.
platform::Result<Time> parseStamp(std::string_view stamp) {
  constexpr std::string_view kLayout = "YYYY-MM-DDThh-mm-ss.mmm";
  auto mismatch = [&] {
    return Error::Format("parsing time \"{}\": does not match {}", stamp, kLayout);
  };
  if (stamp.size() != kLayout.size()) return mismatch();
  for (size_t i = 0; i < kLayout.size(); ++i) {
    char l = kLayout[i];
    bool isField = l == 'Y' || l == 'M' || l == 'D' || l == 'h' || l == 'm' || l == 's';
    if (!isField && stamp[i] != l) return mismatch();
  }
  int year = ParseDigits(stamp.substr(0, 4)), month = ParseDigits(stamp.substr(5, 2)),
      day = ParseDigits(stamp.substr(8, 2));
  int hour = ParseDigits(stamp.substr(11, 2)), minute = ParseDigits(stamp.substr(14, 2)),
      second = ParseDigits(stamp.substr(17, 2));
  int milli = ParseDigits(stamp.substr(20, 3));
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || milli < 0) {
    return mismatch();
  }
  auto t = platform::FromUtcCivil(year, month, day, hour, minute, second, milli * 1'000'000);
  if (!t.ok()) return Error::Format("parsing time \"{}\": {}", stamp, t.error());
  return *t;
}

// now minus days, or nothing when that lies outside the clock's range (no backup is that old).
std::optional<Time> cutoff(Time now, int64_t days) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerDay = 24LL * 3600 * 1'000'000'000;
  int64_t span, at;
  int64_t nowNanos = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  if (__builtin_mul_overflow(days, kNanosPerDay, &span) ||
      __builtin_sub_overflow(nowNanos, span, &at)) {
    return std::nullopt;
  }
  return Time(std::chrono::duration_cast<Time::duration>(nanoseconds(at)));
}

}  // namespace

bool byFormatTime(const logInfo& a, const logInfo& b) { return a.timestamp > b.timestamp; }

platform::Result<Time> timeFromName(std::string_view filename, std::string_view prefix,
                                    std::string_view ext) {
  if (!filename.starts_with(prefix)) return Error::New("mismatched prefix");
  if (!filename.ends_with(ext)) return Error::New("mismatched extension");
  if (filename.size() < prefix.size() + ext.size()) {
    return Error::New("prefix and extension overlap");
  }
  return parseStamp(filename.substr(prefix.size(), filename.size() - prefix.size() - ext.size()));
}

Error compressLogFile(const std::string& src, const std::string& dst) {
  auto in = fs::File::Open(src, fs::OpenFlags::ReadOnly, 0);
  if (!in.ok()) return Error::Wrap(in.error(), "failed to open log file");
  auto info = os_Stat(src);
  if (!info.ok()) return Error::Wrap(info.error(), "failed to stat log file");
  auto out = fs::File::Open(
      dst, fs::OpenFlags::WriteOnly | fs::OpenFlags::Create | fs::OpenFlags::Truncate, info->mode);
  if (!out.ok()) return Error::Wrap(out.error(), "failed to open compressed log file");

  // One member, no name, modification time 0, operating system "unknown": the same content
  // always compresses to the same bytes.
  Error err = platform::gzip::CompressFile(*in, *out);
  if (!err) err = out->Close();
  if (!err) err = in->Close();
  if (!err) err = fs::Remove(src);
  if (err) {
    // A partial or orphaned .gz must not stand in for the backup; src stays.
    (void)fs::Remove(dst);
    return Error::Wrap(err, "failed to compress log file");
  }
  return {};
}

void Logger::mill() {
  try {
    std::call_once(startMill_, [this] {
      std::thread worker([this] { millRun(); });
      std::lock_guard lock(millMu_);
      millWorker_ = std::move(worker);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the backups wait; the next signal tries to start the worker again.
    return;
  }
  {
    std::lock_guard lock(millMu_);
    millSignal_ = true;  // a second signal while one is pending is dropped
  }
  millCv_.notify_one();
}

// One pass, whatever it throws. The worker never logs through the program's logger, whose lock
// it must not take beside the writers: what escapes a pass is one line on standard error, and
// the worker goes on waiting for the next signal.
void Logger::runPass() {
  std::string report;
  try {
    (void)millRunOnce();  // a pass's failures are dropped; the next pass tries again
    return;
  } catch (const std::exception& e) {
    report = fmt::format("quillorant: backup pass failed: {}\n", e.what());
  } catch (...) {
    report = "quillorant: backup pass failed: unknown exception\n";
  }
  try {
    platform::Stderr()->Write(report);
  } catch (...) {
    // Nowhere left to tell.
  }
}

void Logger::millRun() {
  for (;;) {
    {
      std::unique_lock lock(millMu_);
      millCv_.wait(lock, [this] { return millSignal_ || millStop_; });
      if (millStop_) return;
      millSignal_ = false;
      millBusy_ = true;
    }
    runPass();
    {
      std::lock_guard lock(millMu_);
      millBusy_ = false;
    }
    idleCv_.notify_all();
  }
}

std::pair<std::string, std::string> Logger::prefixAndExt() const {
  std::string base = fs::Base(filename());
  std::string ext(extensionOf(base));
  std::string prefix = base.substr(0, base.size() - ext.size()) + "-";
  return {std::move(prefix), std::move(ext)};
}

platform::Result<std::vector<logInfo>> Logger::oldLogFiles() const {
  auto entries = fs::ReadDir(dir());
  if (!entries.ok()) return Error::Wrap(entries.error(), "can't read log file directory");
  auto [prefix, ext] = prefixAndExt();
  const std::string gzExt = ext + std::string(kCompressSuffix);
  std::vector<logInfo> files;
  for (fs::FileInfo& e : *entries) {
    if (e.isDir) continue;
    auto t = timeFromName(e.name, prefix, ext);
    if (!t.ok()) t = timeFromName(e.name, prefix, gzExt);
    if (!t.ok()) continue;
    logInfo info;
    static_cast<fs::FileInfo&>(info) = std::move(e);
    info.timestamp = *t;
    files.push_back(std::move(info));
  }
  std::sort(files.begin(), files.end(), byFormatTime);
  return files;
}

platform::Error Logger::millRunOnce() {
  if (MaxBackups == 0 && MaxAge == 0 && !Compress) return {};
  auto listed = oldLogFiles();
  if (!listed.ok()) return listed.error();
  std::vector<logInfo> files = std::move(*listed);
  std::vector<logInfo> remove, compress;

  if (MaxBackups > 0 && static_cast<int64_t>(files.size()) > MaxBackups) {
    // Counted by name: a backup and its compressed twin are one backup.
    std::set<std::string> preserved;
    std::vector<logInfo> remaining;
    for (logInfo& f : files) {
      std::string_view fn = f.name;
      if (fn.ends_with(kCompressSuffix)) fn.remove_suffix(kCompressSuffix.size());
      preserved.emplace(fn);
      if (static_cast<int64_t>(preserved.size()) > MaxBackups) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }

  if (MaxAge > 0) {
    std::optional<Time> cut = cutoff(currentTime(), MaxAge);
    std::vector<logInfo> remaining;
    for (logInfo& f : files) {
      if (cut && f.timestamp < *cut) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }

  if (Compress) {
    for (logInfo& f : files) {
      if (!f.name.ends_with(kCompressSuffix)) compress.push_back(std::move(f));
    }
  }

  const std::string d = dir();
  Error first;
  for (const logInfo& f : remove) {
    Error err = fs::Remove(fs::Join(d, f.name));
    if (err && !first) first = err;
  }
  for (const logInfo& f : compress) {
    std::string src = fs::Join(d, f.name);
    Error err = compressLogFile(src, src + std::string(kCompressSuffix));
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace quillorant
