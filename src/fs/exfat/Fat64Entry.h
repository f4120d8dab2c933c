// One file or folder found on an exFAT volume, live or deleted: the fields
// of its File directory entry set (the File entry, its Stream Extension and
// its File Name entries), where the set lay, and its links in the parsed
// tree.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct Fat64Entry {
  uint8_t entryType = 0;        // File entry byte 0: 0x85 in use, 0x05 deleted
  uint8_t secondaryCount = 0;   // File entry byte 1
  uint16_t attributes = 0;      // FileAttributes
  uint32_t createTime = 0;      // CreateTimestamp (DOS date in the high half, time in the low)
  uint32_t modifyTime = 0;      // LastModifiedTimestamp
  uint32_t accessTime = 0;      // LastAccessedTimestamp
  uint8_t create10ms = 0;       // Create10msIncrement (0 to 199)
  uint8_t modify10ms = 0;       // LastModified10msIncrement
  uint8_t createUtcOffset = 0;  // bit 7: valid; low 7 bits: signed 15-minute steps
  uint8_t modifyUtcOffset = 0;
  uint8_t accessUtcOffset = 0;
  uint8_t streamType = 0;       // Stream Extension byte 0: 0xC0 in use, 0x40 deleted
  uint8_t streamFlags = 0;      // GeneralSecondaryFlags: bit 0 allocation possible, bit 1 no FAT chain
  uint8_t nameLength = 0;       // NameLength, in UTF-16 units
  uint64_t validDataLength = 0;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
  bool checksumOk = false;      // the set's SetChecksum matched
  bool validPastLength = false; // ValidDataLength was beyond DataLength (damage): taken as DataLength
  std::string name;             // UTF-8
  uint32_t parent = 0;          // index of the parent entry; 0 is the root
  uint32_t index = 0;           // own index in the vector
  uint64_t position = 0;        // byte offset of the File entry in the volume
  bool inDeletedFolder = false; // a folder above it was deleted
  bool orphan = false;          // "ORPHAN ENTRY", or placed there by the deep build
  // Children in the tree; -1 means none.
  int64_t firstChild = -1;
  int64_t nextSibling = -1;
  int64_t lastChild = -1;

  bool isDirectory() const { return (attributes & 0x10) != 0; }
  bool isDeleted() const { return entryType == 0x05 || inDeletedFolder; }
  bool noFatChain() const { return (streamFlags & 0x02) != 0; }
};

}  // namespace qm
