// The files read: a corrupt ".gz" is named in the warning.

#include "tools/report/records/records.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"

namespace report {
namespace {

using ::testing::ElementsAre;
namespace ht = platform::http::httptest;
using platform::testsupport::TempDir;
using platform::testsupport::WriteFile;

// A corrupt ".gz" is named with what is wrong in zlib's words, or only as a failed inflation
// when zlib gave none (a zlib header asking for a preset dictionary).
TEST(ReadGz, CorruptDataIsNamedInTheWarning) {
  TempDir dir;
  const std::string path = dir.File("dravlik-2024-03-05T14-07-09.123.log.gz");
  const std::string line = ht::Gzip("not a record\n");
  for (const auto& [bytes, want] :
       {std::pair{line + "junk", "corrupt compressed data (incorrect header check); read 13 bytes"},
        std::pair{std::string("\x78\xbb\0\0\0\1", 6),
                  "corrupt compressed data (inflate failed); read 0 bytes"}}) {
    ASSERT_TRUE(WriteFile(path, bytes));
    RecordReader reader([](const Record&) {});
    std::vector<std::string> warnings;
    report::ReadFile(InputFile{path, true}, reader, warnings);
    EXPECT_THAT(warnings, ElementsAre(path + ": " + want + " of it"));
  }
}

}  // namespace
}  // namespace report
