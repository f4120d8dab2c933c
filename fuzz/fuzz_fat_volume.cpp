// Fuzzes a FAT parser (QM_FAT_KIND 16: the FAT12/16 one, 32: the FAT32
// one) on a volume at the start of a fuzz disk, which stores the input and
// leaves far more unstored after it: the boot sector (and FAT32's backup),
// the FAT, every directory (long names, deleted entries, loops of clusters),
// the advanced search without a boot sector over a volume far larger than
// the input, and every file's data. Nothing may read out of bounds, loop for
// ever, or write more than a file's size; unstored space is passed in one
// step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatTree.h"
#include "FuzzDisk.h"
#include "Require.h"

using namespace qm;

namespace {

void parse(FatVolume& p, readWriteInterface& reader, bool formatted, bool advanced) {
  p.reader = &reader;
  p.driveFormatted = formatted;
  if (!p.attachVolume()) return;
  if (advanced) {
    // Without the boot sector: FAT copies and folders found by signature,
    // on a volume of 64 GiB that the disk stores only the input of.
    p.volume.sizeMbText = "65536";
    p.findFatCandidates(2);
    p.useFatCandidate(p.fatCandidates.empty() ? -1 : static_cast<int64_t>(p.fatCandidates[0]), 0);
    p.scanDirectoryEntries();
  } else {
    if (!p.readBootSector()) return;
    p.collectEntries();
  }
  p.linkEntries();
  FatTree tree(p);
  const int64_t count = static_cast<int64_t>(p.workEntries.size());
  for (int64_t i = 0; i < count; ++i) QM_REQUIRE(p.children(i).size() <= p.workEntries.size());
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t files = 0;
  for (int64_t i = 1; i < count && files < 64; ++i) {
    // Files of up to 1 MiB are read: larger ones only repeat the work on
    // unstored clusters.
    if (tree.isFolder(i) || tree.size(i) > (uint64_t{1} << 20)) continue;
    ++files;
    const std::vector<uint32_t> clusters = p.clustersOf(p.workEntries[static_cast<size_t>(i)]);
    QM_REQUIRE(clusters.size() * p.clusterSize <= uint64_t{p.workEntries[static_cast<size_t>(i)].size} + p.clusterSize);
    p.writeData(p.workEntries[static_cast<size_t>(i)], devNull);
    tree.detailTexts(i);
    tree.hostTimes(i);
    std::vector<uint8_t> small;
    if (tree.readSmallFile(i, 2048, &small)) QM_REQUIRE(small.size() == tree.size(i));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(data, size);
#if QM_FAT_KIND == 32
  using Parser = Fat32Class;
#else
  using Parser = Fat16Class;
#endif
  for (bool formatted : {false, true}) {
    Parser p;
    parse(p, *reader, formatted, false);
  }
  Parser p;
  parse(p, *reader, false, true);
  return 0;
}
