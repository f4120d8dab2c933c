// Microsoft VHD images: dynamic, differencing and fixed.
//
// Every VHD ends with a 512-byte footer (cookie "conectix", big-endian
// fields); dynamic images also keep a copy of it at offset 0. The footer of a
// dynamic image points at the dynamic header (cookie "cxsparse"), which gives
// the offset, length and block size of the block allocation table (BAT). A BAT
// entry is the file sector of the block's sector bitmap, followed by the
// block's data; 0xFFFFFFFF marks a block that is not stored. A fixed image is
// the raw disk followed by the footer.
//
// The header's own table offset, entry count and block size are used; 2 MiB
// blocks and a table at 1536 are only what tools usually write.
//
// A differencing image names its parent by unique id (the parent footer's),
// by name and by up to eight locators (W2ru relative and W2ku absolute
// Windows paths in UTF-16LE, or single-byte in the older Wi2r and Wi2k;
// MacX file URLs). Its blocks' sector bitmaps tell which sectors it
// stores; the others, and blocks it never wrote, are the parent's.
//
// Cost: the BAT stays in memory, 4 bytes per block (2 MiB for a 1 TiB disk of
// 2 MiB blocks), read with one read at open.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/readWriteInterface.h"

namespace qm {

class FileReadSeekVHD final : public readWriteInterface {
 public:
  // Footer fields.
  static constexpr size_t kFooterBytes = 512;
  static constexpr size_t kFooterVersion = 12;        ///< file format version, 0x00010000
  static constexpr size_t kFooterDataOffset = 16;     ///< dynamic header offset; all ones when fixed
  static constexpr size_t kFooterCreatorApp = 28;     ///< four characters
  static constexpr size_t kFooterCurrentSize = 48;    ///< virtual disk size in bytes
  static constexpr size_t kFooterCylinders = 56;      ///< CHS geometry: cylinders (16 bits)
  static constexpr size_t kFooterHeads = 58;          ///< heads (8 bits)
  static constexpr size_t kFooterSectors = 59;        ///< sectors per track (8 bits)
  static constexpr size_t kFooterDiskType = 60;       ///< 2 fixed, 3 dynamic, 4 differencing
  static constexpr size_t kFooterTimeStamp = 24;      ///< seconds since 2000-01-01 (UTC)
  static constexpr size_t kFooterUniqueId = 68;       ///< 16 bytes
  // Dynamic header fields.
  static constexpr size_t kHeaderBytes = 1024;
  static constexpr size_t kHeaderTableOffset = 16;    ///< file offset of the BAT (64 bits)
  static constexpr size_t kHeaderMaxEntries = 28;     ///< entries in the BAT
  static constexpr size_t kHeaderBlockSize = 32;      ///< bytes of data per block
  static constexpr size_t kHeaderParentId = 40;       ///< the parent footer's unique id
  static constexpr size_t kHeaderParentTimeStamp = 56;  ///< the parent footer's time stamp
  static constexpr size_t kHeaderParentName = 64;     ///< 512 bytes, UTF-16BE
  static constexpr size_t kHeaderLocators = 576;      ///< eight entries of 24 bytes
  static constexpr uint32_t kBlockAbsent = 0xFFFFFFFF;
  static constexpr uint32_t kDiskFixed = 2;
  static constexpr uint32_t kDiskDynamic = 3;
  static constexpr uint32_t kDiskDifferencing = 4;

  // How sure we are (0 to 100) that an image with this start and end is a VHD.
  static int probe(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize);

  bool openSource(std::unique_ptr<ByteSource> source) override;

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) override;
  bool reportsUnopenableFile() const override { return true; }

 private:
  bool openWithFooter(const uint8_t* footer);

  std::unique_ptr<ByteSource> file;
  bool fixed = false;
  uint64_t dataBytes = 0;  // the disk size the footer gives
  uint64_t blockSize = 0;
  uint64_t bitmapBytes = 0;  // the sector bitmap in front of each block's data
  bool differencing = false;
  // The sector bitmap of the block last asked for (differencing images).
  uint64_t bitmapBlock = ~uint64_t{0};
  std::vector<uint8_t> bitmap;
};

}  // namespace qm
