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

bool IsInterrupted(int code) { return code == EINTR; }
int TimedOutCode() { return ETIMEDOUT; }

Error SetNonBlocking(Socket s, bool on) {
  int flags = ::fcntl(s, F_GETFL);
  if (flags >= 0) {
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (::fcntl(s, F_SETFL, flags) == 0) return Error();
  }
  return Error::FromErrno(errno, "fcntl", "");
}

Error SetNoDelay(Socket s) {
  int one = 1;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) return Error();
  return Error::FromErrno(errno, "setsockopt", "");
}

Error SetNotInherited(Socket s) {
  int flags = ::fcntl(s, F_GETFD);
  if (flags >= 0 && ::fcntl(s, F_SETFD, flags | FD_CLOEXEC) == 0) return Error();
  return Error::FromErrno(errno, "fcntl", "");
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

std::string LookupErrorText(int code) {
  return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
}

void ShutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }

}  // namespace platform::net
