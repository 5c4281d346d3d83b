#include "platform/testsupport/testsupport.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace platform::testsupport {
namespace {

namespace stdfs = std::filesystem;

// A UTF-8 path as the standard library's path type (on Windows a plain string would be read in
// the ANSI code page).
stdfs::path native(std::string_view utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8(const stdfs::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

void setVariable(const std::string& name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value != nullptr ? value : "");  // "" removes it
#else
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

void readTz() {
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

#ifdef _WIN32
// The C runtime reads TZ in its own form: a three-letter name, then the hours west of UTC
// ("CET-1"). A quoted POSIX name ("<+08>-8") becomes a plain one, which is all fixed-offset
// zones need.
std::string runtimeTz(const char* value) {
  std::string tz = value;
  if (!tz.empty() && tz[0] == '<') {
    size_t close = tz.find('>');
    if (close != std::string::npos) tz = "UTC" + tz.substr(close + 1);
  }
  return tz;
}
#endif

}  // namespace

TempDir::TempDir() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Not "dravlik-...": tests single out the log's backups by that part of a path.
    std::string name = "testsupport-";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    // Made only when it did not exist: the directory is ours alone.
    if (stdfs::create_directory(base / name, ec)) {
      path_ = utf8(base / name);
      return;
    }
    if (ec) break;
  }
  std::fprintf(stderr, "testsupport: cannot make a directory in %s: %s\n", utf8(base).c_str(),
               ec.message().c_str());
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(native(path_), ec);
}

std::map<std::string, std::string> TempDir::Files() const {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(native(path_))) {
    std::string name = utf8(e.path().filename());
    if (e.is_symlink()) {
      out[name] = "<link>";
    } else if (!e.is_directory()) {
      out[name] = ReadFile(File(name));
    }
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  setVariable(name_, value);
}

ScopedEnv::~ScopedEnv() { setVariable(name_, saved_ ? saved_->c_str() : nullptr); }

ScopedTZ::ScopedTZ(const char* tz) {
#ifdef _WIN32
  env_.emplace("TZ", runtimeTz(tz).c_str());
#else
  env_.emplace("TZ", tz);
#endif
  readTz();
}

ScopedTZ::~ScopedTZ() {
  env_.reset();  // the old value back first, then read again
  readTz();
}

std::string ReadFile(std::string_view path) {
  std::error_code ec;
  stdfs::file_status status = stdfs::status(native(path), ec);
  if (!stdfs::exists(status)) return "";
  if (!stdfs::is_regular_file(status)) return "<not a regular file>";
  std::ifstream in(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(std::string_view path, std::string_view content) {
  std::ofstream out(native(path), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

WriteResult CaptureWriter::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (failWith_) return {0, failWith_};
  writes_.emplace_back(p);
  return {static_cast<int64_t>(p.size()), {}};
}

std::string CaptureWriter::Got() {
  std::lock_guard lock(mu_);
  std::string all;
  for (const std::string& w : writes_) all += w;
  return all;
}

std::vector<std::string> CaptureWriter::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

void CaptureWriter::FailWith(Error err) {
  std::lock_guard lock(mu_);
  failWith_ = std::move(err);
}

WriteResult GatedWriter::Write(std::string_view p) {
  std::unique_lock lock(mu_);
  entered_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
  got_.append(p);
  return {static_cast<int64_t>(p.size()), {}};
}

bool GatedWriter::WaitEntered(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return entered_; });
}

void GatedWriter::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

std::string GatedWriter::Got() {
  std::lock_guard lock(mu_);
  return got_;
}

}  // namespace platform::testsupport
