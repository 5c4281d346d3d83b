// Reads the input as the file name of a backup of dravlik.log. A name whose time stamp parses
// must be exactly the name the rotating writer would give a backup made at that time (plain or
// compressed), so that pruning never mistakes a foreign file for a backup or misdates one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillorant/internal.h"

namespace {

void require(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    std::fprintf(stderr, "backup_name_fuzz: property violated: %s: \"%.*s\"\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

void check(std::string_view name, std::string_view ext) {
  auto t = quillorant::timeFromName(name, "dravlik-", ext);
  if (!t.ok()) return;
  platform::Time at = *t;
  quillorant::currentTime = [at] { return at; };
  std::string want = quillorant::backupName("dravlik.log", false);
  if (ext != ".log") want += ".gz";
  require(want == name, "a parsed time stamp formats back to the same name", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(bytes), size);
  check(name, ".log");
  check(name, ".log.gz");
  return 0;
}
