/*
 * Builds disk-image files in memory as sparse byte maps, for tests that need large or oddly
 * laid-out images. SparseBytes keeps non-overlapping pieces keyed by offset plus a logical size,
 * and SparseSource serves reads over a copy of them with zeros in every gap. makeVdi, makeVhd and
 * makeVmdk fill the map with headers, tables and data blocks taken from a Content function. The
 * matching *Expected functions give the byte a reader should return at each disk position, so a
 * test can compare any offset without flattening the image.
 */
#include "support/SparseBytes.h"

#include <algorithm>
#include <stdexcept>

#include "common/ByteOrder.h"

namespace qm::test {
namespace {

class SparseSource final : public ByteSource {
 public:
  // Takes the SparseBytes by value, so a source never sees writes made to the original after it
  // was created.
  SparseSource(SparseBytes content, std::string name) : bytes(std::move(content)), label(std::move(name)) {}
  uint64_t size() const override { return bytes.size; }
  // Clips the read to the logical size, zero-fills it, then copies in each piece that overlaps. A
  // read at or past the end returns 0.
  int64_t readAt(uint64_t offset, void* buffer, uint64_t count) override {
    if (offset >= bytes.size) return 0;
    count = std::min(count, bytes.size - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, static_cast<size_t>(count));
    // upper_bound finds the first piece starting after offset. Stepping back one also catches a
    // piece that starts before offset but reaches into the range. For example, with a piece at 0
    // of length 512, a read at 100 starts from that piece.
    auto it = bytes.pieces.upper_bound(offset);
    if (it != bytes.pieces.begin()) --it;
    for (; it != bytes.pieces.end() && it->first < offset + count; ++it) {
      uint64_t start = std::max(offset, it->first);
      uint64_t end = std::min(offset + count, it->first + it->second.size());
      // A piece that ends before offset, such as the stepped-back one, gives an empty range and is
      // skipped.
      if (start < end)
        std::memcpy(out + (start - offset), it->second.data() + (start - it->first), static_cast<size_t>(end - start));
    }
    return static_cast<int64_t>(count);
  }
  std::string name() const override { return label; }

 private:
  SparseBytes bytes;
  std::string label;
};

}  // namespace

// A write fully inside an existing piece is copied in place. A write touching no piece becomes a
// new piece. Any partial overlap with the previous or next piece throws, so pieces never overlap
// and reads need no merging.
void SparseBytes::write(uint64_t offset, const void* data, size_t length) {
  // size only grows. Writing before the current end never shrinks the file.
  size = std::max(size, offset + length);
  auto it = pieces.upper_bound(offset);
  if (it != pieces.begin()) {
    auto prev = std::prev(it);
    if (offset + length <= prev->first + prev->second.size()) {
      std::memcpy(prev->second.data() + (offset - prev->first), data, length);
      return;
    }
    if (offset < prev->first + prev->second.size()) throw std::logic_error("overlapping pieces");
  }
  if (it != pieces.end() && it->first < offset + length) throw std::logic_error("overlapping pieces");
  const auto* p = static_cast<const uint8_t*>(data);
  pieces.emplace(offset, std::vector<uint8_t>(p, p + length));
}

// Each encoder goes through write, so it throws like write when it straddles a piece boundary.
void SparseBytes::le32(uint64_t offset, uint32_t v) { uint8_t b[4]; putLe32(b, v); write(offset, b, 4); }
void SparseBytes::le64(uint64_t offset, uint64_t v) { uint8_t b[8]; putLe64(b, v); write(offset, b, 8); }
void SparseBytes::be32(uint64_t offset, uint32_t v) { uint8_t b[4]; putBe32(b, v); write(offset, b, 4); }
void SparseBytes::be64(uint64_t offset, uint64_t v) { uint8_t b[8]; putBe64(b, v); write(offset, b, 8); }

uint8_t SparseBytes::byteAt(uint64_t offset) const {
  uint8_t b = 0;
  // A temporary source over a full copy, so byteAt costs one copy of every piece.
  SparseSource(*this, "").readAt(offset, &b, 1);
  return b;
}

std::unique_ptr<ByteSource> SparseBytes::source(const std::string& name) const {
  return std::make_unique<SparseSource>(*this, name);
}

std::vector<uint8_t> SparseBytes::flatten() const {
  std::vector<uint8_t> all(static_cast<size_t>(size));
  // Gaps come back as zeros, and the whole logical size is allocated.
  SparseSource(*this, "").readAt(0, all.data(), size);
  return all;
}

// Mixes the sector number and the position, so equal offsets in different sectors differ. The
// final | 1 sets the low bit, so the byte is never zero and stored data can be told from unstored
// zeros.
uint8_t patternByte(uint64_t position) {
  uint64_t sector = position / 512;
  return static_cast<uint8_t>(((sector * 131 + 7) ^ (position * 29)) | 1);
}

static std::vector<uint8_t> bytesOf(const Content& content, uint64_t start, uint64_t length) {
  std::vector<uint8_t> out(static_cast<size_t>(length));
  for (uint64_t i = 0; i < length; ++i) out[static_cast<size_t>(i)] = content(start + i);
  return out;
}

// The file holds a 512-byte header at 0, a 4-byte entry per block from offset 512, then the data
// area. Only blocks with a placement of zero or more get bytes.
SparseBytes makeVdi(const VdiLayout& l, const Content& content) {
  SparseBytes f;
  std::vector<uint8_t> header(512, 0);
  const char banner[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  std::memcpy(header.data(), banner, sizeof banner - 1);
  putLe32(header.data() + 64, 0xBEDA107F);
  putLe32(header.data() + 68, 0x00010001);
  putLe32(header.data() + 72, 400);
  putLe32(header.data() + 76, 1);
  const uint32_t mapOffset = 512;
  const uint64_t mapBytes = l.placement.size() * 4;
  // By default the data area starts at the map's end rounded up to a sector. For 3 blocks, 512 +
  // 12 rounds up to 1024.
  const uint32_t dataOffset = l.dataOffset ? l.dataOffset
                                           : static_cast<uint32_t>((mapOffset + mapBytes + 511) / 512 * 512);
  putLe32(header.data() + 340, mapOffset);
  putLe32(header.data() + 344, dataOffset);
  putLe32(header.data() + 348, 1024);
  putLe32(header.data() + 352, 16);
  putLe32(header.data() + 356, 63);
  putLe32(header.data() + 360, 512);
  putLe64(header.data() + 368, l.diskSize);
  putLe32(header.data() + 376, l.blockSize);
  putLe32(header.data() + 384, static_cast<uint32_t>(l.placement.size()));
  uint32_t allocated = 0;
  // The allocated count covers only non-negative placements. Free blocks and zero markers are not
  // counted.
  for (int64_t p : l.placement) allocated += p >= 0;
  putLe32(header.data() + 388, allocated);
  f.write(0, header);
  std::vector<uint8_t> map(static_cast<size_t>(mapBytes));
  for (size_t b = 0; b < l.placement.size(); ++b) {
    int64_t p = l.placement[b];
    putLe32(map.data() + 4 * b, p == kFree ? 0xFFFFFFFF : p == kZeroMarker ? 0xFFFFFFFE : static_cast<uint32_t>(p));
  }
  if (!map.empty()) f.write(mapOffset, map);
  for (size_t b = 0; b < l.placement.size(); ++b) {
    // Disk block b's content goes to data-area slot placement[b], so two blocks can be stored out
    // of disk order.
    if (l.placement[b] < 0) continue;
    uint64_t start = uint64_t{b} * l.blockSize;
    f.write(dataOffset + static_cast<uint64_t>(l.placement[b]) * l.blockSize,
            bytesOf(content, start, l.blockSize));
  }
  // Keeps the file at least as long as the data offset even when no block is stored.
  f.size = std::max<uint64_t>(f.size, dataOffset);
  return f;
}

uint8_t vdiExpected(const VdiLayout& l, uint64_t position, const Content& content) {
  uint64_t b = position / l.blockSize;
  // Blocks past the map, free blocks and zero-marked blocks all read as zero.
  return b < l.placement.size() && l.placement[static_cast<size_t>(b)] >= 0 ? content(position) : 0;
}

SparseBytes makeVhd(const VhdLayout& l, const Content& content) {
  SparseBytes f;
  // The block count rounds up, so a partial last block still gets an entry.
  const uint64_t blocks = (l.diskSize + l.blockSize - 1) / l.blockSize;
  const uint32_t entries = l.tableEntries ? l.tableEntries : static_cast<uint32_t>(blocks);
  std::vector<uint8_t> footer(512, 0);
  std::memcpy(footer.data(), "conectix", 8);
  putBe32(footer.data() + 8, 2);
  putBe32(footer.data() + 12, 0x00010000);
  putBe64(footer.data() + 16, l.headerOffset);
  std::memcpy(footer.data() + 28, "test", 4);
  putBe64(footer.data() + 40, l.diskSize);
  putBe64(footer.data() + 48, l.diskSize);
  putBe16(footer.data() + 56, 1024);
  footer[58] = 16;
  footer[59] = 63;
  putBe32(footer.data() + 60, 3);
  f.write(0, footer);
  std::vector<uint8_t> dyn(1024, 0);
  std::memcpy(dyn.data(), "cxsparse", 8);
  putBe64(dyn.data() + 8, ~uint64_t{0});
  putBe64(dyn.data() + 16, l.tableOffset);
  putBe32(dyn.data() + 24, 0x00010000);
  putBe32(dyn.data() + 28, entries);
  putBe32(dyn.data() + 32, l.blockSize);
  f.write(l.headerOffset, dyn);
  // One bitmap bit per sector of a block, rounded up to whole bytes and then to whole sectors. A 2
  // MiB block has 4096 sectors, which needs 512 bytes.
  const uint64_t bitmapBytes = ((l.blockSize / 512 + 7) / 8 + 511) / 512 * 512;
  // Entries start as all ones, which the loop below leaves on blocks that are not stored.
  std::vector<uint8_t> table(entries * size_t{4}, 0xFF);
  // By default the first block goes past both the dynamic header and the table, rounded up to a
  // sector. With the defaults and 4 entries, max(1536, 1552) gives sector 4.
  uint64_t next = l.firstBlockSector ? l.firstBlockSector
                                     : (std::max(l.headerOffset + 1024, l.tableOffset + table.size()) + 511) / 512;
  // Walks from the last block down, so higher-numbered blocks get lower sectors. Blocks beyond
  // stored or beyond the table's entry count get no data.
  for (uint64_t b = blocks; b-- > 0;) {
    if (b >= l.stored.size() || !l.stored[static_cast<size_t>(b)] || b >= entries) continue;
    putBe32(table.data() + 4 * b, static_cast<uint32_t>(next));
    f.write(next * 512, std::vector<uint8_t>(static_cast<size_t>(bitmapBytes), 0xFF));
    f.write(next * 512 + bitmapBytes, bytesOf(content, b * l.blockSize, l.blockSize));
    next += (bitmapBytes + l.blockSize) / 512;
  }
  f.write(l.tableOffset, table);
  // Appends a second copy of the footer at the current end, after every block.
  f.write(f.size, footer);
  return f;
}

uint8_t vhdExpected(const VhdLayout& l, uint64_t position, const Content& content) {
  uint64_t b = position / l.blockSize;
  return b < l.stored.size() && l.stored[static_cast<size_t>(b)] ? content(position) : 0;
}

SparseBytes makeVmdk(const VmdkLayout& l, VmdkOffsets* offsets, const Content& content) {
  SparseBytes f;
  VmdkOffsets o;
  // One grain table covers grainSize times gtEntries sectors. With the defaults this is 65536
  // sectors, so a capacity of 2,000,000 sectors needs 31 directory entries.
  const uint64_t perTable = l.grainSize * l.gtEntries;
  const uint64_t gdEntries = (l.capacity + perTable - 1) / perTable;
  const uint64_t descSectors = l.descriptor.empty() ? 0 : (l.descriptor.size() + 511) / 512;
  std::vector<uint8_t> h(512, 0);
  std::memcpy(h.data(), "KDMV", 4);
  putLe32(h.data() + 4, 1);
  putLe32(h.data() + 8, 3);
  putLe64(h.data() + 12, l.capacity);
  putLe64(h.data() + 20, l.grainSize);
  putLe64(h.data() + 28, descSectors ? 1 : 0);
  putLe64(h.data() + 36, descSectors);
  putLe32(h.data() + 44, l.gtEntries);
  // Sectors are laid out in order: header, descriptor, redundant directory, directory, and then
  // grain tables with their grains.
  uint64_t next = 1 + descSectors;
  const uint64_t gdSectors = (gdEntries * 4 + 511) / 512;
  o.rgdSector = next;
  next += gdSectors;
  o.gdSector = next;
  next += gdSectors;
  putLe64(h.data() + 48, o.rgdSector);
  putLe64(h.data() + 56, o.gdSector);
  h[73] = '\n'; h[74] = ' '; h[75] = '\r'; h[76] = '\n';
  f.write(0, h);
  if (descSectors) f.write(512, l.descriptor.data(), l.descriptor.size());
  o.gtSector.assign(static_cast<size_t>(gdEntries), 0);
  o.grainSector.assign(l.grains.size(), 0);
  const uint64_t gtSectors = (l.gtEntries * uint64_t{4} + 511) / 512;
  std::vector<uint8_t> gd(static_cast<size_t>(gdEntries * 4), 0);
  for (uint64_t t = 0; t < gdEntries; ++t) {
    std::vector<uint8_t> gt(l.gtEntries * size_t{4}, 0);
    bool any = false;
    for (uint64_t k = 0; k < l.gtEntries; ++k) {
      uint64_t g = t * l.gtEntries + k;
      if (g < l.grains.size() && l.grains[static_cast<size_t>(g)] != 0) any = true;
    }
    // A grain table is allocated only if one of its grains is 1 or 2. Otherwise its directory
    // entry stays 0.
    if (!any) continue;
    o.gtSector[static_cast<size_t>(t)] = next;
    uint64_t gtAt = next;
    // The grains of a table follow the table itself, so next moves past the table before any grain
    // is placed.
    next += gtSectors;
    for (uint64_t k = 0; k < l.gtEntries; ++k) {
      uint64_t g = t * l.gtEntries + k;
      if (g >= l.grains.size()) break;
      int state = l.grains[static_cast<size_t>(g)];
      if (state == 1) putLe32(gt.data() + 4 * k, 1);
      if (state == 2) {
        putLe32(gt.data() + 4 * k, static_cast<uint32_t>(next));
        o.grainSector[static_cast<size_t>(g)] = next;
        f.write(next * 512, bytesOf(content, g * l.grainSize * 512, l.grainSize * 512));
        next += l.grainSize;
      }
    }
    f.write(gtAt * 512, gt);
    putLe32(gd.data() + 4 * t, static_cast<uint32_t>(gtAt));
  }
  // Both directory copies are written only when a table exists. Otherwise they stay as zeros.
  if (std::any_of(gd.begin(), gd.end(), [](uint8_t b) { return b != 0; })) {
    f.write(o.rgdSector * 512, gd);
    f.write(o.gdSector * 512, gd);
  }
  // Covers both directories even when nothing after them was written.
  f.size = std::max(f.size, (o.gdSector + gdSectors) * 512);
  if (offsets) *offsets = o;
  return f;
}

uint8_t vmdkExpected(const VmdkLayout& l, uint64_t position, const Content& content) {
  uint64_t g = position / (l.grainSize * 512);
  // Only stored grains return content. Absent, zero and out-of-range grains read as zero.
  return g < l.grains.size() && l.grains[static_cast<size_t>(g)] == 2 ? content(position) : 0;
}

}  // namespace qm::test
