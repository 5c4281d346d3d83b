// Feeds text to ParseDuration. Every accepted text names an int64 count of nanoseconds, so
// printing it in the compact form and reading that again must give the same value; the compact
// form of any value (here also one made straight from the input's first eight bytes) must read
// back to that value. Rejections carry one of the parser's own messages.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/time/duration.h"

namespace {

void require(bool ok, const char* what, std::string_view detail) {
  if (!ok) {
    std::fprintf(stderr, "parse_duration_fuzz: property violated: %s: \"%.*s\"\n", what,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
  }
}

void roundTrip(platform::Duration d) {
  std::string text = platform::FormatDuration(d);
  auto back = platform::ParseDuration(text);
  require(back.ok() && *back == d, "the compact form reads back to the same value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = platform::ParseDuration(text);
  if (parsed.ok()) {
    roundTrip(*parsed);
  } else {
    const std::string& m = parsed.error().Message();
    require(m == "invalid duration" || m == "missing unit in duration" ||
                m == "unknown unit in duration" || m == "duration out of range",
            "a known error text", m);
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, bytes, sizeof ns);
    roundTrip(platform::Duration(ns));
  }
  return 0;
}
