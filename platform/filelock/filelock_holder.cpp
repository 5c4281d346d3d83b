// Helper for filelock_windows_test: takes the lock named by its argument, prints "taken" or
// "failed: <error>", then keeps the lock until its standard input closes or it is killed.

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/filelock/filelock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::filelock::FileLock lock(argv[1]);
  platform::Error err = lock.TryLock();
  if (err) {
    std::printf("failed: %s\n", err.Message().c_str());
  } else {
    std::printf("taken\n");
  }
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
