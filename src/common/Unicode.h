// UTF-16 names from disk structures, as UTF-8 for the rest of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);
// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);
// A field of at most units UTF-16 units at p (little- or big-endian), up to
// its first NUL.
std::u16string utf16Field(const uint8_t* p, size_t units, bool bigEndian = false);

}  // namespace qm
