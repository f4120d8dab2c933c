// UTF-16 names from disk structures, as UTF-8 for the rest of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The code point of the UTF-8 sequence at text[*at], *at moved past it. A
// byte that does not begin a well-formed sequence (cut short, overlong, a
// surrogate, beyond U+10FFFF, a stray continuation byte) gives U+FFFD and
// moves on by that one byte.
uint32_t nextUtf8(std::string_view text, size_t* at);
// c (below U+110000, no surrogate) in UTF-8 at the end of out.
void appendUtf8(std::string* out, uint32_t c);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);
// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::u16string utf16FromUtf8(const std::string& text);
// A field of at most units UTF-16 units at p (little- or big-endian), up to
// its first NUL.
std::u16string utf16Field(const uint8_t* p, size_t units, bool bigEndian = false);

}  // namespace qm
