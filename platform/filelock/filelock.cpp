/*
 * Opens the file, then locks it, and stores the handle only once both succeed, so Held() also
 * tells the destructor whether there is a file to close.
 */
#include "platform/filelock/filelock.h"

namespace platform::filelock {

FileLock::FileLock(std::string name) : name_(std::move(name)) {}

FileLock::~FileLock() {
  if (Held()) os::CloseLockFile(handle_);
}

Error FileLock::TryLock() {
  if (Held()) return {};
  Result<os::Handle> handle = os::OpenLockFile(name_);
  if (!handle.ok()) return handle.error();
  Result<bool> taken = os::TryLockExclusive(*handle, name_);
  if (!taken.ok() || !*taken) {
    // handle_ is still unset, so the destructor would not close this file.
    os::CloseLockFile(*handle);
    if (!taken.ok()) return taken.error();
    return Error::Format("{}: locked by another process", name_);
  }
  handle_ = *handle;
  return {};
}

}  // namespace platform::filelock
