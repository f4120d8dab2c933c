// UTF-16 names from disk structures, as UTF-8 for the rest of the program.
#pragma once

#include <string>

namespace qm {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);
// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);

}  // namespace qm
