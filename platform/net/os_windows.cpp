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
  if (!SetNonBlocking(s, true)) {
    int code = ::WSAGetLastError();
    ::closesocket(s);
    return Error::FromErrno(code, "socket", "");
  }
  return s;
}

void CloseSocket(Socket s) { ::closesocket(s); }

int LastSocketError() { return ::WSAGetLastError(); }
void SetLastSocketError(int code) { ::WSASetLastError(code); }

bool IsInterrupted(int code) { return code == WSAEINTR; }
int TimedOutCode() { return WSAETIMEDOUT; }

bool SetNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

void SetNoDelay(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int SocketFamily(Socket s) {
  WSAPROTOCOL_INFOW info{};
  int len = sizeof info;
  if (::getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) {
    return -1;
  }
  return info.iAddressFamily;
}

// select rather than WSAPoll: WSAPoll does not report every failed connect.
int ConnectSocketInPlace(Socket s, const sockaddr* sa, int len, int waitMs, int* failure) {
  if (::connect(s, sa, len) == 0) return 1;
  int code = ::WSAGetLastError();
  if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
    *failure = code;
    return -1;
  }
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval tv{};
  if (waitMs >= 0) {
    tv.tv_sec = waitMs / 1000;
    tv.tv_usec = (waitMs % 1000) * 1000;
  }
  int n = ::select(0, nullptr, &writable, &failed, waitMs >= 0 ? &tv : nullptr);
  if (n == SOCKET_ERROR) {
    *failure = ::WSAGetLastError();
    return -1;
  }
  if (n == 0) return 0;
  int soerr = 0;
  int optLen = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &optLen);
  if (soerr != 0 || FD_ISSET(s, &failed)) {
    *failure = soerr != 0 ? soerr : WSAECONNREFUSED;
    return -1;
  }
  return 1;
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

long SendVectorSocket(Socket s, const iovec* iov, int count) {
  constexpr int kMax = 64;
  WSABUF bufs[kMax];
  if (count > kMax) count = kMax;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = static_cast<char*>(iov[i].iov_base);
    bufs[i].len = static_cast<ULONG>(iov[i].iov_len);
  }
  DWORD sent = 0;
  if (::WSASend(s, bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

std::string LookupErrorText(int code) {
  // getaddrinfo's codes are Winsock error codes here.
  return SysCodeText(code);
}



void ShutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }

}  // namespace platform::net
