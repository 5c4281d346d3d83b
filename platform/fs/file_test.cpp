// What files do alike on every system: reserving space ahead and reading at an offset.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/testsupport/testsupport.h"

namespace platform::fs {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Reserving space changes neither the size nor the content, even asked for less than the file
// holds, and later writes still go to the end; ReadAt reads where it is told.
TEST(File, ReserveKeepsSizeAndContentAndReadAtReadsAtAnOffset) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("a.log"), "old\n");
  {
    auto f = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Append, 0644);
    ASSERT_TRUE(f.ok());
    Error below = f->Reserve(2);
    Error ahead = f->Reserve(1 << 20);
    EXPECT_FALSE(IsNoSpace(below));
    EXPECT_FALSE(IsNoSpace(ahead)) << ahead.Message();
    auto info = f->Stat();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->size, 4);
    EXPECT_EQ(f->Write("new\n").n, 4);
  }
  EXPECT_EQ(ReadFile(tmp.File("a.log")), "old\nnew\n");
  auto r = File::Open(tmp.File("a.log"), OpenFlags::ReadOnly, 0);
  ASSERT_TRUE(r.ok());
  std::array<char, 16> buf{};
  auto n = r->ReadAt(buf, 5);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.data(), *n), "ew\n");
  n = r->ReadAt(buf, 8);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace platform::fs
