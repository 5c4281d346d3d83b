#pragma once

// JSON text with numbers in plain decimal form ("49.171271", never "4.9171270718232044E1"):
// what the report's JSON documents are written with.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tools/report/analysis/intervals.h"

namespace report {

// The value as compact JSON text. A double prints with at most six decimals, trailing zeros
// dropped down to one; NaN and infinities print null.
std::string JsonText(const boost::json::value& v);
// The number, or null for none.
boost::json::value OptionalJson(std::optional<double> v);
// A duration as milliseconds with their fraction, as the documents give latencies.
double DurationMs(platform::Duration d);
// The causes of an interval, in their order: key, text, code, count, first, last, example.
boost::json::array CausesJson(const std::vector<CauseCount>& causes);

}  // namespace report
