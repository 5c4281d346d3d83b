// Writes a generated probe log set into a directory, for trying dravlik-report by hand:
//   dravlik-report-fixture DIR
#include <cstdio>

#include "tools/report/fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  auto tally = report::fixture::Write(argv[1], report::fixture::Options{});
  std::printf("wrote %zu files, %lld bytes\n", tally.files.size(),
              static_cast<long long>(tally.bytes));
  return 0;
}
