#include "fs/ext/ext2Class.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/WriteAll.h"
#include "fs/EntryTexts.h"

namespace qm {
namespace {

constexpr uint16_t kMagic = 0xEF53;
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint32_t kIncompatFileType = 0x0002;
constexpr uint32_t kIncompatMetaGroup = 0x0010;
constexpr uint32_t kIncompat64Bit = 0x0080;
constexpr uint32_t kRoCompatSparseSuper = 0x0001;
constexpr uint32_t kRoCompatBigalloc = 0x0200;
constexpr uint32_t kRoCompatGroupChecksums = 0x0010 | 0x0400;  // uninit_bg, metadata_csum
constexpr uint16_t kGroupInodesUninitialised = 0x0001;
constexpr uint32_t kMaxGroups = uint32_t{1} << 22;
constexpr size_t kMaxEntries = size_t{1} << 22;               // entries held in memory at most
constexpr uint64_t kMaxDirectoryBytes = uint64_t{128} << 20;  // no sound directory comes near
constexpr uint64_t kDataPiece = uint64_t{1} << 20;            // file data is moved 1 MiB at a time
constexpr int kMaxExtentDepth = 5;
constexpr uint32_t kExtentNodeBudget = uint32_t{1} << 16;     // tree nodes read for one file at most
constexpr uint32_t kMaxDeletedInodes = uint32_t{1} << 18;
constexpr uint64_t kInodeScanChunk = uint64_t{1} << 20;

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool powerOf(uint64_t g, uint64_t base) {
  uint64_t p = base;
  while (p < g) p *= base;
  return p == g;
}

// A directory record's length; 64 KiB blocks keep their full length as 0
// or 65535.
uint32_t recordLength(const uint8_t* r, size_t blockBytes) {
  const uint32_t len = le16(r + 4);
  if (blockBytes >= 65536 && (len == 0 || len == 65535)) return 65536;
  return len;
}

}  // namespace

struct ext2Class::RunState {
  uint64_t blocks = 0;  // runs end before this logical block
  uint64_t next = 0;    // the first logical block not yet handed
  uint32_t budget = kExtentNodeBudget;
  const RunVisitor* run = nullptr;
  bool damaged = false;
  bool refused = false;
  // A run not yet handed, grown while the next one continues it.
  uint64_t pl = 0, pp = 0, pc = 0;
  bool pz = false;

  bool flush() {
    if (pc == 0) return true;
    const uint64_t c = pc;
    pc = 0;
    if (!(*run)(pl, pp, c, pz)) refused = true;
    return !refused;
  }
  bool emit(uint64_t l, uint64_t p, uint64_t c, bool zeros) {
    if (pc != 0 && pz == zeros && pl + pc == l && (zeros || pp + pc == p)) {
      pc += c;
      return true;
    }
    if (!flush()) return false;
    pl = l;
    pp = p;
    pc = c;
    pz = zeros;
    return true;
  }
};

void ExtInodeSet::clear() {
  slots.clear();
  members = 0;
  shift = 64;
}

void ExtInodeSet::reserve(size_t wanted) {
  size_t n = 64;
  unsigned bits = 6;
  while (n < wanted * 2) {
    n *= 2;
    ++bits;
  }
  if (n <= slots.size()) return;
  std::vector<uint32_t> old;
  old.swap(slots);
  slots.assign(n, 0);
  shift = 64 - bits;
  members = 0;
  for (uint32_t v : old)
    if (v != 0) insert(v);
}

void ExtInodeSet::grow() { reserve(slots.empty() ? 32 : slots.size()); }

bool ExtInodeSet::insert(uint32_t n) {
  if (n == 0) return false;
  if ((members + 1) * 2 > slots.size()) grow();
  const size_t mask = slots.size() - 1;
  for (size_t at = slotOf(n);; at = (at + 1) & mask) {
    if (slots[at] == n) return false;
    if (slots[at] == 0) {
      slots[at] = n;
      ++members;
      return true;
    }
  }
}

bool ExtInodeSet::contains(uint32_t n) const {
  if (n == 0 || slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  for (size_t at = slotOf(n);; at = (at + 1) & mask) {
    if (slots[at] == n) return true;
    if (slots[at] == 0) return false;
  }
}

std::string_view ext2Class::nameOf(const ExtEntry& e) const {
  const uint64_t block = e.nameAt / kNameBlock;
  if (e.nameLength == 0 || block >= nameBlocks.size()) return std::string_view();
  return std::string_view(nameBlocks[block].get() + e.nameAt % kNameBlock, e.nameLength);
}

void ext2Class::setName(ExtEntry& e, std::string_view name) {
  // A name never spans two blocks; no name on disk is longer than 255
  // bytes, and one given later (a rename) is cut to fit a block.
  name = name.substr(0, std::min<size_t>(name.size(), kNameBlock));
  if (nameBlocks.empty() || nameEnd % kNameBlock + name.size() > kNameBlock) {
    char* block = static_cast<char*>(hugePagesAllocate(kNameBlock));
    if (!block) throw std::bad_alloc();
    nameBlocks.emplace_back(block);
    nameEnd = (nameBlocks.size() - 1) * uint64_t{kNameBlock};
  }
  std::memcpy(nameBlocks.back().get() + nameEnd % kNameBlock, name.data(), name.size());
  e.nameAt = nameEnd;
  e.nameLength = static_cast<uint32_t>(name.size());
  nameEnd += name.size();
}

void ext2Class::status(const std::string& text) {
  if (sink) sink->status(text);
}

bool ext2Class::attachVolume() {
  if (!reader) return false;
  reader->baseOffset = volume.startSector * 512;
  volumeByteSize = volume.byteSize(reader->bytesAfterBase());
  return reader->seekTo(0);
}

bool ext2Class::useSuperblock(const uint8_t* sb, uint64_t position) {
  if (le16(sb + 56) != kMagic) return false;
  const uint32_t logSize = le32(sb + 24);
  if (logSize > 6) return false;
  const uint32_t bs = uint32_t{1024} << logSize;
  const uint32_t incompat = le32(sb + 96);
  const bool wide = (incompat & kIncompat64Bit) != 0;
  const uint64_t blocks = le32(sb + 4) | (wide ? uint64_t{le32(sb + 0x150)} << 32 : 0);
  const uint32_t first = le32(sb + 20);
  const uint32_t bpg = le32(sb + 32), ipg = le32(sb + 40), inodes = le32(sb + 0);
  if (first > 1 || (bs > 1024 && first != 0)) return false;
  // With bigalloc a group's bitmap counts clusters of 2^n blocks.
  uint32_t clusterShift = 0;
  if (le32(sb + 100) & kRoCompatBigalloc) {
    const uint32_t logCluster = le32(sb + 28);
    if (logCluster < logSize || logCluster - logSize > 16) return false;
    clusterShift = logCluster - logSize;
  }
  if (bpg == 0 || bpg % 8 != 0 || uint64_t{bpg} > (uint64_t{8} * bs << clusterShift) || ipg == 0 || ipg > 8 * bs || inodes == 0) return false;
  if (blocks <= first || blocks > kMaxDiskBytes / bs) return false;
  const uint64_t groups = (blocks - first + bpg - 1) / bpg;
  if (groups == 0 || groups > kMaxGroups || inodes > groups * ipg) return false;
  const uint32_t revision = le32(sb + 76);
  uint32_t isize = 128, firstIno = 11;
  if (revision > 0) {
    isize = le16(sb + 88);
    firstIno = le32(sb + 84);
    if (isize < 128 || !powerOfTwo(isize) || isize > bs) return false;
    if (firstIno < 3 || firstIno > inodes) firstIno = 11;
  }
  uint32_t descSize = 32;
  if (wide) {
    descSize = le16(sb + 254);
    if (descSize < 64 || descSize > 1024 || !powerOfTwo(descSize) || descSize > bs) return false;
  }
  if (uint64_t{ipg} * isize / bs > blocks) return false;
  blockSize = bs;
  blocksCount = blocks;
  firstDataBlock = first;
  blocksPerGroup = bpg;
  inodesPerGroup = ipg;
  inodesCount = inodes;
  inodeSize = isize;
  firstInode = firstIno;
  descriptorSize = descSize;
  groupCount = static_cast<uint32_t>(groups);
  featureIncompat = incompat;
  featureRoCompat = le32(sb + 100);
  firstMetaGroup = le32(sb + 260);
  fileType = (incompat & kIncompatFileType) != 0;
  superblockPosition = position;
  for (TablePiece& t : tablePieces) t = TablePiece{};
  return true;
}

bool ext2Class::findSuperblock() {
  usedBackupSuperblock = false;
  if (!reader) return false;
  uint8_t sb[1024];
  if (reader->seekTo(1024) && reader->readBytes(sb, sizeof sb) && useSuperblock(sb, 1024)) return true;
  // Backup copies sit at the start of groups 1 and the powers of 3, 5 and 7
  // (every group without sparse_super), for groups of 8 × block size blocks
  // as mke2fs makes them.
  for (uint32_t logSize = 0; logSize <= 6; ++logSize) {
    if (stopRequested) return false;
    const uint64_t bs = uint64_t{1024} << logSize, bpg = 8 * bs, first = bs == 1024 ? 1 : 0;
    std::vector<uint64_t> groups{1};
    for (uint64_t base : {3, 5, 7})
      for (uint64_t g = base; g < (uint64_t{1} << 32) && (g * bpg + first) * bs < volumeByteSize; g *= base)
        groups.push_back(g);
    std::sort(groups.begin(), groups.end());
    for (uint64_t g : groups) {
      const uint64_t position = (g * bpg + first) * bs;
      if (position + sizeof sb > volumeByteSize) break;
      if (!reader->seekTo(position) || !reader->readBytes(sb, sizeof sb)) continue;
      if (le32(sb + 24) != logSize || le32(sb + 32) != bpg || le32(sb + 20) != first) continue;
      if (le32(sb + 76) > 0 && le16(sb + 90) != g) continue;
      if (useSuperblock(sb, position)) {
        usedBackupSuperblock = true;
        status(formatText("the superblock is damaged: its backup copy in group %llu is used",
                          static_cast<unsigned long long>(g)));
        return true;
      }
    }
  }
  return false;
}

bool ext2Class::hasSuperblock(uint64_t group) const {
  if (group <= 1 || !(featureRoCompat & kRoCompatSparseSuper)) return true;
  return powerOf(group, 3) || powerOf(group, 5) || powerOf(group, 7);
}

bool ext2Class::readBlock(uint64_t block, uint8_t* out) {
  if (block >= blocksCount || !reader) {
    std::memset(out, 0, blockSize);
    return false;
  }
  return reader->seekTo(block * blockSize) && reader->readBytes(out, blockSize);
}

bool ext2Class::readGroupDescriptors() {
  inodeTables.clear();
  inodesInUse.clear();
  badGroups = 0;
  if (blockSize == 0 || inodesPerGroup == 0) return false;
  // Groups past the last inode hold none: their descriptors are not needed.
  const auto withInodes =
      static_cast<uint32_t>(std::min<uint64_t>(groupCount, (uint64_t{inodesCount} + inodesPerGroup - 1) / inodesPerGroup));
  inodeTables.assign(withInodes, 0);
  inodesInUse.assign(withInodes, 0);
  const uint64_t perBlock = blockSize / descriptorSize;
  const uint64_t tableBlocks = (uint64_t{inodesPerGroup} * inodeSize + blockSize - 1) / blockSize;
  const bool meta = (featureIncompat & kIncompatMetaGroup) != 0;
  const bool wide = descriptorSize >= 64;
  const uint64_t superblockBlock = superblockPosition / blockSize;
  // One block in hand per place, so that a damaged table read beside its
  // copy costs one read per block of each.
  std::vector<uint8_t> blocks[3];
  uint64_t cached[3] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  uint64_t usable = 0;
  for (uint32_t g = 0; g < withInodes && !stopRequested; ++g) {
    // Where this group's descriptor can be: after the superblock used (and
    // after group 1's copy), or with meta_bg in the first, second and last
    // group of its meta group.
    uint64_t places[3];
    int count = 0;
    const uint64_t metaGroup = g / perBlock;
    if (meta && metaGroup >= firstMetaGroup) {
      const uint64_t firstGroup = metaGroup * perBlock;
      for (uint64_t cand : {firstGroup, firstGroup + 1, firstGroup + perBlock - 1})
        if (cand < groupCount) places[count++] = groupFirstBlock(cand) + (hasSuperblock(cand) ? 1 : 0);
    } else {
      places[count++] = superblockBlock + 1 + metaGroup;
      if (!usedBackupSuperblock && groupCount > 1) places[count++] = groupFirstBlock(1) + 1 + metaGroup;
    }
    for (int k = 0; k < count; ++k) {
      if (places[k] >= blocksCount) continue;
      if (places[k] != cached[k]) {
        blocks[k].resize(blockSize);
        cached[k] = ~uint64_t{0};
        if (!readBlock(places[k], blocks[k].data())) continue;
        cached[k] = places[k];
      }
      const uint8_t* d = blocks[k].data() + (g % perBlock) * descriptorSize;
      const uint64_t table = le32(d + 8) | (wide ? uint64_t{le32(d + 0x28)} << 32 : 0);
      if (table <= firstDataBlock || table >= blocksCount || tableBlocks > blocksCount - table) continue;
      inodeTables[g] = table;
      // With group checksums the descriptor tells how many inodes at the
      // table's end were never used.
      uint32_t inUse = inodesPerGroup;
      if (featureRoCompat & kRoCompatGroupChecksums) {
        const uint32_t unused = le16(d + 28) | (wide ? uint32_t{le16(d + 0x32)} << 16 : 0);
        inUse = (le16(d + 18) & kGroupInodesUninitialised) ? 0 : inodesPerGroup - std::min(unused, inodesPerGroup);
      }
      inodesInUse[g] = inUse;
      ++usable;
      break;
    }
    if (inodeTables[g] == 0) ++badGroups;
  }
  // The root is inode 2, in group 0.
  return usable > 0 && inodeTables[0] != 0;
}

void ext2Class::decodeInode(const uint8_t* raw, uint32_t n, ExtInode* out) const {
  ExtInode& i = *out;
  i = ExtInode{};
  i.number = n;
  i.mode = le16(raw + 0);
  i.size = le32(raw + 4) | uint64_t{le32(raw + 108)} << 32;
  i.atime.seconds = static_cast<int32_t>(le32(raw + 8));
  i.ctime.seconds = static_cast<int32_t>(le32(raw + 12));
  i.mtime.seconds = static_cast<int32_t>(le32(raw + 16));
  i.dtime = le32(raw + 20);
  i.linksCount = le16(raw + 26);
  i.uid = le16(raw + 2) | uint32_t{le16(raw + 120)} << 16;
  i.gid = le16(raw + 24) | uint32_t{le16(raw + 122)} << 16;
  i.flags = le32(raw + 32);
  std::memcpy(i.block, raw + 40, sizeof i.block);
  // The large inode's extra fields, as far as i_extra_isize covers them.
  if (inodeSize <= 128) return;
  const uint32_t extra = le16(raw + 128);
  if (extra < 4 || 128 + extra > inodeSize) return;
  auto time = [&](ExtTime* t, uint32_t at) {
    if (at + 4 > 128 + extra) return;
    t->extra = le32(raw + at);
  };
  time(&i.ctime, 132);
  time(&i.mtime, 136);
  time(&i.atime, 140);
  if (148 <= 128 + extra) i.crtime.seconds = static_cast<int32_t>(le32(raw + 144));
  time(&i.crtime, 148);
  if (!i.hasInlineData()) return;
  // The in-inode extended attributes: a magic word, then entries of 16
  // bytes and a name, ended by four zero bytes; values lie after the magic
  // at their offset. "system.data" (index 7, "data") holds the inline tail.
  const uint32_t base = 128 + extra;
  if (base + 4 > inodeSize || le32(raw + base) != 0xEA020000) return;
  const uint32_t first = base + 4;
  for (uint32_t p = first; p + 16 <= inodeSize;) {
    if (le32(raw + p) == 0) break;
    const uint32_t nameLen = raw[p], index = raw[p + 1], valueOffset = le16(raw + p + 2);
    const uint32_t valueSize = le32(raw + p + 8);
    if (p + 16 + nameLen > inodeSize) break;
    if (index == 7 && nameLen == 4 && std::memcmp(raw + p + 16, "data", 4) == 0) {
      if (le32(raw + p + 4) == 0 && valueSize <= inodeSize && first + valueOffset + valueSize <= inodeSize)
        i.inlineTail.assign(reinterpret_cast<const char*>(raw + first + valueOffset), valueSize);
      break;
    }
    p += (16 + nameLen + 3) & ~uint32_t{3};
  }
}

bool ext2Class::readInode(uint32_t n, ExtInode* out) {
  if (n == 0 || n > inodesCount || inodesPerGroup == 0 || blockSize == 0) return false;
  const uint32_t g = (n - 1) / inodesPerGroup, index = (n - 1) % inodesPerGroup;
  if (g >= inodeTables.size() || inodeTables[g] == 0) return false;
  const uint64_t byte = uint64_t{index} * inodeSize;
  const uint64_t block = inodeTables[g] + byte / blockSize;
  // Names come in hash order in indexed folders, so inodes are asked for
  // all over the folder's stretch of the table: pieces of the tables stay in
  // hand, each in the slot its place in the volume gives, so that a stretch
  // of up to kTablePieces pieces is read once whatever the order. A piece
  // is aligned, so no inode (never larger than a block) crosses one.
  const uint64_t at = block * blockSize + byte % blockSize;
  // An inode larger than a piece (in blocks of 32 or 64 KiB), or one whose
  // piece cannot be read in full, comes from its own block.
  auto fromBlock = [&] {
    inodeBlock.resize(blockSize);
    if (!readBlock(block, inodeBlock.data())) return false;
    decodeInode(inodeBlock.data() + byte % blockSize, n, out);
    return true;
  };
  if (inodeSize > kTablePieceBytes) return fromBlock();
  const uint64_t start = at / kTablePieceBytes * kTablePieceBytes;
  const auto slot = static_cast<size_t>(start / kTablePieceBytes % kTablePieces);
  TablePiece* use = &tablePieces[slot];
  if (!tableRun) {
    tableRun.reset(static_cast<uint8_t*>(hugePagesAllocate(kTablePieces * kTablePieceBytes)));
    if (!tableRun) throw std::bad_alloc();
  }
  uint8_t* bytes = tableRun.get() + slot * kTablePieceBytes;
  if (!use->valid || use->start != start) {
    use->valid = false;
    // Never past the volume's last block.
    const uint64_t end = std::min(start + kTablePieceBytes, blocksCount * blockSize);
    if (block >= blocksCount || end <= at) return false;
    if (!reader || !reader->seekTo(start) || !reader->readBytes(bytes, end - start)) return fromBlock();
    use->start = start;
    use->valid = true;
  }
  decodeInode(bytes + (at - start), n, out);
  return true;
}

bool ext2Class::extentRuns(const uint8_t* node, size_t bytes, int depth, RunState& s) {
  if (bytes < 12 || le16(node) != kExtentMagic) {
    s.damaged = true;
    return true;
  }
  const uint32_t count = le16(node + 2), nodeDepth = le16(node + 6);
  // Each level lies one below its parent, so no tree can loop.
  if (count > (bytes - 12) / 12 || nodeDepth > kMaxExtentDepth || (depth >= 0 && nodeDepth != uint32_t(depth))) {
    s.damaged = true;
    return true;
  }
  for (uint32_t k = 0; k < count && s.next < s.blocks; ++k) {
    const uint8_t* e = node + 12 + 12 * k;
    const uint64_t logical = le32(e);
    if (nodeDepth == 0) {
      uint64_t length = le16(e + 4);
      const bool uninitialised = length > 32768;
      if (uninitialised) length -= 32768;
      uint64_t start = uint64_t{le16(e + 6)} << 32 | le32(e + 8);
      if (length == 0 || logical + length <= s.next) continue;
      uint64_t at = logical;
      // Extents overlapping what was handed give only their new part.
      if (at < s.next) {
        start += s.next - at;
        length -= s.next - at;
        at = s.next;
      }
      if (at >= s.blocks) break;
      length = std::min(length, s.blocks - at);
      bool zeros = uninitialised;
      if (!zeros && (start == 0 || start >= blocksCount || length > blocksCount - start)) {
        s.damaged = true;
        zeros = true;
      }
      if (!s.emit(at, start, length, zeros)) return false;
      s.next = at + length;
    } else {
      const uint64_t child = le32(e + 4) | uint64_t{le16(e + 8)} << 32;
      // An index whose successor starts where the runs already are covers
      // nothing new.
      if (k + 1 < count && le32(e + 12) <= s.next) continue;
      if (logical >= s.blocks) break;
      if (s.budget == 0) {
        s.damaged = true;
        return true;
      }
      --s.budget;
      std::vector<uint8_t> b(blockSize);
      if (child <= firstDataBlock || !readBlock(child, b.data())) {
        s.damaged = true;
        continue;
      }
      if (!extentRuns(b.data(), b.size(), static_cast<int>(nodeDepth) - 1, s)) return false;
    }
  }
  return true;
}

bool ext2Class::mapRuns(uint64_t pointer, int level, RunState& s) {
  const uint64_t perBlock = blockSize / 4;
  uint64_t span = 1;
  for (int k = 0; k < level; ++k) span *= perBlock;
  if (pointer == 0 || pointer >= blocksCount || pointer <= firstDataBlock) {
    // A zero pointer is a hole; one outside the volume reads as zeros.
    if (pointer != 0) {
      s.damaged = true;
      if (!s.emit(s.next, 0, std::min(span, s.blocks - s.next), true)) return false;
    }
    s.next += std::min(span, s.blocks - s.next);
    return true;
  }
  if (level == 0) {
    if (!s.emit(s.next, pointer, 1, false)) return false;
    ++s.next;
    return true;
  }
  std::vector<uint8_t> b(blockSize);
  if (!readBlock(pointer, b.data())) s.damaged = true;
  for (uint64_t k = 0; k < perBlock && s.next < s.blocks; ++k)
    if (!mapRuns(le32(b.data() + 4 * k), level - 1, s)) return false;
  return true;
}

bool ext2Class::blockRuns(const ExtInode& inode, uint64_t blocks, const RunVisitor& run, bool* damaged) {
  RunState s;
  s.blocks = blocks;
  s.run = &run;
  bool ok = true;
  if (inode.usesExtents()) {
    ok = extentRuns(inode.block, sizeof inode.block, -1, s);
  } else {
    for (int k = 0; k < 15 && ok && s.next < s.blocks; ++k) ok = mapRuns(le32(inode.block + 4 * k), k < 12 ? 0 : k - 11, s);
  }
  if (ok) ok = s.flush();
  if (damaged) *damaged = s.damaged;
  return ok && !s.refused;
}

bool ext2Class::keepsData(const ExtInode& inode) const {
  if (inode.hasInlineData()) return true;
  if (inode.usesExtents()) return le16(inode.block) == kExtentMagic && le16(inode.block + 2) > 0;
  for (int k = 0; k < 15; ++k)
    if (le32(inode.block + 4 * k) != 0) return true;
  return false;
}

bool ext2Class::readData(const ExtInode& inode, uint64_t size,
                         const std::function<bool(const uint8_t*, size_t)>& consume) {
  if (size == 0) return true;
  if (blockSize == 0) return false;
  if (inode.hasInlineData()) {
    std::string bytes(reinterpret_cast<const char*>(inode.block), sizeof inode.block);
    bytes += inode.inlineTail;
    const uint64_t n = std::min<uint64_t>(size, bytes.size());
    if (!consume(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<size_t>(n))) return false;
    if (n < size && !consume(nullptr, static_cast<size_t>(size - n))) return false;
    return n == size;
  }
  // No file is longer than 2^32 blocks (the most an extent or a block map
  // can address): a larger size is a damaged inode, not a file to write.
  if (size / blockSize > (uint64_t{1} << 32)) return false;
  const uint64_t blocks = size / blockSize + (size % blockSize ? 1 : 0);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kDataPiece, blocks * blockSize)));
  uint64_t done = 0;
  // Nor does a file hold more data than its volume: a map that names more
  // (blocks named again and again by a damaged indirect block) is refused
  // before it writes the volume over many times.
  uint64_t mapped = 0;
  const uint64_t most = blocksCount * blockSize;
  bool ok = true, damaged = false, refused = false;
  auto give = [&](const uint8_t* data, uint64_t n) {
    if (n == 0 || consume(data, static_cast<size_t>(n))) return true;
    refused = true;
    return false;
  };
  blockRuns(
      inode, blocks,
      [&](uint64_t logical, uint64_t physical, uint64_t count, bool zeros) {
        const uint64_t start = logical * blockSize;
        if (start >= size) return false;
        mapped += std::min(count * blockSize, size - start);
        if (mapped > most) {
          refused = true;
          return false;
        }
        // A hole before the run reads as zeros.
        if (start > done && !give(nullptr, start - done)) return false;
        done = start;
        uint64_t left = std::min(count * blockSize, size - start);
        if (zeros) {
          done += left;
          return give(nullptr, left);
        }
        uint64_t at = physical * blockSize;
        while (left > 0) {
          if (stopRequested) {
            refused = true;
            return false;
          }
          const uint64_t n = std::min<uint64_t>(left, buffer.size());
          if (!reader->seekTo(at) || !reader->readBytes(buffer.data(), n)) ok = false;
          if (!give(buffer.data(), n)) return false;
          at += n;
          left -= n;
          done += n;
        }
        return true;
      },
      &damaged);
  if (refused) return false;
  // What the map does not name (a hole at the end, a map that broke off)
  // reads as zeros.
  if (done < size && !give(nullptr, size - done)) return false;
  return ok && !damaged;
}

bool ext2Class::writeData(const ExtInode& inode, uint64_t size, int fd) {
  return readData(inode, size,
                  [fd](const uint8_t* data, size_t n) { return data ? writeAll(fd, data, n) : writeZeros(fd, n); });
}

void ext2Class::readInodeTables() {
  deletedInodes.clear();
  liveFolders.clear();
  liveFiles.clear();
  storedInodes = 0;
  const auto groups = static_cast<uint32_t>(inodeTables.size());
  if (groups == 0 || inodesInUse.size() != groups) return;
  if (sink) sink->progressRange(0, groups);
  // Deleted inodes are looked for in the inodes each group ever used; parts
  // of a table the image does not store are passed in one step.
  std::vector<uint8_t> chunk;
  for (uint32_t g = 0; g < groups && !stopRequested; ++g) {
    if (g % 64 == 0 || g + 1 == groups) {
      status(formatText("parsing group %d  of %d ", static_cast<int>(g + 1), static_cast<int>(groups)));
      if (sink) sink->progressPos(g + 1);
    }
    if (inodeTables[g] == 0 || deletedInodes.size() >= kMaxDeletedInodes) continue;
    const uint64_t bytes = uint64_t{inodesInUse[g]} * inodeSize;
    const uint64_t table = inodeTables[g] * blockSize;
    for (uint64_t off = 0; off < bytes && !stopRequested;) {
      uint64_t run = 0;
      const uint64_t want = std::min(kInodeScanChunk, bytes - off);
      if (reader->walkStatus(table + off, want, want, &run) != BlockStatus::Data) {
        off += std::max<uint64_t>(run, 1) / inodeSize * inodeSize + (run < inodeSize ? inodeSize : 0);
        continue;
      }
      const uint64_t n = std::max<uint64_t>(inodeSize, run / inodeSize * inodeSize);
      storedInodes += n / inodeSize;
      chunk.resize(static_cast<size_t>(n));
      if (!reader->seekTo(table + off) || !reader->readBytes(chunk.data(), n)) {
        off += n;
        continue;
      }
      for (uint64_t k = 0; k + inodeSize <= n; k += inodeSize) {
        const uint8_t* raw = chunk.data() + k;
        const uint64_t number = uint64_t{g} * inodesPerGroup + (off + k) / inodeSize + 1;
        if (number > inodesCount) break;
        if (number < firstInode || le16(raw) == 0) continue;
        if (le32(raw + 20) != 0 || le16(raw + 26) == 0) {
          if (deletedInodes.size() < kMaxDeletedInodes) deletedInodes.push_back(static_cast<uint32_t>(number));
        } else if ((le16(raw) & kExtTypeMask) == kExtDirectory && liveFolders.size() < kMaxDeletedInodes) {
          liveFolders.push_back(static_cast<uint32_t>(number));
        } else if ((le16(raw) & kExtTypeMask) == kExtRegular && liveFiles.size() < kMaxDeletedInodes) {
          liveFiles.push_back(static_cast<uint32_t>(number));
        }
      }
      off += n;
    }
  }
}

bool ext2Class::plausibleName(const uint8_t* name, size_t n) const {
  if (n == 0) return false;
  for (size_t k = 0; k < n; ++k)
    if (name[k] == 0 || name[k] == '/') return false;
  return true;
}

int64_t ext2Class::addEntry(int64_t parent, std::string_view name, uint32_t inode, uint8_t fileTypeByte,
                            bool deletedName, bool deletedParent) {
  if (entries.size() >= kMaxEntries) return -1;
  ExtEntry e;
  setName(e, name);
  e.inode = inode;
  e.parent = static_cast<int32_t>(parent);
  static const uint16_t kTypes[8] = {0,          kExtRegular,    kExtDirectory, kExtCharDevice,
                                     kExtBlockDevice, kExtFifo, kExtSocket,    kExtSymlink};
  const uint16_t typeFromEntry = fileTypeByte < 8 ? kTypes[fileTypeByte] : 0;
  e.mode = typeFromEntry;
  ExtInode in;
  const bool read = inode != 0 && readInode(inode, &in);
  e.deleted = deletedName || deletedParent;
  // A deleted name whose inode is still in use: the inode is either the
  // file's still (unlinked while open, or by a tool) or another file's now.
  // Which one is known once the live names are all read (resolveLiveInodes).
  const bool liveInode = read && deletedName && in.mode != 0 && !in.isDeleted();
  if (read && !in.isEmpty()) {
    if (in.mode != 0) e.mode = in.mode;
    e.flags = in.flags;
    e.atime = in.atime;
    e.ctime = in.ctime;
    e.mtime = in.mtime;
    if (in.isDeleted()) e.deleted = true;
    const uint16_t t = e.type();
    if (t != kExtDirectory && t != kExtCharDevice && t != kExtBlockDevice && t != kExtFifo && t != kExtSocket) {
      // The drivers clear i_size with the map, so a deleted inode without a
      // map is taken as gone whatever size it tells.
      e.dataGone = e.deleted && !liveInode && in.isDeleted() && !keepsData(in);
      e.size = e.dataGone ? 0 : in.size;
    }
  } else if (deletedName) {
    e.dataGone = true;
  }
  const bool named = !e.deleted;
  entries.push_back(std::move(e));
  const int64_t index = static_cast<int64_t>(entries.size() - 1);
  listedInodes.insert(inode);
  if (liveInode) liveBehindDeleted.push_back({index, typeFromEntry});
  else if (named) liveNamed.insert(inode);
  ++nameCount;
  return index;
}

void ext2Class::parseDirectoryBlock(const uint8_t* b, size_t n, bool firstBlock, bool indexed, int64_t parent,
                                    bool deletedParent, std::vector<std::pair<uint32_t, int64_t>>* folders) {
  auto nameLengthAt = [&](size_t at) -> uint32_t { return fileType ? b[at + 6] : le16(b + at + 6); };
  auto take = [&](size_t at, uint32_t nameLen, bool deletedName) {
    const uint32_t ino = le32(b + at);
    const std::string_view name(reinterpret_cast<const char*>(b + at + 8), nameLen);
    if (name == "." || name == "..") return;
    if (ino > inodesCount) return;
    const int64_t i = addEntry(parent, name, ino, fileType ? b[at + 7] : 0, deletedName, deletedParent);
    if (i < 0 || ino == 0) return;
    const ExtEntry& e = entries[static_cast<size_t>(i)];
    // A folder behind a deleted name whose inode is in use waits for
    // resolveLiveInodes: a live name may own it.
    if (e.isFolder() && !(deletedName && !liveBehindDeleted.empty() && liveBehindDeleted.back().first == i))
      folders->emplace_back(ino, i);
  };
  // A deleted record hidden in slack: an inode in range, a name, a length
  // that fits, and a type byte that names a type.
  auto hidden = [&](size_t at, size_t end) -> uint32_t {
    if (at + 8 > end) return 0;
    const uint32_t ino = le32(b + at), nameLen = nameLengthAt(at), rec = recordLength(b + at, n);
    const uint32_t own = (8 + nameLen + 3) & ~uint32_t{3};
    if (ino == 0 || ino > inodesCount || nameLen == 0 || nameLen > 255 || at + 8 + nameLen > end) return 0;
    if (rec < own || rec % 4 != 0 || at + rec > n) return 0;
    if (fileType && (b[at + 7] == 0 || b[at + 7] > 7)) return 0;
    if (!plausibleName(b + at + 8, nameLen)) return 0;
    return own;
  };
  size_t pos = 0;
  while (pos + 8 <= n) {
    const uint32_t ino = le32(b + pos), rec = recordLength(b + pos, n), nameLen = nameLengthAt(pos);
    const uint32_t own = (8 + nameLen + 3) & ~uint32_t{3};
    if (rec < 8 || rec % 4 != 0 || pos + rec > n || nameLen > 255 || own > rec) {
      ++damagedBlocks;
      return;
    }
    // An htree interior node: one empty record over the whole block, the
    // index in its slack.
    if (pos == 0 && ino == 0 && nameLen == 0 && rec == n) return;
    const bool dotDot = nameLen == 2 && b[pos + 8] == '.' && b[pos + 9] == '.';
    if (nameLen > 0 && plausibleName(b + pos + 8, nameLen)) {
      if (ino != 0) take(pos, nameLen, false);
      // The first record of a block, deleted: its inode is cleared, its name stays.
      else if (pos == 0) take(pos, nameLen, true);
    }
    // The htree root keeps its index in the slack of "..".
    if (!(firstBlock && indexed && dotDot)) {
      const size_t end = pos + rec;
      size_t at = pos + own, resume = 0;
      for (int found = 0; at + 8 <= end && found < 256;) {
        const uint32_t hiddenOwn = hidden(at, end);
        if (hiddenOwn == 0) {
          if (resume > at) {
            at = resume;
            continue;
          }
          break;
        }
        take(at, nameLengthAt(at), true);
        ++found;
        resume = std::max(resume, at + recordLength(b + at, n));
        at += hiddenOwn;
      }
    }
    pos += rec;
  }
}

bool ext2Class::readDirectory(const ExtInode& dir, const std::function<void(const uint8_t*, size_t, uint64_t)>& visit) {
  if (dir.hasInlineData()) {
    // The parent's number, then records to the end of i_block; more records
    // in the "system.data" attribute.
    visit(dir.block + 4, sizeof dir.block - 4, 1);
    if (!dir.inlineTail.empty())
      visit(reinterpret_cast<const uint8_t*>(dir.inlineTail.data()), dir.inlineTail.size(), 2);
    return true;
  }
  const uint64_t size = std::min(dir.size, kMaxDirectoryBytes);
  const uint64_t blocks = size / blockSize + (size % blockSize ? 1 : 0);
  std::vector<uint8_t> b(blockSize);
  bool ok = true, damaged = false;
  blockRuns(
      dir, blocks,
      [&](uint64_t logical, uint64_t physical, uint64_t count, bool zeros) {
        if (zeros) return true;
        for (uint64_t k = 0; k < count && !stopRequested;) {
          // Blocks the image does not store hold no records: passed in one
          // step. A block is parsed once in the whole walk, whatever number
          // of folders claim it.
          uint64_t run = 0;
          const uint64_t at = (physical + k) * blockSize, left = (count - k) * blockSize;
          if (reader->walkStatus(at, left, blockSize, &run) != BlockStatus::Data) {
            k += std::max<uint64_t>(run / blockSize, 1);
            continue;
          }
          if (parsedBlocks.insert(physical + k).second) {
            if (readBlock(physical + k, b.data())) visit(b.data(), b.size(), logical + k);
            else ok = false;
          }
          ++k;
        }
        return !stopRequested;
      },
      &damaged);
  return ok && !damaged;
}

void ext2Class::parseDirectories() {
  entries.clear();
  walked.clear();
  listedInodes.clear();
  liveNamed.clear();
  nameBlocks.clear();
  nameEnd = 0;
  // About one entry per inode ever used, and some more for deleted names
  // and hard links: room made once, not doubled (and copied) when the last
  // few names come.
  uint64_t used = 0;
  for (uint32_t n : inodesInUse) used += n;
  // The descriptors' counts are only claims: room is made for no more
  // inodes than the image stores of the tables (readInodeTables).
  used = std::min(used, storedInodes);
  const auto expected = static_cast<size_t>(std::min<uint64_t>(used + used / 8 + 1024, kMaxEntries));
  entries.reserve(expected);
  listedInodes.reserve(expected);
  liveNamed.reserve(expected);
  liveBehindDeleted.clear();
  parsedBlocks.clear();
  nameCount = 0;
  unreadableDirectories = 0;
  damagedBlocks = 0;
  orphanEntry = -1;
  ExtEntry root;
  setName(root, "ROOT");
  root.inode = 2;
  root.mode = kExtDirectory;
  root.placeholder = true;
  ExtInode in;
  if (readInode(2, &in)) {
    root.atime = in.atime;
    root.ctime = in.ctime;
    root.mtime = in.mtime;
    root.flags = in.flags;
  }
  entries.push_back(root);
  listedInodes.insert(2);
  pending.clear();
  pending.push_back({2, 0});
  walked.emplace(2, 0);
  walkPending();
}

void ext2Class::walkPending() {
  std::vector<std::pair<uint32_t, int64_t>> folders;
  for (size_t head = 0; head < pending.size() && !stopRequested; ++head) {
    if (head % 256 == 0) {
      status(formatText("parsing inode entry %d  of %d ", static_cast<int>(head + 1),
                        static_cast<int>(pending.size())));
    }
    const uint32_t number = pending[head].first;
    const int64_t index = pending[head].second;
    const bool deleted = entries[static_cast<size_t>(index)].deleted;
    ExtInode dir;
    if (!readInode(number, &dir) || !dir.isDirectory()) {
      if (!deleted) ++unreadableDirectories;
      continue;
    }
    folders.clear();
    const size_t first = entries.size();
    if (!readDirectory(dir, [&](const uint8_t* b, size_t n, uint64_t logical) {
          parseDirectoryBlock(b, n, logical == 0, (dir.flags & kExtIndexFlag) != 0, index, deleted, &folders);
        }) &&
        !deleted)
      ++unreadableDirectories;
    if (!deleted) hideMovedCopies(first, index);
    for (const auto& [ino, child] : folders)
      if (walked.emplace(ino, child).second) pending.push_back({ino, child});
  }
  status(formatText("parsed inode entry %d  of %d ", static_cast<int>(pending.size()),
                    static_cast<int>(pending.size())));
  pending.clear();
}

void ext2Class::hideMovedCopies(size_t first, int64_t folder) {
  // When a directory block fills, the driver moves records to a new block
  // (an htree leaf split): the old copies stay behind in slack, the same
  // name for the same inode as a live record of the folder. They are no
  // deleted files, and are not listed.
  bool anyDeleted = false;
  for (size_t i = first; i < entries.size() && !anyDeleted; ++i)
    anyDeleted = entries[i].parent == folder && entries[i].deleted;
  if (!anyDeleted) return;
  // The folder's live (inode, entry) pairs in inode order; a deleted entry
  // with the inode of one of them and its name is such a copy.
  std::vector<std::pair<uint32_t, size_t>> live;
  for (size_t i = first; i < entries.size(); ++i) {
    const ExtEntry& e = entries[i];
    if (e.parent == folder && !e.deleted && e.inode != 0) live.emplace_back(e.inode, i);
  }
  if (live.empty()) return;
  std::sort(live.begin(), live.end());
  for (size_t i = first; i < entries.size(); ++i) {
    ExtEntry& e = entries[i];
    if (e.parent != folder || !e.deleted || e.inode == 0) continue;
    const std::string_view name = nameOf(e);
    for (auto at = std::lower_bound(live.begin(), live.end(), std::make_pair(e.inode, size_t{0}));
         at != live.end() && at->first == e.inode; ++at) {
      if (nameOf(entries[at->second]) == name) {
        e.parent = -1;
        break;
      }
    }
  }
}

void ext2Class::resolveLiveInodes() {
  for (const auto& [index, typeFromEntry] : liveBehindDeleted) {
    ExtEntry& e = entries[static_cast<size_t>(index)];
    if (liveNamed.contains(e.inode)) {
      // Another live name owns the inode: nothing of it is this entry's.
      e.inodeReused = true;
      e.dataGone = true;
      e.mode = typeFromEntry;
      e.flags = 0;
      e.size = 0;
      e.atime = e.ctime = e.mtime = ExtTime{};
    } else if (e.isFolder() && walked.emplace(e.inode, index).second) {
      pending.push_back({e.inode, index});
    }
  }
  liveBehindDeleted.clear();
  walkPending();
}

int64_t ext2Class::orphanFolder() {
  if (orphanEntry < 0) {
    ExtEntry o;
    setName(o, "ORPHAN ENTRY");
    o.mode = kExtDirectory;
    o.placeholder = true;
    o.orphan = true;
    o.parent = 0;
    entries.push_back(o);
    orphanEntry = static_cast<int64_t>(entries.size() - 1);
  }
  return orphanEntry;
}

void ext2Class::findLostFolders() {
  // Live folders the walk from the root never reached (a directory block
  // overwritten above them): each lost folder whose own parent is not lost
  // too is listed under "ORPHAN ENTRY" by number and walked, and the lost
  // folders below it come with it.
  std::unordered_set<uint32_t, SeededHash> lost;
  for (uint32_t number : liveFolders)
    if (!walked.count(number)) lost.insert(number);
  std::vector<uint8_t> first(blockSize);
  for (uint32_t number : liveFolders) {
    if (stopRequested || entries.size() >= kMaxEntries) break;
    if (!lost.count(number) || walked.count(number)) continue;
    ExtInode in;
    if (!readInode(number, &in) || !in.isDirectory()) continue;
    // The parent its ".." names: a lost folder too, and this one comes with it.
    uint32_t parent = 0;
    if (in.hasInlineData()) {
      parent = le32(in.block);
    } else {
      blockRuns(
          in, 1,
          [&](uint64_t logical, uint64_t physical, uint64_t, bool zeros) {
            if (logical != 0 || zeros || !readBlock(physical, first.data())) return false;
            const uint32_t dotLength = le16(first.data() + 4);
            if (dotLength < 12 || dotLength + 12 > blockSize) return false;
            const uint8_t* dotDot = first.data() + dotLength;
            const uint32_t nameLength = fileType ? dotDot[6] : le16(dotDot + 6);
            if (nameLength == 2 && dotDot[8] == '.' && dotDot[9] == '.') parent = le32(dotDot);
            return false;
          },
          nullptr);
    }
    if (parent != 0 && parent != number && lost.count(parent)) continue;
    const int64_t i = addEntry(orphanFolder(), formatText("#%u", number), number, 2, false, false);
    if (i < 0) break;
    entries[static_cast<size_t>(i)].orphan = true;
    if (walked.emplace(number, i).second) pending.push_back({number, i});
    walkPending();
  }
  // Live files whose every name was in what was overwritten: by number.
  for (uint32_t number : liveFiles) {
    if (stopRequested || entries.size() >= kMaxEntries) break;
    if (listedInodes.contains(number)) continue;
    const int64_t i = addEntry(orphanFolder(), formatText("#%u", number), number, 1, false, false);
    if (i < 0) break;
    entries[static_cast<size_t>(i)].orphan = true;
  }
}

void ext2Class::buildInodeMap() {
  status("clearing vector....");
  resolveLiveInodes();
  findLostFolders();
  // Deleted inodes no name reaches and that still map data are listed
  // under "ORPHAN ENTRY" by number; deleted folders among them are walked
  // for their names.
  for (uint32_t number : deletedInodes) {
    if (stopRequested || entries.size() >= kMaxEntries) break;
    if (listedInodes.contains(number)) continue;
    // Without a name, an inode whose map was cleared holds nothing to show.
    ExtInode in;
    if (!readInode(number, &in) || !keepsData(in)) continue;
    const int64_t i = addEntry(orphanFolder(), formatText("#%u", number), number, 0, false, true);
    if (i < 0) break;
    entries[static_cast<size_t>(i)].orphan = true;
    if (entries[static_cast<size_t>(i)].isFolder() && walked.emplace(number, i).second) pending.push_back({number, i});
  }
  walkPending();
}

void ext2Class::linkEntries() {
  status("Maintaining Parent Child....");
  const size_t n = entries.size();
  childStart.assign(n + 1, 0);
  for (size_t i = 1; i < n; ++i) {
    const int64_t p = entries[i].parent;
    if (p >= 0 && static_cast<size_t>(p) < n && static_cast<size_t>(p) != i) ++childStart[static_cast<size_t>(p) + 1];
  }
  for (size_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
  childList.assign(childStart[n], -1);
  std::vector<uint32_t> fill(childStart.begin(), childStart.end() - 1);
  for (size_t i = 1; i < n; ++i) {
    const int64_t p = entries[i].parent;
    if (p >= 0 && static_cast<size_t>(p) < n && static_cast<size_t>(p) != i)
      childList[fill[static_cast<size_t>(p)]++] = static_cast<int64_t>(i);
  }
}

std::vector<int64_t> ext2Class::children(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) + 1 >= childStart.size()) return {};
  const auto i = static_cast<size_t>(index);
  return std::vector<int64_t>(childList.begin() + childStart[i], childList.begin() + childStart[i + 1]);
}

HostTime extHostTime(const ExtTime& t) {
  HostTime h;
  if (!t.isSet()) return h;
  h.seconds = t.unixSeconds();
  h.nanos = t.nanos();
  h.valid = static_cast<int64_t>(static_cast<std::time_t>(h.seconds)) == h.seconds;
  return h;
}

namespace {

// The text of t, kept until the next call on this thread; null for a time
// that is not set or cannot be converted.
const std::string* timeText(const ExtTime& t) {
  if (!t.isSet()) return nullptr;
  const auto seconds = static_cast<std::time_t>(t.unixSeconds());
  // The files of a folder mostly share their minutes: the texts of the last
  // four minutes met are kept (a row's three times may lie in as many), and
  // a time within one of them needs no conversion. A change of zone (tzset)
  // gives other zone names or offset.
  struct Minute {
    std::time_t start = 1, end = 0;
    long zone = 0;
    const char* names[2] = {nullptr, nullptr};
    std::string text;
  };
  thread_local Minute minutes[4];
  thread_local unsigned nextMinute = 0;
  for (const Minute& m : minutes)
    if (seconds >= m.start && seconds <= m.end && m.zone == ::timezone && m.names[0] == ::tzname[0] &&
        m.names[1] == ::tzname[1])
      return &m.text;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return nullptr;
  Minute& m = minutes[nextMinute++ % 4];
  m.text = entryDateTimeText(local);
  m.start = seconds - local.tm_sec;
  m.end = m.start + 59;
  m.zone = ::timezone;
  m.names[0] = ::tzname[0];
  m.names[1] = ::tzname[1];
  return &m.text;
}

void appendTimeText(std::string* out, const ExtTime& t) {
  if (const std::string* text = timeText(t)) out->append(*text);
}

void appendPermissions(std::string* out, uint16_t mode) {
  static const char* const kLetters[9] = {"-OE", "-OW", "-OR", "-GE", "-GW", "-GR", "-UE", "-UW", "-UR"};
  for (int bit = 0; bit < 9; ++bit)
    if (mode & (1u << bit)) out->append(kLetters[bit], 3);
}

}  // namespace

std::vector<std::string> extDetailTexts(const ExtEntry& e) {
  std::vector<std::string> texts(4);
  appendTimeText(&texts[0], e.ctime);
  appendTimeText(&texts[1], e.atime);
  appendTimeText(&texts[2], e.mtime);
  appendPermissions(&texts[3], e.mode);
  return texts;
}

void appendExtDetailTexts(const ExtEntry& e, std::string* line) {
  for (const ExtTime* t : {&e.ctime, &e.atime, &e.mtime}) {
    *line += '\t';
    appendTimeText(line, *t);
  }
  *line += '\t';
  appendPermissions(line, e.mode);
}

}  // namespace qm
