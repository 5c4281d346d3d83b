#pragma once

// The Windows API takes and gives text as UTF-16; the program's strings are UTF-8. Windows only.
// Bytes that are not UTF-8 become U+FFFD.

#include <string>
#include <string_view>

namespace platform {

std::wstring Utf16(std::string_view s);
std::string Utf8(std::wstring_view s);

}  // namespace platform
