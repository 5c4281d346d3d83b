#include "platform/fs/fs.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// A fresh directory for one test, removed with everything in it afterwards.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (stdfs::temp_directory_path() / "fs_test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempTree() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Stat, ReportsSizeModeTimeAndKind) {
  TempTree tmp;
  writeFile(tmp / "a.log", "hello");
  stdfs::permissions(tmp / "a.log", stdfs::perms(0640));
  auto before = Now();
  auto info = Stat(tmp / "a.log");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->name, "a.log");
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_FALSE(info->isDir);
  EXPECT_LE(info->modTime, before);
  EXPECT_GT(info->modTime, before - std::chrono::minutes(1));

  auto dir = Stat(tmp.path());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->isDir);
}

TEST(Stat, MissingFileIsNotExistWithSystemMessage) {
  TempTree tmp;
  auto info = Stat(tmp / "none.log");
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(IsNotExist(info.error()));
  EXPECT_EQ(info.error().Message(), "stat " + (tmp / "none.log") + ": no such file or directory");
}

TEST(Stat, RegularFileAsDirectoryIsAnotherFailure) {
  TempTree tmp;
  writeFile(tmp / "plain", "x");
  auto info = Stat(tmp / "plain/a.log");
  ASSERT_FALSE(info.ok());
  EXPECT_FALSE(IsNotExist(info.error()));
  EXPECT_EQ(info.error().SysCode(), ENOTDIR);
  EXPECT_FALSE(IsNotExist(Error{}));
  EXPECT_FALSE(IsNotExist(Error::New("no such file or directory")));
}

TEST(File, CreateWriteReadAndMode) {
  TempTree tmp;
  auto f = File::Open(tmp / "new.log",
                      OpenFlags::WriteOnly | OpenFlags::Create | OpenFlags::Truncate, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  WriteResult r = f->Write("line one\n");
  EXPECT_EQ(r.n, 9);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  EXPECT_EQ(f->Close().Message(), "close " + (tmp / "new.log") + ": file already closed");
  EXPECT_EQ(Stat(tmp / "new.log")->mode, 0600u);

  auto in = File::Open(tmp / "new.log", OpenFlags::ReadOnly, 0);
  ASSERT_TRUE(in.ok());
  std::array<char, 4> buf;
  std::string got;
  for (;;) {
    auto n = in->Read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "line one\n");
}

TEST(File, AppendKeepsContentAndNeverCreates) {
  TempTree tmp;
  auto missing = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "a.log") + ": no such file or directory");

  writeFile(tmp / "a.log", "old\n");
  {
    auto f = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Append, 0644);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Write("new\n").n, 4);
  }  // closed by the destructor
  EXPECT_EQ(readFile(tmp / "a.log"), "old\nnew\n");

  auto t = File::Open(tmp / "a.log", OpenFlags::WriteOnly | OpenFlags::Truncate, 0644);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(readFile(tmp / "a.log"), "");
}

TEST(File, FailedWriteReportsZeroAndTheSystemError) {
  auto f = File::Open("/dev/full", OpenFlags::WriteOnly, 0);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  WriteResult r = f->Write("data");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(r.err.SysCode(), ENOSPC);
}

TEST(File, MovedFromFileIsClosedAndTargetOwnsDescriptor) {
  TempTree tmp;
  auto f = File::Open(tmp / "a", OpenFlags::WriteOnly | OpenFlags::Create, 0600);
  ASSERT_TRUE(f.ok());
  File a = std::move(*f);
  File b;
  b = std::move(a);
  EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(b.IsOpen());
  EXPECT_EQ(b.Write("x").n, 1);
  EXPECT_EQ(b.Name(), tmp / "a");
  EXPECT_TRUE(a.Write("x").err);
}

TEST(Rename, ReplacesExistingTargetAndFailsOnDirectoryInTheWay) {
  TempTree tmp;
  writeFile(tmp / "a", "A");
  writeFile(tmp / "b", "B");
  EXPECT_FALSE(Rename(tmp / "a", tmp / "b"));
  EXPECT_EQ(readFile(tmp / "b"), "A");
  EXPECT_TRUE(IsNotExist(Stat(tmp / "a").error()));

  stdfs::create_directory(tmp / "dir");
  Error err = Rename(tmp / "b", tmp / "dir");
  EXPECT_EQ(err.Message(), "rename " + (tmp / "b") + " " + (tmp / "dir") + ": is a directory");
  EXPECT_EQ(readFile(tmp / "b"), "A");
}

TEST(Remove, FilesAndEmptyDirectories) {
  TempTree tmp;
  writeFile(tmp / "a", "A");
  stdfs::create_directory(tmp / "d");
  EXPECT_FALSE(Remove(tmp / "a"));
  EXPECT_FALSE(Remove(tmp / "d"));
  EXPECT_FALSE(stdfs::exists(tmp / "a"));
  EXPECT_FALSE(stdfs::exists(tmp / "d"));
  Error err = Remove(tmp / "a");
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Message(), "remove " + (tmp / "a") + ": no such file or directory");

  stdfs::create_directories(tmp / "full/x");
  EXPECT_EQ(Remove(tmp / "full").SysCode(), ENOTEMPTY);
}

TEST(MkdirAll, MakesParentsWithModeAndAcceptsExistingDirectory) {
  TempTree tmp;
  EXPECT_FALSE(MkdirAll(tmp / "a/b/c", 0755));
  EXPECT_TRUE(Stat(tmp / "a/b/c")->isDir);
  EXPECT_EQ(Stat(tmp / "a")->mode, 0755u);
  EXPECT_EQ(Stat(tmp / "a/b/c")->mode, 0755u);
  EXPECT_FALSE(MkdirAll(tmp / "a/b/c", 0755));
  EXPECT_FALSE(MkdirAll(".", 0755));
}

TEST(MkdirAll, RegularFileInThePathFails) {
  TempTree tmp;
  writeFile(tmp / "plain", "x");
  Error err = MkdirAll(tmp / "plain", 0755);
  EXPECT_EQ(err.Message(), "mkdir " + (tmp / "plain") + ": not a directory");
  err = MkdirAll(tmp / "plain/sub/dir", 0755);
  EXPECT_EQ(err.SysCode(), ENOTDIR);
}

TEST(ReadDir, ListsSortedEntriesWithKindAndSkipsDots) {
  TempTree tmp;
  writeFile(tmp / "b.log", "12");
  writeFile(tmp / "a.log", "1");
  stdfs::create_directory(tmp / "c.log");
  stdfs::create_symlink(tmp / "c.log", tmp / "d.log");  // not followed
  auto list = ReadDir(tmp.path());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "a.log");
  EXPECT_EQ((*list)[0].size, 1);
  EXPECT_EQ((*list)[1].name, "b.log");
  EXPECT_EQ((*list)[2].name, "c.log");
  EXPECT_TRUE((*list)[2].isDir);
  EXPECT_EQ((*list)[3].name, "d.log");
  EXPECT_FALSE((*list)[3].isDir);

  auto missing = ReadDir(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "none") + ": no such file or directory");
}

TEST(TempDir, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ArgZero, NamesThisProgram) { EXPECT_EQ(Base(ArgZero()), "platform_fs_test"); }

struct PathCase {
  std::string path, clean, dir, base;
};

class Paths : public ::testing::TestWithParam<PathCase> {};

TEST_P(Paths, CleanDirBase) {
  const PathCase& c = GetParam();
  EXPECT_EQ(Clean(c.path), c.clean);
  EXPECT_EQ(Dir(c.path), c.dir);
  EXPECT_EQ(Base(c.path), c.base);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Paths,
    ::testing::Values(PathCase{"", ".", ".", "."},
                      PathCase{"dravlik.log", "dravlik.log", ".", "dravlik.log"},
                      PathCase{"./dravlik.log", "dravlik.log", ".", "dravlik.log"},
                      PathCase{"/x/dravlik.log", "/x/dravlik.log", "/x", "dravlik.log"},
                      PathCase{"/dravlik.log", "/dravlik.log", "/", "dravlik.log"},
                      PathCase{"a//b/./c/", "a/b/c", "a/b/c", "c"},
                      PathCase{"a/../../b", "../b", "..", "b"}, PathCase{"/../a", "/a", "/", "a"},
                      PathCase{"/", "/", "/", "/"},
                      PathCase{"logs/app", "logs/app", "logs", "app"}));

TEST(Join, CleansAndSkipsEmptyElements) {
  EXPECT_EQ(Join(".", "a.log"), "a.log");
  EXPECT_EQ(Join("/x/", "a.log"), "/x/a.log");
  EXPECT_EQ(Join("/", "a.log"), "/a.log");
  EXPECT_EQ(Join("", "a.log"), "a.log");
  EXPECT_EQ(Join("logs", ""), "logs");
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace platform::fs
