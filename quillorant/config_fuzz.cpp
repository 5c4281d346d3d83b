// Reads the input as the rotating writer's JSON configuration. Besides never throwing:
// - a configuration that is refused leaves the writer's fields as they were;
// - an accepted one, written out with ToJSON and read into a fresh writer, gives the same
//   fields again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "quillorant/quillorant.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "config_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  boost::system::error_code ec;
  boost::json::value json = boost::json::parse(text, ec);
  if (ec) return 0;

  quillorant::Logger logger;
  logger.Filename = "before.log";
  logger.MaxSize = 7;
  logger.Daily = true;
  const boost::json::value before = quillorant::ToJSON(logger);
  if (platform::Error err = quillorant::FromJSON(json, logger)) {
    require(!err.Message().empty(), "a refusal says why");
    require(quillorant::ToJSON(logger) == before, "a refused configuration changes nothing");
    return 0;
  }
  const boost::json::value after = quillorant::ToJSON(logger);
  quillorant::Logger fresh;
  require(!quillorant::FromJSON(after, fresh), "the written configuration reads back");
  require(quillorant::ToJSON(fresh) == after, "the written configuration reads back the same");
  return 0;
}
