// The Logger's configuration as JSON.

#include <boost/json.hpp>

#include <limits>
#include <optional>
#include <string_view>

#include "quillorant/quillorant.h"

namespace quillorant {

using platform::Error;

namespace {

Error typeError(std::string_view key, std::string_view want) {
  return Error::Format("cannot read logger configuration: \"{}\" must be {}", key, want);
}

// The value under key, or nullptr when the key is missing or holds null.
const boost::json::value* field(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* v = obj.if_contains(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// out stays empty when the key is missing or null, so the caller can tell "not given" from a given
// 0 or negative number and leave the Logger's field alone.
Error readInt(const boost::json::object& obj, std::string_view key, std::optional<int64_t>& out) {
  const boost::json::value* v = field(obj, key);
  if (v == nullptr) return {};
  // A number built in code rather than parsed may sit in the unsigned kind although it is small,
  // so both kinds are tried. 9223372036854775807 is the largest accepted; 18446744073709551615 and
  // 1.5 end in typeError.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() &&
             v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
  } else {
    return typeError(key, "a signed 64-bit integer");
  }
  return {};
}

Error readBool(const boost::json::object& obj, std::string_view key, std::optional<bool>& out) {
  const boost::json::value* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return typeError(key, "true or false");
  out = v->get_bool();
  return {};
}

}  // namespace

boost::json::value ToJSON(const Logger& l) {
  return boost::json::object{
      {"filename", l.Filename},     {"maxsize", l.MaxSize},     {"maxage", l.MaxAge},
      {"maxbackups", l.MaxBackups}, {"localtime", l.LocalTime}, {"compress", l.Compress},
      {"daily", l.Daily},
  };
}

// All values are read and checked before the first field of l is written, so a refusal leaves l as
// it was. {"maxsize":5,"daily":1} is refused for daily, and MaxSize does not become 5.
Error FromJSON(const boost::json::value& json, Logger& l) {
  const boost::json::object* obj = json.if_object();
  if (obj == nullptr) return Error::New("cannot read logger configuration: not a JSON object");

  std::optional<std::string> filename;
  if (const boost::json::value* v = field(*obj, "filename")) {
    if (!v->is_string()) return typeError("filename", "a string");
    filename = std::string(v->get_string());
  }
  std::optional<int64_t> maxSize, maxAge, maxBackups;
  std::optional<bool> localTime, compress, daily;
  // The braced list runs all six reads, left to right, before the loop body first looks at a
  // result. With several bad values the earliest in this order is reported, after filename, which
  // returns on its own above.
  for (Error err : {readInt(*obj, "maxsize", maxSize), readInt(*obj, "maxage", maxAge),
                    readInt(*obj, "maxbackups", maxBackups), readBool(*obj, "localtime", localTime),
                    readBool(*obj, "compress", compress), readBool(*obj, "daily", daily)}) {
    if (err) return err;
  }

  if (filename) l.Filename = *filename;
  if (maxSize) l.MaxSize = *maxSize;
  if (maxAge) l.MaxAge = *maxAge;
  if (maxBackups) l.MaxBackups = *maxBackups;
  if (localTime) l.LocalTime = *localTime;
  if (compress) l.Compress = *compress;
  if (daily) l.Daily = *daily;
  return {};
}

}  // namespace quillorant
