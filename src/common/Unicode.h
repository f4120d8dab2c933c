// UTF-16 names from disk structures, as UTF-8 for the rest of the program.
#pragma once

#include <string>

namespace qm {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(const std::u16string& text);

}  // namespace qm
