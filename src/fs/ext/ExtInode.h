// One inode of an ext2/3/4 volume as the parser reads it: the fields it
// uses, taken apart from the on-disk record, and the record's i_block area
// (block map, extent tree root, inline data or a short symbolic link's
// target) with the inline "system.data" value when the inode has one.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// i_mode's file types.
constexpr uint16_t kExtTypeMask = 0xF000;
constexpr uint16_t kExtFifo = 0x1000;
constexpr uint16_t kExtCharDevice = 0x2000;
constexpr uint16_t kExtDirectory = 0x4000;
constexpr uint16_t kExtBlockDevice = 0x6000;
constexpr uint16_t kExtRegular = 0x8000;
constexpr uint16_t kExtSymlink = 0xA000;
constexpr uint16_t kExtSocket = 0xC000;

// i_flags bits.
constexpr uint32_t kExtIndexFlag = 0x00001000;       // hashed (htree) directory
constexpr uint32_t kExtExtentsFlag = 0x00080000;     // i_block holds an extent tree
constexpr uint32_t kExtInlineDataFlag = 0x10000000;  // the data lives in the inode

// A time as the inode keeps it: 32-bit seconds, and in a large inode an
// extra word of two epoch bits and the nanoseconds (0 where the inode has
// no such word).
struct ExtTime {
  int32_t seconds = 0;
  uint32_t extra = 0;
  // Seconds since 1970 (UTC) with the epoch bits applied.
  int64_t unixSeconds() const { return static_cast<int64_t>(seconds) + (static_cast<int64_t>(extra & 3) << 32); }
  int32_t nanos() const { return static_cast<int32_t>((extra >> 2) % 1000000000u); }
  bool isSet() const { return seconds != 0 || extra != 0; }
};

struct ExtInode {
  uint32_t number = 0;  // 1-based inode number
  uint16_t mode = 0;
  uint16_t linksCount = 0;
  uint32_t uid = 0, gid = 0;  // with their high halves (Linux)
  uint32_t flags = 0;
  uint64_t size = 0;    // i_size with i_size_high
  ExtTime atime, ctime, mtime, crtime;
  uint32_t dtime = 0;
  uint8_t block[60] = {};
  // The "system.data" extended attribute of an inline-data inode: the bytes
  // that follow the first 60 in i_block.
  std::string inlineTail;

  uint16_t type() const { return mode & kExtTypeMask; }
  bool isDirectory() const { return type() == kExtDirectory; }
  bool isRegular() const { return type() == kExtRegular; }
  bool usesExtents() const { return (flags & kExtExtentsFlag) != 0; }
  bool hasInlineData() const { return (flags & kExtInlineDataFlag) != 0; }
  // A deleted inode: its deletion time is set or no name links it.
  bool isDeleted() const { return dtime != 0 || linksCount == 0; }
  // An inode never used (or wiped): no mode at all.
  bool isEmpty() const { return mode == 0 && linksCount == 0 && size == 0; }
};

}  // namespace qm
