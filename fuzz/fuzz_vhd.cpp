// Fuzzes the VHD reader: the input is the image file. Besides the checks
// every target makes, the bytes read are compared with what the footer and
// block table say they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ReaderChecks.h"
#include "image/ByteSource.h"
#include "image/FileReadSeekVHD.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

// What the footer, dynamic header and block table say about the disk's bytes.
Oracle vhdOracle(const FileReadSeekVHD& reader, const uint8_t* data, size_t size) {
  Oracle o;
  if (reader.info().variant == "fixed") {
    // The disk is the start of the file, which open found long enough, padded
    // with zeros to a whole sector.
    const uint64_t dataBytes = reader.info().diskSize;
    QM_REQUIRE(dataBytes + 512 <= size);
    o.read = [=](uint64_t at, const uint8_t* got, uint64_t count, bool ok) {
      const uint64_t have = at >= dataBytes ? 0 : std::min<uint64_t>(count, dataBytes - at);
      QM_REQUIRE(ok && std::memcmp(got, data + at, static_cast<size_t>(have)) == 0);
      QM_REQUIRE(allZero(got + have, count - have));
    };
    o.run = [=](uint64_t at, uint64_t, BlockStatus s) {
      QM_REQUIRE(s == (at < dataBytes ? BlockStatus::Data : BlockStatus::Zero));
    };
    return o;
  }
  uint64_t blockSize = 0;
  for (const auto& [caption, value] : reader.info().details)
    if (caption == "Block Size:") blockSize = std::stoull(value);
  QM_REQUIRE(blockSize >= kSectorSize && blockSize % kSectorSize == 0);
  // In front of each block's data: its sector bitmap, one bit per sector,
  // padded to whole sectors.
  const uint64_t bitmapBytes = ((blockSize / kSectorSize + 7) / 8 + kSectorSize - 1) / kSectorSize * kSectorSize;
  auto entry = [&reader](uint64_t block) {
    return block < reader.blockTable.size() ? reader.blockTable[static_cast<size_t>(block)]
                                            : FileReadSeekVHD::kBlockAbsent;
  };
  // A differencing image without its parent: a sector whose bitmap bit is
  // clear reads as zeros (a bitmap beyond the file fails the read).
  const bool differencing = reader.info().variant == "differencing";
  auto sectorStored = [=](uint32_t e, uint64_t inBlock, bool* bitmapInFile) {
    const uint64_t bitmapAt = uint64_t{e} * kSectorSize;
    *bitmapInFile = bitmapAt <= size && bitmapBytes <= size - bitmapAt;
    if (!*bitmapInFile) return false;
    const uint64_t sector = inBlock / kSectorSize;
    return ((data[bitmapAt + sector / 8] >> (7 - sector % 8)) & 1) != 0;
  };
  o.read = [=](uint64_t at, const uint8_t* got, uint64_t count, bool ok) {
    bool inFile = true;
    for (uint64_t done = 0; done < count;) {
      const uint64_t p = at + done;
      const uint64_t inBlock = p % blockSize;
      uint64_t len = std::min(count - done, blockSize - inBlock);
      const uint32_t e = entry(p / blockSize);
      bool bitmapInFile = true;
      if (differencing && e != FileReadSeekVHD::kBlockAbsent) {
        // One sector at a time.
        len = std::min(len, kSectorSize - inBlock % kSectorSize);
        if (!sectorStored(e, inBlock, &bitmapInFile)) {
          QM_REQUIRE(allZero(got + done, len));
          if (!bitmapInFile) inFile = false;
          done += len;
          continue;
        }
      }
      if (e == FileReadSeekVHD::kBlockAbsent) {
        QM_REQUIRE(allZero(got + done, len));
      } else {
        // Bytes past the end of the file read as zeros and fail the read.
        const uint64_t offset = uint64_t{e} * kSectorSize + bitmapBytes + inBlock;
        const uint64_t have = offset >= size ? 0 : std::min<uint64_t>(len, size - offset);
        QM_REQUIRE(have == 0 || std::memcmp(got + done, data + offset, static_cast<size_t>(have)) == 0);
        QM_REQUIRE(allZero(got + done + have, len - have));
        if (have < len) inFile = false;
      }
      done += len;
    }
    QM_REQUIRE(ok == inFile);
  };
  o.run = [=](uint64_t at, uint64_t, BlockStatus s) {
    const uint32_t e = entry(at / blockSize);
    bool bitmapInFile = true;
    if (differencing && e != FileReadSeekVHD::kBlockAbsent) {
      // A bitmap that cannot be read makes the place unknown: taken as stored.
      const bool stored = sectorStored(e, at % blockSize, &bitmapInFile);
      QM_REQUIRE((s == BlockStatus::Data) == (stored || !bitmapInFile));
      return;
    }
    QM_REQUIRE((s == BlockStatus::Zero) == (e == FileReadSeekVHD::kBlockAbsent));
  };
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileReadSeekVHD reader;
  exercise(
      reader, data, size,
      [&](readWriteInterface& r) { return r.openSource(std::make_unique<MemoryView>(data, size)); },
      [&] { return vhdOracle(reader, data, size); });
  return 0;
}
