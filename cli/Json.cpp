/*
 * Turns byte strings into JSON literals and builds one JSON object by appending fields to a text
 * buffer that starts with an opening brace. Each field method writes its key through key(), which
 * adds any separating comma, then its value; str() returns a copy with the closing brace, so more
 * fields can still follow.
 */
#include "Json.h"

#include <cstdio>

namespace qm::cli {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The length comes from the lead byte's high bits: 0xE2 >> 4 is 0xE, so 3; a stray continuation
  // byte or a byte of 0xF8 and above gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  // Lead bytes 0xC0 and 0xC1 could only encode code points below 0x80, so they count as invalid.
  if (n == 2 && c < 0xC2) return 0;
  return n;
}

}  // namespace

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Length(s, i);
    // The C1 controls (U+0080-U+009F) escaped like the C0 ones: some
    // terminals take them as escape sequences.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(s[i + 1]));
      out += esc;
      i += 2;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

void JsonObject::key(const std::string& k) {
  // A size of 1 means only the brace is there, so the first key gets no comma.
  if (text.size() > 1) text += ",";
  text += jsonString(k) + ":";
}

JsonObject& JsonObject::field(const std::string& k, const std::string& value) {
  key(k);
  text += jsonString(value);
  return *this;
}

JsonObject& JsonObject::field(const std::string& k, uint64_t value) {
  key(k);
  text += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::field(const std::string& k, bool value) {
  key(k);
  text += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null(const std::string& k) {
  key(k);
  text += "null";
  return *this;
}

// The value is inserted verbatim, so it must already be a complete JSON value for str() to parse.
JsonObject& JsonObject::raw(const std::string& k, const std::string& json) {
  key(k);
  text += json;
  return *this;
}

}  // namespace qm::cli
