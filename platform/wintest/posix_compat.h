#pragma once

// Force-included into every test program of the Windows build (cmake/dravlik.cmake): the few
// POSIX C library calls that the shared tests use for their set-up (environment variables,
// temporary directories), in terms of the C runtime. For tests only; the program never uses
// them.

#ifdef _WIN32

#include <direct.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>

// TZ is read by the C runtime in its own form: a three-letter name, then the hours west of UTC
// ("CET-1"). A POSIX value with a quoted name ("<+08>-8") gets a plain one, which is all the
// tests' fixed-offset zones need.
inline std::string dravlikRuntimeTz(const char* value) {
  std::string tz = value;
  if (!tz.empty() && tz[0] == '<') {
    size_t close = tz.find('>');
    if (close != std::string::npos) tz = "UTC" + tz.substr(close + 1);
  }
  return tz;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  std::string v = strcmp(name, "TZ") == 0 ? dravlikRuntimeTz(value) : std::string(value);
  // The runtime removes a variable set to "", which POSIX keeps; tests only set "" to mean
  // "no value", and every reader here treats the two alike.
  return _putenv_s(name, v.c_str()) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the trailing XXXXXX of tmpl and makes that directory, as POSIX mkdtemp does.
inline char* mkdtemp(char* tmpl) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t n = strlen(tmpl);
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) tmpl[i] = kLetters[random() % (sizeof kLetters - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}

#endif  // _WIN32
