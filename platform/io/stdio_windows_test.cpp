// Standard output on Windows is binary: a CR LF written by the program arrives as CR LF, not
// CR CR LF, and a lone LF stays a lone LF.

#include <string>

#include <gtest/gtest.h>

#include "platform/wintest/child.h"

namespace platform {
namespace {

TEST(StdioWindows, BytesReachAPipeUnchanged) {
  wintest::Child child(wintest::BesideMe(L"stdio_writer.exe"), {});
  child.CloseInput();
  std::string out = child.ReadAll(30'000);
  EXPECT_EQ(child.Wait(30'000), 0u);
  EXPECT_EQ(out, "writer\r\nline\ncrt\r\nµs\r\n");
}

}  // namespace
}  // namespace platform
