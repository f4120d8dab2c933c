// Image files built in memory for the tests: a few pieces of bytes at chosen
// offsets and zeros between them, so that a test can build a 10 GiB image or
// put a block beyond 4 GiB without allocating it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/ByteSource.h"

namespace qm::test {

class SparseBytes {
 public:
  uint64_t size = 0;

  // Writes data at offset: into the piece that holds the whole range, or as a
  // new piece. The file grows to cover it.
  void write(uint64_t offset, const void* data, size_t length);
  void write(uint64_t offset, const std::vector<uint8_t>& data) { write(offset, data.data(), data.size()); }
  void le32(uint64_t offset, uint32_t v);
  void le64(uint64_t offset, uint64_t v);
  void be32(uint64_t offset, uint32_t v);
  void be64(uint64_t offset, uint64_t v);
  uint8_t byteAt(uint64_t offset) const;
  // A ByteSource over a copy of these bytes.
  std::unique_ptr<ByteSource> source(const std::string& name = "test image") const;
  // All bytes; only for small images.
  std::vector<uint8_t> flatten() const;

  std::map<uint64_t, std::vector<uint8_t>> pieces;
};

// A byte of known content at each position of a virtual disk: differs from
// sector to sector and inside a sector, and is rarely zero.
uint8_t patternByte(uint64_t position);
using Content = std::function<uint8_t(uint64_t position)>;

// VDI: block b of the disk is stored at data-area index placement[b];
// kFree (-1) leaves it out (0xFFFFFFFF), kZeroMarker (-2) writes 0xFFFFFFFE.
constexpr int64_t kFree = -1;
constexpr int64_t kZeroMarker = -2;
struct VdiLayout {
  uint64_t diskSize = 0;
  uint32_t blockSize = 1 << 20;
  uint32_t dataOffset = 0;  // 0: right after the block map
  std::vector<int64_t> placement;
};
SparseBytes makeVdi(const VdiLayout& layout, const Content& content = patternByte);
// The byte the VDI reader must return at position.
uint8_t vdiExpected(const VdiLayout& layout, uint64_t position, const Content& content = patternByte);

// Dynamic VHD: block b stored when stored[b]; blocks are laid out in reverse
// order. Offsets of the dynamic header and the table are free to choose.
// An entry of `firstBlockSector` puts the first stored block's bitmap there.
struct VhdLayout {
  uint64_t diskSize = 0;
  uint32_t blockSize = 2 << 20;
  uint64_t headerOffset = 512;
  uint64_t tableOffset = 1536;
  uint32_t tableEntries = 0;  // 0: one per block
  std::vector<bool> stored;
  uint64_t firstBlockSector = 0;  // 0: right after the table
};
SparseBytes makeVhd(const VhdLayout& layout, const Content& content = patternByte);
uint8_t vhdExpected(const VhdLayout& layout, uint64_t position, const Content& content = patternByte);

// Monolithic sparse VMDK: grain g is 0 absent, 1 a zero grain (GT entry 1),
// 2 stored. Grain tables are written only where a grain needs one.
struct VmdkLayout {
  uint64_t capacity = 0;  // sectors
  uint64_t grainSize = 128;
  uint32_t gtEntries = 512;
  std::vector<int> grains;
  std::string descriptor;
};
struct VmdkOffsets {
  uint64_t gdSector = 0, rgdSector = 0;
  std::vector<uint64_t> gtSector;     // per GD entry, 0 when absent
  std::vector<uint64_t> grainSector;  // per grain, 0 when not stored
};
SparseBytes makeVmdk(const VmdkLayout& layout, VmdkOffsets* offsets = nullptr, const Content& content = patternByte);
uint8_t vmdkExpected(const VmdkLayout& layout, uint64_t position, const Content& content = patternByte);

}  // namespace qm::test
