// VirtualBox VDI images (dynamic and fixed).
//
// Layout (version 1.x, little-endian): a 64-byte text banner, the signature
// 0xBEDA107F at 64, the version at 68, then the header proper. The header
// names a block map (one 32-bit entry per block of the virtual disk: the
// block's index in the data area, 0xFFFFFFFF for a block never written,
// 0xFFFFFFFE for a block that reads as zeros) and the data area. Dynamic and
// fixed images both carry the map, so both are read the same way. A
// differencing image (type 4, and the older undo type 3) names its parent
// by UUID; a block it never wrote is its parent's.
//
// Cost: the whole block map stays in memory, 4 bytes per block (4 MiB for a
// 1 TiB disk of 1 MiB blocks), read with one read at open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/readWriteInterface.h"

namespace qm {

class FileReadSeekVdi final : public readWriteInterface {
 public:
  // Header fields (offsets from the start of the file).
  static constexpr size_t kHeaderBytes = 472;
  static constexpr size_t kSignatureOffset = 64;      ///< 0xBEDA107F
  static constexpr size_t kVersionOffset = 68;        ///< major << 16 | minor
  static constexpr size_t kHeaderSizeOffset = 72;     ///< size of the header after the pre-header
  static constexpr size_t kImageTypeOffset = 76;      ///< 1 dynamic, 2 fixed, 3 undo, 4 differencing
  static constexpr size_t kBlockMapOffset = 340;      ///< file offset of the block map
  static constexpr size_t kDataOffset = 344;          ///< file offset of block 0 of the data area
  static constexpr size_t kCylindersOffset = 348;     ///< legacy geometry: cylinders
  static constexpr size_t kHeadsOffset = 352;         ///< legacy geometry: heads
  static constexpr size_t kSectorsOffset = 356;       ///< legacy geometry: sectors per track
  static constexpr size_t kDiskSizeOffset = 368;      ///< virtual disk size in bytes (64-bit)
  static constexpr size_t kBlockSizeOffset = 376;     ///< bytes per block
  static constexpr size_t kBlockExtraOffset = 380;    ///< extra bytes in front of each block
  static constexpr size_t kBlockCountOffset = 384;    ///< entries in the block map
  static constexpr size_t kAllocatedOffset = 388;     ///< blocks stored in the data area
  static constexpr size_t kUuidOffset = 392;          ///< this image's UUID
  static constexpr size_t kModifyUuidOffset = 408;    ///< changed at each modification
  static constexpr size_t kParentUuidOffset = 424;    ///< a differencing image's parent
  static constexpr size_t kParentModifyUuidOffset = 440;
  static constexpr uint32_t kSignature = 0xBEDA107F;
  static constexpr uint32_t kBlockFree = 0xFFFFFFFF;  ///< never written: reads as zeros
  static constexpr uint32_t kBlockZero = 0xFFFFFFFE;  ///< discarded: reads as zeros

  // A UUID as VirtualBox writes it: the first three fields are stored
  // little-endian.
  static std::string uuidText(const uint8_t* raw);

  // How sure we are (0 to 100) that an image starting with head is a VDI.
  static int probe(const uint8_t* head, size_t headSize);

  bool openSource(std::unique_ptr<ByteSource> source) override;

  // The first 472 bytes of the file, as read.
  std::array<uint8_t, kHeaderBytes> header{};
  uint32_t sectorsPerBlock = 0;
  std::vector<uint32_t> blockMap;
  uint64_t blockMapEntriesRead = 0;
  uint64_t blockMapCount = 0;

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) override;
  bool reportsUnopenableFile() const override { return true; }

 private:
  std::unique_ptr<ByteSource> file;
  uint64_t blockSize = 0;
  uint64_t dataOffset = 0;
};

}  // namespace qm
