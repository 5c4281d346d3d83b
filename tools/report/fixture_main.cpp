// Writes a generated probe log set into a directory, for trying dravlik-report by hand:
//   dravlik-report-fixture DIR        the scenario: outages, every failure stage, a restart
//   dravlik-report-fixture DIR MB     MB of steady probing in 50 files (as the benchmark uses)
#include <cstdio>
#include <cstdlib>

#include "tools/report/fixture.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s DIR [MB]\n", argv[0]);
    return 2;
  }
  report::fixture::Options o;
  if (argc == 3) o = report::fixture::SteadyOptions(std::atoll(argv[2]));
  auto tally = report::fixture::Write(argv[1], o);
  std::printf("wrote %zu files, %lld bytes\n", tally.files.size(),
              static_cast<long long>(tally.bytes));
  return 0;
}
