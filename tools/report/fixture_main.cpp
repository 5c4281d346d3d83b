// Writes a generated probe log set into a directory, for trying dravlik-report by hand:
//   dravlik-report-fixture DIR        the scenario: outages, every failure stage, a restart
//   dravlik-report-fixture DIR MB     MB of steady probing in 50 files (as the benchmark uses)
//   dravlik-report-fixture --fleet DIR  four machines' folders in different zones
//   dravlik-report-fixture --detail DIR the scenario with the probe's detail (DRAVLIK_DETAIL=1)
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/fs.h"
#include "tools/report/fixture.h"

namespace {

// Turns the command line into a call of WriteFleet or Write and an exit status. run first sorts
// the arguments into flags and plain values, then refuses combinations that do not fit, then
// checks the directory, so nothing is written until all of that has passed. Wrong usage leaves
// through usageError with 2; a missing directory returns 1, as does an exception from the
// generator, which main catches.
constexpr std::string_view kUsage =
    "Usage: dravlik-report-fixture DIR [MB]\n"
    "       dravlik-report-fixture --fleet DIR\n"
    "       dravlik-report-fixture --detail DIR\n"
    "Writes a generated dravlik.log and its backups into the existing directory DIR: the\n"
    "scenario (outages, every failure stage, a restart), or with MB (1 to 100000) that many\n"
    "megabytes of steady probing in 50 files. With --fleet, one folder per machine of a fleet\n"
    "in four zones with a shared outage and one of a single machine, and prints the\n"
    "dravlik-report --fleet arguments for them. With --detail, the scenario as the probe\n"
    "writes it with DRAVLIK_DETAIL=1 (phases, addresses, certificate records).\n"
    "Exit status: 0 written, 1 the files could not be written, 2 usage error.\n";

int usageError(std::string_view message) {
  // A string_view need not end in a null, so both texts are printed with an explicit length, which
  // printf takes as an int.
  std::fprintf(stderr, "dravlik-report-fixture: %.*s\n%.*s", static_cast<int>(message.size()),
               message.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int run(const std::vector<std::string>& args) {
  std::vector<std::string> plain;
  bool fleet = false, detail = false;
  for (const std::string& a : args) {
    if (a == "--fleet") {
      fleet = true;
      continue;
    }
    if (a == "--detail") {
      detail = true;
      continue;
    }
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    // A lone "-" counts as a plain argument, while "-5" is refused here and never reaches the MB
    // check.
    if (a.size() > 1 && a[0] == '-') return usageError("unknown option " + a);
    plain.push_back(a);
  }
  if (fleet && plain.size() != 1) return usageError("--fleet wants DIR alone");
  // WriteFleet builds its own Options, so --detail beside --fleet would have no effect; the pair
  // is refused.
  if (detail && (fleet || plain.size() != 1)) return usageError("--detail wants DIR alone");
  if (plain.empty() || plain.size() > 2) return usageError("want DIR and at most MB");
  report::fixture::Options o =
      detail ? report::fixture::DetailOptions() : report::fixture::Options{};
  if (plain.size() == 2) {
    const std::string& mb = plain[1];
    int64_t n = 0;
    auto [end, ec] = std::from_chars(mb.data(), mb.data() + mb.size(), n);
    // from_chars stops at the first character it cannot use: "12x" yields 12 with end short of the
    // text, which the end check catches. Empty or overflowing input sets ec.
    if (ec != std::errc() || end != mb.data() + mb.size() || n < 1 || n > 100'000) {
      return usageError("MB must be a whole number from 1 to 100000, not \"" + mb + "\"");
    }
    o = report::fixture::SteadyOptions(n);
  }
  auto info = platform::fs::Stat(plain[0]);
  if (!info.ok() || !info->isDir) {
    std::fprintf(stderr, "dravlik-report-fixture: %s is not a directory\n", plain[0].c_str());
    return 1;
  }
  if (fleet) {
    // The arguments come back only after the last machine's log is written, so a failure partway
    // prints none of them.
    for (const std::string& arg : report::fixture::WriteFleet(plain[0])) {
      std::printf("%s\n", arg.c_str());
    }
    return 0;
  }
  auto tally = report::fixture::Write(plain[0], o);
  std::printf("wrote %zu files, %lld bytes\n", tally.files.size(),
              static_cast<long long>(tally.bytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // The generator stops at the first file it cannot write.
    std::fprintf(stderr, "dravlik-report-fixture: %s\n", e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "dravlik-report-fixture: unexpected failure\n");
    return 1;
  }
}
