// Winsock behind platform/net/socket.h.

#include <mutex>

#include "platform/net/socket.h"

namespace platform::net {
namespace {

// Started with the program as well, so that code using Winsock without going through here
// (Boost.Asio starts it on its own) finds it ready.
const bool started = [] {
  StartSockets();
  return true;
}();

}  // namespace

void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // Nothing works without it; every later socket call reports WSANOTINITIALISED then.
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void SetLastSocketError(int code) { ::WSASetLastError(code); }

int TimedOutCode() { return WSAETIMEDOUT; }

Error SetNotInherited(Socket s) {
  if (::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) return Error();
  return Error::FromErrno(static_cast<int>(::GetLastError()), "SetHandleInformation", "");
}

Result<int> PollSockets(pollfd* fds, size_t count, int waitMs) {
  // WSAPoll refuses an empty set, which poll takes as a plain wait.
  if (count == 0) {
    ::Sleep(waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
    return 0;
  }
  int n = ::WSAPoll(fds, static_cast<ULONG>(count), waitMs);
  if (n < 0) return Error::FromErrno(::WSAGetLastError(), "WSAPoll", "");
  return n;
}

std::string LookupErrorText(int code) {
  // getaddrinfo's codes are Winsock error codes here.
  return SysCodeText(code);
}

}  // namespace platform::net
