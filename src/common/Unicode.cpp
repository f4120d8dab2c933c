/*
 * Converts between UTF-8 and UTF-16 and reads NUL-terminated UTF-16 fields from raw bytes.
 * nextUtf8 decodes one code point at a time and appendUtf8 encodes one. utf16FromUtf8 is built on
 * the first and utf8FromUtf16 on the second, with surrogate pairs split or joined in between.
 * Malformed input never stops a conversion: each bad sequence or lone surrogate becomes U+FFFD.
 */
#include "common/Unicode.h"

namespace qm {

uint32_t nextUtf8(std::string_view text, size_t* at) {
  const size_t i = *at;
  const auto b = static_cast<unsigned char>(text[i]);
  *at = i + 1;
  if (b < 0x80) return b;
  // The lead byte sets the sequence length. C0 and C1 could only begin overlong two-byte forms,
  // and F5 and above would pass U+10FFFF, so they get 0, like the continuation bytes 80 to BF.
  const size_t need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (need == 0 || i + need > text.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte; for E2 82 AC, v goes 0x02, then 0x82, then 0x20AC.
  uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < need; ++k) {
    const auto t = static_cast<unsigned char>(text[i + k]);
    if ((t & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (t & 0x3F);
  }
  // This is the smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, so it
  // is rejected as overlong.
  const uint32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
  if (v < least || v >= 0x110000 || (v >= 0xD800 && v < 0xE000)) return 0xFFFD;
  *at = i + need;
  return v;
}

void appendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8FromUtf16(const std::u16string& text) {
  std::string out;
  // Each UTF-16 unit gives at least one byte, so the size is a lower bound.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      const uint32_t low = text[i + 1];
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // This is a low surrogate on its own, or a high one not followed by a low one.
    appendUtf8(&out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

std::u16string utf16FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // nextUtf8 advances i by at least one byte per call, so the loop ends.
  for (size_t i = 0; i < text.size();) {
    const uint32_t c = nextUtf8(text, &i);
    if (c >= 0x10000) {
      // 0x1F600 less 0x10000 is 0xF600: 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200
      // gives DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string utf16Field(const uint8_t* p, size_t units, bool bigEndian) {
  std::u16string text;
  for (size_t k = 0; k < units; ++k) {
    // p must hold 2 * units bytes; each unit is built from its byte pair in the chosen order.
    const auto c = static_cast<char16_t>(bigEndian ? (p[2 * k] << 8 | p[2 * k + 1]) : (p[2 * k + 1] << 8 | p[2 * k]));
    if (c == 0) break;
    text += c;
  }
  return text;
}

}  // namespace qm
