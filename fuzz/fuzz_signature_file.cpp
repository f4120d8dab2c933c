// Fuzzes the signature settings loader: any bytes as a settings file, read
// record by record and taken into a carving engine's tables. Nothing may
// read out of bounds, and no more than 128 entries may be taken.
#include <cstdint>
#include <string>
#include <vector>

#include "Require.h"
#include "raw/myJpg.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<SignatureRecord> records;
  std::string why;
  if (!parseSignatureFile(data, size, &records, &why)) return 0;
  QM_REQUIRE(records.size() == size / kSignatureRecordSize);
  for (const SignatureRecord& r : records) {
    QM_REQUIRE(r.start.size() <= kMaxSignatureBytes && r.end.size() <= kMaxSignatureBytes);
    // A record packs back to what it was read from, but for the unused
    // signature bytes beyond each length and the text after a zero.
    const auto again = SignatureRecord::unpack(r.pack().data());
    QM_REQUIRE(again.start == r.start && again.end == r.end && again.approximateSize == r.approximateSize);
  }
  myJpg engine;
  engine.addRecords(records);
  engine.addRecords(records);
  QM_REQUIRE(engine.patterns.size() <= kMaxSignatureEntries);
  QM_REQUIRE(engine.patterns.size() == engine.settings.size());
  for (const CarveSettings& s : engine.settings) QM_REQUIRE(s.categoryIndex < engine.categories.size());
  return 0;
}
