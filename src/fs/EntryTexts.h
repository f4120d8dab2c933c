// The texts the result pages show for a recovered entry: its size, its
// times and its attribute letters.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qm {

// A name (or a path of names) as the tree, the list and the command line
// show it: control characters made visible as escapes, "\0", "\t", "\n",
// "\r", "\x1B" (C0 and DEL) and "\u009B" (the C1 range), bytes that are not
// UTF-8 as U+FFFD, everything else as stored. HFS+ keeps its private folder
// as "\0\0\0\0HFS+ Private Data".
std::string entryNameText(const std::string& name);

// "1023 Bytes", "1.00 KB", "1.50 MB", "2.00 GB" (binary units, two decimals).
std::string entrySizeText(uint64_t bytes);

// "MM/DD/YYYY  hh:mm AM" or "... PM" on a 12-hour clock (midnight is 12 AM,
// noon 12 PM), from a broken-down local time.
std::string entryDateTimeText(const std::tm& local);

// An NTFS FILETIME (100 ns units since 1601, UTC) as local time; false when
// it is 0 or lies outside what the host can represent.
bool fileTimeToLocal(uint64_t fileTime, std::tm* local);
// The same for the text: empty for a time that cannot be shown.
std::string fileTimeText(uint64_t fileTime);
// FILETIME to seconds since 1970 (UTC), and the rest in nanoseconds. False
// for a time that is no time: 0 (never set), or one the host cannot hold.
bool fileTimeToUnix(uint64_t fileTime, int64_t* seconds, int32_t* nanoseconds);

// Attribute letters of NTFS file attribute flags, in this order: "-R"
// read-only (0x0001), "-H" hidden (0x0002), "-S" system (0x0004), "-A"
// archive (0x0020), "-C" compressed (0x0800), "-E" encrypted (0x4000).
std::string ntfsAttributeText(uint32_t flags);
// FAT attribute letters: R (0x01), H (0x02), S (0x04), A (0x20).
std::string fatAttributeText(uint8_t attributes);

}  // namespace qm
