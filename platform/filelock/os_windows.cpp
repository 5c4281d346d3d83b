#include <windows.h>

#include "platform/filelock/os.h"
#include "platform/text/utf16.h"

namespace platform::filelock::os {
Result<Handle> OpenLockFile(const std::string& name) {
  // Read access is all the lock needs. Others may read the file while it is held, but not open
  // it for writing or delete it. Overlapped, so that a lock request that cannot be granted at
  // once comes back pending instead of blocking; not inherited by child processes.
  HANDLE h = ::CreateFileW(text::Utf16(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Error::FromErrno(static_cast<int>(::GetLastError()), "open", name);
  }
  return reinterpret_cast<Handle>(h);
}

// An exclusive lock on the first byte. The request fails at once when another handle holds the
// byte; should it be left pending instead, it is waited for 0 ms and that time-out counts as
// "held by another". The lock belongs to this handle until it is closed.
Result<bool> TryLockExclusive(Handle handle, const std::string& name) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    return Error::FromErrno(static_cast<int>(::GetLastError()), "lock", name);
  }
  DWORD err = ERROR_SUCCESS;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    err = ::GetLastError();
  }
  if (err == ERROR_IO_PENDING) {
    DWORD n = 0;
    if (::WaitForSingleObject(ov.hEvent, 0) != WAIT_OBJECT_0) {
      // Withdraw the request; if it was granted meanwhile, the lock is ours after all.
      ::CancelIoEx(h, &ov);
    }
    err = ::GetOverlappedResult(h, &ov, &n, TRUE) ? ERROR_SUCCESS : ERROR_LOCK_VIOLATION;
  }
  ::CloseHandle(ov.hEvent);
  if (err == ERROR_SUCCESS) return true;
  if (err == ERROR_LOCK_VIOLATION) return false;
  return Error::FromErrno(static_cast<int>(err), "lock", name);
}

void CloseLockFile(Handle handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace platform::filelock::os
