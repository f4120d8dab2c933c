// Fuzzes the ext2/3/4 parser on a volume at the start of a fuzz disk, which
// stores the input and leaves far more unstored after it: the superblock
// and the search for its backups, the group descriptors (64-bit, meta_bg),
// the inode tables, every directory (htree blocks, deleted records in
// slack, inline folders, folders that name themselves), and every file's
// data through block maps, extent trees of any depth and inline data.
// Nothing may read out of bounds, loop for ever, or hand more than a file's
// size; unstored space is passed in one step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzDisk.h"
#include "Require.h"
#include "fs/ext/ExtTree.h"
#include "fs/ext/ext2Class.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2048) return 0;
  auto reader = std::make_unique<fuzz::FuzzDisk>(data, size);
  ext2Class p;
  p.reader = reader.get();
  if (!p.attachVolume() || !p.findSuperblock() || !p.readGroupDescriptors()) return 0;
  p.readInodeTables();
  p.parseDirectories();
  p.buildInodeMap();
  p.linkEntries();
  ExtTree tree(p);
  const auto count = static_cast<int64_t>(p.entries.size());
  int64_t linked = 0;
  for (int64_t i = 0; i < count; ++i) {
    const auto c = tree.children(i);
    QM_REQUIRE(c.size() <= p.entries.size());
    linked += static_cast<int64_t>(c.size());
  }
  QM_REQUIRE(linked < count || count == 0);
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  size_t files = 0;
  for (int64_t i = 1; i < count && files < 64; ++i) {
    tree.detailTexts(i);
    tree.hostTimes(i);
    // Files of up to 1 MiB are read: larger ones only repeat the work on
    // unstored blocks.
    if (tree.isFolder(i) || tree.skipOnSave(i) || tree.size(i) > (uint64_t{1} << 20)) continue;
    ++files;
    const ExtEntry& e = p.entries[static_cast<size_t>(i)];
    ExtInode inode;
    if (e.inode == 0 || !p.readInode(e.inode, &inode)) continue;
    uint64_t handed = 0;
    p.readData(inode, e.size, [&](const uint8_t*, size_t n) {
      handed += n;
      return true;
    });
    QM_REQUIRE(handed <= e.size);
    p.writeData(inode, e.size, devNull);
    std::vector<uint8_t> small;
    if (tree.readSmallFile(i, 2048, &small)) QM_REQUIRE(small.size() == tree.size(i));
  }
  return 0;
}
