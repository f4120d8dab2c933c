// Fuzzes the NTFS structures: the input is an MFT record (its first 512
// bytes also serve as a boot sector). The record is fixed up, its header and
// attributes taken apart, run lists decoded, names and times parsed, and
// every attribute's content decompressed as LZNT1, all within their buffers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/ntfs/NtfsStructures.h"
#include "Require.h"

using namespace qm::nt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 512) {
    BootSector boot;
    if (parseBootSector(data, &boot)) {
      QM_REQUIRE(boot.clusterSize >= 256 && boot.recordSize >= 256);
    }
  }
  std::vector<uint8_t> record(data, data + size);
  applyFixup(record.data(), record.size());
  RecordHeader header;
  if (!parseRecordHeader(record.data(), record.size(), &header)) return 0;
  AttributeIterator it(record.data(), record.size(), header);
  Attribute a;
  std::vector<uint8_t> out(65536);
  const uint8_t* end = record.data() + record.size();
  while (it.next(&a)) {
    if (!a.nonResident) {
      QM_REQUIRE(a.content >= record.data() && a.content + a.contentLength <= end);
      if (a.type == kFileName) {
        FileName fn;
        parseFileName(a.content, a.contentLength, &fn);
      } else if (a.type == kStandardInformation) {
        StandardInformation si;
        parseStandardInformation(a.content, a.contentLength, &si);
      }
      const size_t produced = lznt1Decompress(a.content, a.contentLength, out.data(), out.size());
      QM_REQUIRE(produced <= out.size());
    } else {
      QM_REQUIRE(a.runList >= record.data() && a.runList + a.runListLength <= end);
      std::vector<Run> runs;
      const uint64_t limit = uint64_t{1} << 40;
      decodeRunList(a.runList, a.runListLength, limit, limit, &runs);
      uint64_t total = 0;
      for (const Run& r : runs) {
        QM_REQUIRE(r.length > 0);
        QM_REQUIRE(r.sparse || r.lcn + r.length <= limit);
        total += r.length;
      }
      QM_REQUIRE(total <= limit);
    }
  }
  return 0;
}
