/*
 * Looks for either mark of text relocations in an object's dynamic entries.
 */
#include "platform/pages/pages.h"

#include <elf.h>

namespace platform::pages {

bool CodeIsAsInFile(std::span<const DynamicEntry> dynamic) {
  for (const DynamicEntry& e : dynamic) {
    if (e.tag == DT_NULL) break;
    if (e.tag == DT_TEXTREL) return false;
    if (e.tag == DT_FLAGS && (e.value & DF_TEXTREL) != 0) return false;
  }
  // An empty span ends here too.
  return true;
}

}  // namespace platform::pages
