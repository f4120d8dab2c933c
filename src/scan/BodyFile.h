// The listing in the body-file format that timeline tools read (mactime
// and others): one line an entry,
//   MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime
// with times in seconds since 1970 (UTC), 0 where the volume keeps none.
#pragma once

#include <cstdint>
#include <string>

#include "scan/RecoveredTree.h"
#include "scan/SearchEntries.h"

namespace qm {

// "r/rrw-r--r--": the entry's kind twice (as its name and as its record
// tell it), then the permission letters as ls writes them.
std::string bodyFileModeText(char type, uint16_t mode);

// The name field: the path from the volume's root ("/docs/a.txt"), control
// characters and '|' (the field separator, which no reader unescapes) as
// '?', and " (deleted)" or " (deleted-realloc)" after a deleted entry.
std::string bodyFileName(const std::string& path, bool deleted, bool reallocated);

// A time as spreadsheets read it, in UTC: "2025-01-30 12:07:07"; empty
// when invalid or beyond the years 1 to 9999.
std::string utcTimeText(const HostTime& t);

// The same in ISO 8601: "2025-01-30T12:07:07Z", with the fraction of a
// second the time holds ("2025-01-30T12:07:07.25Z", to the nanosecond);
// empty when invalid or beyond the years 1 to 9999.
std::string isoUtcTimeText(const HostTime& t);

// The entry's line, ended by '\n'.
std::string bodyFileLine(RecoveredTree& tree, const SearchHit& hit);

}  // namespace qm
