// Finding the log files and reading them, ".gz" backups decompressed on the fly.

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/fs.h"
#include "platform/gzip/gzip.h"
#include "quillorant/quillorant.h"
#include "tools/report/records/records.h"

namespace report {

namespace fs = platform::fs;

namespace {

constexpr std::string_view kLogName = "dravlik.log";
constexpr std::string_view kPrefix = "dravlik-";
constexpr std::string_view kExt = ".log";
constexpr size_t kChunk = 1 << 20;
constexpr size_t kInflateSlice = 4096;

struct Candidate {
  InputFile file;
  int64_t key = 0;  // the time in a backup's name; the current log file sorts last
  std::string twinKey;
};

// Appends a candidate made in place. Not a braced temporary moved into the vector: g++ 12 at
// -O2 then takes the temporary's strings for uninitialised where it is destroyed
// (-Wmaybe-uninitialized), and the release build is to stay free of warnings.
void add(std::vector<Candidate>& to, std::string path, bool gz, int64_t key, std::string twinKey) {
  Candidate& c = to.emplace_back();
  c.file.path = std::move(path);
  c.file.gz = gz;
  c.key = key;
  c.twinKey = std::move(twinKey);
}

// The time in a backup's name (the rotating writer's own reading of it); none for other names.
std::optional<int64_t> backupTime(std::string_view name, bool& gz) {
  gz = false;
  auto t = quillorant::timeFromName(name, kPrefix, kExt);
  if (!t.ok()) {
    t = quillorant::timeFromName(name, kPrefix, std::string(kExt) + ".gz");
    if (!t.ok()) return std::nullopt;
    gz = true;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

void fromDirectory(const std::string& dir, std::vector<Candidate>& out,
                   std::vector<std::string>& warnings, std::optional<Millis> newerThan) {
  auto entries = fs::ReadDir(dir);
  if (!entries.ok()) {
    warnings.push_back(fmt::format("cannot read {}: {}", dir, entries.error()));
    return;
  }
  std::vector<Candidate> found;
  for (const fs::FileInfo& e : *entries) {
    if (e.isDir) continue;
    std::string path = dir == "." ? e.name : fs::Join(dir, e.name);
    if (e.name == kLogName) {
      add(found, path, false, std::numeric_limits<int64_t>::max(), path);
      continue;
    }
    bool gz;
    if (auto t = backupTime(e.name, gz)) {
      if (newerThan && *t < *newerThan) continue;
      add(found, path, gz, *t, gz ? path.substr(0, path.size() - 3) : path);
    }
  }
  // A backup and its compressed twin (left while it was being compressed) are one file: the
  // uncompressed one is complete for sure.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.key, a.twinKey, a.file.gz) < std::tie(b.key, b.twinKey, b.file.gz);
  });
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].twinKey == found[i - 1].twinKey) continue;
    out.push_back(found[i]);
  }
}

}  // namespace

std::vector<InputFile> CollectInputs(const std::vector<std::string>& args,
                                     std::vector<std::string>& warnings,
                                     std::optional<Millis> newerThan) {
  std::vector<std::string> paths = args.empty() ? std::vector<std::string>{"."} : args;
  std::vector<Candidate> all;
  for (const std::string& p : paths) {
    auto info = fs::Stat(p);
    if (!info.ok()) {
      warnings.push_back(fmt::format("cannot read {}: {}", p, info.error()));
      continue;
    }
    if (info->isDir) {
      fromDirectory(p, all, warnings, newerThan);
      continue;
    }
    bool gz;
    auto t = backupTime(fs::Base(p), gz);
    gz = p.ends_with(".gz");
    add(all, p, gz, t ? *t : std::numeric_limits<int64_t>::max(), p);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
  std::vector<InputFile> files;
  for (auto& c : all) files.push_back(std::move(c.file));
  return files;
}

int64_t ReadFile(const InputFile& file, RecordReader& reader, std::vector<std::string>& warnings) {
  // Not a std::vector: it would clear every byte before the first read fills them.
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  return ReadFileWith(file, reader, warnings, std::span<char>(buffer.get(), kChunk));
}

int64_t ReadFileWith(const InputFile& file, RecordReader& reader,
                     std::vector<std::string>& warnings, std::span<char> in) {
  auto f = fs::File::Open(file.path, fs::OpenFlags::ReadOnly, 0);
  if (!f.ok()) {
    warnings.push_back(fmt::format("cannot read {}: {}", file.path, f.error()));
    return 0;
  }
  int64_t total = 0;
  auto readSome = [&](size_t& n) -> bool {
    auto got = f->Read(in);
    if (!got.ok()) {
      warnings.push_back(
          fmt::format("{}: read failed after {} bytes: {}", file.path, total, got.error()));
      return false;
    }
    n = *got;
    return true;
  };

  if (!file.gz) {
    for (;;) {
      size_t n = 0;
      if (!readSome(n) || n == 0) break;
      reader.Feed(std::string_view(in.data(), n));
      total += static_cast<int64_t>(n);
    }
    reader.EndOfFile();
    return total;
  }

  namespace gzip = platform::gzip;
  // A zlib or gzip header, detected; members that follow each other are read in turn.
  auto inflater = gzip::Inflater::New({.wrapper = gzip::Wrapper::kGzipOrZlib});
  if (!inflater.ok()) {
    warnings.push_back(fmt::format("{}: cannot start decompression", file.path));
    return 0;
  }
  std::string out;
  platform::Error err;
  size_t n = 0;
  int64_t compressedRead = 0;
  while (!err && readSome(n) && n > 0) {
    compressedRead += static_cast<int64_t>(n);
    // Slice by slice: what one slice inflates to (at most about 1000 times its size) is held
    // at once.
    for (size_t at = 0; at < n && !err; at += kInflateSlice) {
      err = inflater->Write(std::string_view(in.data() + at, std::min(kInflateSlice, n - at)), out);
      if (!out.empty()) {
        reader.Feed(out);
        total += static_cast<int64_t>(out.size());
        out.clear();
      }
    }
  }
  if (err) {
    // What is wrong in zlib's words, without the step that met it.
    const platform::Error& what = err.Cause();
    warnings.push_back(fmt::format("{}: corrupt compressed data ({}); read {} bytes of it",
                                   file.path, what ? what.Message() : "inflate failed", total));
  } else if (inflater->Finish()) {
    warnings.push_back(fmt::format("{}: compressed file is cut short; read the {} bytes it holds",
                                   file.path, total));
  } else if (compressedRead == 0) {
    warnings.push_back(fmt::format("{}: empty compressed file", file.path));
  }
  reader.EndOfFile();
  return total;
}

}  // namespace report
