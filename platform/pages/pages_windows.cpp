#include "platform/pages/pages.h"

namespace platform::pages {

Dropped DropReadOnlyPages() { return {}; }

}  // namespace platform::pages
