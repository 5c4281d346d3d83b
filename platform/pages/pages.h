#pragma once

// Gives back the pages that loading the program touched once and will not need again.
//
// Before main runs, the dynamic loader reads every loaded object's symbol tables, hash tables
// and relocation records, and each read fault maps not one page but the whole block of the
// file around it that the page cache holds (64 KB and more, a whole large folio on recent
// kernels). Those pages stay in the process's resident set for as long as it runs, although
// only the loader read them. For a program that runs for months and is otherwise small, that
// is about a fifth of its resident memory.
//
// DropReadOnlyPages removes from this process's page tables every page of the loaded objects'
// read-only segments (code, constants, symbol and relocation tables). Such pages are clean
// copies of their files, exactly what the kernel itself takes back under memory pressure: the
// pages the program still uses fault back in from the page cache on their next use, and the
// rest stay out. Nothing is lost and nothing changes for other processes.
//
// It leaves an object alone when its read-only pages may hold something its file does not:
// text relocations (the loader wrote into its code), and it does nothing while a debugger is
// attached (breakpoints are written into code pages). Writable segments (data, the relocated
// read-only-after-start data, the heap) are never touched.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::pages {

// Restarts the program once, at the very start of main, so that the dynamic loader binds every
// loaded object's symbols before main instead of on each function's first call. The program's
// own references are bound that way by its link (bind-now), but the libraries' calls into each
// other (libstdc++ and OpenSSL into libc, for example) are looked up lazily: each first call,
// however late, reads the symbol and hash tables of several libraries again, and so brings back
// a good part of what DropReadOnlyPages gave back.
//
// When the environment does not already ask the loader for that (LD_BIND_NOW set and not
// empty), it sets LD_BIND_NOW=1 and executes the program's own file again with the same
// arguments: same process, same open files, nothing run yet. It returns when no restart is
// needed, when a debugger is attached (nothing will be dropped then), and when the restart
// fails (no /proc, the file gone): the program then runs on with lazy binding, as it would
// have. LD_BIND_NOW stays in the environment of the restarted program. Call it before
// anything else in main. Does nothing on systems without it (Windows).
void RestartWithSymbolsBound(char** argv);

struct Dropped {
  int objects = 0;   // loaded objects whose read-only pages were dropped
  int skipped = 0;   // objects left alone (text relocations, the kernel's own vdso)
  size_t bytes = 0;  // the address ranges given back, resident or not
};

// Drops the read-only pages of every loaded object (see above). Call it once, early in main,
// after the objects are loaded and relocated (bind-now linking makes the loader resolve every
// symbol before main, so that no later lookup reads the tables again). Does nothing on
// systems without it (Windows: the programs there are linked statically and loaded whole).
Dropped DropReadOnlyPages();

// (Linux and other ELF systems only.) The read-only segments of one loaded object, as
// DropReadOnlyPages sees them.
struct Segment {
  const unsigned char* start = nullptr;
  size_t size = 0;
};
struct LoadedObject {
  std::vector<Segment> readOnly;  // its loaded segments without write permission, whole
  bool droppable = false;         // not the kernel's vdso, and its code is as in its file
};
std::vector<LoadedObject> LoadedObjects();

// One entry of an object's dynamic section, as the loader reads it.
struct DynamicEntry {
  int64_t tag = 0;
  uint64_t value = 0;
};
// (Linux and other ELF systems only.) False when the object's code pages may have been written by
// the loader: its dynamic section (ending at the first null tag) has DT_TEXTREL or DF_TEXTREL in
// DT_FLAGS.
bool CodeIsAsInFile(std::span<const DynamicEntry> dynamic);

}  // namespace platform::pages
