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

namespace platform::pages {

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
