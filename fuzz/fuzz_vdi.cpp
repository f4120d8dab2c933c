// Fuzzes the VDI reader: the input is the image file. Besides the checks
// every target makes, the bytes read are compared with what the block map
// says they are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "ReaderChecks.h"
#include "image/ByteSource.h"
#include "image/FileReadSeekVdi.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

// What the header and block map say about the disk's bytes.
Oracle vdiOracle(const FileReadSeekVdi& reader, const uint8_t* data, size_t size) {
  const uint64_t blockSize = uint64_t{reader.sectorsPerBlock} * kSectorSize;
  const uint64_t dataOffset = le32(reader.header.data() + FileReadSeekVdi::kDataOffset);
  auto entry = [&reader](uint64_t block) {
    return block < reader.blockMap.size() ? reader.blockMap[static_cast<size_t>(block)]
                                          : FileReadSeekVdi::kBlockFree;
  };
  auto stored = [](uint32_t e) { return e != FileReadSeekVdi::kBlockFree && e != FileReadSeekVdi::kBlockZero; };
  Oracle o;
  o.read = [=](uint64_t at, const uint8_t* got, uint64_t count, bool ok) {
    bool inFile = true;
    for (uint64_t done = 0; done < count;) {
      const uint64_t p = at + done;
      const uint64_t inBlock = p % blockSize;
      const uint64_t len = std::min(count - done, blockSize - inBlock);
      const uint32_t e = entry(p / blockSize);
      if (!stored(e)) {
        QM_REQUIRE(allZero(got + done, len));
      } else {
        // Bytes past the end of the file read as zeros and fail the read.
        const uint64_t offset = dataOffset + uint64_t{e} * blockSize + inBlock;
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
    QM_REQUIRE((s == BlockStatus::Zero) == !stored(entry(at / blockSize)));
  };
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileReadSeekVdi reader;
  exercise(
      reader, data, size,
      [&](readWriteInterface& r) { return r.openSource(std::make_unique<MemoryView>(data, size)); },
      [&] { return vdiOracle(reader, data, size); });
  return 0;
}
