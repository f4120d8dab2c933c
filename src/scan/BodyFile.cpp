/*
 * Turns a recovered tree's entries into body-file lines for timeline tools, and formats times as
 * UTC text. bodyFileLine asks the tree for an entry's facts, folder flag, deleted state and size.
 * It joins them with '|' through bodyFileName, bodyFileModeText and appendTime. utcText serves
 * both time formatters; the ISO one adds a trimmed fraction and 'Z'.
 */
#include "scan/BodyFile.h"

#include <cstdio>
#include <ctime>

#include "common/Text.h"

namespace qm {

std::string bodyFileModeText(char type, uint16_t mode) {
  // Three characters come first, so the nine letters sit at indices 3 to 11: owner execute at 5,
  // group at 8, other at 11.
  std::string text{type, '/', type};
  const char* letters = "rwxrwxrwx";
  // Bit 8 down to 0 maps to letters 0 to 8: mode 0644 gives "rw-r--r--".
  for (int bit = 8; bit >= 0; --bit) text += (mode >> bit) & 1 ? letters[8 - bit] : '-';
  // setuid, setgid and sticky take the place of an execute letter.
  auto special = [&](size_t at, uint16_t flag, char withExecute, char without) {
    if (mode & flag) text[at] = text[at] == 'x' ? withExecute : without;
  };
  // Mode 04755 turns index 5 from 'x' into 's'; 04644 puts 'S' where '-' was.
  special(5, 04000, 's', 'S');
  special(8, 02000, 's', 'S');
  special(11, 01000, 't', 'T');
  return text;
}

std::string bodyFileName(const std::string& path, bool deleted, bool reallocated) {
  // A path "ROOT/a" becomes "/a"; "ROOT" alone becomes empty and then "/".
  std::string name = path.rfind("ROOT", 0) == 0 ? path.substr(4) : path;
  if (name.empty()) name = "/";
  name = printableText(std::move(name));
  for (char& c : name)
    if (c == '|') c = '?';
  if (deleted) name += reallocated ? " (deleted-realloc)" : " (deleted)";
  return name;
}

namespace {

// Date and time of day in UTC with sep between them; empty when invalid or
// beyond the years 1 to 9999.
std::string utcText(const HostTime& t, char sep) {
  // The bounds are the first second of year 1 and the last second of year 9999, counted from 1970.
  if (!t.valid || t.seconds < -62135596800LL || t.seconds > 253402300799LL) return std::string();
  const auto seconds = static_cast<time_t>(t.seconds);
  struct tm broken {};
  if (gmtime_r(&seconds, &broken) == nullptr) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", broken.tm_year + 1900, broken.tm_mon + 1,
                broken.tm_mday, sep, broken.tm_hour, broken.tm_min, broken.tm_sec);
  return text;
}

}  // namespace

std::string utcTimeText(const HostTime& t) { return utcText(t, ' '); }

std::string isoUtcTimeText(const HostTime& t) {
  std::string text = utcText(t, 'T');
  if (text.empty()) return text;
  // A nanos of 250000000 prints ".250000000", and trimming the zeros leaves ".25"; a nonzero digit
  // always stops the trim before the dot.
  if (t.nanos > 0 && t.nanos < 1000000000) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09d", static_cast<int>(t.nanos));
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + "Z";
}

namespace {

void appendTime(std::string* line, const HostTime& t) {
  *line += '|';
  *line += std::to_string(t.valid ? t.seconds : 0);
}

}  // namespace

std::string bodyFileLine(RecoveredTree& tree, const SearchHit& hit) {
  const EntryFacts f = tree.entryFacts(hit.index);
  const bool folder = tree.isFolder(hit.index);
  // The MD5 field is always 0.
  std::string line = "0|";
  line += bodyFileName(hit.path, tree.isDeleted(hit.index), f.reallocated);
  line += '|';
  // The address comes from the parser; kept to what the field may hold.
  for (char c : f.address) line += (c == '|' || static_cast<unsigned char>(c) < 0x20) ? '?' : c;
  line += '|';
  line += bodyFileModeText(f.type, f.mode);
  line += '|' + std::to_string(f.uid) + '|' + std::to_string(f.gid) + '|';
  // Folders always report size 0.
  line += std::to_string(folder ? 0 : tree.size(hit.index));
  appendTime(&line, f.accessed);
  appendTime(&line, f.modified);
  appendTime(&line, f.changed);
  appendTime(&line, f.created);
  line += '\n';
  return line;
}

}  // namespace qm
