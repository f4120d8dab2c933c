// The ext2/3/4 parser: the superblock (or a backup copy of it), the group
// descriptors wherever flex_bg and meta_bg put them, inodes read on demand
// from their tables, a walk of the directory tree from the root inode, the
// names of deleted entries hidden in the slack of the live ones, and a
// file's data from its block map, extent tree or inline data.
//
// Every number taken from the volume is checked before use: block numbers
// against the block count, inode numbers against the inode count, record
// and name lengths against their block, sizes against what the volume can
// hold. Extent trees are followed to a bounded depth, each level one lower
// than its parent, so no tree loops; each directory inode is walked once,
// so no directory structure makes the walk loop.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/HugePages.h"
#include "common/SeededHash.h"
#include "common/Sinks.h"
#include "fs/ext/ExtInode.h"
#include "image/readWriteInterface.h"
#include "scan/RecoveredTree.h"
#include "volume/VolumeEntry.h"

namespace qm {

// One name found on the volume (or a placeholder folder) in the parsed tree.
// Kept small: a large volume has millions of them.
struct ExtEntry {
  uint64_t size = 0;
  // The name's bytes as stored (UTF-8 in practice), in ext2Class's names.
  uint64_t nameAt = 0;
  int32_t parent = -1;  // the parser keeps at most 4 Mi entries
  ExtTime atime, ctime, mtime;
  uint32_t nameLength = 0;
  uint32_t inode = 0;        // 0: the name's inode is unknown
  uint32_t flags = 0;        // the inode's i_flags
  uint16_t mode = 0;         // the inode's i_mode, or the type from the entry
  bool deleted = false;      // a deleted name, a deleted inode, or inside a deleted folder
  bool orphan = false;       // under "ORPHAN ENTRY"
  bool placeholder = false;  // "ROOT" and "ORPHAN ENTRY"
  // The inode no longer belongs to this name (a deleted name whose inode was
  // used again): its data is not this file's.
  bool inodeReused = false;
  // A deleted file whose data cannot be found any more: its inode is
  // unknown or another file's, or its map was cleared on deletion (as ext3
  // and ext4 do). Listed with size 0, never saved (an empty file would
  // pass for its content).
  bool dataGone = false;

  uint16_t type() const { return mode & kExtTypeMask; }
  bool isFolder() const { return placeholder || type() == kExtDirectory; }
};

// A set of inode numbers (never 0), open addressing: eight bytes a member
// at most, and no allocation per member. The slot of a number comes from a
// multiplier drawn for each set, so that no image can choose numbers that
// all fall on one run of slots.
class ExtInodeSet {
 public:
  void clear();
  void reserve(size_t members);
  // False when n was a member already.
  bool insert(uint32_t n);
  bool contains(uint32_t n) const;

 private:
  void grow();
  size_t slotOf(uint32_t n) const { return static_cast<size_t>((n * seed.multiplier) >> shift); }
  std::vector<uint32_t> slots;  // 0: free
  size_t members = 0;
  SeededHash seed;              // its odd multiplier, drawn for this set
  unsigned shift = 64;          // 64 - log2(slots)
};

class ext2Class {
 public:
  // Set by the caller.
  readWriteInterface* reader = nullptr;
  VolumeEntry volume;
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};

  // Geometry from the superblock.
  uint64_t volumeByteSize = 0;
  uint64_t superblockPosition = 0;  // byte offset of the superblock used
  uint32_t blockSize = 0;
  uint64_t blocksCount = 0;
  uint32_t firstDataBlock = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t inodesCount = 0;
  uint32_t inodeSize = 0;
  uint32_t firstInode = 11;
  uint32_t descriptorSize = 32;
  uint32_t groupCount = 0;
  uint32_t featureIncompat = 0;
  uint32_t featureRoCompat = 0;
  uint32_t firstMetaGroup = 0;
  bool usedBackupSuperblock = false;

  // Per group that holds inodes: the first block of its inode table (0:
  // unusable), and how many of its inodes were ever used as far as the
  // descriptor tells.
  std::vector<uint64_t> inodeTables;
  std::vector<uint32_t> inodesInUse;

  // The entries; 0 is the root folder ("ROOT", inode 2).
  std::vector<ExtEntry, HugePageAllocator<ExtEntry>> entries;
  // An entry's name, and a new name for it.
  std::string_view nameOf(const ExtEntry& e) const;
  void setName(ExtEntry& e, std::string_view name);
  // Names read from directory blocks, and the damage met on the way.
  uint64_t nameCount = 0;
  uint64_t unreadableDirectories = 0;  // live folders whose blocks could not all be read
  uint64_t damagedBlocks = 0;          // directory blocks whose records broke off
  uint64_t badGroups = 0;              // groups without a usable inode table
  // Deleted inodes found in the inode tables (readInodeTables).
  std::vector<uint32_t> deletedInodes;
  // Live folders found in the inode tables (for those no walk reaches).
  std::vector<uint32_t> liveFolders;
  std::vector<uint32_t> liveFiles;
  // Inodes of the tables' used parts the image stores (readInodeTables):
  // what the names may be made for, however many the descriptors claim.
  uint64_t storedInodes = 0;

  // Binds the reader to the volume (baseOffset at its first sector) and
  // takes the volume's size from its entry and the disk.
  bool attachVolume();
  // The primary superblock at 1024, else a backup copy in group 1, 3, 5, 7,
  // 9, 25, 27, 49, ... for each block size; false when none is sound.
  bool findSuperblock();
  // The inode table of every group from its descriptor; false when no group
  // has a usable one.
  bool readGroupDescriptors();
  // Goes through the inodes each group ever used (as far as its
  // descriptor tells) for deleted ones; the walk reads inodes on demand.
  void readInodeTables();
  // Walks the directory tree from the root: live names, deleted names in the
  // slack of live ones, deleted folders whose blocks remain.
  void parseDirectories();
  // Settles deleted names whose inodes are in use, then lists deleted
  // inodes that no name reaches and that still map data under "ORPHAN
  // ENTRY".
  void buildInodeMap();
  // The children of every entry, in the order found.
  void linkEntries();
  std::vector<int64_t> children(int64_t index) const;

  // Reads inode number n (1-based); false when n is out of range or its
  // table cannot be read.
  bool readInode(uint32_t n, ExtInode* out);
  // Hands the inode's data (size bytes) to consume in pieces of at most
  // 1 MiB; data null stands for that many zeros (holes, uninitialised
  // extents, blocks outside the volume). False when not all of it could be
  // read or consume refused.
  bool readData(const ExtInode& inode, uint64_t size, const std::function<bool(const uint8_t*, size_t)>& consume);
  // Writes the inode's data to an open host file, holes as holes where the
  // host allows.
  bool writeData(const ExtInode& inode, uint64_t size, int fd);
  // Runs of the inode's first `blocks` blocks in logical order: (logical
  // block, physical block, count, zeros). Holes are left out; uninitialised
  // extents and blocks outside the volume come as zeros. False when run
  // refused; *damaged tells whether the map held nonsense.
  using RunVisitor = std::function<bool(uint64_t, uint64_t, uint64_t, bool)>;
  bool blockRuns(const ExtInode& inode, uint64_t blocks, const RunVisitor& run, bool* damaged);
  // Whether a deleted inode still names any data (ext4 and ext3 clear the
  // map when they delete).
  bool keepsData(const ExtInode& inode) const;

 private:
  void status(const std::string& text);
  // Leaves out the copies of a live folder's records that a block split
  // left behind in slack (entries from first on, of folder).
  void hideMovedCopies(size_t first, int64_t folder);
  int64_t orphanFolder();
  void findLostFolders();
  bool useSuperblock(const uint8_t* sb, uint64_t position);
  bool hasSuperblock(uint64_t group) const;
  uint64_t groupFirstBlock(uint64_t group) const { return group * blocksPerGroup + firstDataBlock; }
  bool readBlock(uint64_t block, uint8_t* out);
  struct RunState;
  bool extentRuns(const uint8_t* node, size_t bytes, int depth, RunState& s);
  bool mapRuns(uint64_t pointer, int level, RunState& s);
  void decodeInode(const uint8_t* raw, uint32_t n, ExtInode* out) const;
  // The directory's bytes, block by block, handed to visit(block bytes,
  // count, logical block).
  bool readDirectory(const ExtInode& dir, const std::function<void(const uint8_t*, size_t, uint64_t)>& visit);
  void walkPending();
  void resolveLiveInodes();
  void parseDirectoryBlock(const uint8_t* b, size_t n, bool firstBlock, bool indexed, int64_t parent,
                           bool deletedParent, std::vector<std::pair<uint32_t, int64_t>>* folders);
  int64_t addEntry(int64_t parent, std::string_view name, uint32_t inode, uint8_t fileType, bool deletedName,
                   bool deletedParent);
  bool plausibleName(const uint8_t* name, size_t n) const;

  bool fileType = false;  // directory entries carry a type byte
  // Pieces of the inode tables read last, in slots by their place in the
  // volume, in one run of 8 MiB taken at the first read (in huge pages: a
  // page fault per 2 MiB as they fill).
  static constexpr size_t kTablePieces = 512;
  static constexpr size_t kTablePieceBytes = size_t{16} << 10;
  struct TablePiece {
    uint64_t start = 0;  // byte offset in the volume
    bool valid = false;
  };
  std::array<TablePiece, kTablePieces> tablePieces;
  struct FreeTableRun {
    void operator()(uint8_t* p) const { hugePagesFree(p, kTablePieces * kTablePieceBytes); }
  };
  std::unique_ptr<uint8_t[], FreeTableRun> tableRun;
  std::vector<uint8_t> inodeBlock;  // an inode's block read on its own
  // Directory inodes walked, with their entries; inodes that have an entry.
  std::unordered_map<uint32_t, int64_t, SeededHash> walked;
  ExtInodeSet listedInodes;
  // Inodes named by live entries, and deleted names whose inodes are in use
  // (entry, the type their record gave).
  ExtInodeSet liveNamed;
  std::vector<std::pair<int64_t, uint16_t>> liveBehindDeleted;
  // The bytes of the names, in blocks that never move once written; a name
  // is at nameBlocks[at / kNameBlock] + at % kNameBlock.
  static constexpr uint32_t kNameBlock = uint32_t{2} << 20;
  struct FreeNameBlock {
    void operator()(char* p) const { hugePagesFree(p, kNameBlock); }
  };
  std::vector<std::unique_ptr<char[], FreeNameBlock>> nameBlocks;
  uint64_t nameEnd = 0;  // where the next name goes
  // Directory blocks parsed in this walk.
  std::unordered_set<uint64_t, SeededHash> parsedBlocks;
  // linkEntries' result: the children of entry i are
  // childList[childStart[i] .. childStart[i + 1]).
  std::vector<uint32_t> childStart;
  std::vector<int64_t> childList;
  // Directory inodes still to walk, with their entries.
  std::vector<std::pair<uint32_t, int64_t>> pending;
  int64_t orphanEntry = -1;
};

// The entry's created (i_ctime), accessed and modified texts in local time,
// and its permission letters.
std::vector<std::string> extDetailTexts(const ExtEntry& e);
// The same four texts appended to line, each after a tab.
void appendExtDetailTexts(const ExtEntry& e, std::string* line);
// An inode time for the host; invalid when it is zero.
HostTime extHostTime(const ExtTime& t);

}  // namespace qm
