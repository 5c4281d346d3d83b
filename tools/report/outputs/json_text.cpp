/*
 * Writes a Boost.JSON value as compact text by walking it recursively. Objects, arrays and doubles
 * are handled here, while keys, strings, integers, booleans and null go to Boost's serializer,
 * which does the quoting and escaping. The small helpers prepare numbers for such values, turning
 * a missing one into null and nanoseconds into fractional milliseconds.
 */
#include "tools/report/outputs/json_text.h"

#include <cmath>
#include <iterator>

#include <fmt/format.h>
#include <boost/json.hpp>

namespace report {

namespace {

namespace json = boost::json;

void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += json::serialize(json::string_view(kv.key()));
        out += ':';
        write(out, kv.value());
      }
      out += '}';
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write(out, e);
      }
      out += ']';
      return;
    }
    case json::kind::double_: {
      const double d = v.get_double();
      // JSON has no spelling for NaN or infinity, and fmt's "nan" or "inf" would make the document
      // unparsable.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      std::string s = fmt::format("{:.6f}", d);
      // A double keeps its point, so a reader that asks for a floating-point number gets one.
      while (s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
      // A tiny negative such as -0.0000001 rounds to "-0.000000" and is trimmed to "-0.0"; the
      // sign is dropped here.
      if (s == "-0.0") s = "0.0";
      out += s;
      return;
    }
    default:
      out += json::serialize(v);
  }
}

}  // namespace

json::value OptionalJson(std::optional<double> v) {
  return v ? json::value(*v) : json::value(nullptr);
}

double DurationMs(platform::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

std::string JsonText(const json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace report
