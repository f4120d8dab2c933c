// Fuzzes volume discovery: the MBR and its extended chain, the GPT, and the
// sector search. The input is an 8 MiB disk: its first 4 KiB are sectors 0
// to 7 (the MBR, the GPT header and the first entries); after them come
// records of a 32-bit sector number and 512 bytes, each put at that sector,
// so that extended boot records and boot sectors can sit anywhere.
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Sinks.h"
#include "image/ByteSource.h"
#include "image/FileReadSeekFlat.h"
#include "volume/Partition.h"
#include "Require.h"

namespace {

using namespace qm;

constexpr uint64_t kDiskSectors = 16384;

class SectorMap final : public ByteSource {
 public:
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  uint64_t size() const override { return kDiskSectors * 512; }
  std::string name() const override { return "fuzz disk"; }
  int64_t readAt(uint64_t offset, void* buffer, uint64_t count) override {
    if (offset >= size()) return 0;
    if (count > size() - offset) count = size() - offset;
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count);
    for (auto it = sectors.lower_bound(offset / 512); it != sectors.end() && it->first * 512 < offset + count; ++it) {
      const uint64_t start = it->first * 512;
      const uint64_t from = start > offset ? start : offset;
      const uint64_t to = start + 512 < offset + count ? start + 512 : offset + count;
      std::memcpy(out + (from - offset), it->second.data() + (from - start), to - from);
    }
    return static_cast<int64_t>(count);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto disk = std::make_unique<SectorMap>();
  const size_t head = size < 4096 ? size : 4096;
  for (size_t s = 0; s * 512 < head; ++s) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), data + s * 512, head - s * 512 < 512 ? head - s * 512 : 512);
    disk->sectors[s] = sector;
  }
  for (size_t at = head; at + 516 <= size; at += 516) {
    const uint64_t sector = le32(data + at) % kDiskSectors;
    disk->sectors[sector] = std::vector<uint8_t>(data + at + 4, data + at + 516);
  }

  FileReadSeekFlat reader;
  QM_REQUIRE(reader.openSource(std::move(disk)));
  NullProgressSink sink;
  for (int pass = 0; pass < 4; ++pass) {
    Partition p(sink);
    p.gptMode = pass == 1;
    p.skipVolumeSize = pass == 2;
    if (pass == 3 && size > 8) {
      p.customStartSector = le16(data) % (kDiskSectors + 16);
      p.customEndSector = le16(data + 2) % (kDiskSectors + 16);
    }
    if (pass < 2) p.standardScan(reader);
    else p.advancedScan(reader);
    for (const VolumeEntry& v : p.volumes) {
      QM_REQUIRE(v.startSector < kDiskSectors);
      QM_REQUIRE(!v.fileSystem.empty());
    }
    // The MBR path lists at most 4 primaries and 4 volumes per extended record.
    if (pass == 0) QM_REQUIRE(p.volumes.size() <= 4 + 4 * 4 * Partition::kMaxExtendedRecords);
  }
  return 0;
}
