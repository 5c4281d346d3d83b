// The file system on Windows: UTF-16 names, rename over an existing file, commit to disk, the
// mapped mode bits, listing, directory creation and the temporary directory.

#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "platform/testsupport/testsupport.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A UTF-8 path as the standard library's path type.
stdfs::path native(const std::string& utf8) {
  // A path built from plain char would be read in the ANSI code page; char8_t marks the bytes as
  // UTF-8.
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

// An Error tests true when it holds a failure, so ASSERT_FALSE around a call means that it
// succeeded. The renames share one target, backup.log, so each successful one also has to replace
// what the step before left there.
TEST(FsWindows, RenameReplacesAnExistingFile) {
  testsupport::TempDir tmp;  // by its full name: TempDir here is the function under test
  WriteFile(tmp.File("dravlik.log"), "current");
  WriteFile(tmp.File("backup.log"), "older backup");
  ASSERT_FALSE(Rename(tmp.File("dravlik.log"), tmp.File("backup.log")));
  EXPECT_EQ(ReadFile(tmp.File("backup.log")), "current");
  EXPECT_FALSE(stdfs::exists(native(tmp.File("dravlik.log"))));

  // The log file is renamed while a writer still has it open, as rotation does.
  auto open = File::Open(tmp.File("open.log"), OpenFlags::WriteOnly | OpenFlags::Create, 0644);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  ASSERT_FALSE(open->Write("kept").err);
  // This works only because File::Open shares delete access; without that sharing Windows refuses
  // to rename a file that is open.
  ASSERT_FALSE(Rename(tmp.File("open.log"), tmp.File("backup.log")));
  ASSERT_FALSE(open->Close());
  EXPECT_EQ(ReadFile(tmp.File("backup.log")), "kept");

  Error missing = Rename(tmp.File("none.log"), tmp.File("backup.log"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing));
  // Both paths stand in the message with a space between them, and the reason has the same wording
  // as on POSIX.
  EXPECT_EQ(missing.Message(), "rename " + tmp.File("none.log") + " " + tmp.File("backup.log") +
                                   ": no such file or directory");
}

// Covers Append, Sync, a second Close, and opening without Create. The count of 5 and the final
// content also show that "\r\n" passes through untranslated.
TEST(FsWindows, AppendWritesGoToTheEndAndSyncCommits) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("a.log"), "one\r\n");
  auto f = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  auto w = f->Write("two\r\n");
  EXPECT_EQ(w.n, 5);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(ReadFile(tmp.File("a.log")), "one\r\ntwo\r\n");
  EXPECT_TRUE(f->Close());  // closing twice is an error

  // Append does not imply Create: a missing file stays missing and the open fails.
  auto missing = File::Open(tmp.File("b.log"), OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  // Truncate without Create empties a file that must already exist.
  auto t = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Truncate, 0644);
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(t->Close());
  EXPECT_EQ(ReadFile(tmp.File("a.log")), "");
}

// Sets up three entries with different attributes, then checks one through Stat and all of them
// through ReadDir.
TEST(FsWindows, StatAndReadDirMapAttributesToModeBits) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("b.log"), "12345");
  // Mode 0444 lacks the owner write bit 0200, so the new file gets the read-only attribute. The
  // handle from this call can still write; the attribute counts for later opens.
  auto ro = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Create, 0444);
  ASSERT_TRUE(ro.ok());
  ASSERT_FALSE(ro->Close());
  ASSERT_FALSE(MkdirAll(tmp.File("c/d"), 0755));

  auto b = Stat(tmp.File("b.log"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->name, "b.log");
  EXPECT_EQ(b->size, 5);
  EXPECT_EQ(b->mode, 0666u);
  EXPECT_FALSE(b->isDir);
  // The bound on both sides catches a wrong epoch or tick conversion of the file time, while
  // leaving room for small differences between the clocks.
  auto age = Now() - b->modTime;
  EXPECT_LT(age, std::chrono::minutes(5));
  EXPECT_GT(age, -std::chrono::minutes(5));

  auto list = ReadDir(tmp.File(""));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The listing does not descend: c counts once, and c/d does not appear.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a.log");
  EXPECT_EQ((*list)[0].mode, 0444u);
  EXPECT_EQ((*list)[1].name, "b.log");
  EXPECT_EQ((*list)[1].size, 5);
  EXPECT_EQ((*list)[2].name, "c");
  EXPECT_TRUE((*list)[2].isDir);
  // The directory was made with 0755, but MkdirAll ignores the mode here, so the reported value
  // comes from the attributes alone.
  EXPECT_EQ((*list)[2].mode, 0777u);

  ::SetFileAttributesW(native(tmp.File("a.log")).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FsWindows, NamesReachTheSystemAsUtf16) {
  testsupport::TempDir tmp;
  // Mixes Cyrillic, a micro sign and Chinese characters, which few ANSI code pages hold together,
  // so a detour through one would damage the name.
  const std::string name = "журнал-µs-日志.log";
  auto f = File::Open(tmp.File(name), OpenFlags::WriteOnly | OpenFlags::Create, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE(f->Close());
  // Asks the standard library instead of Stat, since a conversion error shared by Open and Stat
  // would otherwise cancel out. The listing below then checks the way back from UTF-16 to UTF-8.
  EXPECT_TRUE(stdfs::exists(native(tmp.File(name))));
  auto list = ReadDir(tmp.File(""));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, name);
  ASSERT_FALSE(Rename(tmp.File(name), tmp.File(name + ".1")));
  EXPECT_TRUE(Stat(tmp.File(name + ".1")).ok());
  EXPECT_FALSE(Remove(tmp.File(name + ".1")));
}

// Walks through creation of nested directories, the two cases of an existing path, and removal of
// files and directories.
TEST(FsWindows, MkdirAllRemoveAndFailures) {
  testsupport::TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.File("x/y/z"), 0700));
  EXPECT_TRUE(Stat(tmp.File("x/y/z"))->isDir);
  EXPECT_FALSE(MkdirAll(tmp.File("x/y"), 0700));  // existing directory
  WriteFile(tmp.File("file"), "");
  // A file in the place of the directory has to fail, and with the POSIX wording.
  Error notDir = MkdirAll(tmp.File("file"), 0700);
  ASSERT_TRUE(notDir);
  EXPECT_EQ(notDir.Message(), "mkdir " + tmp.File("file") + ": not a directory");

  EXPECT_FALSE(Remove(tmp.File("x/y/z")));  // an empty directory
  EXPECT_FALSE(Remove(tmp.File("file")));
  Error gone = Remove(tmp.File("file"));
  EXPECT_TRUE(IsNotExist(gone));
  // x still holds y, so removal fails, and the error must not pass for a missing path.
  Error full = Remove(tmp.File("x"));
  EXPECT_TRUE(full);
  EXPECT_FALSE(IsNotExist(full));
}

// Builds the expected text independently from GetTempPathW and compares it with the function's
// result.
TEST(FsWindows, TempDirIsTheSystemsWithForwardSlashes) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.find('\\'), std::string::npos);
  EXPECT_NE(dir.back(), '/');
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // n is the length without the terminating null. The generic form turns "\" into "/"; the loop
  // below then drops trailing slashes but leaves a drive root such as "C:/" whole.
  std::u8string generic = stdfs::path(std::wstring(buf, n)).generic_u8string();
  std::string expected(generic.begin(), generic.end());
  while (expected.size() > 3 && expected.back() == '/') expected.pop_back();
  EXPECT_EQ(dir, expected);
  auto info = Stat(dir);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->isDir);
}

TEST(FsWindows, ArgZeroNamesThisProgram) {
  std::string zero = ArgZero();
  // Looks for the name within the text, because the folder and the ".exe" suffix depend on how the
  // test was started.
  EXPECT_NE(zero.find("platform_fs_test"), std::string::npos) << zero;
}

}  // namespace
}  // namespace platform::fs
