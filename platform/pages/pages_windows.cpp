/*
 * No-op versions for Windows.
 */
#include "platform/pages/pages.h"

namespace platform::pages {

void RestartWithSymbolsBound(char**) {}

// Value-initialised, so every count is zero.
Dropped DropReadOnlyPages() { return {}; }

}  // namespace platform::pages
