// The exFAT ("FAT64") parser: the geometry from the boot sector (or its
// backup), the walk of the directory tree from the root, live and deleted
// entry sets, the FAT, and writing a file out. Without a boot sector the
// deep path finds FAT and cluster-heap starts and every entry set on the
// volume, infers the heap and the cluster size from the volume's own
// structures, and rebuilds the tree from what it found.
//
// Every size, cluster number and chain comes from the image and is checked
// before use: chains end at the end mark, at free, bad or out-of-range
// values, where they come back on themselves and after as many clusters as
// the data needs; each directory cluster is walked once, so no directory
// structure can make a walk loop or list an entry twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Sinks.h"
#include "fs/exfat/Fat64Entry.h"
#include "image/readWriteInterface.h"
#include "scan/RecoveredTree.h"
#include "volume/VolumeEntry.h"

namespace qm {

class Fat64Class {
 public:
  // Set by the caller.
  readWriteInterface* reader = nullptr;
  VolumeEntry volume;
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};
  // "Is Drive Formated..?": files are read from consecutive clusters, chains
  // are not followed.
  bool driveFormatted = false;

  // Geometry.
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 0;
  uint64_t clusterSize = 0;
  uint64_t fatByteOffset = 0;
  uint64_t fatByteSize = 0;
  uint64_t heapByteOffset = 0;
  uint32_t rootFirstCluster = 0;
  uint64_t volumeByteSize = 0;
  uint32_t clusterCount = 0;
  // The boot sector's cluster size as a shift of 512-byte sectors (-1: no
  // sound boot sector) and its heap offset, for the advanced page.
  int bootShift = -1;
  uint64_t bootHeapOffset = 0;
  // The boot sector was not sound: its backup at sector 12 gave the geometry.
  bool usedBackupBootSector = false;

  // The entries; index 0 stands for the root folder.
  std::vector<Fat64Entry> workEntries;
  // Live folders of the last walk that ended before their length (a FAT
  // chain cut short, clusters the image cannot give).
  uint64_t shortDirectories = 0;
  // Live entry sets whose checksum fails (listed all the same: their names
  // or sizes may be damaged).
  uint64_t badChecksums = 0;

  // Binds the reader to the volume (baseOffset at its first sector) and
  // takes the volume's size from its entry.
  bool attachVolume();
  // Reads and checks the boot sector, or its backup at sector 12 when the
  // first is not sound; false when neither is an exFAT boot sector.
  bool readBootSector();
  // Whether the root's first cluster can be read.
  bool loadRootCluster();
  // Walks the tree from the root: every folder and file, live and deleted.
  void parseRootDirectory();
  // First-child and next-sibling links from the parents.
  void linkEntries();
  std::vector<int64_t> children(int64_t index) const;

  // The next cluster of a chain; 0 at its end (or when it cannot go on).
  uint32_t nextClusterOf(uint32_t cluster);
  // Byte offset of a cluster; false for a cluster outside the heap.
  bool clusterPosition(uint32_t cluster, uint64_t* position) const;

  // Writes a file's data (DataLength bytes, zeros past ValidDataLength) to
  // an open host file descriptor; false when not all of it could be read
  // or written.
  bool writeData(const Fat64Entry& e, int fd);
  // Hands a file's data to consume in pieces (data null: that many zeros);
  // false when not all of it could be read or consume refused.
  bool readData(const Fat64Entry& e, const std::function<bool(const uint8_t*, size_t)>& consume);

  // Deep path, for a volume whose boot sector is gone.
  std::vector<uint64_t> fatCandidates, heapCandidates;
  // Offsets of FAT starts (F8 FF FF FF FF FF FF FF), at most limit of them.
  int findFatCandidates(int limit);
  // Offsets of sectors that start with eight 0xFF bytes (a full allocation
  // bitmap, at the start of the heap), at most limit of them.
  int findHeapCandidates(int limit);
  // Clusters of 512 << shift bytes (shift -1: the inferred shift, else the
  // boot sector's, else 8 sectors).
  void setDeepGeometry(int shift);
  // Finds every File entry set on the volume.
  void scanEntrySets();
  // Rebuilds the tree with the heap and the FAT at these offsets.
  void buildFromEntrySets(uint64_t heap, uint64_t fat);
  // Works out the heap offset and cluster shift from the volume's own
  // structures (the up-case table, the allocation bitmap, folders whose
  // first clusters hold entry sets); the inferred heap becomes heap
  // candidate 0.
  void inferDeepGeometry();
  uint64_t inferredHeap = 0;
  int inferredShift = -1;

  // What scanEntrySets found: each set decoded, with its position.
  std::vector<Fat64Entry> foundSets;

 private:
  struct Directory {
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;  // 0 with isRoot: up to the end of its chain
    bool noFatChain = false;
    bool deleted = false;
    bool isRoot = false;
    uint32_t index = 0;       // the folder's entry
  };
  // Where an allocation's clusters are: its FAT chain, consecutive from its
  // first, or (a deleted file whose chain is gone) the clusters from its
  // first on that the allocation bitmap marks free.
  enum class Layout { Chain, Contiguous, FreeClusters };
  // Runs of consecutive clusters of an allocation, in order.
  class ClusterRuns;
  friend class ClusterRuns;

  void status(const std::string& text);
  bool useBootSector(const uint8_t* s, uint64_t sectorSizeExpected);
  void ensureVolumeSize();
  void setClusterCount();
  uint32_t fatValue(uint32_t cluster);
  bool deletedChainIntact(uint32_t first, uint64_t needed);
  Layout layoutOf(uint32_t first, uint64_t bytes, bool noFatChain, bool deleted);
  // The allocation bitmap from the root's entry for it; whether the bitmap
  // marks a cluster in use (false when there is no bitmap).
  void useBitmapEntry(const uint8_t* slot);
  bool clusterInUse(uint32_t cluster);
  void startEntries();
  bool readDirectory(const Directory& d, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets);
  void walk(const Directory& start);
  void parseSets(const Directory& d, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& offsets,
                 std::vector<Directory>* found);
  uint32_t orphanIndex();
  void groupLostClusters(uint64_t heap);
  uint32_t lostFolderOf(uint64_t position, uint64_t heap);
  uint32_t lostFolderAt(uint32_t head);
  std::unordered_map<uint32_t, uint32_t> lostFolders;  // a lost folder's first cluster → its entry
  std::unordered_map<uint32_t, uint32_t> lostGroups;   // a lost directory cluster → its folder's first cluster
  std::vector<uint32_t> lostHeads;                     // the first clusters of lost folders
  bool reparent(uint32_t child, uint32_t parent);
  // Reads the stored parts of the volume a block at a time and gives each
  // to visit (offset, bytes, count, stored bytes that follow for a set
  // running past the block) until it returns false or a stop is requested;
  // what the image does not store is passed in one step.
  void scanStored(const std::function<bool(uint64_t, const uint8_t*, uint64_t)>& visit, uint64_t overlap);

  uint64_t bitmapOffset = 0;
  uint64_t bitmapLength = 0;
  std::vector<uint8_t> bitmapWindow;
  uint64_t bitmapWindowStart = 0;
  bool bitmapWindowValid = false;
  std::vector<uint8_t> fatWindow;
  uint64_t fatWindowStart = 0;
  bool fatWindowValid = false;
  std::unique_ptr<uint8_t[]> scanBuffer;
  uint64_t scanBufferSize = 0;
  bool deepGeometry = false;
  // Directory clusters walked in this parse, and the folder each belongs to.
  std::unordered_map<uint32_t, uint32_t> walkedClusters;
  // Entry sets listed, by position.
  std::unordered_map<uint64_t, uint32_t> listedSets;
  int64_t orphanEntry = -1;
  // Found by the entry-set scan for the inference and the deep root.
  std::vector<uint64_t> rootMarkers;                          // positions of Allocation Bitmap entries
  std::vector<std::pair<uint32_t, uint64_t>> upcaseEntries;   // (first cluster, position)
  std::vector<uint64_t> upcaseContents;                       // sectors that start an up-case table
};

// exFAT timestamps: as "MM/DD/YYYY  hh:mm AM" (empty for no real date), in
// the host's local time when the UTC offset is valid, else as stored; and as
// a host time (UTC): with a valid UTC offset the
// stored time minus the offset, without one the stored time as the host's
// local time; the 10 ms increment adds to the seconds.
std::string fat64TimeText(uint32_t stamp, uint8_t utcOffset);
HostTime fat64HostTime(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset);
// The entry's created, accessed, modified and attribute texts.
std::vector<std::string> fat64DetailTexts(const Fat64Entry& e);
// Decodes the entry set at slots (count 32-byte slots available); strict:
// the deep scan's checks of reserved fields. *used gets the slots the set
// takes (at least 1). False when the slots start no sound set.
bool decodeFat64Set(const uint8_t* slots, size_t count, bool strict, Fat64Entry* out, size_t* used);

}  // namespace qm
