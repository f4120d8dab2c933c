// The HFS+ (and HFSX) parser. The volume header (or its alternate copy at
// the volume's end) gives the block size and the forks of the catalog, the
// extents overflow and the attributes files; each file is read through all
// its extents, the fork's eight and the overflow records. Every node of the
// catalog B-tree is read, so that records left in freed nodes (deleted
// files and folders) are found beside the live ones; the deep mode scans
// the whole volume for catalog leaf nodes instead, without the header's
// help. Records are decoded into entries keyed by catalog node ID (CNID):
// a record from a node the B-tree uses wins over an older copy of the same
// CNID in a freed node. Entries hang under the folder their key names, the
// rest under "ORPHAN_ENTRY". Files compressed by the system (decmpfs: zlib
// or stored chunks inline in the attribute or in the resource fork) are
// read decompressed; hard links read their inode file's data.
//
// Every number taken from the volume is checked before use: node sizes and
// counts against the file that holds them, record offsets and key lengths
// against their node, extents against the volume's block count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/HugePages.h"
#include "common/SeededHash.h"
#include "common/Sinks.h"
#include "fs/hfsplus/HfsCatalogEntry.h"
#include "image/readWriteInterface.h"
#include "scan/RecoveredTree.h"
#include "volume/VolumeEntry.h"

namespace qm {

class HFSP {
 public:
  // Set by the caller.
  readWriteInterface* reader = nullptr;
  VolumeEntry volume;
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};

  // From the volume header.
  uint64_t volumeByteSize = 0;
  bool headerValid = false;
  bool usedAlternateHeader = false;
  bool hfsx = false;
  bool journaled = false;
  uint32_t blockSize = 0;
  uint32_t totalBlocks = 0;
  HfsFork extentsFork, catalogFork, attributesFork;

  // The catalog B-tree as read.
  uint32_t catalogNodeSize = 0;
  // The node size the catalog's header record gives, when its header node
  // shows another (catalogNodeSize, which was read).
  uint32_t catalogClaimedNodeSize = 0;
  uint32_t catalogTotalNodes = 0;
  bool deepFlag = false;

  // The entries; 0 is the root folder ("ROOT", CNID 2).
  std::vector<HfsCatalogEntry, HugePageAllocator<HfsCatalogEntry>> entries;
  // What the parse met on the way, for the user.
  uint64_t damagedNodes = 0;       // nodes whose descriptor or record offsets make no sense
  uint64_t freedNodeRecords = 0;   // records found in freed catalog nodes
  uint64_t unreadableBlocks = 0;   // catalog nodes the image could not give
  uint64_t catalogExtentsMissing = 0;  // catalog blocks no extent record names

  // Binds the reader to the volume (baseOffset at its first sector) and
  // takes the volume's size from its entry and the disk.
  bool attachVolume();
  // The volume header at 1024, else its alternate copy 1024 bytes before
  // the volume's end: signature "H+" version 4 or "HX" version 5, a sound
  // block size and block count. False when neither is sound.
  bool readVolumeHeader();
  // Reads the extents overflow B-tree into the index of extra extents,
  // keyed by (fork type, file ID, first file block). Records of the tree's
  // used leaves win over copies in its freed nodes.
  bool indexExtentsOverflow();
  // Reads every node of the catalog B-tree (through all its extents) and
  // takes the records of every leaf, used or freed.
  bool readCatalogNodes();
  // The deep road: the catalog is read as above when the header allows,
  // then the whole volume is scanned for catalog leaf nodes, with the node
  // size from the catalog's header node or, without one, found by trying
  // each size a node can have.
  bool scanCatalogNodes();
  // Reads the attributes B-tree for the decmpfs attributes of compressed
  // files (absent on many volumes: true then).
  bool readAttributes();
  // Makes the entries from the records found: one per CNID, the live record
  // first; sizes of compressed files and hard links settled.
  void parseCatalogRecords();
  // Hangs every entry under its parent; the rest under "ORPHAN_ENTRY".
  void linkEntries();
  std::vector<int64_t> children(int64_t index) const;

  // Hands the entry's content (size bytes) to consume in pieces of at most
  // 1 MiB; data null stands for that many zeros. False when not all of it
  // could be read (or the compression is one the parser does not read).
  bool readContent(int64_t index, const std::function<bool(const uint8_t*, size_t)>& consume);
  // The entry whose data the entry's content is (a hard link's inode file).
  const HfsCatalogEntry* contentEntry(int64_t index) const;

 private:
  struct Run {
    uint64_t logical = 0;   // first block in the file
    uint64_t physical = 0;  // first block in the volume
    uint64_t count = 0;
  };
  // A B-tree file as read: node size and count, and per node its kind and
  // whether the tree uses it (a leaf in the leaf chain or marked in the map).
  struct Tree {
    uint32_t nodeSize = 0;
    uint32_t claimedNodeSize = 0;  // what the header record gives (nodeSize: what was read)
    uint32_t totalNodes = 0;
    uint32_t firstLeaf = 0;
    uint8_t keyCompareType = 0;
    std::vector<Run> runs;
    std::vector<uint8_t> used;     // per node: 1 a leaf the tree uses
    std::vector<uint32_t> order;   // per node: its place in the leaf chain (UINT32_MAX: not in it)
  };
  // Where a record found in the catalog came from, beside it in found_.
  struct FoundPlace {
    uint32_t node = 0;       // node number in the catalog (UINT32_MAX: found by the scan outside it)
    uint32_t index = 0;      // the record's index in its node
    bool live = false;
    bool slack = false;      // read from the node's free space: a removed record
  };
  struct Thread {
    uint32_t folder = 0, parent = 0;
    std::string name;
    uint32_t node = 0;
    bool slack = false;
  };
  bool threadLive(const Thread& t) const;
  void inferBlockSize();
  // The records of an extents overflow or attributes leaf (bounds: its
  // record offsets), into the overflow index or the decmpfs attributes.
  // False when the node's records are not of that kind.
  bool takeOverflowLeaf(const uint8_t* node, uint32_t nodeSize, bool live,
                        const std::vector<std::pair<uint32_t, uint32_t>>& bounds);
  bool takeAttributeLeaf(const uint8_t* node, uint32_t nodeSize, bool live,
                         const std::vector<std::pair<uint32_t, uint32_t>>& bounds);
  // Walks the B-tree whose file is runs and hands take every leaf with its
  // record offsets, the used leaves before the freed ones.
  using LeafTaker =
      std::function<void(const uint8_t*, uint32_t, bool, const std::vector<std::pair<uint32_t, uint32_t>>&)>;
  bool takeLeavesUsedFirst(std::vector<Run> runs, const LeafTaker& take);
  using OverflowKey = std::tuple<uint8_t, uint32_t, uint32_t>;  // fork type, file ID, first block

  void status(const std::string& text);
  bool useHeader(const uint8_t* h);
  std::vector<Run> runsOf(const HfsFork& fork, uint32_t fileID, uint8_t forkType, uint64_t* missing) const;
  // Reads n bytes at logical offset of the file made of runs; bytes no run
  // covers read as zeros (and the result is false).
  bool readFile(const std::vector<Run>& runs, uint64_t offset, uint8_t* out, size_t n);
  // Reads the B-tree whose file is runs: every node, leaf(node number,
  // bytes, volume offset of the node) for each leaf; tree gets which the
  // tree uses.
  bool walkTree(std::vector<Run> runs, Tree* tree,
                const std::function<void(uint32_t, const uint8_t*, uint64_t)>& leaf);
  // The record offsets of a node, checked: increasing, inside the node,
  // below the offsets table. Empty when the node is not sound.
  static bool recordBounds(const uint8_t* node, uint32_t nodeSize, std::vector<std::pair<uint32_t, uint32_t>>* out);
  // Decodes a catalog leaf's records into found.
  // The length of the catalog record (folder, file or thread) at rec, 0 when
  // the bytes make none within room.
  static uint32_t catalogRecordLength(const uint8_t* rec, uint32_t room);
  void takeCatalogLeaf(const uint8_t* node, uint32_t nodeSize, uint64_t volumeOffset, uint32_t nodeNumber);
  // A folder or file record into e (and a file's forks, when asked for).
  bool decodeCatalogRecord(const uint8_t* rec, uint32_t length, HfsCatalogEntry* e, HfsFork* data = nullptr,
                           HfsFork* resource = nullptr) const;
  // A file's forks, read again from its record.
  bool forksOf(const HfsCatalogEntry& e, HfsFork* data, HfsFork* resource);
  std::string nameOf(const uint8_t* units, uint32_t count) const;
  void settleContent(HfsCatalogEntry& e);
  bool readFork(const HfsCatalogEntry& e, const HfsFork& fork, uint8_t forkType, uint64_t size,
                const std::function<bool(const uint8_t*, size_t)>& consume);
  bool readCompressed(const HfsCatalogEntry& e, const std::function<bool(const uint8_t*, size_t)>& consume);
  int64_t orphanFolder();

  Tree catalog_;
  std::vector<HfsCatalogEntry, HugePageAllocator<HfsCatalogEntry>> found_;
  std::vector<FoundPlace> places_;
  uint64_t lastExtentBlock_ = 0;  // the highest block any record's extents reach
  std::vector<Thread> threads_;
  std::map<OverflowKey, std::pair<bool, std::vector<HfsExtent>>> overflow_;  // (live, extents)
  std::unordered_map<uint32_t, std::pair<bool, std::string>, SeededHash> decmpfs_;     // file ID -> (live, attribute)
  std::unordered_map<uint32_t, int64_t, SeededHash> byCnid_;
  std::vector<uint32_t> childStart_;
  std::vector<int64_t> childList_;
  int64_t orphanEntry_ = -1;
  uint32_t nextCatalogID_ = 0;
  // A piece of the volume kept in hand for reads of nodes in a row.
  uint64_t cacheStart_ = 0;
  std::vector<uint8_t> cache_;
};

// The entry's created, accessed and modified texts in local time, and its
// permission letters.
std::vector<std::string> hfsDetailTexts(const HfsCatalogEntry& e);
// An HFS+ date (seconds since 1904, UTC) for the host; 0 is no date.
HostTime hfsHostTime(uint32_t date);
// The entry's access and content-modification times for the host.
HostTimes hfsHostTimes(const HfsCatalogEntry& e);

}  // namespace qm
