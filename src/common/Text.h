// printf-style formatting into a std::string, for the fixed texts the
// program shows ("%lld   MB", "found NTFS %d...").
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/Unicode.h"

namespace qm {

inline std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string formatText(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}

// Text from an image made fit for a terminal, a status line or a
// tab-separated line: bytes that are not UTF-8 become U+FFFD, then control
// characters (C0, DEL and the C1 range U+0080-U+009F, which some terminals
// take as escape sequences) become "?".
inline std::string printableText(std::string text) {
  // Most texts are plain ASCII: handed back as they are.
  size_t clean = 0;
  while (clean < text.size()) {
    const auto c = static_cast<unsigned char>(text[clean]);
    if (c < 0x20 || c >= 0x7F) break;
    ++clean;
  }
  if (clean == text.size()) return text;
  std::string out(text, 0, clean);
  out.reserve(text.size());
  for (size_t i = clean; i < text.size();) {
    const uint32_t c = nextUtf8(text, &i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += '?';
    else appendUtf8(&out, c);
  }
  return out;
}

}  // namespace qm
