#pragma once

// An exclusive lock between processes, held through an open lock file, as used to let only
// one copy of a program run per working directory.

#include <string>

#include "platform/errors/errors.h"
#include "platform/filelock/os.h"

namespace platform::filelock {

// A lock named by a file path. The file is opened, or created empty, by TryLock and is never
// truncated, written or deleted, so it stays behind and may be reused. Once taken, the lock is
// held by the open file until this object is destroyed or the process ends, however it ends.
// Not thread-safe; one owner.
class FileLock {
 public:
  explicit FileLock(std::string name);
  ~FileLock();

  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without ever waiting. Fails with "<name>: locked by another process" when
  // another open file holds it (in another process or in this one), or with the system's
  // message when the file cannot be opened, created or locked ("open <name>: <reason>"). On
  // failure nothing stays open. Calling it again while the lock is held succeeds at once.
  Error TryLock();

  bool Held() const { return handle_ != os::kNoHandle; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  os::Handle handle_ = os::kNoHandle;
};

}  // namespace platform::filelock
