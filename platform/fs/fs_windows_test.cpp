// The file system on Windows: UTF-16 names, rename over an existing file, commit to disk, the
// mapped mode bits, listing, directory creation and the temporary directory.

#include <windows.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// A UTF-8 path as the standard library's path type.
stdfs::path native(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A fresh directory for one test, removed with everything in it afterwards. Its path uses "/"
// as the program's own paths do.
class TempTree {
 public:
  TempTree() {
    static int counter = 0;
    path_ = TempDir() + "/fs_windows_test." + std::to_string(::GetCurrentProcessId()) + "." +
            std::to_string(counter++);
    stdfs::create_directories(native(path_));
  }
  ~TempTree() {
    std::error_code ec;
    stdfs::remove_all(native(path_), ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(native(path), std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FsWindows, RenameReplacesAnExistingFile) {
  TempTree tmp;
  writeFile(tmp / "dravlik.log", "current");
  writeFile(tmp / "backup.log", "older backup");
  ASSERT_FALSE(Rename(tmp / "dravlik.log", tmp / "backup.log"));
  EXPECT_EQ(readFile(tmp / "backup.log"), "current");
  EXPECT_FALSE(stdfs::exists(native(tmp / "dravlik.log")));

  // The log file is renamed while a writer still has it open, as rotation does.
  auto open = File::Open(tmp / "open.log", OpenFlags::WriteOnly | OpenFlags::Create, 0644);
  ASSERT_TRUE(open.ok()) << open.error().Message();
  ASSERT_FALSE(open->Write("kept").err);
  ASSERT_FALSE(Rename(tmp / "open.log", tmp / "backup.log"));
  ASSERT_FALSE(open->Close());
  EXPECT_EQ(readFile(tmp / "backup.log"), "kept");

  Error missing = Rename(tmp / "none.log", tmp / "backup.log");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missing));
  EXPECT_EQ(missing.Message(), "rename " + (tmp / "none.log") + " " + (tmp / "backup.log") +
                                   ": no such file or directory");
}

TEST(FsWindows, AppendWritesGoToTheEndAndSyncCommits) {
  TempTree tmp;
  writeFile(tmp / "a.log", "one\r\n");
  auto f = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  auto w = f->Write("two\r\n");
  EXPECT_EQ(w.n, 5);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(readFile(tmp / "a.log"), "one\r\ntwo\r\n");
  EXPECT_TRUE(f->Close());  // closing twice is an error

  auto missing = File::Open(tmp / "b.log", OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  auto t = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Truncate, 0644);
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(t->Close());
  EXPECT_EQ(readFile(tmp / "a.log"), "");
}

TEST(FsWindows, StatAndReadDirMapAttributesToModeBits) {
  TempTree tmp;
  writeFile(tmp / "b.log", "12345");
  auto ro = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Create, 0444);
  ASSERT_TRUE(ro.ok());
  ASSERT_FALSE(ro->Close());
  ASSERT_FALSE(MkdirAll(tmp / "c/d", 0755));

  auto b = Stat(tmp / "b.log");
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->name, "b.log");
  EXPECT_EQ(b->size, 5);
  EXPECT_EQ(b->mode, 0666u);
  EXPECT_FALSE(b->isDir);
  auto age = Now() - b->modTime;
  EXPECT_LT(age, std::chrono::minutes(5));
  EXPECT_GT(age, -std::chrono::minutes(5));

  auto list = ReadDir(tmp / "");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "a.log");
  EXPECT_EQ((*list)[0].mode, 0444u);
  EXPECT_EQ((*list)[1].name, "b.log");
  EXPECT_EQ((*list)[1].size, 5);
  EXPECT_EQ((*list)[2].name, "c");
  EXPECT_TRUE((*list)[2].isDir);
  EXPECT_EQ((*list)[2].mode, 0777u);

  ::SetFileAttributesW(native(tmp / "a.log").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(FsWindows, NamesReachTheSystemAsUtf16) {
  TempTree tmp;
  const std::string name = "журнал-µs-日志.log";
  auto f = File::Open(tmp / name, OpenFlags::WriteOnly | OpenFlags::Create, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_FALSE(f->Close());
  EXPECT_TRUE(stdfs::exists(native(tmp / name)));
  auto list = ReadDir(tmp / "");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, name);
  ASSERT_FALSE(Rename(tmp / name, tmp / (name + ".1")));
  EXPECT_TRUE(Stat(tmp / (name + ".1")).ok());
  EXPECT_FALSE(Remove(tmp / (name + ".1")));
}

TEST(FsWindows, MkdirAllRemoveAndFailures) {
  TempTree tmp;
  ASSERT_FALSE(MkdirAll(tmp / "x/y/z", 0700));
  EXPECT_TRUE(Stat(tmp / "x/y/z")->isDir);
  EXPECT_FALSE(MkdirAll(tmp / "x/y", 0700));  // existing directory
  writeFile(tmp / "file", "");
  Error notDir = MkdirAll(tmp / "file", 0700);
  ASSERT_TRUE(notDir);
  EXPECT_EQ(notDir.Message(), "mkdir " + (tmp / "file") + ": not a directory");

  EXPECT_FALSE(Remove(tmp / "x/y/z"));  // an empty directory
  EXPECT_FALSE(Remove(tmp / "file"));
  Error gone = Remove(tmp / "file");
  EXPECT_TRUE(IsNotExist(gone));
  Error full = Remove(tmp / "x");
  EXPECT_TRUE(full);
  EXPECT_FALSE(IsNotExist(full));
}

TEST(FsWindows, TempDirIsTheSystemsWithForwardSlashes) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.find('\\'), std::string::npos);
  EXPECT_NE(dir.back(), '/');
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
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
  EXPECT_NE(zero.find("platform_fs_test"), std::string::npos) << zero;
}

}  // namespace
}  // namespace platform::fs
