/*
 * Checks the file functions against a real temporary directory and the path functions against
 * fixed texts. Each test that needs files makes its own temporary directory, prepares files with
 * the test helpers or std::filesystem, calls the function under test and reads the outcome back.
 * An Error converts to true when something failed, so EXPECT_FALSE around a call means that it
 * succeeded. The expected errno values and messages are those of a POSIX system, and one test
 * needs Linux's /dev/full.
 */
#include "platform/fs/fs.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testsupport/testsupport.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(Stat, ReportsSizeModeTimeAndKind) {
  testsupport::TempDir tmp;  // by its full name: TempDir here is the function under test
  WriteFile(tmp.File("a.log"), "hello");
  stdfs::permissions(tmp.File("a.log"), stdfs::perms(0640));
  // Taken after the write, so the modification time cannot be later than this.
  auto before = Now();
  auto info = Stat(tmp.File("a.log"));
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->name, "a.log");
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_FALSE(info->isDir);
  EXPECT_LE(info->modTime, before);
  EXPECT_GT(info->modTime, before - std::chrono::minutes(1));

  auto dir = Stat(tmp.Path());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->isDir);
}

TEST(Stat, MissingFileIsNotExistWithSystemMessage) {
  testsupport::TempDir tmp;
  auto info = Stat(tmp.File("none.log"));
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(IsNotExist(info.error()));
  EXPECT_EQ(info.error().Message(), "stat " + tmp.File("none.log") + ": no such file or directory");
}

TEST(Stat, RegularFileAsDirectoryIsAnotherFailure) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("plain"), "x");
  // A regular file stands where a directory is needed, so the system answers ENOTDIR and not
  // ENOENT. A caller that treats "not there" as harmless must still see this as a failure.
  auto info = Stat(tmp.File("plain/a.log"));
  ASSERT_FALSE(info.ok());
  EXPECT_FALSE(IsNotExist(info.error()));
  EXPECT_EQ(info.error().SysCode(), ENOTDIR);
  EXPECT_FALSE(IsNotExist(Error{}));
  // Only the system's error number decides; a message with the same words is not enough.
  EXPECT_FALSE(IsNotExist(Error::New("no such file or directory")));
}

TEST(File, CreateWriteReadAndMode) {
  testsupport::TempDir tmp;
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing away and the exact
  // mode can be compared below.
  auto f = File::Open(tmp.File("new.log"),
                      OpenFlags::WriteOnly | OpenFlags::Create | OpenFlags::Truncate, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  WriteResult r = f->Write("line one\n");
  EXPECT_EQ(r.n, 9);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->IsOpen());
  // Close gives up the descriptor but keeps the name, which is why the second call can still say
  // which file it was.
  EXPECT_EQ(f->Close().Message(), "close " + tmp.File("new.log") + ": file already closed");
  EXPECT_EQ(Stat(tmp.File("new.log"))->mode, 0600u);

  auto in = File::Open(tmp.File("new.log"), OpenFlags::ReadOnly, 0);
  ASSERT_TRUE(in.ok());
  // Smaller than the nine bytes in the file on purpose: the loop gets 4, 4 and 1 bytes, and then
  // the 0 that marks the end.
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
  testsupport::TempDir tmp;
  // Without Create a missing file is an error, even for appending; the mode has no effect then.
  auto missing = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Append, 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.File("a.log") + ": no such file or directory");

  WriteFile(tmp.File("a.log"), "old\n");
  {
    auto f = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Append, 0644);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->Write("new\n").n, 4);
  }  // closed by the destructor
  EXPECT_EQ(ReadFile(tmp.File("a.log")), "old\nnew\n");

  // The file is emptied by opening it; no write is needed.
  auto t = File::Open(tmp.File("a.log"), OpenFlags::WriteOnly | OpenFlags::Truncate, 0644);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(ReadFile(tmp.File("a.log")), "");
}

// Linux's /dev/full accepts being opened for writing and fails each write with ENOSPC, which gives
// a full disk without filling one.
TEST(File, FailedWriteReportsZeroAndTheSystemError) {
  auto f = File::Open("/dev/full", OpenFlags::WriteOnly, 0);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  WriteResult r = f->Write("data");
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(r.err.SysCode(), ENOSPC);
}

TEST(File, MovedFromFileIsClosedAndTargetOwnsDescriptor) {
  testsupport::TempDir tmp;
  auto f = File::Open(tmp.File("a"), OpenFlags::WriteOnly | OpenFlags::Create, 0600);
  ASSERT_TRUE(f.ok());
  // Goes through the move constructor first and the move assignment next; the descriptor must end
  // up in b alone.
  File a = std::move(*f);
  File b;
  b = std::move(a);
  EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(b.IsOpen());
  EXPECT_EQ(b.Write("x").n, 1);
  EXPECT_EQ(b.Name(), tmp.File("a"));
  // The moved-from object holds -1, so Write returns an error before it reaches the system.
  EXPECT_TRUE(a.Write("x").err);
}

TEST(Rename, ReplacesExistingTargetAndFailsOnDirectoryInTheWay) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("a"), "A");
  WriteFile(tmp.File("b"), "B");
  EXPECT_FALSE(Rename(tmp.File("a"), tmp.File("b")));
  EXPECT_EQ(ReadFile(tmp.File("b")), "A");
  EXPECT_TRUE(IsNotExist(Stat(tmp.File("a")).error()));

  stdfs::create_directory(tmp.File("dir"));
  // A file cannot replace a directory. The message names both paths, and the source must still be
  // there afterwards.
  Error err = Rename(tmp.File("b"), tmp.File("dir"));
  EXPECT_EQ(err.Message(), "rename " + tmp.File("b") + " " + tmp.File("dir") + ": is a directory");
  EXPECT_EQ(ReadFile(tmp.File("b")), "A");
}

TEST(Remove, FilesAndEmptyDirectories) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("a"), "A");
  stdfs::create_directory(tmp.File("d"));
  EXPECT_FALSE(Remove(tmp.File("a")));
  EXPECT_FALSE(Remove(tmp.File("d")));
  EXPECT_FALSE(stdfs::exists(tmp.File("a")));
  EXPECT_FALSE(stdfs::exists(tmp.File("d")));
  Error err = Remove(tmp.File("a"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Message(), "remove " + tmp.File("a") + ": no such file or directory");

  stdfs::create_directories(tmp.File("full/x"));
  // unlink refuses the directory first and rmdir then fails because of x; the error reported must
  // be that of rmdir.
  EXPECT_EQ(Remove(tmp.File("full")).SysCode(), ENOTEMPTY);
}

TEST(MkdirAll, MakesParentsWithModeAndAcceptsExistingDirectory) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(MkdirAll(tmp.File("a/b/c"), 0755));
  EXPECT_TRUE(Stat(tmp.File("a/b/c"))->isDir);
  // Parents get the same mode as the last directory. 0755 comes through unchanged as long as the
  // umask clears none of its bits, as with 022.
  EXPECT_EQ(Stat(tmp.File("a"))->mode, 0755u);
  EXPECT_EQ(Stat(tmp.File("a/b/c"))->mode, 0755u);
  EXPECT_FALSE(MkdirAll(tmp.File("a/b/c"), 0755));
  // The current directory exists, so the call returns before it looks for a parent.
  EXPECT_FALSE(MkdirAll(".", 0755));
}

TEST(MkdirAll, RegularFileInThePathFails) {
  testsupport::TempDir tmp;
  WriteFile(tmp.File("plain"), "x");
  Error err = MkdirAll(tmp.File("plain"), 0755);
  EXPECT_EQ(err.Message(), "mkdir " + tmp.File("plain") + ": not a directory");
  // The walk up from plain/sub/dir stops at plain, which exists but is no directory; its ENOTDIR
  // is handed back through the recursion.
  err = MkdirAll(tmp.File("plain/sub/dir"), 0755);
  EXPECT_EQ(err.SysCode(), ENOTDIR);
}

TEST(ReadDir, ListsSortedEntriesWithKindAndSkipsDots) {
  testsupport::TempDir tmp;
  // Created in the reverse of the expected order, so that the sorting is what puts a.log first.
  WriteFile(tmp.File("b.log"), "12");
  WriteFile(tmp.File("a.log"), "1");
  stdfs::create_directory(tmp.File("c.log"));
  stdfs::create_symlink(tmp.File("c.log"), tmp.File("d.log"));  // not followed
  auto list = ReadDir(tmp.Path());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].name, "a.log");
  EXPECT_EQ((*list)[0].size, 1);
  EXPECT_EQ((*list)[1].name, "b.log");
  EXPECT_EQ((*list)[2].name, "c.log");
  EXPECT_TRUE((*list)[2].isDir);
  EXPECT_EQ((*list)[3].name, "d.log");
  // The link points to a directory, yet the entry describes the link itself and so is not one.
  EXPECT_FALSE((*list)[3].isDir);

  auto missing = ReadDir(tmp.File("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + tmp.File("none") + ": no such file or directory");
}

TEST(TempDir, FollowsTMPDIR) {
  {
    testsupport::ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(TempDir(), "/var/tmp/x");
  }
  // Set but empty counts the same as unset.
  testsupport::ScopedEnv tmpdir("TMPDIR", "");
  EXPECT_EQ(TempDir(), "/tmp");
}

// Holds only while the test program is built under this name.
TEST(ArgZero, NamesThisProgram) { EXPECT_EQ(Base(ArgZero()), "platform_fs_test"); }

// One input path and the results expected from Clean, Dir and Base, in that order.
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

// In "a/../../b" the first ".." removes a and the second has nothing left to remove, so it stays:
// "../b". At the root there is no parent, so "/../a" becomes "/a". The trailing slash of
// "a//b/./c/" makes the last element empty for Dir, which therefore keeps c, while Base ignores
// the slash and returns c.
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
  // Two empty elements give an empty text, unlike Clean, which turns "" into ".".
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace platform::fs
