// Fuzzes the carving engine: the input's first byte says how many 173-byte
// settings records follow (up to 8); the rest is the start of a volume on a
// fuzz disk that declares far more, unstored. Every carved file must lie
// inside the volume, and the scan must pass the unstored part in steps.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDisk.h"
#include "Require.h"
#include "raw/myJpg.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 9;
  if (size < 1 + count * kSignatureRecordSize) return 0;
  std::vector<SignatureRecord> records;
  for (size_t k = 0; k < count; ++k) records.push_back(SignatureRecord::unpack(data + 1 + k * kSignatureRecordSize));
  const uint8_t* volume = data + 1 + count * kSignatureRecordSize;
  const size_t volumeBytes = size - 1 - count * kSignatureRecordSize;
  if (volumeBytes < 512) return 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(volume, volumeBytes);
  myJpg engine;
  engine.addRecords(records);
  engine.reader = reader.get();
  engine.volumeSize = std::min<uint64_t>(reader->diskSize(), uint64_t{64} << 20);
  engine.carveVolume();
  for (const CarveResult& r : engine.results) {
    QM_REQUIRE(r.start < engine.volumeSize);
    QM_REQUIRE(r.length <= engine.volumeSize - r.start);
    QM_REQUIRE(r.entry < engine.settings.size());
  }
  uint64_t counted = 0;
  for (const CarveCategory& c : engine.categories) counted += c.count;
  QM_REQUIRE(counted == engine.results.size());
  return 0;
}
