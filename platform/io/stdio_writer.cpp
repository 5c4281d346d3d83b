// Helper for stdio_windows_test: writes fixed bytes to standard output and standard error
// through the platform writers and through the C runtime, as the program's own output and any
// library's output would reach them.

#include <cstdio>

#include "platform/io/io.h"

int main() {
  platform::Stdout()->Write("writer\r\nline\n");
  std::fputs("crt\r\n", stdout);
  std::fflush(stdout);
  platform::Stdout()->Write("µs\r\n");
  platform::Stderr()->Write("err\r\n");
  return 0;
}
