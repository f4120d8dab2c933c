// Fuzzes the flat reader: the input is the image file, and the disk must be
// exactly its bytes, padded with zeros to a whole sector.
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
#include "image/FileReadSeekFlat.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileReadSeekFlat reader;
  exercise(
      reader, data, size,
      [&](readWriteInterface& r) { return r.openSource(std::make_unique<MemoryView>(data, size)); },
      [&] {
        // Whole sectors: a partial last sector is padded with zeros.
        QM_REQUIRE(reader.diskSize() == (size + 511) / 512 * 512);
        Oracle o;
        o.read = [=](uint64_t at, const uint8_t* got, uint64_t count, bool ok) {
          const uint64_t have = at >= size ? 0 : std::min<uint64_t>(count, size - at);
          QM_REQUIRE(ok && std::memcmp(got, data + at, static_cast<size_t>(have)) == 0);
          QM_REQUIRE(allZero(got + have, count - have));
        };
        o.run = [=](uint64_t at, uint64_t, BlockStatus s) {
          QM_REQUIRE(s == (at < size ? BlockStatus::Data : BlockStatus::Zero));
        };
        return o;
      });
  if (size == 0) QM_REQUIRE(reader.diskSize() == 0);
  return 0;
}
