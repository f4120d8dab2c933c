// One file or folder found on a FAT12, FAT16 or FAT32 volume, live or
// deleted: the fields of its 32-byte directory entry, its name (long name
// when it has one), and its links in the parsed tree.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct FatEntry {
  uint8_t attributes = 0;    // directory entry byte 0x0B
  uint8_t createTenths = 0;  // 0x0D
  uint16_t createTime = 0;   // 0x0E, DOS time
  uint16_t createDate = 0;   // 0x10, DOS date
  uint16_t accessDate = 0;   // 0x12
  uint16_t clusterHigh = 0;  // 0x14 (FAT32)
  uint16_t modifyTime = 0;   // 0x16
  uint16_t modifyDate = 0;   // 0x18
  uint16_t clusterLow = 0;   // 0x1A
  uint32_t size = 0;         // 0x1C
  bool deleted = false;      // the entry, or a folder above it, was deleted
  std::string name;          // UTF-8
  uint32_t parent = 0;       // index of the parent entry; 0 is the root
  uint32_t index = 0;        // own index in the vector
  uint64_t position = 0;     // byte offset of the 32-byte entry in the volume
  bool orphan = false;       // found by the advanced scan without a known parent
  // Children in the tree; -1 means none.
  int64_t firstChild = -1;
  int64_t nextSibling = -1;
  int64_t lastChild = -1;

  bool isDirectory() const { return (attributes & 0x10) != 0; }
  uint32_t firstCluster() const { return (uint32_t{clusterHigh} << 16) | clusterLow; }
};

}  // namespace qm
