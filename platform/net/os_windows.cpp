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

Result<Socket> OpenSocket(int family, int type, int protocol) {
  StartSockets();
  Socket s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Error::FromErrno(::WSAGetLastError(), "socket", "");
  if (Error err = SetNonBlocking(s, true)) {
    ::closesocket(s);
    return Error::FromErrno(err.SysCode(), "socket", "");
  }
  return s;
}

void CloseSocket(Socket s) { ::closesocket(s); }

int LastSocketError() { return ::WSAGetLastError(); }
void SetLastSocketError(int code) { ::WSASetLastError(code); }

bool IsInterrupted(int code) { return code == WSAEINTR; }
int TimedOutCode() { return WSAETIMEDOUT; }

Error SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  if (::ioctlsocket(s, FIONBIO, &mode) == 0) return Error();
  return Error::FromErrno(::WSAGetLastError(), "ioctlsocket", "");
}

Error SetNoDelay(Socket s) {
  BOOL one = TRUE;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one) == 0) {
    return Error();
  }
  return Error::FromErrno(::WSAGetLastError(), "setsockopt", "");
}

Error SetNotInherited(Socket s) {
  if (::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) return Error();
  return Error::FromErrno(static_cast<int>(::GetLastError()), "SetHandleInformation", "");
}

Result<Socket> DuplicateSocket(Socket s) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(s, ::GetCurrentProcessId(), &info) != 0) {
    return Error::FromErrno(::WSAGetLastError(), "WSADuplicateSocket", "");
  }
  Socket dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (dup == INVALID_SOCKET) return Error::FromErrno(::WSAGetLastError(), "socket", "");
  return dup;
}

int PollSockets(pollfd* fds, size_t count, int waitMs) {
  // WSAPoll refuses an empty set, which poll takes as a plain wait.
  if (count == 0) {
    ::Sleep(waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
    return 0;
  }
  return ::WSAPoll(fds, static_cast<ULONG>(count), waitMs);
}

Socket AcceptSocket(Socket listener) {
  Socket s = ::accept(listener, nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket inherits the listener's non-blocking mode; callers expect blocking.
    SetNonBlocking(s, false);
  }
  return s;
}

// Winsock raises no signal for a closed peer, so there is no flag to pass.
long SendSocket(Socket s, const void* data, size_t size) {
  return ::send(s, static_cast<const char*>(data), static_cast<int>(size), 0);
}

long RecvSocket(Socket s, void* buf, size_t size) {
  return ::recv(s, static_cast<char*>(buf), static_cast<int>(size), 0);
}

long RecvFromSocket(Socket s, void* buf, size_t size, int flags, sockaddr* from,
                    socklen_t* fromLen) {
  return ::recvfrom(s, static_cast<char*>(buf), static_cast<int>(size), flags, from, fromLen);
}

std::string LookupErrorText(int code) {
  // getaddrinfo's codes are Winsock error codes here.
  return SysCodeText(code);
}

void ShutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }

}  // namespace platform::net
