#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/Text.h"
#include "fs/EntryTexts.h"

namespace qm {
namespace {

TEST(EntryTexts, Sizes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 Bytes"},           {1023, "1023 Bytes"},       {1024, "1.00 KB"},
      {1536, "1.50 KB"},        {1048576, "1.00 MB"},        {1073741824, "1.00 GB"},
      {5368709120ULL, "5.00 GB"},
      // Rounded as "%.2f" rounds: an exact half to even, the rest to nearest.
      {1152, "1.12 KB"},        {1160, "1.13 KB"},           {1047552, "1023.00 KB"},
      {1048575, "1024.00 KB"},  {UINT64_MAX, "17179869184.00 GB"},
      {1179648, "1.12 MB"},     {1476395008, "1.38 GB"},     {1073741823, "1024.00 MB"},
      {9007199254740991ULL, "8388608.00 GB"}, {9007199254740992ULL, "8388608.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(entrySizeText(bytes), text) << bytes;
}

// A list row's path and names: control characters and C1 characters
// become "?", whatever their place among the eight-byte steps of plain
// ASCII; UTF-8 sequences whose later bytes fall in 0x80-0x9F stay.
TEST(EntryTexts, PrintableText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ASCII name, long enough for steps.txt", "plain ASCII name, long enough for steps.txt"},
      {"tab\tin", "tab?in"},
      {"0123456789abcdef\x01", "0123456789abcdef?"},
      {"01234567\x7F", "01234567?"},
      {"\x7F" "0123456789abcdef", "?0123456789abcdef"},
      // U+0085 (C2 85) inside a step, and split over two steps.
      {"ab\xC2\x85" "cd", "ab?cd"},
      {"0123456\xC2\x85" "89abcdef", "0123456?89abcdef"},
      // A lone byte of 0x80-0x9F, not UTF-8: at the start, after ASCII, at a
      // step's start; after a byte that would begin a sequence it cannot end.
      {"\x85" "abc", "\xEF\xBF\xBD" "abc"},
      {"01234567\x9F" "abcdefgh", "01234567\xEF\xBF\xBD" "abcdefgh"},
      {"\xE9\x9B" "[31mX", "\xEF\xBF\xBD\xEF\xBF\xBD" "[31mX"},
      // Sequences that stay: an en dash (E2 80 93), CJK (E6 97 A5), U+00A0
      // (C2 A0), U+2215 (E2 88 95), in and across steps.
      {"Projekt 001 \xE2\x80\x93 Berichte", "Projekt 001 \xE2\x80\x93 Berichte"},
      {"0123456\xE6\x97\xA5" "abcdefgh", "0123456\xE6\x97\xA5" "abcdefgh"},
      {"a\xC2\xA0" "b/\xE2\x88\x95", "a\xC2\xA0" "b/\xE2\x88\x95"},
      // C2 before a byte that does not end its sequence, then a C1 pair.
      {"\xC2\xC2\x85", "\xEF\xBF\xBD?"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printableText(text), shown) << text;
    EXPECT_EQ(printableAsIs(text), text == shown) << text;
    std::string line = "x";
    appendPrintableText(&line, text);
    EXPECT_EQ(line, "x" + shown) << text;
  }
}

TEST(EntryTexts, TimesOnATwelveHourClock) {
  const struct {
    int hour, minute;
    const char* text;
  } cases[] = {{0, 15, "03/07/2024  12:15 AM"}, {9, 5, "03/07/2024  09:05 AM"}, {12, 30, "03/07/2024  12:30 PM"},
               {13, 5, "03/07/2024  01:05 PM"}, {23, 59, "03/07/2024  11:59 PM"}};
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    EXPECT_EQ(entryDateTimeText(t), c.text);
  }
}

TEST(EntryTexts, FileTimesAreUtcShownInLocalTime) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-07 13:05:00 UTC.
  const uint64_t fileTime = (1709816700ULL + 11644473600ULL) * 10000000ULL;
  EXPECT_EQ(fileTimeText(fileTime), "03/07/2024  01:05 PM");
  EXPECT_EQ(fileTimeText(0), "");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(fileTimeText(fileTime), "03/07/2024  02:05 PM");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(EntryTexts, FileTimesForTheHost) {
  const struct Case {
    const char* what;
    uint64_t fileTime;
    bool valid;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"never set", 0, false, 0, 0},
      {"2024-03-07 13:05:00.1234567", (1709816700ULL + 11644473600ULL) * 10000000ULL + 1234567, true, 1709816700,
       123456700},
      {"the first instant after 1601", 1, true, -11644473600LL, 100},
      {"1970-01-01", 11644473600ULL * 10000000ULL, true, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t seconds = 0;
    int32_t nanos = 0;
    EXPECT_EQ(fileTimeToUnix(c.fileTime, &seconds, &nanos), c.valid) << c.what;
    if (!c.valid) continue;
    EXPECT_EQ(seconds, c.seconds) << c.what;
    EXPECT_EQ(nanos, c.nanos) << c.what;
  }
}

// Names as the tree, the list and the command line show them: control
// characters visible, nothing a terminal would act on, the rest untouched.
TEST(EntryTexts, NamesShowControlCharactersAsEscapes) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0\0\0\0HFS+ Private Data", 21), "\\0\\0\\0\\0HFS+ Private Data"},
      {"tab\tline\nreturn\r", "tab\\tline\\nreturn\\r"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {"del\x7f", "del\\x7F"},
      // C1 controls, as UTF-8 and as a byte after one that cannot begin it.
      {"\xC2\x9B" "31m", "\\u009B31m"},
      {"\xE9\x9B" "31mX", fffd + fffd + "31mX"},
      {"\x9B" "31m", fffd + "31m"},
      {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"ROOT/Docs/a\\b.txt", "ROOT/Docs/a\\b.txt"},
      {"", ""},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(entryNameText(name), shown) << name;
}

// Text for a terminal or a status line: bytes that are not UTF-8 replaced
// first, so that none of them can pass as the tail of a sequence; then every
// control character, C1 included, as "?".
TEST(EntryTexts, PrintableTextLetsNoControlCharacterThrough) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xE9\x9B" "31mX", fffd + fffd + "31mX"},
      {"\xF0\x9F\x9B", fffd + fffd + fffd},
      {"\xC2\x9B" "31m", "?31m"},
      {"\xC2\x85\xC2\xA0", "?\xC2\xA0"},
      {"\xC0\x9B", fffd + fffd},
      {"\x1b[2J\x07\x7f", "?[2J??"},
      {std::string("\0HFS+", 5), "?HFS+"},
      {"caf\xC3\xA9 \xE2\x80\x9B \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x9B \xF0\x9F\x98\x80"},
      {"plain", "plain"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printableText(text), shown) << text;
}

TEST(EntryTexts, AttributeLetters) {
  EXPECT_EQ(ntfsAttributeText(0x0001 | 0x0020), "-R-A");
  EXPECT_EQ(ntfsAttributeText(0x0002 | 0x0004 | 0x0800 | 0x4000), "-H-S-C-E");
  EXPECT_EQ(ntfsAttributeText(0x0200), "");  // sparse is not "system"
  EXPECT_EQ(fatAttributeText(0x01 | 0x20), "-R-A");
  EXPECT_EQ(fatAttributeText(0x02 | 0x04 | 0x10), "-H-S");
}

}  // namespace
}  // namespace qm
