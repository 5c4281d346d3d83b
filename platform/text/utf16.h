#pragma once

// The Windows API takes and gives text as UTF-16; the program's strings are UTF-8. Windows only
// (utf16_windows.cpp). Bytes that are not UTF-8 become U+FFFD.

#include <string>
#include <string_view>

namespace platform::text {

std::wstring Utf16(std::string_view s);
std::string Utf8(std::wstring_view s);

}  // namespace platform::text
