// One file or folder record of an HFS+ catalog as the parser keeps it: the
// fields of its key and record it lists, where the record was found (its
// forks are read from there when the content is wanted), and what the parse
// settled about it (deleted, where its data is).
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// A run of allocation blocks.
struct HfsExtent {
  uint32_t start = 0;
  uint32_t count = 0;
};

// A fork as the catalog record (or the volume header) describes it: its
// size, its block count and its first eight extents.
struct HfsFork {
  uint64_t logicalSize = 0;
  uint32_t totalBlocks = 0;
  HfsExtent extents[8];
};

// HFS+ dates count seconds from 1904-01-01 00:00 UTC.
constexpr int64_t kHfsEpochToUnix = 2082844800;

// File types of the catalog's Finder info.
constexpr uint32_t kHfsHardLinkType = 0x686C6E6B;    // 'hlnk'
constexpr uint32_t kHfsHardLinkCreator = 0x6866732B;  // 'hfs+'
constexpr uint32_t kHfsSymlinkType = 0x736C6E6B;     // 'slnk'
constexpr uint32_t kHfsSymlinkCreator = 0x72686170;  // 'rhap'

struct HfsCatalogEntry {
  uint16_t kind = 0;     // 1 folder, 2 file
  uint32_t parent = 0;   // the parent CNID from the record's key
  uint32_t cnid = 0;     // folderID or fileID
  std::string name;      // UTF-8, composed (NFC), as the host shows it
  // Where the record lies: the byte offset of its node in the volume and
  // its offset in the node.
  uint64_t nodeOffset = 0;
  uint32_t recordOffset = 0;
  uint32_t createDate = 0, contentModDate = 0, attributeModDate = 0, accessDate = 0;
  uint32_t ownerID = 0, groupID = 0;
  uint8_t adminFlags = 0, ownerFlags = 0;
  uint16_t fileMode = 0;
  uint32_t special = 0;  // a hard link's link reference
  uint32_t fileType = 0, creator = 0;
  uint32_t valence = 0;  // folders: how many entries they hold
  // A file's forks are read again from its record (nodeOffset,
  // recordOffset) when its content is wanted: kept out of the entry, which
  // a large volume has millions of.

  // Settled by the parse.
  bool deleted = false;      // found only in a freed catalog node (or under a deleted folder)
  bool orphan = false;       // under "ORPHAN_ENTRY"
  bool placeholder = false;  // "ROOT" and "ORPHAN_ENTRY"
  bool liveNode = false;     // found in a node the B-tree uses
  // The file whose data this entry shows: a hard link's inode file; -1 for
  // its own.
  int64_t dataEntry = -1;
  // The content's size as shown and saved: the data fork's, the
  // uncompressed size of a compressed file, a hard link's inode file's.
  uint64_t size = 0;
  // decmpfs compression type (0: none); the attribute's bytes are kept by
  // the parser.
  uint32_t compression = 0;

  bool isFolder() const { return placeholder || kind == 1; }
  bool isHardLink() const { return kind == 2 && fileType == kHfsHardLinkType && creator == kHfsHardLinkCreator; }
  bool isSymlink() const { return kind == 2 && ((fileMode & 0xF000) == 0xA000 || (fileType == kHfsSymlinkType && creator == kHfsSymlinkCreator)); }
};

}  // namespace qm
