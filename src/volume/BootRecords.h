// Recognising the first sectors of a volume: NTFS, FAT and exFAT boot
// sectors, the HFS+ volume header and the ext2/3/4 superblock.
//
// Each test takes one 512-byte sector and checks the structure, not a name:
// formatters write all kinds of OEM names, so a FAT boot sector is one whose
// jump, sizes and counts make sense together. Every field is checked before
// it is used; a test never reads outside its 512 bytes.
#pragma once

#include <cstdint>

namespace qm {

enum class VolumeKind { None, Ntfs, Fat12, Fat16, Fat32, ExFat, HfsPlus, Ext };

struct BootRecord {
  VolumeKind kind = VolumeKind::None;
  uint64_t sizeBytes = 0;  // the volume's size as its boot record gives it
};

// The name a volume of kind gets in a volume record ("NTFS", "FAT64", ...).
const char* volumeKindName(VolumeKind kind);

// The layout a FAT boot sector describes.
struct FatLayout {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t rootEntries = 0;
  uint64_t totalSectors = 0;
  uint64_t sectorsPerFat = 0;
  uint64_t clusterCount = 0;
  VolumeKind kind = VolumeKind::None;  // Fat12, Fat16 or Fat32
};

// sector is the first sector of a volume (512 bytes).
bool readFatLayout(const uint8_t* sector, FatLayout* layout);
BootRecord recogniseNtfs(const uint8_t* sector);
BootRecord recogniseFat(const uint8_t* sector);
BootRecord recogniseExFat(const uint8_t* sector);
// NTFS, then FAT, then exFAT.
BootRecord recogniseBootSector(const uint8_t* sector);

// sector is the volume's third sector (byte 1024 of the volume), where HFS+
// keeps its volume header and ext2/3/4 its superblock.
BootRecord recogniseHfsPlus(const uint8_t* sector);
BootRecord recogniseExt(const uint8_t* sector);

}  // namespace qm
