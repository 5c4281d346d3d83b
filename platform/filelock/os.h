#pragma once

// The operating-system side of the instance lock, kept to three calls so that each platform
// supplies its own form (os_posix.cpp, os_windows.cpp). On Windows the file is opened
// read-only, sharing read access only, and locked with an exclusive lock on one byte at offset
// 0 that is not waited for.

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"

namespace platform::filelock::os {

// A file descriptor, or a Windows HANDLE (whose invalid value is -1 as well).
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// Opens the file, creating it empty (mode 0644, less the umask) when it does not exist. Never
// truncates or writes it. The error carries the system's message ("open <name>: <reason>").
Result<Handle> OpenLockFile(const std::string& name);

// Takes an exclusive lock on the open file without waiting: true when taken, false when another
// open file (of this or another process) holds it, an error for anything else.
Result<bool> TryLockExclusive(Handle handle, const std::string& name);

// Closes the file, which drops any lock it holds.
void CloseLockFile(Handle handle);

}  // namespace platform::filelock::os
