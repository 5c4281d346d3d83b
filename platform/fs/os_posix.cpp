/*
 * Carries out the file operations with POSIX calls, plus Linux's fallocate and glibc's program
 * name. A File owns one descriptor: Open obtains it, moves hand it on, and Close or the destructor
 * gives it up, with fd_ at -1 meaning none. Both Stat forms and ReadDir pass the system's status
 * record through infoOf, so their results are filled in alike. Failures of system calls become
 * errors that carry errno, which IsNotExist and IsNoSpace later examine.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "platform/fs/fs.h"

namespace platform::fs {
namespace {

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the system
// clock's resolution allows.
Time modTimeOf(const struct stat& st) {
  using namespace std::chrono;
  return Time(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                    nanoseconds(st.st_mtim.tv_nsec)));
}

FileInfo infoOf(std::string name, const struct stat& st) {
  FileInfo info;
  info.name = std::move(name);
  info.size = static_cast<int64_t>(st.st_size);
  // The mask drops the file type bits: 0100644, a regular file, becomes 0644.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.modTime = modTimeOf(st);
  info.isDir = S_ISDIR(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.links = static_cast<int64_t>(st.st_nlink);
  return info;
}

int openFlags(OpenFlags flags) {
  // ReadOnly has the value 0 and cannot be tested as a flag, so reading is what remains when
  // WriteOnly is absent.
  int f = HasFlag(flags, OpenFlags::WriteOnly) ? O_WRONLY : O_RDONLY;
  if (HasFlag(flags, OpenFlags::Append)) f |= O_APPEND;
  if (HasFlag(flags, OpenFlags::Create)) f |= O_CREAT;
  if (HasFlag(flags, OpenFlags::Truncate)) f |= O_TRUNC;
  // Close-on-exec keeps the descriptor from leaking into programs started by this process.
  return f | O_CLOEXEC;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  return infoOf(Base(path), st);
}

// Only ENOENT counts. A path that leads through a regular file fails with ENOTDIR and is not
// reported as missing.
bool IsNotExist(const Error& err) { return err && err.SysCode() == ENOENT; }

bool IsNoSpace(const Error& err) {
  return err && (err.SysCode() == ENOSPC || err.SysCode() == EDQUOT);
}

File::~File() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

File::File(File&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), append_(other.append_) {
  // Leaves one owner. Otherwise both destructors would close the same number, which by then might
  // belong to another open file.
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  // Without this check, moving a File onto itself would close its descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    append_ = other.append_;
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, OpenFlags flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags(flags), static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  // The append argument is left at its default: O_APPEND on the descriptor already sends each
  // write to the end.
  return File(fd, path);
}

// Makes one successful write call at most. If 3 of 10 bytes are taken, the result is n = 3 with a
// "short write" error, and the rest is left to the caller.
WriteResult File::Write(std::string_view p) {
  if (fd_ < 0) return {0, Error::New(fmt::format("write {}: file already closed", name_))};
  ssize_t n;
  // An interrupted call has written nothing, so repeating it keeps the one-write guarantee.
  do {
    n = ::write(static_cast<int>(fd_), p.data(), p.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, Error::FromErrno(errno, "write", name_)};
  if (static_cast<size_t>(n) < p.size()) {
    return {n, Error::New(fmt::format("write {}: short write", name_))};
  }
  return {n, Error{}};
}

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return Error::New(fmt::format("read {}: file already closed", name_));
  ssize_t n;
  do {
    n = ::read(static_cast<int>(fd_), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno(errno, "read", name_);
  return static_cast<size_t>(n);
}

// pread takes the offset as an argument and leaves the descriptor's position alone, so calls can
// be mixed with Read.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return Error::New(fmt::format("read {}: file already closed", name_));
  ssize_t n;
  do {
    n = ::pread(static_cast<int>(fd_), buf.data(), buf.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno(errno, "read", name_);
  return static_cast<size_t>(n);
}

Error File::Sync() {
  if (fd_ < 0) return Error::New(fmt::format("sync {}: file already closed", name_));
  if (::fsync(static_cast<int>(fd_)) != 0) return Error::FromErrno(errno, "sync", name_);
  return {};
}

// fstat follows the descriptor, not the name. After a rename it still describes the opened file,
// while the reported name comes from the old path.
Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return Error::New(fmt::format("stat {}: file already closed", name_));
  struct stat st {};
  if (::fstat(static_cast<int>(fd_), &st) != 0) return Error::FromErrno(errno, "stat", name_);
  return infoOf(Base(name_), st);
}

Error File::Reserve(int64_t end) {
  if (fd_ < 0) return Error::New(fmt::format("reserve {}: file already closed", name_));
  int rc;
  do {
    // The range starts at 0, so blocks that are already allocated are kept and only the missing
    // ones are added. KEEP_SIZE leaves the end of the file in place; without it, readers would see
    // zeros up to end.
    rc = ::fallocate(static_cast<int>(fd_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(end));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::FromErrno(errno, "reserve", name_);
  return {};
}

Error File::Truncate(int64_t size) {
  if (fd_ < 0) return Error::New(fmt::format("truncate {}: file already closed", name_));
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(fd_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::FromErrno(errno, "truncate", name_);
  return {};
}

Error File::Close() {
  if (fd_ < 0) return Error::New(fmt::format("close {}: file already closed", name_));
  int fd = static_cast<int>(fd_);
  // Cleared before the call, so that neither a second Close nor the destructor closes the number
  // again, whatever close returns.
  fd_ = -1;
  // On Linux the descriptor is released even when close reports an error (EINTR included),
  // so it is never retried.
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", name_);
  return {};
}

Error Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::FromErrno(errno, "rename", oldPath + " " + newPath);
  }
  return {};
}

// Tries unlink first, which also removes a symbolic link itself and not the directory it points
// to.
Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // Linux refuses to unlink a directory with EISDIR; an empty one goes with rmdir.
  if (err == EISDIR) {
    if (::rmdir(path.c_str()) == 0) return {};
    // From here on the reason is rmdir's, such as a directory that is not empty, since EISDIR
    // would tell the caller nothing useful.
    err = errno;
  }
  return Error::FromErrno(err, "remove", path);
}

// Works from the top down by recursion: for "a/b/c" with nothing present, it reaches "a" first,
// then makes "a/b" and "a/b/c". The first failure ends the chain, and parents made before it
// remain.
Error MkdirAll(const std::string& path, uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  std::string parent = Dir(path);
  // Stops the recursion at the start of a relative path and at the root, which have no parent to
  // make.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the stat below may overwrite errno, and the error should give mkdir's reason.
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::FromErrno(err, "mkdir", path);
  }
  return {};
}

Result<std::vector<FileInfo>> ReadDir(const std::string& dir) {
  // Closes the directory on each way out, including the early error returns.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error::FromErrno(errno, "open", dir);
  std::vector<FileInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only a changed errno tells them
    // apart, so it must be zeroed before each call.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno(errno, "readdirent", dir);
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the open directory, so the result does not depend on dir still
    // leading to the same place.
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed between readdir and this call.
      if (errno == ENOENT) continue;
      return Error::FromErrno(errno, "lstat", Join(dir, name));
    }
    out.push_back(infoOf(std::string(name), st));
  }
  // readdir gives no useful order. The names are compared byte by byte, so "B" sorts before "a".
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  // Checks for null first, because getenv returns null for an unset variable.
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

std::string ArgZero() {
  // glibc keeps argv[0] as the program was started.
  return program_invocation_name != nullptr ? program_invocation_name : "";
}

}  // namespace platform::fs
