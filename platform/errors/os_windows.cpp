/*
 * Turns a Windows or Winsock error code into text for a log message. A code in the table gets its
 * fixed wording; for any other code the system is asked, and its answer is converted to UTF-8,
 * stripped of its ending and passed through SystemText. When the system has no text either, the
 * number itself is reported.
 */
#include <windows.h>
#include <winsock2.h>

#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/texts.h"
#include "platform/text/utf16.h"

namespace platform {
namespace {

// The codes the program's file and network code meets, in the POSIX wording, so that a log
// read later says "connection refused" whichever system wrote it.
struct Known {
  int code;
  // A view, so it must refer to text that lives as long as the program, as literals do.
  std::string_view text;
};
// System and Winsock codes can share one table because Winsock's start at 10000. These texts are
// returned as they stand, without trimming or SystemText, so a new entry must already be lower
// case and have no final period. Two codes may share a text, so a text does not identify its code.
constexpr Known kKnown[] = {
    {ERROR_FILE_NOT_FOUND, "no such file or directory"},
    {ERROR_PATH_NOT_FOUND, "no such file or directory"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_INVALID_HANDLE, "bad file descriptor"},
    {ERROR_FILE_EXISTS, "file exists"},
    {ERROR_ALREADY_EXISTS, "file exists"},
    {ERROR_DIRECTORY, "not a directory"},
    {ERROR_DIR_NOT_EMPTY, "directory not empty"},
    {ERROR_DISK_FULL, "no space left on device"},
    {WSAEINTR, "interrupted system call"},
    {WSAEBADF, "bad file descriptor"},
    {WSAEACCES, "permission denied"},
    {WSAEFAULT, "bad address"},
    {WSAEINVAL, "invalid argument"},
    {WSAEMFILE, "too many open files"},
    {WSAEWOULDBLOCK, "resource temporarily unavailable"},
    {WSAEINPROGRESS, "operation now in progress"},
    {WSAEALREADY, "operation already in progress"},
    {WSAENOTSOCK, "socket operation on non-socket"},
    {WSAEMSGSIZE, "message too long"},
    {WSAEPROTOTYPE, "protocol wrong type for socket"},
    {WSAENOPROTOOPT, "protocol not available"},
    {WSAEPROTONOSUPPORT, "protocol not supported"},
    {WSAEOPNOTSUPP, "operation not supported"},
    {WSAEAFNOSUPPORT, "address family not supported by protocol"},
    {WSAEADDRINUSE, "address already in use"},
    {WSAEADDRNOTAVAIL, "cannot assign requested address"},
    {WSAENETDOWN, "network is down"},
    {WSAENETUNREACH, "network is unreachable"},
    {WSAENETRESET, "network dropped connection on reset"},
    {WSAECONNABORTED, "software caused connection abort"},
    {WSAECONNRESET, "connection reset by peer"},
    {WSAENOBUFS, "no buffer space available"},
    {WSAEISCONN, "transport endpoint is already connected"},
    {WSAENOTCONN, "transport endpoint is not connected"},
    {WSAESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {WSAETIMEDOUT, "connection timed out"},
    {WSAECONNREFUSED, texts::kConnectionRefused},
    {WSAEHOSTDOWN, "host is down"},
    {WSAEHOSTUNREACH, "no route to host"},
    {WSAHOST_NOT_FOUND, "name or service not known"},
    {WSATRY_AGAIN, "temporary failure in name resolution"},
    {WSANO_RECOVERY, "non-recoverable failure in name resolution"},
    {WSANO_DATA, "no address associated with hostname"},
};

}  // namespace

std::string SysCodeText(int code) {
  for (const Known& k : kKnown) {
    if (k.code == code) return std::string(k.text);
  }
  wchar_t* wide = nullptr;
  // With ALLOCATE_BUFFER the call stores the address of its own buffer in wide, which is why a
  // pointer to the pointer is passed under a cast. IGNORE_INSERTS leaves marks such as %1 in
  // place, since no arguments are supplied for them.
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  // n counts characters without the closing null. On failure it is 0 and text stays empty, which
  // leads to the numeric fallback below.
  if (n > 0 && wide != nullptr) text = text::Utf8(std::wstring_view(wide, n));
  // The buffer came from LocalAlloc, and it may be freed only after the text has been copied out
  // of it.
  if (wide != nullptr) ::LocalFree(wide);
  // The system's texts end in ".\r\n"; a log message continues after them.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  // Tested after trimming, so a message made up only of periods, spaces and line ends also falls
  // back to the number, as in "error 12345".
  if (text.empty()) return "error " + std::to_string(code);
  return SystemText(std::move(text));
}

}  // namespace platform
