#include "tools/report/pipeline.h"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(AnalyzeFiles, NoFilesGiveAnEmptyReportWithTheWarningsGiven) {
  Report r = AnalyzeFiles({}, Options{}, {}, {"nothing here"});
  EXPECT_EQ(r.records, 0);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "nothing here");
}

}  // namespace
}  // namespace report
