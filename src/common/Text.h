// printf-style formatting into a std::string, for the fixed texts the
// program shows ("%lld   MB", "found NTFS %d...").
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

// Whether printableText leaves text as it is: well-formed UTF-8 without a
// control character (C0, DEL, C1). Plain ASCII is passed eight bytes a step.
inline bool printableAsIs(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  for (size_t i = 0; i < n;) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      const uint64_t del = v ^ (kOnes * 0x7F);
      // A byte with its high bit, one below 0x20 or a DEL leaves the step to
      // the byte test below.
      if (((v | ((v - kOnes * 0x20) & ~v) | ((del - kOnes) & ~del)) & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    // A sequence that is not well-formed (U+FFFD after one byte) or a C1
    // character.
    const size_t at = i;
    const uint32_t u = nextUtf8(text, &i);
    if ((u == 0xFFFD && i == at + 1) || u <= 0x9F) return false;
  }
  return true;
}

// Text from an image made fit for a terminal, a status line or a
// tab-separated line: bytes that are not UTF-8 become U+FFFD, then control
// characters (C0, DEL and the C1 range U+0080-U+009F, which some terminals
// take as escape sequences) become "?".
inline std::string printableText(std::string text) {
  // Most texts hold nothing to replace: handed back as they are.
  if (printableAsIs(text)) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = nextUtf8(text, &i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) out += '?';
    else appendUtf8(&out, c);
  }
  return out;
}

// printableText(text) appended to out, without a copy where nothing is
// replaced.
inline void appendPrintableText(std::string* out, std::string_view text) {
  if (printableAsIs(text)) out->append(text);
  else out->append(printableText(std::string(text)));
}

}  // namespace qm
