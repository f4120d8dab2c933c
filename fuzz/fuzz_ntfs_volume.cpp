// Fuzzes the NTFS parser on a whole volume: the input is the volume from its
// boot sector on, on a disk that goes on far beyond it without storing
// anything (FuzzDisk), so that a boot sector or run list may declare a huge
// volume, MFT or file. Standard, advanced and deep parses run over it, and
// every file found is read to the end, so that MFT runs, records spanning
// runs, attribute lists, hard links, sparse and compressed data are all
// taken from hostile bytes. Nothing may read out of bounds, loop for ever,
// walk unstored space instead of passing it, or produce more bytes than a
// file's size.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzDisk.h"
#include "Require.h"
#include "fs/ntfs/NtfsTree.h"
#include "fs/ntfs/ntfs.h"

using namespace qm;

namespace {

void readEverything(ntfs& p) {
  // Links must stay inside the vector and every child list must end.
  const int64_t count = static_cast<int64_t>(p.entries.size());
  for (int64_t i = 0; i < count; ++i) QM_REQUIRE(p.children(i).size() <= p.entries.size());
  size_t files = 0;
  for (int64_t i = 0; i < count && files < 64; ++i) {
    ntfs::DataStream data;
    if (!p.dataOf(i, &data)) continue;
    ++files;
    uint64_t produced = 0;
    p.readData(
        data,
        [&](const uint8_t*, size_t n) {
          produced += n;
          return true;
        },
        [&](uint64_t n) {
          produced += n;
          return true;
        });
    QM_REQUIRE(produced <= data.realSize);
    NtfsTree tree(p);
    tree.hostTimes(i);
  }
  // The root, when there is one, is a folder in the vector.
  QM_REQUIRE(p.rootIndex < 0 || (p.rootIndex < count && p.entries[static_cast<size_t>(p.rootIndex)].isDirectory()));
}

void setUp(ntfs& p, readWriteInterface& reader) {
  p.reader = &reader;
  p.volume.sizeMbText = "1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(data, size);
  {
    ntfs p;
    setUp(p, *reader);
    if (p.readBootSector()) {
      p.locateMft();
      p.collectMftRecords();
      p.parseMftEntries();
      readEverything(p);
    }
  }
  {
    ntfs p;
    setUp(p, *reader);
    if (p.readBootSector() && p.findMftCandidates(2) > 0 && p.useMftCandidate(0)) {
      if (p.clusterSize == 0) p.clusterSize = 512;
      p.collectMftRecords();
      p.parseMftEntries();
      readEverything(p);
    }
  }
  {
    ntfs p;
    setUp(p, *reader);
    if (p.readBootSector()) {
      p.deepScanMft();
      p.parseMftEntries();
      readEverything(p);
    }
  }
  return 0;
}
