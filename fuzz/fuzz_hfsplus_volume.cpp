// Fuzzes the HFS+ parser on a volume at the start of a fuzz disk, which
// stores the input and leaves far more unstored after it: the volume header
// and its alternate copy, the extents overflow, catalog and attributes
// B-trees (node sizes, record offsets, keys, the node map, the leaf chain),
// every catalog record, the deep scan for leaves, and every file's content
// through its extents, overflow records, decmpfs chunks and hard links.
// The input's last byte chooses the mode. Nothing may read out of bounds,
// loop for ever, or hand more than a file's size.
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzDisk.h"
#include "Require.h"
#include "fs/hfsplus/HFSP.h"
#include "fs/hfsplus/HfsTree.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048) return 0;
  const bool deep = (data[size - 1] & 1) != 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(data, size);
  HFSP p;
  p.reader = reader.get();
  if (!p.attachVolume()) return 0;
  const bool header = p.readVolumeHeader();
  if (deep) {
    // The scan covers the whole disk: only the stored part is worth it, and
    // room after it for the largest node (32 KiB) that starts in it.
    p.volumeByteSize = std::min<uint64_t>(p.volumeByteSize, size + (uint64_t{64} << 10));
    if (!p.scanCatalogNodes()) return 0;
  } else {
    if (!header || !p.indexExtentsOverflow() || !p.readCatalogNodes()) return 0;
  }
  p.readAttributes();
  p.parseCatalogRecords();
  p.linkEntries();
  HfsTree tree(p);
  const auto count = static_cast<int64_t>(p.entries.size());
  int64_t linked = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto c = tree.children(i);
    QM_REQUIRE(c.size() <= p.entries.size());
    linked += static_cast<int64_t>(c.size());
  }
  QM_REQUIRE(linked < count || count == 0);
  size_t files = 0;
  static volatile uint8_t sink = 0;
  for (int64_t i = 1; i < count && files < 64; ++i) {
    tree.detailTexts(i);
    tree.hostTimes(i);
    if (tree.isFolder(i) || tree.skipOnSave(i) || tree.size(i) > (uint64_t{1} << 20)) continue;
    ++files;
    uint64_t handed = 0;
    p.readContent(i, [&](const uint8_t* bytes, size_t n) {
      if (bytes && n > 0) sink = static_cast<uint8_t>(sink ^ bytes[0] ^ bytes[n - 1]);
      handed += n;
      return true;
    });
    QM_REQUIRE(handed <= tree.size(i));
    std::vector<uint8_t> small;
    if (tree.readSmallFile(i, 2048, &small)) QM_REQUIRE(small.size() == tree.size(i));
  }
  return 0;
}
