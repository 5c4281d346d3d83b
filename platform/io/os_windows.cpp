#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/io/io.h"
#include "platform/text/utf16.h"

namespace platform {
namespace {

// The C runtime opens standard output and standard error in text mode, which writes every LF as
// CR LF, so a log line's own CR LF would arrive as CR CR LF. Binary mode from the start of the
// process keeps every byte as written, for this program's writers and for anything else that
// prints through the C runtime.
const bool binaryStdio = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  return true;
}();

// Writes to a standard handle. A console gets the text as UTF-16 (WriteConsoleW), which shows
// UTF-8 text such as "µs" rightly whatever the console's code page; a file or pipe gets the
// bytes unchanged.
class HandleWriter : public Writer {
 public:
  HandleWriter(DWORD which, const char* name) : which_(which), name_(name) {}

  WriteResult Write(std::string_view p) override {
    HANDLE h = ::GetStdHandle(which_);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      return {0, Error::FromErrno(ERROR_INVALID_HANDLE, "write", name_)};
    }
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) {
      if (writeConsole(h, p)) return {static_cast<int64_t>(p.size()), {}};
      return {0, Error::FromErrno(static_cast<int>(::GetLastError()), "write", name_)};
    }
    int64_t done = 0;
    while (done < static_cast<int64_t>(p.size())) {
      DWORD n = 0;
      DWORD chunk =
          static_cast<DWORD>(std::min<size_t>(p.size() - static_cast<size_t>(done), 1 << 30));
      if (!::WriteFile(h, p.data() + done, chunk, &n, nullptr)) {
        return {done, Error::FromErrno(static_cast<int>(::GetLastError()), "write", name_)};
      }
      done += n;
    }
    return {done, {}};
  }

 private:
  // Bytes that are not UTF-8 are shown as U+FFFD.
  static bool writeConsole(HANDLE h, std::string_view p) {
    if (p.empty()) return true;
    std::wstring wide = text::Utf16(p);
    if (wide.empty()) return false;
    DWORD done = 0;
    while (done < wide.size()) {
      DWORD n = 0;
      if (!::WriteConsoleW(h, wide.data() + done, static_cast<DWORD>(wide.size() - done), &n,
                           nullptr)) {
        return false;
      }
      done += n;
    }
    return true;
  }

  DWORD which_;
  const char* name_;
};

}  // namespace

std::shared_ptr<Writer> Stdout() {
  static const auto w = std::make_shared<HandleWriter>(STD_OUTPUT_HANDLE, "stdout");
  return w;
}

std::shared_ptr<Writer> Stderr() {
  static const auto w = std::make_shared<HandleWriter>(STD_ERROR_HANDLE, "stderr");
  return w;
}

bool IsClosed(const Error& err) {
  if (!err) return false;
  const int code = err.SysCode();
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED ||
         code == ERROR_INVALID_HANDLE;
}

void PrepareConsole() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Not a console (a pipe, a file, none at all): nothing to switch off.
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) return;
  ::SetConsoleMode(in,
                   (mode & ~static_cast<DWORD>(ENABLE_QUICK_EDIT_MODE)) | ENABLE_EXTENDED_FLAGS);
}

}  // namespace platform
