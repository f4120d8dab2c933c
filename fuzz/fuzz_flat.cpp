// Fuzzes the flat reader: the input is the image file, and the disk must be
// exactly its bytes.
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
      [&](readWriteInterface& r) { return r.openSource(std::make_unique<MemorySource>(data, size)); },
      [&] {
        QM_REQUIRE(reader.diskSize() == size);
        Oracle o;
        o.read = [=](uint64_t at, const uint8_t* got, uint64_t count, bool ok) {
          QM_REQUIRE(ok && std::memcmp(got, data + at, static_cast<size_t>(count)) == 0);
        };
        o.run = [](uint64_t, uint64_t, BlockStatus s) { QM_REQUIRE(s == BlockStatus::Data); };
        return o;
      });
  if (size == 0) QM_REQUIRE(reader.diskSize() == 0);
  return 0;
}
