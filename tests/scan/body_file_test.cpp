// The fields of a body-file line that timeline tools parse.
#include "scan/BodyFile.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The expected text is the kind letter, a slash, the kind letter again, then nine permission
// letters as ls prints them. A setuid, setgid or sticky bit turns the execute letter into s or t
// when execute is set, and into S or T when it is not. For example, 04755 gives "rws" and 04644
// gives "rwS".
TEST(BodyFile, ModeTextIsTheKindTwiceAndTheLettersOfLs) {
  const std::tuple<char, uint16_t, const char*> cases[] = {
      {'r', 0644, "r/rrw-r--r--"}, {'d', 0755, "d/drwxr-xr-x"}, {'l', 0777, "l/lrwxrwxrwx"},
      {'r', 04755, "r/rrwsr-xr-x"}, {'r', 04644, "r/rrwSr--r--"}, {'r', 02711, "r/rrwx--s--x"},
      {'d', 01777, "d/drwxrwxrwt"}, {'d', 01770, "d/drwxrwx--T"}, {'b', 0, "b/b---------"},
  };
  // std::oct makes a failing case print its mode in octal, the way the table writes it.
  for (const auto& [type, mode, text] : cases) EXPECT_EQ(bodyFileModeText(type, mode), text) << std::oct << mode;
}

// The leading "ROOT" becomes "/", and a bare "ROOT" becomes "/" alone. A deleted entry gets "
// (deleted)", or " (deleted-realloc)" when it is also reallocated. '|' and newline become '?' so
// that a name cannot split the pipe-separated body-file line. UTF-8 text passes unchanged.
TEST(BodyFile, NamesKeepTheirFieldAndSayWhetherDeleted) {
  const std::tuple<const char*, bool, bool, const char*> cases[] = {
      {"ROOT/docs/a.txt", false, false, "/docs/a.txt"},
      {"ROOT/docs/a.txt", true, false, "/docs/a.txt (deleted)"},
      {"ROOT/old", true, true, "/old (deleted-realloc)"},
      {"ROOT/a|b\nc", false, false, "/a?b?c"},
      {"ROOT/Café ✓", false, false, "/Café ✓"},
      {"ROOT", false, false, "/"},
  };
  for (const auto& [path, deleted, realloc, name] : cases) EXPECT_EQ(bodyFileName(path, deleted, realloc), name);
}

TEST(BodyFile, UtcTimesForSpreadsheets) {
  // An invalid time gives empty text. Negative seconds count back from the epoch, so -86400 lands
  // one day before 0. The last second that has a four-digit year still formats, and one second
  // later gives empty text, as INT64_MIN does.
  const std::tuple<bool, int64_t, const char*> cases[] = {
      {true, 1738239864, "2025-01-30 12:24:24"}, {true, 0, "1970-01-01 00:00:00"},
      {true, -86400, "1969-12-31 00:00:00"},     {false, 1738239864, ""},
      {true, 253402300799, "9999-12-31 23:59:59"}, {true, 253402300800, ""},
      {true, INT64_MIN, ""},
  };
  for (const auto& [valid, seconds, text] : cases) {
    HostTime t;
    t.valid = valid;
    t.seconds = seconds;
    EXPECT_EQ(utcTimeText(t), text) << seconds;
  }
}

// ISO 8601 for JSON, with the fraction of a second a time holds (NTFS: 100 ns,
// FAT creation: 10 ms, ext4: 1 ns), none where it holds none.
TEST(BodyFile, IsoUtcTimes) {
  // The fraction keeps only its significant digits: 500000000 ns prints ".5", 123456700 prints
  // ".1234567", and 1 prints all nine digits. Nanos add forward from the seconds, so -1 with
  // 990000000 reads as .99 into the second before 0.
  const std::tuple<bool, int64_t, int32_t, const char*> cases[] = {
      {true, 1738239864, 0, "2025-01-30T12:24:24Z"},
      {true, 1738239864, 500000000, "2025-01-30T12:24:24.5Z"},
      {true, 1738239864, 123456700, "2025-01-30T12:24:24.1234567Z"},
      {true, 1738239864, 1, "2025-01-30T12:24:24.000000001Z"},
      {true, -1, 990000000, "1969-12-31T23:59:59.99Z"},
      {false, 1738239864, 0, ""},
      {true, 253402300800, 0, ""},
  };
  for (const auto& [valid, seconds, nanos, text] : cases) {
    HostTime t;
    t.valid = valid;
    t.seconds = seconds;
    t.nanos = nanos;
    EXPECT_EQ(isoUtcTimeText(t), text) << seconds << "." << nanos;
  }
}

}  // namespace
}  // namespace qm
