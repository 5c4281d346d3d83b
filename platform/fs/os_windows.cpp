// The file system on Windows. Paths are UTF-8 here and UTF-16 at the system calls; "/" and "\"
// both separate elements there, and the lexical helpers in fs.cpp work with "/".
//
// Windows has no permission bits. They are mapped like this:
//  - Stat and ReadDir report 0666 for a file and 0777 for a directory, less every write bit
//    (0222) when the read-only attribute is set.
//  - File::Open with Create makes a read-only file when the mode has no owner write bit (0200);
//    other bits are ignored. MkdirAll ignores the mode.

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/fs/fs.h"
#include "platform/text/utf16.h"

namespace platform::fs {
namespace {

Error lastError(std::string_view op, std::string_view path) {
  return Error::FromErrno(static_cast<int>(::GetLastError()), op, path);
}

// FILETIME counts 100 ns ticks since 1601-01-01 UTC.
Time timeOf(FILETIME ft) {
  using namespace std::chrono;
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return Time(duration_cast<system_clock::duration>(nanoseconds((ticks - kTicksTo1970) * 100)));
}

uint32_t modeOf(DWORD attributes) {
  bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  uint32_t mode = dir ? 0777 : 0666;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  return mode;
}

FileInfo infoOf(std::string name, DWORD attributes, FILETIME modified, DWORD sizeHigh,
                DWORD sizeLow) {
  FileInfo info;
  info.name = std::move(name);
  info.size = (static_cast<int64_t>(sizeHigh) << 32) | sizeLow;
  info.mode = modeOf(attributes);
  info.modTime = timeOf(modified);
  info.isDir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return info;
}

HANDLE handleOf(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

void setIdentity(FileInfo& info, const BY_HANDLE_FILE_INFORMATION& data) {
  info.device = data.dwVolumeSerialNumber;
  info.inode = (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow;
  info.links = data.nNumberOfLinks;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
  std::wstring w = text::Utf16(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
    return lastError("stat", path);
  }
  FileInfo info = infoOf(Base(path), data.dwFileAttributes, data.ftLastWriteTime,
                         data.nFileSizeHigh, data.nFileSizeLow);
  // The identity needs a handle; one without any access right opens even a file that another
  // process holds. When it cannot be had, the identity stays unknown.
  HANDLE h = ::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION byHandle{};
    if (::GetFileInformationByHandle(h, &byHandle)) setIdentity(info, byHandle);
    ::CloseHandle(h);
  }
  return info;
}

bool IsNotExist(const Error& err) {
  return err && (err.SysCode() == ERROR_FILE_NOT_FOUND || err.SysCode() == ERROR_PATH_NOT_FOUND);
}

bool IsNoSpace(const Error& err) {
  return err && (err.SysCode() == ERROR_DISK_FULL || err.SysCode() == ERROR_HANDLE_DISK_FULL);
}

File::~File() {
  if (fd_ >= 0) ::CloseHandle(handleOf(fd_));
}

File::File(File&& other) noexcept
    : fd_(other.fd_), name_(std::move(other.name_)), append_(other.append_) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::CloseHandle(handleOf(fd_));
    fd_ = other.fd_;
    name_ = std::move(other.name_);
    append_ = other.append_;
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, OpenFlags flags, uint32_t mode) {
  DWORD access = GENERIC_READ;
  // Full write access even for Append, so that a file can be truncated after a short write;
  // Write then asks for the end of the file on every call, which keeps appends at the end even
  // with other writers, as O_APPEND does.
  if (HasFlag(flags, OpenFlags::WriteOnly)) access = GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  const bool create = HasFlag(flags, OpenFlags::Create);
  const bool truncate = HasFlag(flags, OpenFlags::Truncate);
  if (create && truncate) {
    disposition = CREATE_ALWAYS;
  } else if (create) {
    disposition = OPEN_ALWAYS;
  } else if (truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  DWORD attributes = (mode & 0200) == 0 && create ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Sharing everything lets an open log file be renamed and removed, as on POSIX.
  HANDLE h = ::CreateFileW(text::Utf16(path).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open", path);
  return File(reinterpret_cast<intptr_t>(h), path, HasFlag(flags, OpenFlags::Append));
}

WriteResult File::Write(std::string_view p) {
  if (fd_ < 0) return {0, Error::New(fmt::format("write {}: file already closed", name_))};
  DWORD n = 0;
  // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the end of the file, in the same call.
  OVERLAPPED atEnd{};
  atEnd.Offset = 0xFFFFFFFF;
  atEnd.OffsetHigh = 0xFFFFFFFF;
  if (!::WriteFile(handleOf(fd_), p.data(), static_cast<DWORD>(p.size()), &n,
                   append_ ? &atEnd : nullptr)) {
    return {n, lastError("write", name_)};
  }
  if (n < p.size()) return {n, Error::New(fmt::format("write {}: short write", name_))};
  return {n, Error{}};
}

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return Error::New(fmt::format("read {}: file already closed", name_));
  DWORD n = 0;
  if (!::ReadFile(handleOf(fd_), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return lastError("read", name_);
  }
  return static_cast<size_t>(n);
}

Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  if (fd_ < 0) return Error::New(fmt::format("read {}: file already closed", name_));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD n = 0;
  if (!::ReadFile(handleOf(fd_), buf.data(), static_cast<DWORD>(buf.size()), &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return lastError("read", name_);
  }
  return static_cast<size_t>(n);
}

Error File::Sync() {
  if (fd_ < 0) return Error::New(fmt::format("sync {}: file already closed", name_));
  if (!::FlushFileBuffers(handleOf(fd_))) return lastError("sync", name_);
  return {};
}

Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return Error::New(fmt::format("stat {}: file already closed", name_));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handleOf(fd_), &data)) return lastError("stat", name_);
  FileInfo info = infoOf(Base(name_), data.dwFileAttributes, data.ftLastWriteTime,
                         data.nFileSizeHigh, data.nFileSizeLow);
  setIdentity(info, data);
  return info;
}

Error File::Reserve(int64_t end) {
  if (fd_ < 0) return Error::New(fmt::format("reserve {}: file already closed", name_));
  // The allocation size: clusters held for the file beyond its end, which the system gives
  // back when the file is cut to its size or its last handle is closed.
  // An allocation below the file's size would cut the file: never ask for one.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(fd_), &size)) return lastError("reserve", name_);
  if (end <= size.QuadPart) return {};
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = end;
  if (!::SetFileInformationByHandle(handleOf(fd_), FileAllocationInfo, &info, sizeof info)) {
    return lastError("reserve", name_);
  }
  return {};
}

Error File::Truncate(int64_t size) {
  if (fd_ < 0) return Error::New(fmt::format("truncate {}: file already closed", name_));
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!::SetFilePointerEx(handleOf(fd_), at, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handleOf(fd_))) {
    return lastError("truncate", name_);
  }
  return {};
}

Error File::Close() {
  if (fd_ < 0) return Error::New(fmt::format("close {}: file already closed", name_));
  HANDLE h = handleOf(fd_);
  fd_ = -1;
  if (!::CloseHandle(h)) return lastError("close", name_);
  return {};
}

Error Rename(const std::string& oldPath, const std::string& newPath) {
  if (!::MoveFileExW(text::Utf16(oldPath).c_str(), text::Utf16(newPath).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return lastError("rename", oldPath + " " + newPath);
  }
  return {};
}

Error Remove(const std::string& path) {
  std::wstring w = text::Utf16(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD err = ::GetLastError();
  // DeleteFileW refuses a directory (access denied); an empty one goes with RemoveDirectoryW.
  DWORD attributes = ::GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::RemoveDirectoryW(w.c_str())) return {};
    err = ::GetLastError();
  }
  return Error::FromErrno(static_cast<int>(err), "remove", path);
}

Error MkdirAll(const std::string& path, uint32_t mode) {
  std::wstring w = text::Utf16(path);
  DWORD attributes = ::GetFileAttributesW(w.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::FromErrno(ERROR_DIRECTORY, "mkdir", path);
  }
  std::string parent = Dir(path);
  // A drive ("C:") and the root need no making.
  bool top = parent == "." || parent == "/" || (parent.size() <= 3 && parent.find(':') == 1);
  if (parent != path && !top) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (!::CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // Someone else may have made it in the meantime.
    attributes = ::GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return Error::FromErrno(static_cast<int>(err), "mkdir", path);
  }
  return {};
}

Result<std::vector<FileInfo>> ReadDir(const std::string& dir) {
  WIN32_FIND_DATAW data{};
  std::wstring pattern = text::Utf16(dir);
  if (!pattern.empty() && pattern.back() != L'/' && pattern.back() != L'\\') pattern += L'/';
  pattern += L'*';
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<FileInfo>{};  // no entries at all
    // A file where the directory should be fails in several ways ("invalid name", "directory
    // name is invalid"); it reads as on POSIX.
    DWORD attributes = ::GetFileAttributesW(text::Utf16(dir).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      err = ERROR_DIRECTORY;
    }
    return Error::FromErrno(static_cast<int>(err), "open", dir);
  }
  std::unique_ptr<void, BOOL (*)(HANDLE)> closer(find, ::FindClose);
  std::vector<FileInfo> out;
  do {
    std::string name = text::Utf8(data.cFileName);
    if (name == "." || name == "..") continue;
    // The entry itself, not a link's target: FindFirstFile reports the link's own attributes.
    out.push_back(infoOf(std::move(name), data.dwFileAttributes, data.ftLastWriteTime,
                         data.nFileSizeHigh, data.nFileSizeLow));
  } while (::FindNextFileW(find, &data));
  DWORD err = ::GetLastError();
  if (err != ERROR_NO_MORE_FILES) return Error::FromErrno(static_cast<int>(err), "readdirent", dir);
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  std::string dir =
      n > 0 && n <= MAX_PATH + 1 ? text::Utf8(std::wstring_view(buf, n)) : "C:/Windows/Temp";
  std::replace(dir.begin(), dir.end(), '\\', '/');
  // "C:/" keeps its slash; any other directory drops the trailing one.
  while (dir.size() > 3 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ArgZero() {
  // The command line as started; its first element is the program as it was invoked.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::string zero = argv != nullptr && argc > 0 ? text::Utf8(argv[0]) : "";
  if (argv != nullptr) ::LocalFree(argv);
  // "/" separators, as every path of the program has them, so that Base finds the name.
  std::replace(zero.begin(), zero.end(), '\\', '/');
  return zero;
}

}  // namespace platform::fs
