#pragma once

// The file system as the program uses it: status queries, files opened with explicit flags and
// modes, renames, removals, directory creation and listing, and lexical path handling. Every
// operating system call of the program's file handling lives behind this header.
//
// Errors read "<op> <path>: <reason>" (for example "open /x/dravlik.log: no such file or
// directory") and keep the system's error number in Error::SysCode().

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/time/clock.h"

namespace platform::fs {

// What a status query or a directory listing tells about one file.
struct FileInfo {
  std::string name;   // the last element of the path
  int64_t size = 0;   // bytes
  uint32_t mode = 0;  // permission bits (0777 plus set-id and sticky bits)
  Time modTime{};     // last modification
  bool isDir = false;
  // Which file this is: the device (volume) and the file's number on it, both 0 when the
  // system did not tell (directory listings never do). links is the count of names the file
  // has; 0 for an open file whose last name was removed.
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t links = 0;
};

// True unless both a and b carry their identity and it differs: the same file under two
// names, or the file an open handle and a path both reach.
bool SameFile(const FileInfo& a, const FileInfo& b);

// The status of the file at path, following symbolic links.
Result<FileInfo> Stat(const std::string& path);

// True when err says that a file or directory does not exist.
bool IsNotExist(const Error& err);

// True when err says that the disk (or the user's quota on it) is full.
bool IsNoSpace(const Error& err);

// How File::Open opens a file; combine with |.
enum class OpenFlags : unsigned {
  ReadOnly = 0,
  WriteOnly = 1u << 0,
  Append = 1u << 1,    // every write goes to the end of the file
  Create = 1u << 2,    // create the file when it does not exist
  Truncate = 1u << 3,  // empty an existing file
};

constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool HasFlag(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// An open file. Move-only; the destructor closes a file that is still open and drops the
// close's error (call Close to see it). A default-constructed File is not open.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens path. mode is the permission for a file that Create makes (the process's umask
  // applies); it is ignored otherwise.
  static Result<File> Open(const std::string& path, OpenFlags flags, uint32_t mode);

  bool IsOpen() const { return fd_ >= 0; }
  // The path the file was opened with.
  const std::string& Name() const { return name_; }

  // Hands p to the operating system in one write call; nothing is buffered. A count below
  // p.size() always comes with an error ("short write" when the system gave no reason).
  WriteResult Write(std::string_view p);

  // Reads up to buf.size() bytes; 0 means the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // Reads up to buf.size() bytes from offset on, without moving on the position Read reads
  // from on POSIX; 0 means the end of the file. The file must be open for reading.
  Result<size_t> ReadAt(std::span<char> buf, int64_t offset);

  // Commits the file's written data to stable storage.
  Error Sync();

  // The status of the open file itself, whatever name it has now (or none). name is the last
  // element of the path it was opened with.
  Result<FileInfo> Stat() const;

  // Has the disk hold space for the file up to end bytes, without changing its size or content
  // (so a reader still sees only what was written), so that writes up to there cannot fail for
  // lack of space. An error when it cannot: IsNoSpace(err) for a full disk; any other error
  // means the file system (or system) cannot reserve space this way. Cutting the file to its
  // own size (Truncate) gives back what was reserved beyond it.
  Error Reserve(int64_t end);

  // Cuts the file to size bytes. The file must be open for writing; on Windows a file opened
  // with Append is (its writes still go to the end).
  Error Truncate(int64_t size);

  // Closes the file. The file is closed afterwards even when this reports an error; closing a
  // file that is not open is an error.
  Error Close();

 private:
  File(intptr_t fd, std::string name, bool append = false)
      : fd_(fd), name_(std::move(name)), append_(append) {}

  // A file descriptor, or a Windows HANDLE (whose invalid value is -1 as well).
  intptr_t fd_ = -1;
  std::string name_;
  // Opened with Append: on Windows each write asks for the end of the file itself.
  bool append_ = false;
};

// Renames oldPath to newPath, replacing a file that already has the new name.
Error Rename(const std::string& oldPath, const std::string& newPath);

// Removes a file or an empty directory.
Error Remove(const std::string& path);

// Creates the directory path and every missing parent with the permission mode (umask
// applies). An existing directory is not an error; an existing non-directory is.
Error MkdirAll(const std::string& path, uint32_t mode);

// The entries of the directory, "." and ".." left out, sorted by name. Entries are not
// followed if they are symbolic links; an entry that vanishes while being listed is skipped.
Result<std::vector<FileInfo>> ReadDir(const std::string& dir);

// The directory for temporary files: $TMPDIR, or "/tmp" when that is unset or empty. On Windows
// the system's (GetTempPathW: %TMP%, %TEMP%, ...), with "/" separators and no trailing one.
std::string TempDir();

// The program's argument zero: its own path as it was started (on Windows with "/" separators).
std::string ArgZero();

// Lexical path handling; nothing here touches the file system. These exist, next to
// std::filesystem::path, for the texts the program writes: their exact results are part of its
// output. Code whose paths nobody reads (tests, benchmarks) uses std::filesystem::path.
//
// Clean: the shortest equivalent path: repeated separators collapsed, "." elements removed,
// ".." elements removed with the element before them where there is one; "" gives ".".
// dravlik-report's machine names (from a machine's folder) depend on it.
std::string Clean(std::string_view path);
// Dir: everything but the last element, cleaned ("." for a bare name, "/" for the root).
// The backup files' paths, the folder the rotating writer lists, and the folder named in
// MkdirAll's "mkdir <path>: ..." errors depend on it.
std::string Dir(std::string_view path);
// Base: the last element, trailing separators ignored ("." for "", "/" for the root).
// Backup names, the default log name (<program>-quillorant.log), FileInfo::name, and the backup
// times dravlik-report reads from file names depend on it.
std::string Base(std::string_view path);
// Join: the elements joined with "/" and cleaned; empty elements are skipped. The backup
// files' paths, the paths in the rotating writer's remove and compress errors, in
// "lstat <path>: ..." errors and in dravlik-report's input file names depend on it.
std::string Join(std::string_view a, std::string_view b);

}  // namespace platform::fs
