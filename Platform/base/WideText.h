// UTF-16 text helpers of the layer: length of a zero-terminated wide text and
// conversion between UTF-16 and UTF-8 (file names, tool output). The system's
// own one-to-one narrow/wide rule is not here; it belongs to the system.
#pragma once

#include <string>
#include <string_view>

#include "Platform/base/WinTypes.h"

namespace platform {

// Number of code units before the terminating NUL; 0 for null.
size_t WideLength(const WCHAR* text);

// UTF-8 to UTF-16. Malformed bytes become U+FFFD.
ZNTWString Utf8ToWide(std::string_view utf8);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::u16string_view wide);

// ASCII-only case folding ('a'..'z' to 'A'..'Z'); other code units unchanged.
constexpr WCHAR AsciiUpper(WCHAR c) { return (c >= u'a' && c <= u'z') ? WCHAR(c - 32) : c; }

// Equality without regard to the case of ASCII letters.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
