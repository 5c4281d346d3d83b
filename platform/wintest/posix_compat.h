#pragma once

// Force-included into every test program of the Windows build (cmake/dravlik.cmake): the POSIX
// environment calls that the shared tests use for their set-up, in terms of the C runtime. For
// tests only; the program never uses them. A variable kept for a scope only is
// platform::testsupport::ScopedEnv (ScopedTZ for the time zone).

#ifdef _WIN32

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  // The runtime removes a variable set to "", which POSIX keeps; tests only set "" to mean
  // "no value", and every reader here treats the two alike.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif  // _WIN32
