// The virtual disk a volume fuzz target reads: the fuzzer's bytes at its
// start, and after them a stretch the image does not store (reads as zeros,
// block status Zero) up to a size far larger than the input. A boot sector
// that declares a volume of many gigabytes is then within reach of the
// parsers, and any scan that walks unstored space instead of passing it in
// one step shows up as a timeout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "image/readWriteInterface.h"

namespace qm::fuzz {

// 1 TiB: far beyond any input, small enough that sector counts stay sane.
constexpr uint64_t kFuzzDiskBytes = uint64_t{1} << 40;

// The input is read in place, not copied: it stays valid for the whole run of
// one input, and a copy per run (a fresh mapping under the sanitizers) would
// cost more than the parse.
class FuzzDisk final : public readWriteInterface {
 public:
  FuzzDisk(const uint8_t* data, size_t size, uint64_t declaredBytes = kFuzzDiskBytes) : input(data), length(size) {
    imageFileLength = size;
    const uint64_t atLeast = (uint64_t{size} + kSectorSize - 1) / kSectorSize * kSectorSize;
    diskBytes = std::max(atLeast, declaredBytes / kSectorSize * kSectorSize);
    imageInfo.diskSize = diskBytes;
  }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool) override {
    Mapping m;
    if (diskOffset >= length) {
      m.status = BlockStatus::Zero;
      m.length = maxLength;
      return m;
    }
    m.status = BlockStatus::Data;
    m.memory = input + diskOffset;
    m.length = std::min<uint64_t>(maxLength, length - diskOffset);
    return m;
  }

 private:
  const uint8_t* input;
  size_t length;
};

}  // namespace qm::fuzz
