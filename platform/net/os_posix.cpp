// POSIX sockets behind platform/net/socket.h.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket.h"

namespace platform::net {

// Wraps fcntl, poll and errno, turning a failed call into an Error while errno still holds its
// cause.
void StartSockets() {}

void SetLastSocketError(int code) { errno = code; }

int TimedOutCode() { return ETIMEDOUT; }

Error SetNotInherited(Socket s) {
  int flags = ::fcntl(s, F_GETFD);
  // OR-ing into the flags just read keeps the others set.
  if (flags >= 0 && ::fcntl(s, F_SETFD, flags | FD_CLOEXEC) == 0) return Error();
  return Error::FromErrno(errno, "fcntl", "");
}

Result<int> PollSockets(pollfd* fds, size_t count, int waitMs) {
  int n = ::poll(fds, static_cast<nfds_t>(count), waitMs);
  // An interrupting signal (EINTR) ends up here too; nothing retries.
  if (n < 0) return Error::FromErrno(errno, "poll", "");
  return n;
}

std::string LookupErrorText(int code) {
  // EAI_SYSTEM leaves the cause in errno, so call this before anything overwrites it.
  return code == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(code);
}

}  // namespace platform::net
