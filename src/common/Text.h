// printf-style formatting into a std::string, for the fixed texts the
// program shows ("%lld   MB", "found NTFS %d...").
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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

// Whether printableText leaves text as it is: no control character (C0,
// DEL), no C1 character in UTF-8 (C2 80 to C2 9F) and no byte of 0x80-0x9F
// that follows a byte below 0x80. Plain ASCII is passed eight bytes a step.
inline bool printableAsIs(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  unsigned char before = 0;  // the byte before p[i]; none counts as below 0x80
  for (size_t i = 0; i < n;) {
    if (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      const uint64_t del = v ^ (kOnes * 0x7F);
      // A byte with its high bit, one below 0x20 or a DEL leaves the step to
      // the byte test below.
      if (((v | ((v - kOnes * 0x20) & ~v) | ((del - kOnes) & ~del)) & kHighs) == 0) {
        before = p[i + 7];
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return false;
    if (c >= 0x80 && c <= 0x9F && before < 0x80) return false;
    before = c;
    ++i;
  }
  return true;
}

// Text from an image made fit for a terminal, a status line or a
// tab-separated line: control characters (C0, DEL and the C1 range, which
// some terminals take as escape sequences) become "?".
inline std::string printableText(std::string text) {
  // Most texts hold nothing to replace: handed back as they are.
  if (printableAsIs(text)) return text;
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

// printableText(text) appended to out, without a copy where nothing is
// replaced.
inline void appendPrintableText(std::string* out, std::string_view text) {
  if (printableAsIs(text)) out->append(text);
  else out->append(printableText(std::string(text)));
}

}  // namespace qm
