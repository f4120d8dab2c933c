// Fuzzes volume discovery: the MBR and its extended chain, the GPT, and the
// sector search. The input is a disk of 1 TiB that stores only what the input
// places on it: its first 4 KiB are sectors 0 to 7 (the MBR, the GPT header
// and the first entries); after them come records of a 32-bit sector number
// and 512 bytes, each put at that sector, so that extended boot records and
// boot sectors can sit anywhere, also far beyond the input. Everything else
// is not stored (block status Zero), so a scan that walks it instead of
// passing it in one step shows up as a timeout.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FuzzDisk.h"
#include "common/ByteOrder.h"
#include "common/Sinks.h"
#include "image/readWriteInterface.h"
#include "volume/Partition.h"
#include "Require.h"

namespace {

using namespace qm;

// A disk of fuzz::kFuzzDiskBytes holding only the sectors placed on it.
class PlacedSectors final : public readWriteInterface {
 public:
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  PlacedSectors() {
    diskBytes = fuzz::kFuzzDiskBytes;
    imageInfo.diskSize = diskBytes;
  }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }

 protected:
  Mapping map(uint64_t offset, uint64_t maxLength, bool) override {
    Mapping m;
    const uint64_t sector = offset / kSectorSize;
    auto it = sectors.upper_bound(sector);
    if (it != sectors.begin() && std::prev(it)->first == sector) {
      m.status = BlockStatus::Data;
      m.memory = std::prev(it)->second.data() + offset % kSectorSize;
      m.length = std::min(maxLength, kSectorSize - offset % kSectorSize);
      return m;
    }
    m.status = BlockStatus::Zero;
    m.length = it == sectors.end() ? maxLength : std::min(maxLength, it->first * kSectorSize - offset);
    return m;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlacedSectors disk;
  const uint64_t diskSectors = disk.diskSectors();
  const size_t head = size < 4096 ? size : 4096;
  for (size_t s = 0; s * 512 < head; ++s) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), data + s * 512, head - s * 512 < 512 ? head - s * 512 : 512);
    disk.sectors[s] = sector;
  }
  for (size_t at = head; at + 516 <= size; at += 516) {
    const uint64_t sector = le32(data + at) % diskSectors;
    disk.sectors[sector] = std::vector<uint8_t>(data + at + 4, data + at + 516);
  }

  NullProgressSink sink;
  for (int pass = 0; pass < 4; ++pass) {
    Partition p(sink);
    p.gptMode = pass == 1;
    p.skipVolumeSize = pass == 2;
    uint64_t last = diskSectors - 1;
    if (pass == 3 && size > 8) {
      // A range around the first placed sector past the tables, or anywhere.
      const uint64_t around = disk.sectors.size() > 8 ? std::next(disk.sectors.begin(), 8)->first : 0;
      p.customStartSector = around > le16(data) ? around - le16(data) : le16(data);
      p.customEndSector = p.customStartSector + le16(data + 2);
      if (p.customEndSector > 0 && p.customEndSector < last) last = p.customEndSector;
    }
    if (pass < 2) p.standardScan(disk);
    else p.advancedScan(disk);
    for (const VolumeEntry& v : p.volumes) {
      QM_REQUIRE(v.startSector < diskSectors);
      QM_REQUIRE(!v.fileSystem.empty());
    }
    // The MBR path lists at most 4 primaries and 4 volumes per extended record.
    if (pass == 0) QM_REQUIRE(p.volumes.size() <= 4 + 4 * 4 * Partition::kMaxExtendedRecords);
    // The search goes to the end of its range.
    if (pass >= 2 && p.volumes.size() < Partition::kMaxVolumes && p.customStartSector <= last)
      QM_REQUIRE(p.nextSector > last);
  }
  return 0;
}
