#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/pages/pages.h"

namespace platform::pages {

namespace {

// A debugger's breakpoints live in private copies of code pages: dropping those would take
// the breakpoints away.
bool traced() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool tracer = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return tracer;
}

struct Walk {
  uintptr_t page;
  uintptr_t vdso;
  Dropped result;
};

std::vector<DynamicEntry> dynamicOf(const dl_phdr_info* info) {
  std::vector<DynamicEntry> entries;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr);
    const size_t count = ph.p_memsz / sizeof(ElfW(Dyn));
    for (size_t k = 0; k < count; ++k) {
      entries.push_back(
          {static_cast<int64_t>(dyn[k].d_tag), static_cast<uint64_t>(dyn[k].d_un.d_val)});
      if (dyn[k].d_tag == DT_NULL) break;
    }
  }
  return entries;
}

int dropObject(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  if (info->dlpi_addr == walk.vdso || !CodeIsAsInFile(dynamicOf(info))) {
    ++walk.result.skipped;
    return 0;
  }
  bool any = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only: a page shared with a neighbouring segment may
    // belong to a writable one.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t first = (start + walk.page - 1) & ~(walk.page - 1);
    const uintptr_t end = (start + ph.p_memsz) & ~(walk.page - 1);
    if (end <= first) continue;
    if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0) {
      walk.result.bytes += end - first;
      any = true;
    }
  }
  if (any) ++walk.result.objects;
  return 0;
}

}  // namespace

Dropped DropReadOnlyPages() {
  if (traced()) return {};
  Walk walk{static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)),
            static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR)),
            {}};
  ::dl_iterate_phdr(dropObject, &walk);
  return walk.result;
}

}  // namespace platform::pages
