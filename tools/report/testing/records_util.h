#pragma once

// What the tests of the report share from its first layer up: time stamps written as the log
// writes them, and the records a reader hands on.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "tools/report/records/records.h"

namespace report::test {

// The time of a log stamp ("2026-12-15 08:00:00.000"); fails the test for anything else.
inline Millis T(std::string_view s) {
  auto t = ParseStamp(s);
  EXPECT_TRUE(t) << s;
  return t.value_or(0);
}

// A record as the reader handed it on, its views copied.
struct Seen {
  Millis time;
  platform::log::Level level;
  Kind kind;
  std::string message;
  std::string fields;
  int lines;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.time << " " << static_cast<int>(s.level) << " " << static_cast<int>(s.kind) << " \""
      << s.message << "\" \"" << s.fields << "\" " << s.lines;
}

struct ReaderResult {
  std::vector<Seen> records;
  int64_t skipped;
};

// Feeds the text in pieces of `piece` bytes (0: at once) and ends the file.
inline ReaderResult readText(std::string_view text, size_t piece = 0) {
  ReaderResult res;
  RecordReader reader([&](const Record& r) {
    res.records.push_back(
        {r.time, r.level, r.kind, std::string(r.message), std::string(r.fields), r.lines});
  });
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) reader.Feed(text.substr(at, piece));
  reader.EndOfFile();
  res.skipped = reader.SkippedLines();
  return res;
}

}  // namespace report::test
