#include "platform/pages/pages.h"

#include <elf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::pages {
namespace {

TEST(CodeIsAsInFile, TextRelocationsInTheDynamicSectionKeepTheObject) {
  struct Case {
    const char* name;
    std::vector<DynamicEntry> dynamic;
    bool asInFile;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"usual entries", {{DT_NEEDED, 1}, {DT_FLAGS, DF_BIND_NOW}, {DT_NULL, 0}}, true},
      {"DT_TEXTREL", {{DT_NEEDED, 1}, {DT_TEXTREL, 0}, {DT_NULL, 0}}, false},
      {"DF_TEXTREL among other flags", {{DT_FLAGS, DF_BIND_NOW | DF_TEXTREL}, {DT_NULL, 0}}, false},
      {"after the end", {{DT_NEEDED, 1}, {DT_NULL, 0}, {DT_TEXTREL, 0}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeIsAsInFile(c.dynamic), c.asInFile) << c.name;
}

// The read-only segments that the function drops.
std::vector<Segment> readOnlySegments() {
  std::vector<Segment> segments;
  for (const LoadedObject& o : LoadedObjects()) {
    if (o.droppable) segments.insert(segments.end(), o.readOnly.begin(), o.readOnly.end());
  }
  return segments;
}

// Whole segments are read, the gaps between the program's constants included, which the
// address sanitizer would take for overflows.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread]] uint64_t checksum(
    const std::vector<Segment>& segments) {
  uint64_t sum = 0;
  for (const Segment& s : segments) {
    for (size_t i = 0; i < s.size; ++i) sum = sum * 1099511628211ULL + s.start[i];
  }
  return sum;
}

long residentPages() {
  long size = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  if (f != nullptr) std::fclose(f);
  return resident;
}

TEST(DropReadOnlyPages, GivesBackResidentPagesAndKeepsEveryByte) {
  const std::vector<Segment> segments = readOnlySegments();
  size_t bytes = 0;
  for (const Segment& s : segments) bytes += s.size;
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(bytes, size_t{1} << 20);  // this test program, libc and libstdc++ at least

  const uint64_t before = checksum(segments);  // every page of them resident now
  const long residentBefore = residentPages();
  const Dropped dropped = DropReadOnlyPages();
  const long residentAfter = residentPages();

  EXPECT_GE(dropped.objects, 3);
  EXPECT_GE(dropped.bytes, bytes / 2);
  // Most of what was just read is out of the page tables (what runs from here on comes back).
  EXPECT_LT(residentAfter, residentBefore - static_cast<long>(bytes / page / 2))
      << residentBefore << " -> " << residentAfter << " pages, " << bytes << " read-only bytes";
  // And it comes back unchanged from the files, code and constants alike.
  EXPECT_EQ(checksum(segments), before);
  EXPECT_EQ(DropReadOnlyPages().objects, dropped.objects);  // a second call is as harmless
}

// Runs the helper with exactly this environment and these arguments; its standard output.
std::string runHelper(std::vector<std::string> env, std::vector<std::string> args) {
  args.insert(args.begin(), RESTART_HELPER);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, RESTART_HELPER, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (rc != 0) return "spawn failed";
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "exit status " + std::to_string(status);
  }
  return text;
}

TEST(RestartWithSymbolsBound, RestartsOnceWithTheSameArgumentsUnlessTheLoaderBindsNow) {
  const std::vector<std::string> args = {"-host", "a b", "", "-itv", "1s"};
  const std::string shown = " [-host] [a b] [] [-itv] [1s]";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> starts;  // each start's LD_BIND_NOW, as the helper saw it
  };
  const std::vector<Case> cases = {
      {"unset", {"PATH=/usr/bin:/bin"}, {"-", "1"}},
      {"empty: the loader binds lazily", {"LD_BIND_NOW="}, {"", "1"}},
      {"already set", {"LD_BIND_NOW=1"}, {"1"}},
      {"set to anything", {"LD_BIND_NOW=yes"}, {"yes"}},
  };
  for (const Case& c : cases) {
    const std::string out = runHelper(c.env, args);
    std::string pid = out.substr(0, out.find(' '));
    std::string want;
    for (const std::string& bound : c.starts) want += pid + " " + bound + shown + "\n";
    want += "main\n";
    // The same process each time (an exec, not a child), the arguments as they were.
    EXPECT_EQ(out, want) << c.name;
  }
}

}  // namespace
}  // namespace platform::pages
