#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/filelock/os.h"

namespace platform::filelock::os {

Result<Handle> OpenLockFile(const std::string& name) {
  for (;;) {
    // Read-only is enough for flock, and the file is never written. Close-on-exec keeps a
    // spawned program from holding the lock after this process has ended.
    int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Error::FromErrno(errno, "open", name);
  }
}

Result<bool> TryLockExclusive(Handle handle, const std::string& name) {
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Error::FromErrno(errno, "flock", name);
  }
}

void CloseLockFile(Handle handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform::filelock::os
