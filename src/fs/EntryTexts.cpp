/*
 * Turns an entry's name, size, times and attribute flags into display text, and converts NTFS
 * FILETIMEs to Unix seconds and local time. fileTimeText runs fileTimeToLocal, which rests on
 * fileTimeToUnix, and hands the result to entryDateTimeText. The size and date texts take integer
 * fast paths and fall back to formatText for values those paths cannot write.
 */
#include "fs/EntryTexts.h"

#include <charconv>
#include <cinttypes>

#include "common/Text.h"
#include "common/Unicode.h"

namespace qm {

std::string entryNameText(const std::string& name) {
  if (printableAsIs(name)) return name;
  std::string out;
  out.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    // The loop has no increment of its own: nextUtf8 moves i past the code point it returns.
    const uint32_t c = nextUtf8(name, &i);
    if (c == 0) out += "\\0";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7F) out += formatText("\\x%02X", static_cast<unsigned>(c));
    else if (c >= 0x80 && c <= 0x9F) out += formatText("\\u%04X", static_cast<unsigned>(c));
    else appendUtf8(&out, c);
  }
  return out;
}

std::string entrySizeText(uint64_t bytes) {
  // Every file row shows one. Below 2^53 bytes (every size a file system
  // can hold) in integers: the quotient by 1024, 1024^2 or 1024^3 is exact
  // in a double, and is rounded to two decimals half to even, as "%.2f"
  // rounds it.
  if (bytes < (uint64_t{1} << 53)) {
    char text[32];
    if (bytes < 1024) return std::string(text, std::to_chars(text, text + sizeof text, bytes).ptr) + " Bytes";
    // Example: 1536 bytes takes shift 10, scaled = 38400 and half = 128. hundredths = 38400 >> 8 =
    // 150 with rest 0, giving "1.50 KB".
    const unsigned shift = bytes >= (uint64_t{1} << 30) ? 30 : bytes >= (uint64_t{1} << 20) ? 20 : 10;
    // bytes * 100 / 2^shift as bytes * 25 / 2^(shift - 2).
    const uint64_t scaled = bytes * 25, half = uint64_t{1} << (shift - 3);
    uint64_t hundredths = scaled >> (shift - 2);
    const uint64_t rest = scaled & ((half << 1) - 1);
    // A rest exactly at half rounds up only when hundredths is odd, which is half to even.
    if (rest > half || (rest == half && (hundredths & 1) != 0)) ++hundredths;
    // Eight bytes stay free for the dot and the two decimals.
    char* end = std::to_chars(text, text + sizeof text - 8, hundredths / 100).ptr;
    *end++ = '.';
    *end++ = static_cast<char>('0' + hundredths % 100 / 10);
    *end++ = static_cast<char>('0' + hundredths % 10);
    return std::string(text, end) + (shift == 30 ? " GB" : shift == 20 ? " MB" : " KB");
  }
  // Written with to_chars, which rounds as "%.2f" does, without a format
  // parse.
  const double x = static_cast<double>(bytes);
  double value = x;
  const char* unit = " Bytes";
  if (x / 1073741824.0 >= 1) value = x / 1073741824.0, unit = " GB";
  else if (x / 1048576.0 >= 1) value = x / 1048576.0, unit = " MB";
  else if (x / 1024.0 >= 1) value = x / 1024.0, unit = " KB";
  char text[64];
  const auto done = value == x ? std::to_chars(text, text + sizeof text, bytes)
                               : std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  // If to_chars cannot write the value, formatText writes it instead.
  if (done.ec != std::errc()) return formatText("%.2f%s", value, unit);
  return std::string(text, done.ptr) + unit;
}

std::string entryDateTimeText(const std::tm& t) {
  // Hours 0 and 12 show as 12, and 13 shows as 1.
  const int hour = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  const int year = t.tm_year + 1900;
  // Values that do not fit the fixed two- and four-digit slots of the template are written by
  // formatText.
  if (year < 1000 || year > 9999 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 0 || t.tm_mday > 99 ||
      t.tm_min < 0 || t.tm_min > 99)
    return formatText("%02d/%02d/%d  %02d:%02d %s", t.tm_mon + 1, t.tm_mday, year, hour, t.tm_min,
                      t.tm_hour < 12 ? "AM" : "PM");
  // Every list row shows three of these: written out without a format parse.
  char text[] = "MM/DD/YYYY  hh:mm AM";
  // Writes one two-digit field. The check above keeps every value passed here between 0 and 99.
  auto two = [&text](int at, int value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(0, t.tm_mon + 1);
  two(3, t.tm_mday);
  two(6, year / 100);
  two(8, year % 100);
  two(12, hour);
  two(15, t.tm_min);
  // Only the A or P letter changes; the template's M stays.
  text[18] = t.tm_hour < 12 ? 'A' : 'P';
  // Leaves out the array's terminating NUL.
  return std::string(text, sizeof text - 1);
}

bool fileTimeToUnix(uint64_t fileTime, int64_t* seconds, int32_t* nanoseconds) {
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDifference = 11644473600LL;
  // Example: 116444736000000000 ticks are exactly 11644473600 seconds, so whole is 0, the Unix
  // epoch.
  const int64_t whole = static_cast<int64_t>(fileTime / 10000000ULL) - kEpochDifference;
  if (seconds) *seconds = whole;
  // Multiplying the 100 ns remainder by 100 gives nanoseconds below 10^9, which fit in int32.
  if (nanoseconds) *nanoseconds = static_cast<int32_t>((fileTime % 10000000ULL) * 100);
  // 0 is no time at all; a time the host's time_t cannot hold is unusable.
  if (fileTime == 0) return false;
  const std::time_t t = static_cast<std::time_t>(whole);
  std::tm broken{};
  // The round trip through time_t rejects seconds that a narrower time_t would truncate.
  return static_cast<int64_t>(t) == whole && gmtime_r(&t, &broken) != nullptr;
}

bool fileTimeToLocal(uint64_t fileTime, std::tm* local) {
  int64_t seconds = 0;
  if (!fileTimeToUnix(fileTime, &seconds, nullptr)) return false;
  const std::time_t t = static_cast<std::time_t>(seconds);
  return localtime_r(&t, local) != nullptr;
}

std::string fileTimeText(uint64_t fileTime) {
  std::tm local{};
  if (fileTime == 0 || !fileTimeToLocal(fileTime, &local)) return std::string();
  return entryDateTimeText(local);
}

std::string ntfsAttributeText(uint32_t flags) {
  std::string text;
  if (flags & 0x0001) text += "-R";
  if (flags & 0x0002) text += "-H";
  if (flags & 0x0004) text += "-S";
  if (flags & 0x0020) text += "-A";
  if (flags & 0x0800) text += "-C";
  if (flags & 0x4000) text += "-E";
  return text;
}

std::string fatAttributeText(uint8_t attributes) {
  std::string text;
  if (attributes & 0x01) text += "-R";
  if (attributes & 0x02) text += "-H";
  if (attributes & 0x04) text += "-S";
  if (attributes & 0x20) text += "-A";
  return text;
}

}  // namespace qm
