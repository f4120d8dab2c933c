// Fuzzes the exFAT parser on a volume at the start of a fuzz disk, which
// stores the input and leaves far more unstored after it: the boot sector
// and its backup, the FAT, every directory (sets across clusters, loops of
// clusters, deleted folders, names longer or shorter than they say), every
// file's data, and the deep path without a boot sector over a volume far
// larger than the input (the candidate searches, the entry-set scan, the
// inferred geometry and the rebuild). Nothing may read out of bounds, loop
// for ever, or write more than a file's size; unstored space is passed in
// one step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzDisk.h"
#include "Require.h"
#include "fs/exfat/Fat64Class.h"
#include "fs/exfat/Fat64Tree.h"

using namespace qm;

namespace {

void saveAll(Fat64Class& p) {
  p.linkEntries();
  Fat64Tree tree(p);
  const int64_t count = static_cast<int64_t>(p.workEntries.size());
  for (int64_t i = 0; i < count; ++i) QM_REQUIRE(p.children(i).size() <= p.workEntries.size());
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t files = 0;
  for (int64_t i = 1; i < count && files < 64; ++i) {
    tree.detailTexts(i);
    tree.hostTimes(i);
    // Files of up to 1 MiB are read: larger ones only repeat the work on
    // unstored clusters.
    if (tree.isFolder(i) || tree.size(i) > (uint64_t{1} << 20)) continue;
    ++files;
    const Fat64Entry& e = p.workEntries[static_cast<size_t>(i)];
    uint64_t handed = 0;
    p.readData(e, [&](const uint8_t*, size_t n) {
      handed += n;
      return true;
    });
    QM_REQUIRE(handed <= e.dataLength);
    p.writeData(e, devNull);
    std::vector<uint8_t> small;
    if (tree.readSmallFile(i, 2048, &small)) QM_REQUIRE(small.size() == tree.size(i));
  }
}

void standard(readWriteInterface& reader, bool formatted) {
  Fat64Class p;
  p.reader = &reader;
  p.driveFormatted = formatted;
  if (!p.attachVolume() || !p.readBootSector() || !p.loadRootCluster()) return;
  p.parseRootDirectory();
  saveAll(p);
}

void deep(readWriteInterface& reader) {
  // Without the boot sector: a volume of 64 GiB that the disk stores only
  // the input of.
  Fat64Class p;
  p.reader = &reader;
  p.volume.sizeMbText = "65536";
  if (!p.attachVolume()) return;
  p.findFatCandidates(2);
  p.findHeapCandidates(4);
  p.inferDeepGeometry();
  p.setDeepGeometry(-1);
  p.scanEntrySets();
  p.buildFromEntrySets(p.heapCandidates.empty() ? 0 : p.heapCandidates[0],
                       p.fatCandidates.empty() ? 0 : p.fatCandidates[0]);
  saveAll(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(data, size);
  for (bool formatted : {false, true}) standard(*reader, formatted);
  deep(*reader);
  return 0;
}
