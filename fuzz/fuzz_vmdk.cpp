// Fuzzes the VMDK reader: the input is the image file, a sparse extent
// (monolithic or stream-optimized) or a descriptor. There are no other files,
// so a descriptor opens only when all its extents are ZERO extents.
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
#include "image/FileReadSeekVmdk.h"

namespace {

using namespace qm;
using namespace qm::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FileReadSeekVmdk reader;
  reader.openExtentFile = [](const std::string&, std::string*) -> std::unique_ptr<ByteSource> { return nullptr; };
  const bool sparse = size >= 4 && std::memcmp(data, "KDMV", 4) == 0;
  exercise(
      reader, data, size,
      [&](readWriteInterface& r) { return r.openSource(std::make_unique<MemoryView>(data, size)); },
      [&] {
        Oracle o;
        // A descriptor that opened has only ZERO extents.
        if (!sparse) o.run = [](uint64_t, uint64_t, BlockStatus s) { QM_REQUIRE(s == BlockStatus::Zero); };
        return o;
      });
  return 0;
}
