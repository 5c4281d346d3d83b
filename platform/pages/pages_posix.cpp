#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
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

int listObject(dl_phdr_info* info, size_t, void* data) {
  LoadedObject object;
  // The vdso is the kernel's, mapped from no file; its ELF header is where the kernel says.
  object.droppable =
      info->dlpi_addr != ::getauxval(AT_SYSINFO_EHDR) && CodeIsAsInFile(dynamicOf(info));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    object.readOnly.push_back(
        {reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz});
  }
  static_cast<std::vector<LoadedObject>*>(data)->push_back(std::move(object));
  return 0;
}

}  // namespace

std::vector<LoadedObject> LoadedObjects() {
  std::vector<LoadedObject> objects;
  ::dl_iterate_phdr(listObject, &objects);
  return objects;
}

Dropped DropReadOnlyPages() {
  if (traced()) return {};
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  Dropped result;
  for (const LoadedObject& object : LoadedObjects()) {
    if (!object.droppable) {
      ++result.skipped;
      continue;
    }
    bool any = false;
    for (const Segment& s : object.readOnly) {
      // Whole pages inside the segment only: a page shared with a neighbouring segment may
      // belong to a writable one.
      const auto start = reinterpret_cast<uintptr_t>(s.start);
      const uintptr_t first = (start + page - 1) & ~(page - 1);
      const uintptr_t end = (start + s.size) & ~(page - 1);
      if (end <= first) continue;
      if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED) == 0) {
        result.bytes += end - first;
        any = true;
      }
    }
    if (any) ++result.objects;
  }
  return result;
}

void RestartWithSymbolsBound(char** argv) {
  const char* bound = std::getenv("LD_BIND_NOW");
  if ((bound != nullptr && *bound != '\0') || traced()) return;
  // The link's target, not /proc/self/exe itself: under a tool that runs the program inside
  // its own process (valgrind), the link is the tool's file, and reading it gives the
  // program's path. (Such a tool then follows the restart only when told to follow children.)
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (::setenv("LD_BIND_NOW", "1", 1) != 0) return;
  ::execv(self, argv);
  ::unsetenv("LD_BIND_NOW");
}

}  // namespace platform::pages
