// printf-style formatting into a std::string, for the fixed texts the
// program shows ("%lld   MB", "found NTFS %d...").
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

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
// tab-separated line: control characters (C0, DEL and the C1 range, which
// some terminals take as escape sequences) become "?".
inline std::string printableText(std::string text) {
  // Most texts hold nothing to replace: handed back as they are. A byte of
  // 0x80-0x9F may be the tail of a UTF-8 sequence; the loop below tells.
  size_t clean = 0;
  while (clean < text.size()) {
    const auto c = static_cast<unsigned char>(text[clean]);
    if (c < 0x20 || c == 0x7F || c == 0xC2 || (c >= 0x80 && c <= 0x9F)) break;
    ++clean;
  }
  if (clean == text.size()) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else if (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
      // A lone byte of the C1 range outside any UTF-8 sequence.
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace qm
