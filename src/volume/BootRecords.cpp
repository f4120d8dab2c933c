#include "volume/BootRecords.h"

#include <cstring>

#include "common/ByteOrder.h"

namespace qm {
namespace {

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }
bool validSectorSize(uint32_t bps) { return bps >= 512 && bps <= 4096 && isPowerOfTwo(bps); }
bool hasBootMark(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xAA; }
bool hasJump(const uint8_t* s) { return s[0] == 0xEB || s[0] == 0xE9; }

}  // namespace

const char* volumeKindName(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Ntfs: return "NTFS";
    case VolumeKind::Fat12: return "FAT12";
    case VolumeKind::Fat16: return "FAT16";
    case VolumeKind::Fat32: return "FAT32";
    case VolumeKind::ExFat: return "FAT64";
    case VolumeKind::HfsPlus: return "HFS+";
    case VolumeKind::Ext: return "extX";
    case VolumeKind::None: break;
  }
  return "Unknown";
}

bool readFatLayout(const uint8_t* s, FatLayout* out) {
  FatLayout l;
  l.bytesPerSector = le16(s + 11);      // bytes per sector
  l.sectorsPerCluster = s[13];          // sectors per cluster
  l.reservedSectors = le16(s + 14);     // sectors before the first FAT
  l.fatCount = s[16];                   // number of FATs
  l.rootEntries = le16(s + 17);         // root directory entries (0 on FAT32)
  const uint16_t total16 = le16(s + 19);   // total sectors, 16-bit
  const uint8_t media = s[21];             // media descriptor
  const uint16_t perFat16 = le16(s + 22);  // sectors per FAT, 16-bit (0 on FAT32)
  const uint32_t total32 = le32(s + 32);   // total sectors, 32-bit
  const uint32_t perFat32 = le32(s + 36);  // FAT32: sectors per FAT

  if (!hasJump(s) || !hasBootMark(s)) return false;
  if (!validSectorSize(l.bytesPerSector) || !isPowerOfTwo(l.sectorsPerCluster) || l.sectorsPerCluster > 128)
    return false;
  if (l.reservedSectors == 0 || l.fatCount == 0 || l.fatCount > 4) return false;
  if (media < 0xF0) return false;
  l.totalSectors = total16 != 0 ? total16 : total32;
  l.sectorsPerFat = perFat16 != 0 ? perFat16 : perFat32;
  if (l.totalSectors == 0 || l.sectorsPerFat == 0) return false;
  const uint64_t rootSectors = (uint64_t{l.rootEntries} * 32 + l.bytesPerSector - 1) / l.bytesPerSector;
  const uint64_t overhead = l.reservedSectors + uint64_t{l.fatCount} * l.sectorsPerFat + rootSectors;
  if (overhead >= l.totalSectors) return false;
  l.clusterCount = (l.totalSectors - overhead) / l.sectorsPerCluster;
  if (perFat16 == 0) {
    if (l.rootEntries != 0) return false;
    l.kind = VolumeKind::Fat32;
  } else {
    l.kind = l.clusterCount < 4085 ? VolumeKind::Fat12 : VolumeKind::Fat16;
  }
  if (out) *out = l;
  return true;
}

BootRecord recogniseNtfs(const uint8_t* s) {
  BootRecord r;
  const uint32_t bps = le16(s + 11);     // bytes per sector
  const uint64_t total = le64(s + 40);   // sectors in the volume, less the backup boot sector
  if (s[0] != 0xEB || std::memcmp(s + 3, "NTFS    ", 8) != 0 || !validSectorSize(bps) || s[13] == 0) return r;
  uint64_t size = 0;
  if (total == 0 || !mulFits(total, bps, &size)) return r;
  r.kind = VolumeKind::Ntfs;
  r.sizeBytes = size;
  return r;
}

BootRecord recogniseFat(const uint8_t* s) {
  BootRecord r;
  FatLayout l;
  if (std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0) return r;
  if (!readFatLayout(s, &l)) return r;
  r.kind = l.kind;
  r.sizeBytes = l.totalSectors * l.bytesPerSector;
  return r;
}

BootRecord recogniseExFat(const uint8_t* s) {
  BootRecord r;
  const uint64_t length = le64(s + 72);  // volume length in sectors
  const uint8_t shift = s[108];          // log2 of the bytes per sector
  if (s[0] != 0xEB || std::memcmp(s + 3, "EXFAT   ", 8) != 0 || shift < 9 || shift > 12 || length == 0)
    return r;
  if (length > (~uint64_t{0} >> shift)) return r;
  r.kind = VolumeKind::ExFat;
  r.sizeBytes = length << shift;
  return r;
}

BootRecord recogniseBootSector(const uint8_t* s) {
  BootRecord r = recogniseNtfs(s);
  if (r.kind == VolumeKind::None) r = recogniseFat(s);
  if (r.kind == VolumeKind::None) r = recogniseExFat(s);
  return r;
}

BootRecord recogniseHfsPlus(const uint8_t* s) {
  BootRecord r;
  // "H+" version 4, or "HX" (case-sensitive HFSX) version 5.
  const bool plus = s[0] == 'H' && s[1] == '+' && s[2] == 0 && s[3] == 4;
  const bool x = s[0] == 'H' && s[1] == 'X' && s[2] == 0 && s[3] == 5;
  if (!plus && !x) return r;
  const uint32_t blockSize = be32(s + 40);  // allocation block size
  const uint32_t blocks = be32(s + 44);     // total allocation blocks
  if (blockSize < 512 || !isPowerOfTwo(blockSize) || blocks == 0) return r;
  r.kind = VolumeKind::HfsPlus;
  r.sizeBytes = uint64_t{blockSize} * blocks;
  return r;
}

BootRecord recogniseExt(const uint8_t* s) {
  BootRecord r;
  const uint32_t inodes = le32(s + 0);            // inodes count
  const uint32_t blocksLo = le32(s + 4);          // blocks count, low 32 bits
  const uint32_t firstDataBlock = le32(s + 20);   // 1 for 1 KiB blocks, else 0
  const uint32_t logBlockSize = le32(s + 24);     // block size = 1024 << this
  const uint32_t blocksPerGroup = le32(s + 32);
  const uint32_t inodesPerGroup = le32(s + 40);
  const uint16_t magic = le16(s + 56);            // 0xEF53
  const uint32_t revision = le32(s + 76);
  const uint32_t incompat = le32(s + 96);         // 0x80: 64-bit block counts
  const uint16_t group = le16(s + 90);            // block group of this copy; 0 for the primary
  const uint32_t blocksHi = le32(s + 336);        // blocks count, high 32 bits
  if (group != 0) return r;  // a backup copy inside the volume, not its start
  if (magic != 0xEF53 || logBlockSize > 6 || inodes == 0 || blocksPerGroup == 0 || inodesPerGroup == 0)
    return r;
  if (firstDataBlock > 1 || revision > 1) return r;
  const uint64_t blocks = blocksLo | ((incompat & 0x80) ? uint64_t{blocksHi} << 32 : 0);
  uint64_t size = 0;
  if (blocks == 0 || blocks > (uint64_t{1} << 48) || !mulFits(blocks, uint64_t{1024} << logBlockSize, &size)) return r;
  r.kind = VolumeKind::Ext;
  r.sizeBytes = size;
  return r;
}

}  // namespace qm
