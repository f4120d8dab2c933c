// Fuzzes the NTFS parser on a whole volume held in memory: the input is the
// volume from its boot sector on. Standard, advanced and deep parses run over
// it, and every file found is read to the end, so that MFT runs, records
// spanning runs, attribute lists, hard links, sparse and compressed data are
// all taken from hostile bytes. Nothing may read out of bounds, loop for
// ever, or produce more bytes than a file's size.
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/ntfs/ntfs.h"
#include "image/ByteSource.h"
#include "image/ImageProbe.h"
#include "Require.h"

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
    p.readData(data, [&](const uint8_t*, size_t n) {
      produced += n;
      return true;
    });
    QM_REQUIRE(produced <= data.realSize);
    nt::StandardInformation si;
    p.standardInformation(i, &si);
  }
}

void setUp(ntfs& p, readWriteInterface& reader) {
  p.reader = &reader;
  p.volume.sizeMbText = "1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 512) return 0;
  auto reader = createReader(ImageFormat::Raw);
  reader->openSource(std::make_unique<MemorySource>(std::vector<uint8_t>(data, data + size)));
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
