// What the FAT12, FAT16 and FAT32 parsers share: the volume's geometry from
// its boot sector, the FAT, the walk of the directory tree from the root
// (live and deleted entries, long names), linking, and writing a file out.
//
// Every size, cluster number and chain comes from the image and is checked
// before use: chains end at the end mark, at free or reserved values, past
// the last cluster and where they come back on themselves; each directory
// cluster is read once, so no directory structure can make a walk loop.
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
#include "fs/fat/FatEntry.h"
#include "image/readWriteInterface.h"
#include "scan/RecoveredTree.h"
#include "volume/BootRecords.h"
#include "volume/VolumeEntry.h"

namespace qm {

class FatVolume {
 public:
  virtual ~FatVolume() = default;

  // Set by the caller.
  readWriteInterface* reader = nullptr;
  VolumeEntry volume;
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};
  // The drive was formatted: chains are not followed, files are read from
  // consecutive clusters.
  bool driveFormatted = false;

  // Geometry.
  FatLayout layout;
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 0;
  uint64_t clusterSize = 0;
  uint64_t fatByteOffset = 0;
  uint64_t fatByteSize = 0;
  uint64_t rootDirOffset = 0;  // FAT12/16: the fixed root directory
  uint64_t rootDirSize = 0;
  uint32_t rootCluster = 0;    // FAT32: the root directory's first cluster
  uint64_t dataStart = 0;      // byte offset of cluster 2
  uint64_t volumeByteSize = 0;
  int fatBits = 16;

  // The entries; index 0 stands for the root folder.
  std::vector<FatEntry> workEntries;

  // Binds the reader to the volume (baseOffset at its first sector).
  bool attachVolume();
  // Reads and checks the boot sector (on FAT32, when sector 0 is no boot
  // sector, its backup at sector 6); false when the volume is not of this
  // parser's kind.
  bool readBootSector();
  // Walks the directory tree from the root: every folder and file, live and deleted.
  void collectEntries();
  // First-child and next-sibling links from the parents.
  void linkEntries();

  // The next cluster of a chain; 0 at its end (or when it cannot go on).
  uint32_t nextClusterOf(uint32_t cluster);
  // Byte offset of a cluster; false for a cluster outside the volume.
  bool clusterPosition(uint32_t cluster, uint64_t* position) const;
  uint32_t clusterCount() const { return static_cast<uint32_t>(layout.clusterCount); }

  // Writes a file's data to an open host file descriptor; false when not
  // all of it could be read or written.
  bool writeData(const FatEntry& e, int fd);
  // The clusters of a file's data, in order, as far as they are known.
  std::vector<uint32_t> clustersOf(const FatEntry& e);

  std::vector<int64_t> children(int64_t index) const;

  // Advanced mode, for a volume whose boot sector is gone.
  // Offsets of FAT copies found by their first entries (the media byte,
  // F0 to FF, and the end marks that follow), at most limit of them (0 or
  // less: 3). A stop ends the search and is cleared.
  std::vector<uint64_t> fatCandidates;
  int findFatCandidates(int limit);
  // Reads the FAT at offset (negative: no FAT was found, files are read from
  // consecutive clusters); sectorsPerCluster 0 lets the volume's folders
  // tell the cluster size.
  void useFatCandidate(int64_t offset, uint32_t sectorsPerCluster);
  // Finds every folder on the volume by its "." and ".." entries, works out
  // where the clusters lie, walks the tree from the root it finds, and puts
  // folders not reached from it under "ORPHAN ENTRY".
  void scanDirectoryEntries();
  bool advancedGeometry = false;
  bool haveFat = true;
  // The sectors per cluster the volume's folders agree on (0: they tell
  // none), for the advanced options page to offer first. A stop ends the
  // search and is cleared.
  uint32_t folderSectorsPerCluster = 0;
  uint32_t findFolderClusterSectors();

 protected:
  // Whether a boot sector's layout is this parser's kind.
  virtual bool acceptsKind(VolumeKind kind) const = 0;
  void status(const std::string& text);
  // Takes the geometry from a boot sector; false when it is not one of
  // this parser's kind.
  bool useBootSector(const uint8_t* sector);

 private:
  struct Directory {
    uint32_t firstCluster;  // 0: the FAT12/16 root region
    uint32_t parent;
    bool deleted;
  };
  // Reads the directory's slots: its clusters in order (the root region on
  // FAT12/16), one buffer.
  bool readDirectory(const Directory& d, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets);
  // Empties the entries and starts them with the root's placeholder.
  void startEntries();
  // Walks the tree below start (a root when isRoot: it has no "." entry).
  void walk(const Directory& start, bool isRoot);
  void parseSlots(const Directory& d, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& offsets,
                  std::vector<Directory>* pending);
  uint32_t fatValue(uint32_t cluster);
  bool loadFatWindow(uint64_t offset);

  // A folder's first cluster as the scan met it: its "." and ".." entries.
  struct FoundFolder {
    uint64_t offset;
    uint32_t self;
    uint32_t parent;
  };
  void ensureVolumeSize();
  // The folder whose first cluster starts at offset (its "." and ".."
  // entries); found is false when the sector starts none.
  static FoundFolder folderAt(uint64_t offset, const uint8_t* sector, bool* found);
  // The cluster size most pairs of folders agree on (0: none); votes gets
  // how many pairs gave it.
  static uint64_t votedClusterSize(const std::vector<FoundFolder>& folders, int* votes);
  // Reads the stored parts of the volume, whole sectors up to 64 KiB at a
  // time, and gives each read to visit (offset, bytes, count) until it
  // returns false or a stop is requested; what the image does not store is
  // passed in one step.
  void scanStored(const std::function<bool(uint64_t, const uint8_t*, uint64_t)>& visit);
  std::unique_ptr<uint8_t[]> scanBuffer;  // sized by the largest read, kept between scans
  uint64_t scanBufferSize = 0;
  bool fixedRootGeometry(const std::vector<FoundFolder>& folders);
  bool finishGeometry();
  bool rootKnown = false;
  bool inferGeometry(const std::vector<FoundFolder>& folders, const std::vector<std::pair<uint64_t, uint32_t>>& refs);

  std::vector<uint8_t> fatWindow;
  uint64_t fatWindowStart = 0;
  bool fatWindowValid = false;
  std::unordered_set<uint32_t> walkedClusters;
};

// A short 8.3 name as shown: base and extension without trailing blanks,
// joined by a dot when there is an extension; lower-case flags applied;
// bytes above 0x7F through code page 437.
std::string fatShortName(const uint8_t* slot);
// The checksum of an 11-byte short name that long-name slots carry.
uint8_t fatShortNameChecksum(const uint8_t* name11);
// DOS date and time texts: "MM/DD/YYYY  hh:mm AM"; the date alone as
// "MM/DD/YYYY "; empty for a zero or impossible date or time.
std::string fatDateTimeText(uint16_t date, uint16_t time);
std::string fatDateText(uint16_t date);
// A DOS date and time (the host's local time) for the host; not valid when
// the date is zero or either field names no real date or time.
HostTime fatHostTime(uint16_t date, uint16_t time);
// The entry's created, accessed, modified and attribute texts.
std::vector<std::string> fatDetailTexts(const FatEntry& e);

}  // namespace qm
