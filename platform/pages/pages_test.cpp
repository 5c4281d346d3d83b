#include "platform/pages/pages.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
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

// The read-only segments of every loaded object but the vdso, as the function sees them.
struct Segment {
  const unsigned char* start;
  size_t size;
};
std::vector<Segment> readOnlySegments() {
  std::vector<Segment> segments;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_addr == ::getauxval(AT_SYSINFO_EHDR)) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          static_cast<std::vector<Segment>*>(data)->push_back(
              {reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz});
        }
        return 0;
      },
      &segments);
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

}  // namespace
}  // namespace platform::pages
