// Finding the volumes on a virtual disk.
//
// standardScan reads the partition tables: the MBR with its chain of extended
// boot records, or the GPT when gptMode is set or the MBR protects one (a
// 0xEE entry, alone or in a hybrid MBR). advancedScan ignores the
// tables and searches the disk (or a sector range) sector by sector for boot
// records, in 1 MiB chunks of which it reads only what the image stores; a
// stretch the image does not store is passed in one step however long. A
// backup boot sector (NTFS at the volume's end, FAT32 in BkBootSec, exFAT 12
// sectors in) gives no row when its volume's own boot sector is there, and
// places the volume at its start when that one is lost.
//
// Every record found is appended to `volumes` and reported to the observer at
// once; the "found ..." texts go to the progress sink's status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Sinks.h"
#include "image/readWriteInterface.h"
#include "volume/BootRecords.h"
#include "volume/VolumeEntry.h"

namespace qm {

// Told of each volume as it is found, and when the list may be filtered.
class VolumeObserver {
 public:
  virtual ~VolumeObserver() = default;
  virtual void volumeFound(const VolumeEntry& entry) = 0;
  // The volume list's "Filter Entries" button.
  virtual void filterEntriesEnabled(bool enabled) = 0;
};

class Partition {
 public:
  static constexpr size_t kMaxExtendedRecords = 50;
  static constexpr uint64_t kChunkBytes = 1 << 20;
  static constexpr uint32_t kMaxGptEntries = 4096;
  // No disk holds more; a search that finds more stops there.
  static constexpr size_t kMaxVolumes = 100000;

  // The owner page's list of volumes, in the order found.
  std::vector<VolumeEntry> volumes;
  // Advanced scan: jump over each volume found instead of reading it.
  bool skipVolumeSize = true;
  // Set by Stop; the scans poll it.
  std::atomic<bool> stopRequested{false};
  // Advanced scan: the first sector not examined when it ended (past the
  // range when it ran to the end).
  uint64_t nextSector = 0;
  // Advanced scan: the sectors to search, 0 when not set.
  uint64_t customStartSector = 0;
  uint64_t customEndSector = 0;
  // Standard scan: read the GPT instead of the MBR.
  bool gptMode = false;
  // Standard scan, when it has ended: the GPT was read (asked for, or
  // because the MBR protects it).
  bool gptRead = false;
  // Standard scan, when it has ended: the MBR was read, and sector 1 holds a
  // GPT header that the MBR does not protect; gptMode reads that GPT.
  bool unprotectedGpt = false;

  Partition(ProgressSink& sink, VolumeObserver* observer = nullptr);

  void standardScan(readWriteInterface& reader);
  void advancedScan(readWriteInterface& reader);

  // Whether the volume starting at sector begins with an exFAT boot sector.
  static bool isExFatBootSector(readWriteInterface& reader, uint64_t sector);
  // Whether the volume starting at sector has an HFS+ (or HFSX) volume header.
  static bool isHfsPlusVolume(readWriteInterface& reader, uint64_t sector);

 private:
  struct MbrEntry {
    uint8_t type = 0;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  static MbrEntry mbrEntry(const uint8_t* table, int index);
  static bool isExtended(uint8_t type);

  // Appends a record and tells the observer; false when the list is full.
  bool add(const std::string& fileSystem, const std::string& sizeText, uint64_t startSector,
           uint64_t sectorCount = 0);
  // What the volume starting at sector holds, by its first sectors.
  BootRecord recogniseVolume(readWriteInterface& reader, uint64_t start);
  // Whether the MBR in sector has a 0xEE entry: a protective or hybrid MBR.
  static bool protectsGpt(const uint8_t* sector);
  // False when no usable GPT was found and the MBR was read instead.
  bool gptScan(readWriteInterface& reader);
  void mbrScan(readWriteInterface& reader);
  void addMbrVolume(readWriteInterface& reader, const MbrEntry& e, uint64_t start, bool logical);
  // Advanced scan: examines sector S (its 512 bytes at s); returns how many
  // sectors to go on by (1, or more after a volume that is skipped).
  uint64_t examine(const uint8_t* s, uint64_t sector);
  // How far to go on from sector after finding a volume of volumeSectors at
  // volumeStart: past it (and after more sectors) when skipping, else 1.
  uint64_t jumpOver(uint64_t volumeStart, uint64_t volumeSectors, uint64_t sector, uint64_t after);
  // Advanced scan: where the volume whose boot sector s (of kind r) lies at
  // sector starts. A backup boot sector (NTFS, FAT32, exFAT) places its
  // volume where the primary is or was; false for the backup of a volume
  // whose primary is still there, which gives no row of its own.
  bool placeVolume(const uint8_t* s, uint64_t sector, const BootRecord& r, uint64_t* start);

  ProgressSink& sink;
  VolumeObserver* observer;
  uint64_t volumeCounter = 0;
  uint64_t ntfsCounter = 0;
  uint64_t diskSectors = 0;
  bool limitReached = false;
  readWriteInterface* scanReader = nullptr;  // the disk the advanced scan reads
};

}  // namespace qm
