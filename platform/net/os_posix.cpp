// POSIX sockets behind platform/net/socket.h.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket.h"

namespace platform::net {

void StartSockets() {}

Result<Socket> OpenSocket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Error::FromErrno(errno, "socket", "");
  return fd;
}

void CloseSocket(Socket s) { ::close(s); }

int LastSocketError() { return errno; }
void SetLastSocketError(int code) { errno = code; }

bool IsConnectInProgress(int code) { return code == EINPROGRESS; }
bool IsInterrupted(int code) { return code == EINTR; }
int TimedOutCode() { return ETIMEDOUT; }

bool SetNonBlocking(Socket s, bool on) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return false;
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(s, F_SETFL, flags) == 0;
}

void SetNoDelay(Socket s) {
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int AwaitConnect(Socket s, int waitMs, int* failure) {
  pollfd p{s, POLLOUT, 0};
  int n = ::poll(&p, 1, waitMs);
  if (n < 0) {
    *failure = errno;
    return -1;
  }
  if (n == 0) return 0;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    *failure = soerr;
    return -1;
  }
  return 1;
}

int PollSockets(pollfd* fds, size_t count, int waitMs) {
  return ::poll(fds, static_cast<nfds_t>(count), waitMs);
}

Socket AcceptSocket(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

long SendSocket(Socket s, const void* data, size_t size) {
  return ::send(s, data, size, MSG_NOSIGNAL);
}

long RecvSocket(Socket s, void* buf, size_t size) { return ::recv(s, buf, size, 0); }

long RecvFromSocket(Socket s, void* buf, size_t size, int flags, sockaddr* from,
                    socklen_t* fromLen) {
  return ::recvfrom(s, buf, size, flags, from, fromLen);
}

long SendVectorSocket(Socket s, const iovec* iov, int count) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<size_t>(count);
  return ::sendmsg(s, &msg, MSG_NOSIGNAL);
}

std::string LookupErrorText(int code) {
  return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
}

bool CanReplaceSocket() { return true; }

Error ReplaceSocket(Socket target, Conn conn) {
  Socket connected = conn.Release();
  int rc = ::dup3(connected, target, O_CLOEXEC);
  int saved = errno;
  ::close(connected);
  if (rc < 0) return Error::FromErrno(saved, "dup3", "");
  if (!SetNonBlocking(target, true)) return Error::FromErrno(errno, "fcntl", "");
  return {};
}

void ShutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }

}  // namespace platform::net
