#include "fs/hfsplus/HFSP.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "fs/EntryTexts.h"

namespace qm {
namespace {

constexpr uint32_t kRootParent = 1;
constexpr uint32_t kRootFolder = 2;
constexpr uint32_t kExtentsFileID = 3;
constexpr uint32_t kCatalogFileID = 4;
constexpr uint32_t kAttributesFileID = 8;
constexpr int8_t kLeafNode = -1;
constexpr int8_t kIndexNode = 0;
constexpr int8_t kHeaderNode = 1;
constexpr int8_t kMapNode = 2;
constexpr uint32_t kNoOrder = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kReadPiece = uint64_t{1} << 20;     // nodes and data are read 1 MiB at a time
constexpr uint64_t kScanWindow = uint64_t{52428800};    // the deep scan reads 50 MiB windows
constexpr uint64_t kMaxNodes = uint64_t{1} << 24;        // nodes of one B-tree read at most
constexpr size_t kMaxEntries = size_t{1} << 23;          // records kept at most
constexpr uint32_t kMaxOverflowRecords = uint32_t{1} << 16;  // extent records followed for one fork
constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 16;   // a decmpfs chunk holds 64 KiB
constexpr uint8_t kCompressedFlag = 0x20;                 // UF_COMPRESSED in the owner flags
constexpr uint32_t kDecmpfsMagic = 0x636D7066;            // "fpmc" little-endian

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

void readForkData(const uint8_t* p, HfsFork* f) {
  f->logicalSize = be64(p);
  f->totalBlocks = be32(p + 12);
  for (int k = 0; k < 8; ++k) {
    f->extents[k].start = be32(p + 16 + 8 * k);
    f->extents[k].count = be32(p + 20 + 8 * k);
  }
}

std::string dateText(uint32_t date) {
  if (date == 0) return std::string();
  const auto seconds = static_cast<std::time_t>(static_cast<int64_t>(date) - kHfsEpochToUnix);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  return entryDateTimeText(local);
}

}  // namespace

void HFSP::status(const std::string& text) {
  if (sink) sink->status(text);
}

bool HFSP::attachVolume() {
  if (!reader) return false;
  reader->baseOffset = volume.startSector * 512;
  volumeByteSize = volume.byteSize(reader->bytesAfterBase());
  cache_.clear();
  return reader->seekTo(0);
}

bool HFSP::useHeader(const uint8_t* h) {
  const uint16_t signature = be16(h), version = be16(h + 2);
  const bool plus = signature == 0x482B && version == 4;  // "H+"
  const bool x = signature == 0x4858 && version == 5;     // "HX"
  if (!plus && !x) return false;
  const uint32_t bs = be32(h + 40), blocks = be32(h + 44);
  if (bs < 512 || bs > (uint32_t{1} << 20) || !powerOfTwo(bs) || blocks == 0) return false;
  blockSize = bs;
  totalBlocks = blocks;
  hfsx = x;
  journaled = (be32(h + 4) & 0x2000) != 0;
  readForkData(h + 192, &extentsFork);
  readForkData(h + 272, &catalogFork);
  readForkData(h + 352, &attributesFork);
  nextCatalogID_ = be32(h + 64);
  headerValid = true;
  return true;
}

bool HFSP::readVolumeHeader() {
  headerValid = usedAlternateHeader = false;
  if (!reader) return false;
  uint8_t h[512];
  if (reader->seekTo(1024) && reader->readBytes(h, sizeof h) && useHeader(h)) return true;
  // The alternate header lies 1024 bytes before the volume's end. A size
  // known only in whole MiB may end short of the volume's: the MiB after it
  // is searched for a header that puts the volume's end right after itself.
  if (volumeByteSize < 4096) return false;
  const uint64_t from = volumeByteSize - 1024;
  const uint64_t to = std::min<uint64_t>(reader->bytesAfterBase(), volumeByteSize + (uint64_t{1} << 20));
  std::vector<uint8_t> tail(static_cast<size_t>(to > from ? to - from : 0));
  if (tail.size() < 512 || !reader->seekTo(from)) return false;
  reader->readBytes(tail.data(), tail.size());
  for (size_t at = 0; at + 512 <= tail.size(); at += 512) {
    const uint8_t* c = tail.data() + at;
    const uint64_t end = uint64_t{be32(c + 40)} * be32(c + 44);
    if (at != 0 && end != from + at + 1024) continue;
    if (!useHeader(c)) continue;
    usedAlternateHeader = true;
    volumeByteSize = std::max(volumeByteSize, std::min<uint64_t>(end, reader->bytesAfterBase()));
    status("the volume header is damaged: its alternate copy at the volume's end is used");
    return true;
  }
  return false;
}

std::vector<HFSP::Run> HFSP::runsOf(const HfsFork& fork, uint32_t fileID, uint8_t forkType, uint64_t* missing) const {
  std::vector<Run> runs;
  uint64_t listed = 0;
  auto add = [&](const HfsExtent& x) {
    if (x.count == 0) return;
    // An extent outside the volume is left out; the blocks it would give
    // read as zeros.
    if (x.start < totalBlocks && x.count <= totalBlocks - x.start) runs.push_back({listed, x.start, x.count});
    listed += x.count;
  };
  for (const HfsExtent& x : fork.extents) add(x);
  // The rest from the extents overflow file, record by record, each keyed by
  // the first file block it maps.
  for (uint32_t k = 0; listed < fork.totalBlocks && k < kMaxOverflowRecords; ++k) {
    if (listed > std::numeric_limits<uint32_t>::max()) break;
    const auto it = overflow_.find({forkType, fileID, static_cast<uint32_t>(listed)});
    if (it == overflow_.end()) break;
    const uint64_t before = listed;
    for (const HfsExtent& x : it->second.second) add(x);
    if (listed == before) break;
  }
  if (missing) *missing = listed < fork.totalBlocks ? fork.totalBlocks - listed : 0;
  return runs;
}

bool HFSP::readFile(const std::vector<Run>& runs, uint64_t offset, uint8_t* out, size_t n) {
  bool ok = true;
  std::memset(out, 0, n);
  if (blockSize == 0) return false;
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t block = at / blockSize;
    // Runs come in file order: the last one starting at or before the block.
    const Run* r = nullptr;
    auto after = std::upper_bound(runs.begin(), runs.end(), block, [](uint64_t b, const Run& x) { return b < x.logical; });
    if (after != runs.begin() && block - (after - 1)->logical < (after - 1)->count) r = &*(after - 1);
    if (!r) {
      ok = false;
      // Up to the next block boundary, as zeros.
      done += static_cast<size_t>(std::min<uint64_t>(n - done, blockSize - at % blockSize));
      continue;
    }
    const uint64_t runEnd = (r->logical + r->count) * blockSize;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - done, runEnd - at));
    const uint64_t physical = (r->physical + (block - r->logical)) * blockSize + at % blockSize;
    // Through a piece kept in hand: nodes are read one after another.
    if (!(physical >= cacheStart_ && physical + take <= cacheStart_ + cache_.size())) {
      const uint64_t want = std::max<uint64_t>(take, std::min<uint64_t>(kReadPiece, runEnd - at));
      const uint64_t end = std::min<uint64_t>(physical + want, volumeByteSize);
      if (physical >= end) {
        ok = false;
        done += take;
        continue;
      }
      cache_.resize(static_cast<size_t>(end - physical));
      cacheStart_ = physical;
      if (!reader->seekTo(physical) || !reader->readBytes(cache_.data(), cache_.size())) {
        ++unreadableBlocks;
        ok = false;
      }
    }
    const size_t have = static_cast<size_t>(std::min<uint64_t>(take, cacheStart_ + cache_.size() - physical));
    std::memcpy(out + done, cache_.data() + (physical - cacheStart_), have);
    if (have < take) ok = false;
    done += take;
  }
  return ok;
}

bool HFSP::recordBounds(const uint8_t* node, uint32_t nodeSize, std::vector<std::pair<uint32_t, uint32_t>>* out) {
  out->clear();
  const uint32_t count = be16(node + 10);
  // The offsets table (one more entry than records: the free space's start)
  // sits at the node's end.
  if (count == 0 || uint64_t{count + 1} * 2 + 14 > nodeSize) return false;
  const uint32_t table = nodeSize - 2 * (count + 1);
  uint32_t previous = 14;
  for (uint32_t i = 0; i <= count; ++i) {
    const uint32_t at = be16(node + nodeSize - 2 * (i + 1));
    if (at < previous || at > table) return false;
    if (i > 0) out->emplace_back(previous, at - previous);
    previous = at;
  }
  // The first record starts right after the descriptor.
  return be16(node + nodeSize - 2) == 14;
}

bool HFSP::walkTree(std::vector<Run> runs, Tree* tree,
                    const std::function<void(uint32_t, const uint8_t*, uint64_t)>& leaf) {
  *tree = Tree{};
  tree->runs = std::move(runs);
  uint64_t fileBlocks = 0;
  for (const Run& r : tree->runs) fileBlocks = std::max(fileBlocks, r.logical + r.count);
  if (fileBlocks == 0) return false;
  // The header node, as long as the longest node can be.
  std::vector<uint8_t> headNode(static_cast<size_t>(std::min<uint64_t>(32768, fileBlocks * blockSize)));
  readFile(tree->runs, 0, headNode.data(), headNode.size());
  const uint8_t* head = headNode.data();
  if (static_cast<int8_t>(head[8]) != kHeaderNode) return false;
  uint32_t nodeSize = be16(head + 32);
  uint32_t totalNodes = be32(head + 36);
  tree->claimedNodeSize = nodeSize;
  // The header node's own record offsets, at its end, tell its size: its
  // header record (106 bytes) and user data record (128 bytes) start at 14
  // and 120. A node size the header gives wrongly would make every node
  // read as damage; the size the header node shows is taken instead.
  std::vector<std::pair<uint32_t, uint32_t>> headRecords;
  auto showsSize = [&](uint32_t size) {
    return size <= headNode.size() && recordBounds(head, size, &headRecords) && headRecords.size() >= 3 &&
           headRecords[0].second == 106 && headRecords[1].first == 120 && headRecords[1].second == 128;
  };
  if (!showsSize(nodeSize))
    for (uint32_t size = 512; size <= 32768; size *= 2)
      if (showsSize(size)) {
        nodeSize = size;
        break;
      }
  if (nodeSize < 512 || nodeSize > 32768 || !powerOfTwo(nodeSize) || totalNodes == 0) return false;
  // No catalog comes near 2^24 nodes (128 GiB of 8 KiB nodes); a count
  // beyond is damage, and would cost memory for nothing.
  totalNodes = static_cast<uint32_t>(std::min<uint64_t>({totalNodes, fileBlocks * blockSize / nodeSize, kMaxNodes}));
  if (totalNodes == 0) return false;
  tree->nodeSize = nodeSize;
  tree->totalNodes = totalNodes;
  tree->firstLeaf = be32(head + 24);
  tree->keyCompareType = head[14 + 37];
  tree->used.assign(totalNodes, 0);
  tree->order.assign(totalNodes, kNoOrder);
  std::vector<int8_t> kinds(totalNodes, 0);
  std::vector<uint32_t> next(totalNodes, 0);
  std::vector<uint8_t> bitmap;
  std::map<uint32_t, std::vector<uint8_t>> mapNodes;
  std::vector<uint8_t> node(nodeSize);
  std::vector<std::pair<uint32_t, uint32_t>> records;
  if (sink) sink->progressRange(0, totalNodes);
  for (uint32_t n = 0; n < totalNodes && !stopRequested; ++n) {
    if (sink && (n % 1024 == 0 || n + 1 == totalNodes)) sink->progressPos(n + 1);
    // A node the image does not store is an empty one: not read.
    const uint64_t physical = [&]() -> uint64_t {
      const uint64_t at = uint64_t{n} * nodeSize, block = at / blockSize;
      auto after = std::upper_bound(tree->runs.begin(), tree->runs.end(), block,
                                    [](uint64_t b, const Run& x) { return b < x.logical; });
      if (after == tree->runs.begin() || block - (after - 1)->logical >= (after - 1)->count) return UINT64_MAX;
      return ((after - 1)->physical + block - (after - 1)->logical) * blockSize + at % blockSize;
    }();
    uint64_t run = 0;
    if (physical != UINT64_MAX && physical < volumeByteSize &&
        reader->walkStatus(physical, nodeSize, nodeSize, &run) != BlockStatus::Data && run >= nodeSize)
      continue;
    readFile(tree->runs, uint64_t{n} * nodeSize, node.data(), nodeSize);
    const auto kind = static_cast<int8_t>(node[8]);
    // A leaf whose last record went keeps the bytes of its records: it is
    // handed on for them.
    const bool emptied = kind >= kLeafNode && kind <= kMapNode && be16(node.data() + 10) == 0;
    // An emptied index or map node was freed: nothing in it is wanted.
    if (emptied && kind != kLeafNode) continue;
    if (kind < kLeafNode || kind > kMapNode || (!emptied && !recordBounds(node.data(), nodeSize, &records))) {
      // An empty node never written since the file grew is no damage.
      if (std::any_of(node.begin(), node.end(), [](uint8_t b) { return b != 0; }) && n != 0) ++damagedNodes;
      continue;
    }
    kinds[n] = kind;
    next[n] = be32(node.data());
    if (emptied) records.clear();
    if (n == 0 && kind == kHeaderNode && records.size() >= 3) {
      bitmap.assign(node.begin() + records[2].first, node.begin() + records[2].first + records[2].second);
    } else if (kind == kMapNode && !records.empty()) {
      mapNodes[n].assign(node.begin() + records[0].first, node.begin() + records[0].first + records[0].second);
    } else if (kind == kLeafNode) {
      leaf(n, node.data(), physical == UINT64_MAX ? 0 : physical);
    }
  }
  // The map: the header's map record, then the map nodes in their chain.
  for (uint32_t m = next[0], steps = 0; m != 0 && m < totalNodes && steps < totalNodes; m = next[m], ++steps) {
    const auto it = mapNodes.find(m);
    if (it == mapNodes.end()) break;
    bitmap.insert(bitmap.end(), it->second.begin(), it->second.end());
  }
  // The leaf chain from the first leaf.
  uint32_t place = 0;
  for (uint32_t l = tree->firstLeaf; l != 0 && l < totalNodes && tree->order[l] == kNoOrder; l = next[l])
    tree->order[l] = place++;
  for (uint32_t n = 0; n < totalNodes; ++n) {
    if (kinds[n] != kLeafNode) continue;
    const bool marked = n / 8 < bitmap.size() && (bitmap[n / 8] & (0x80 >> (n % 8))) != 0;
    tree->used[n] = tree->order[n] != kNoOrder || marked;
  }
  return true;
}

std::string HFSP::nameOf(const uint8_t* units, uint32_t count) const {
  std::u16string text(count, u'\0');
  char16_t highest = 0;
  for (uint32_t k = 0; k < count; ++k) {
    text[k] = static_cast<char16_t>(be16(units + 2 * k));
    highest = std::max(highest, text[k]);
  }
  if (highest < 0x80) {
    // Most names are ASCII: nothing to compose.
    std::string name(text.begin(), text.end());
    std::replace(name.begin(), name.end(), '/', ':');
    return name;
  }
  // Names are stored decomposed; the host and the user know them composed.
  // Below U+0300 (the combining marks) nothing composes.
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = highest >= 0x300 ? icu::Normalizer2::getNFCInstance(error) : nullptr;
  if (U_SUCCESS(error) && nfc) {
    icu::UnicodeString source(text.data(), static_cast<int32_t>(text.size()));
    icu::UnicodeString composed = nfc->normalize(source, error);
    if (U_SUCCESS(error))
      text.assign(reinterpret_cast<const char16_t*>(composed.getBuffer()), static_cast<size_t>(composed.length()));
  }
  std::string name = utf8FromUtf16(text);
  // The POSIX layer shows a stored '/' as ':'; a '/' in a name would split
  // a host path.
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

bool HFSP::decodeCatalogRecord(const uint8_t* rec, uint32_t length, HfsCatalogEntry* e, HfsFork* dataFork,
                               HfsFork* resourceFork) const {
  // Key: length, parent CNID, name length, name (UTF-16BE).
  if (length < 8) return false;
  const uint32_t keyLength = be16(rec);
  if (keyLength < 6 || keyLength > 516 || keyLength % 2 != 0 || uint64_t{keyLength} + 2 > length) return false;
  const uint32_t parent = be32(rec + 2), nameLength = be16(rec + 6);
  if (nameLength == 0 || nameLength > 255 || 6 + 2 * nameLength > keyLength) return false;
  const uint8_t* data = rec + 2 + keyLength;
  const uint32_t dataLength = length - 2 - keyLength;
  if (dataLength < 2) return false;
  const uint16_t type = be16(data);
  if (type != 1 && type != 2) return false;
  if ((type == 1 && dataLength < 88) || (type == 2 && dataLength < 248)) return false;
  const uint32_t id = be32(data + 8);
  if (id < kRootFolder && !(type == 1 && id == kRootFolder)) return false;
  if (parent == 0) return false;
  *e = HfsCatalogEntry{};
  e->kind = type;
  e->parent = parent;
  e->cnid = id;
  e->name = nameOf(rec + 8, nameLength);
  e->createDate = be32(data + 12);
  e->contentModDate = be32(data + 16);
  e->attributeModDate = be32(data + 20);
  e->accessDate = be32(data + 24);
  e->ownerID = be32(data + 32);
  e->groupID = be32(data + 36);
  e->adminFlags = data[40];
  e->ownerFlags = data[41];
  e->fileMode = be16(data + 42);
  e->special = be32(data + 44);
  if (type == 1) {
    e->valence = be32(data + 4);
    return true;
  }
  e->fileType = be32(data + 48);
  e->creator = be32(data + 52);
  e->size = be64(data + 88);
  if (dataFork) readForkData(data + 88, dataFork);
  if (resourceFork) readForkData(data + 168, resourceFork);
  return true;
}

uint32_t HFSP::catalogRecordLength(const uint8_t* rec, uint32_t room) {
  if (room < 8) return 0;
  const uint32_t keyLength = be16(rec), nameLength = be16(rec + 6);
  // A leaf key holds its name exactly.
  if (keyLength != 6 + 2 * nameLength || nameLength > 255 || uint64_t{keyLength} + 4 > room) return 0;
  const uint8_t* data = rec + 2 + keyLength;
  uint32_t dataLength = 0;
  switch (be16(data)) {
    case 1: dataLength = 88; break;
    case 2: dataLength = 248; break;
    case 3:
    case 4: {
      if (uint64_t{keyLength} + 2 + 10 > room) return 0;
      const uint32_t threadName = be16(data + 8);
      if (threadName == 0 || threadName > 255) return 0;
      dataLength = 10 + 2 * threadName;
      break;
    }
    default: return 0;
  }
  const uint32_t length = 2 + keyLength + dataLength;
  return length <= room ? length : 0;
}

void HFSP::takeCatalogLeaf(const uint8_t* node, uint32_t nodeSize, uint64_t volumeOffset, uint32_t nodeNumber) {
  std::vector<std::pair<uint32_t, uint32_t>> records;
  const uint32_t count = be16(node + 10);
  if (count > 0 && !recordBounds(node, nodeSize, &records)) {
    ++damagedNodes;
    return;
  }
  auto take = [&](uint32_t at, uint32_t length, uint32_t index, bool inSlack) {
    if (found_.size() >= kMaxEntries) return false;
    // A folder's thread record (its key: the folder's CNID and no name)
    // names the folder and its parent: enough to place what the folder held
    // when its own record is gone.
    if (length >= 8 && be16(node + at) == 6 && be16(node + at + 6) == 0) {
      const uint32_t folder = be32(node + at + 2);
      const uint8_t* d = node + at + 8;
      if (length >= 8 + 12 && be16(d) == 3) {
        const uint32_t nameLength = be16(d + 8);
        if (nameLength >= 1 && nameLength <= 255 && 8 + 10 + 2 * uint64_t{nameLength} <= length && folder > kRootFolder)
          threads_.push_back({folder, be32(d + 4), nameOf(d + 10, nameLength), nodeNumber, inSlack});
      }
      return false;
    }
    HfsCatalogEntry e;
    HfsFork forks[2];
    if (!decodeCatalogRecord(node + at, length, &e, &forks[0], &forks[1])) return false;
    // A record read from free space must be one the volume could have made.
    if (inSlack && nextCatalogID_ != 0 && e.cnid >= nextCatalogID_) return false;
    if (inSlack && e.kind == 2 && volumeByteSize != 0 && e.size > volumeByteSize) return false;
    if (e.kind == 2)
      for (const HfsFork& fork : forks)
        for (const HfsExtent& x : fork.extents)
          if (x.count != 0) lastExtentBlock_ = std::max<uint64_t>(lastExtentBlock_, uint64_t{x.start} + x.count);
    e.nodeOffset = volumeOffset;
    e.recordOffset = at;
    found_.push_back(std::move(e));
    places_.push_back({nodeNumber, index, false, inSlack});
    return true;
  };
  for (uint32_t i = 0; i < records.size(); ++i) take(records[i].first, records[i].second, i, false);
  // The node's free space (all of an emptied node's records area) may keep
  // records that were removed: the driver moves the rest down and leaves
  // the old bytes. They are read one after another, and where the bytes
  // make no record, two bytes on.
  const uint32_t from = records.empty() ? 14 : be16(node + nodeSize - 2 * (count + 1));
  const uint32_t to = nodeSize - 2 * (count + 1);
  uint32_t index = count;
  for (uint32_t at = from + (from & 1); at + 8 <= to;) {
    const uint32_t length = catalogRecordLength(node + at, to - at);
    if (length == 0) {
      at += 2;
      continue;
    }
    take(at, length, index++, true);
    at += length;
  }
}

bool HFSP::takeOverflowLeaf(const uint8_t* node, uint32_t nodeSize, bool live,
                            const std::vector<std::pair<uint32_t, uint32_t>>& bounds) {
  (void)nodeSize;
  bool any = false;
  for (const auto& [at, length] : bounds) {
    // Key: length 10, fork type, pad, file ID, start block; then eight extents.
    if (length < 12 + 64 || be16(node + at) != 10) return false;
    const uint8_t* r = node + at;
    const uint8_t forkType = r[2];
    if ((forkType != 0 && forkType != 0xFF) || r[3] != 0) return false;
    std::vector<HfsExtent> extents;
    for (int k = 0; k < 8; ++k) extents.push_back({be32(r + 12 + 8 * k), be32(r + 16 + 8 * k)});
    auto [it, added] = overflow_.try_emplace(OverflowKey{forkType, be32(r + 4), be32(r + 8)}, live, extents);
    if (!added && live && !it->second.first) it->second = {true, extents};
    any = true;
  }
  return any;
}

bool HFSP::takeAttributeLeaf(const uint8_t* node, uint32_t nodeSize, bool live,
                             const std::vector<std::pair<uint32_t, uint32_t>>& bounds) {
  (void)nodeSize;
  static const char16_t kName[] = u"com.apple.decmpfs";
  const uint32_t nameUnits = 17;
  bool any = false;
  for (const auto& [at, length] : bounds) {
    // Key: length, pad, file ID, start block, name length, name.
    const uint8_t* r = node + at;
    if (length < 14) return false;
    const uint32_t keyLength = be16(r), nameLength = be16(r + 12);
    if (keyLength < 12 || uint64_t{keyLength} + 2 + 16 > length || 12 + 2 * nameLength > keyLength) return false;
    // A record of an attributes leaf: inline data (0x10), fork data (0x20)
    // or extents (0x30).
    const uint8_t* d = r + 2 + keyLength;
    const uint32_t type = be32(d);
    if (type != 0x10 && type != 0x20 && type != 0x30) return false;
    any = true;
    if (nameLength != nameUnits || type != 0x10) continue;
    bool same = true;
    for (uint32_t k = 0; k < nameUnits && same; ++k) same = be16(r + 14 + 2 * k) == kName[k];
    if (!same) continue;
    const uint32_t dataLength = length - 2 - keyLength;
    const uint32_t size = be32(d + 12);
    if (size > dataLength - 16) continue;
    std::string value(reinterpret_cast<const char*>(d + 16), size);
    auto [it, added] = decmpfs_.try_emplace(be32(r + 4), live, value);
    if (!added && live && !it->second.first) it->second = {true, std::move(value)};
  }
  return any;
}

bool HFSP::takeLeavesUsedFirst(std::vector<Run> runs, const LeafTaker& take) {
  Tree tree;
  std::vector<std::pair<uint32_t, uint32_t>> bounds;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> leaves;
  const bool ok = walkTree(std::move(runs), &tree, [&](uint32_t n, const uint8_t* node, uint64_t) {
    leaves.emplace_back(n, std::vector<uint8_t>(node, node + tree.nodeSize));
  });
  // Records of used leaves first; a copy in a freed leaf fills only a key
  // no used leaf has (a deleted file's).
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [n, node] : leaves) {
      const bool used = n < tree.used.size() && tree.used[n];
      if (used != (pass == 0)) continue;
      if (recordBounds(node.data(), tree.nodeSize, &bounds)) take(node.data(), tree.nodeSize, used, bounds);
    }
  return ok;
}

bool HFSP::indexExtentsOverflow() {
  overflow_.clear();
  if (!headerValid || blockSize == 0) return false;
  // The extents file maps itself through its own eight extents only.
  std::vector<Run> runs = runsOf(extentsFork, kExtentsFileID, 0, nullptr);
  if (runs.empty()) return true;  // no overflow file: every fork fits its eight extents
  const bool ok = takeLeavesUsedFirst(std::move(runs), [this](const uint8_t* node, uint32_t size, bool used,
                                                              const std::vector<std::pair<uint32_t, uint32_t>>& b) {
    takeOverflowLeaf(node, size, used, b);
  });
  return ok || !stopRequested;
}

bool HFSP::threadLive(const Thread& t) const {
  return !t.slack && t.node < catalog_.used.size() && catalog_.used[t.node];
}

bool HFSP::readCatalogNodes() {
  found_.clear();
  places_.clear();
  lastExtentBlock_ = 0;
  threads_.clear();
  damagedNodes = freedNodeRecords = unreadableBlocks = 0;
  catalogClaimedNodeSize = 0;
  if (!headerValid || blockSize == 0) return false;
  if (overflow_.empty()) indexExtentsOverflow();
  std::vector<Run> runs = runsOf(catalogFork, kCatalogFileID, 0, &catalogExtentsMissing);
  const bool ok = walkTree(std::move(runs), &catalog_, [&](uint32_t n, const uint8_t* node, uint64_t at) {
    takeCatalogLeaf(node, catalog_.nodeSize, at, n);
  });
  if (!ok) return false;
  catalogNodeSize = catalog_.nodeSize;
  catalogClaimedNodeSize = catalog_.claimedNodeSize != catalog_.nodeSize ? catalog_.claimedNodeSize : 0;
  catalogTotalNodes = catalog_.totalNodes;
  for (FoundPlace& f : places_) f.live = !f.slack && f.node < catalog_.used.size() && catalog_.used[f.node];
  return true;
}

bool HFSP::scanCatalogNodes() {
  deepFlag = true;
  found_.clear();
  places_.clear();
  lastExtentBlock_ = 0;
  threads_.clear();
  damagedNodes = freedNodeRecords = unreadableBlocks = 0;
  catalogClaimedNodeSize = 0;
  // What the header still gives is used: the catalog's own nodes, with
  // which of them the tree uses.
  std::vector<std::pair<uint64_t, uint64_t>> catalogBytes;  // volume byte ranges the catalog walk read
  if (headerValid && blockSize != 0) {
    if (overflow_.empty()) indexExtentsOverflow();
    std::vector<Run> runs = runsOf(catalogFork, kCatalogFileID, 0, &catalogExtentsMissing);
    if (walkTree(runs, &catalog_, [&](uint32_t n, const uint8_t* node, uint64_t at) {
          takeCatalogLeaf(node, catalog_.nodeSize, at, n);
        })) {
      catalogNodeSize = catalog_.nodeSize;
      catalogClaimedNodeSize = catalog_.claimedNodeSize != catalog_.nodeSize ? catalog_.claimedNodeSize : 0;
      catalogTotalNodes = catalog_.totalNodes;
      for (FoundPlace& f : places_) f.live = !f.slack && f.node < catalog_.used.size() && catalog_.used[f.node];
      for (const Run& r : catalog_.runs) catalogBytes.emplace_back(r.physical * blockSize, (r.physical + r.count) * blockSize);
    }
  }
  if (stopRequested) return true;
  // Nodes lie on block boundaries; without a header, on any sector.
  const uint64_t step = headerValid ? blockSize : 512;
  std::vector<uint32_t> sizes;
  if (catalogNodeSize != 0) sizes.push_back(catalogNodeSize);
  for (uint32_t s : {4096u, 8192u, 512u, 1024u, 2048u, 16384u, 32768u})
    if (s != catalogNodeSize) sizes.push_back(s);
  const uint64_t volumeBlocks = volumeByteSize / step;
  if (volumeBlocks == 0) {
    status("BlockSize not valid .Aborting..");
    return false;
  }
  if (sink) sink->progressRange(0, static_cast<int64_t>(std::min<uint64_t>(volumeBlocks, INT32_MAX)));
  std::sort(catalogBytes.begin(), catalogBytes.end());
  auto inCatalog = [&](uint64_t at) {
    for (const auto& [from, to] : catalogBytes)
      if (at >= from && at < to) return true;
    return false;
  };
  std::vector<uint8_t> window;
  std::vector<std::pair<uint32_t, uint32_t>> bounds;
  const uint64_t overlap = 32768;
  for (uint64_t start = 0; start < volumeByteSize && !stopRequested; start += kScanWindow) {
    if (sink) sink->progressPos(static_cast<int64_t>(std::min<uint64_t>(start / step, INT32_MAX)));
    // Stretches the image does not store hold no nodes.
    uint64_t run = 0;
    const uint64_t want = std::min(kScanWindow, volumeByteSize - start);
    if (reader->walkStatus(start, want, want, &run) != BlockStatus::Data && run >= want) continue;
    const uint64_t bytes = std::min(kScanWindow + overlap, volumeByteSize - start);
    window.resize(static_cast<size_t>(bytes));
    if (!reader->seekTo(start) || !reader->readBytes(window.data(), bytes)) ++unreadableBlocks;
    for (uint64_t at = 0; at < want && at + 512 <= bytes; at += step) {
      const uint8_t* p = window.data() + at;
      // A leaf: kind -1, height 1 (an emptied one may keep its records'
      // bytes).
      if (p[8] != 0xFF || p[9] != 1) continue;
      if (inCatalog(start + at)) continue;
      const bool emptied = be16(p + 10) == 0;
      for (uint32_t size : sizes) {
        if (at + size > bytes || be16(p + size - 2) != 14) continue;
        const size_t before = found_.size();
        const size_t threadsBefore = threads_.size();
        if (emptied) {
          takeCatalogLeaf(p, size, start + at, kNoOrder);
        } else {
          if (!recordBounds(p, size, &bounds)) continue;
          HfsCatalogEntry probe;
          if (decodeCatalogRecord(p + bounds[0].first, bounds[0].second, &probe) ||
              catalogRecordLength(p + bounds[0].first, bounds[0].second) != 0) {
            takeCatalogLeaf(p, size, start + at, kNoOrder);
          } else if (!headerValid && (takeOverflowLeaf(p, size, false, bounds) || takeAttributeLeaf(p, size, false, bounds))) {
            // Without a header the extents overflow and attributes files
            // are found the same way: their leaves give what they hold.
            at += size - step;
            break;
          } else {
            continue;
          }
        }
        if (found_.size() == before && threads_.size() == threadsBefore) continue;
        freedNodeRecords += found_.size() - before;
        // Found outside the catalog: a copy from before (the journal, a
        // moved file) or the catalog of a volume whose header is gone.
        at += size - step;
        break;
      }
    }
  }
  if (!headerValid) inferBlockSize();
  stopRequested = false;
  return true;
}

void HFSP::inferBlockSize() {
  // Without a header the block size is unknown, and with it where a file's
  // extents are. Catalog nodes lie on block boundaries, so it divides every
  // node's offset; no file's extents reach past the volume's end. The
  // common 4 KiB is taken when both allow it, else the largest size both
  // allow.
  uint64_t aligned = uint64_t{1} << 16;
  const uint64_t lastBlock = lastExtentBlock_;
  for (const HfsCatalogEntry& e : found_)
    while (aligned > 512 && e.nodeOffset % aligned != 0) aligned /= 2;
  uint64_t fits = uint64_t{1} << 16;
  while (fits > 512 && lastBlock * fits > volumeByteSize) fits /= 2;
  const uint64_t most = std::min(aligned, fits);
  blockSize = static_cast<uint32_t>(most >= 4096 ? 4096 : most);
  totalBlocks = static_cast<uint32_t>(std::min<uint64_t>(volumeByteSize / blockSize, UINT32_MAX));
}

bool HFSP::readAttributes() {
  if (!headerValid || blockSize == 0) return true;  // the deep scan took what it found
  decmpfs_.clear();
  std::vector<Run> runs = runsOf(attributesFork, kAttributesFileID, 0, nullptr);
  if (runs.empty()) return true;
  takeLeavesUsedFirst(std::move(runs), [this](const uint8_t* node, uint32_t size, bool used,
                                              const std::vector<std::pair<uint32_t, uint32_t>>& b) {
    takeAttributeLeaf(node, size, used, b);
  });
  return true;
}

void HFSP::settleContent(HfsCatalogEntry& e) {
  if (e.kind != 2 || !(e.ownerFlags & kCompressedFlag)) return;
  const auto it = decmpfs_.find(e.cnid);
  if (it == decmpfs_.end() || it->second.second.size() < 16) return;
  const auto* h = reinterpret_cast<const uint8_t*>(it->second.second.data());
  if (le32(h) != kDecmpfsMagic) return;
  e.compression = le32(h + 4);
  e.size = le64(h + 8);
}

void HFSP::parseCatalogRecords() {
  entries.clear();
  byCnid_.clear();
  orphanEntry_ = -1;
  HfsCatalogEntry root;
  root.kind = 1;
  root.cnid = kRootFolder;
  root.parent = kRootParent;
  root.name = "ROOT";
  root.placeholder = true;
  root.liveNode = true;
  entries.push_back(root);
  byCnid_.emplace(kRootFolder, 0);
  if (sink) sink->progressRange(0, static_cast<int64_t>(std::min<size_t>(found_.size(), INT32_MAX)));
  // Records of used leaves first, in the leaf chain's order (the catalog's
  // key order); then those of freed nodes, then those the scan found
  // outside the catalog. Small keys are sorted, not the records.
  auto rank = [&](const FoundPlace& f) -> uint64_t {
    // Found by the scan: a node's records before what its free space kept.
    if (f.node == kNoOrder) return (uint64_t{3} << 32) + (f.slack ? 1 : 0);
    if (f.live) {
      const uint32_t o = f.node < catalog_.order.size() ? catalog_.order[f.node] : kNoOrder;
      return o != kNoOrder ? o : (uint64_t{1} << 32) + f.node;
    }
    return (uint64_t{2} << 32) + f.node;
  };
  struct Key {
    uint64_t rank;
    uint32_t index;  // in its node
    uint32_t record; // in found_
  };
  std::vector<Key> order(found_.size());
  for (size_t i = 0; i < found_.size(); ++i)
    order[i] = {rank(places_[i]), places_[i].index, static_cast<uint32_t>(i)};
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.index != b.index ? a.index < b.index : a.record < b.record;
  });
  entries.reserve(found_.size() + threads_.size() + 16);
  byCnid_.reserve(found_.size());
  freedNodeRecords = 0;
  for (const Key& k : order) {
    if (stopRequested) break;
    HfsCatalogEntry& e = found_[k.record];
    const FoundPlace& f = places_[k.record];
    e.liveNode = f.live;
    // Without a header the scan cannot tell used nodes from freed ones:
    // what a node lists is taken as it stands, what its free space kept
    // was removed.
    e.deleted = !f.live && ((headerValid && catalogTotalNodes != 0) || f.slack);
    if (!f.live) ++freedNodeRecords;
    if (e.cnid == kRootFolder) {
      // The root folder's own record: its times, for "ROOT".
      if (e.kind == 1 && !entries[0].createDate) {
        const std::string keep = entries[0].name;
        const uint32_t parent = entries[0].parent;
        entries[0] = e;
        entries[0].name = keep;
        entries[0].parent = parent;
        entries[0].placeholder = true;
        entries[0].deleted = false;
      }
      continue;
    }
    if (!byCnid_.emplace(e.cnid, static_cast<int64_t>(entries.size())).second) continue;  // an older copy
    settleContent(e);
    entries.push_back(std::move(e));
  }
  places_.clear();
  places_.shrink_to_fit();
  found_.clear();
  found_.shrink_to_fit();
  // Folders whose record is gone but whose thread record remains: made
  // from the thread (name and parent, no times), so that what they held
  // stays under them. A thread of a used leaf first.
  std::stable_sort(threads_.begin(), threads_.end(), [&](const Thread& a, const Thread& b) {
    return threadLive(a) > threadLive(b);
  });
  for (const Thread& t : threads_) {
    if (entries.size() >= kMaxEntries) break;
    if (byCnid_.count(t.folder)) continue;
    HfsCatalogEntry e;
    e.kind = 1;
    e.cnid = t.folder;
    e.parent = t.parent;
    e.name = t.name;
    e.liveNode = threadLive(t);
    e.deleted = !e.liveNode && headerValid && catalogTotalNodes != 0;
    byCnid_.emplace(e.cnid, static_cast<int64_t>(entries.size()));
    entries.push_back(std::move(e));
  }
  threads_.clear();
  // Hard links: the data is the inode file "iNode<N>" in the private
  // folder at the root.
  static const std::string kPrivate("\0\0\0\0HFS+ Private Data", 21);
  uint32_t privateFolder = 0;
  for (const HfsCatalogEntry& e : entries)
    if (e.kind == 1 && e.parent == kRootFolder && e.name == kPrivate && !e.deleted) privateFolder = e.cnid;
  if (privateFolder != 0) {
    std::unordered_map<uint32_t, int64_t, SeededHash> inodes;
    for (size_t i = 0; i < entries.size(); ++i) {
      const HfsCatalogEntry& e = entries[i];
      if (e.kind == 2 && e.parent == privateFolder && e.name.rfind("iNode", 0) == 0 && e.name.size() > 5 &&
          e.name.size() <= 15 && e.name.find_first_not_of("0123456789", 5) == std::string::npos)
        inodes.emplace(static_cast<uint32_t>(std::stoull(e.name.substr(5))), static_cast<int64_t>(i));
    }
    for (HfsCatalogEntry& e : entries) {
      if (!e.isHardLink()) continue;
      const auto it = inodes.find(e.special);
      if (it == inodes.end()) continue;
      e.dataEntry = it->second;
      e.size = entries[static_cast<size_t>(it->second)].size;
    }
  }
}

int64_t HFSP::orphanFolder() {
  if (orphanEntry_ < 0) {
    HfsCatalogEntry o;
    o.kind = 1;
    o.name = "ORPHAN_ENTRY";
    o.placeholder = true;
    o.orphan = true;
    o.parent = kRootFolder;
    uint32_t largest = kRootFolder;
    for (const HfsCatalogEntry& e : entries) largest = std::max(largest, e.cnid);
    o.cnid = largest < std::numeric_limits<uint32_t>::max() ? largest + 1 : largest;
    orphanEntry_ = static_cast<int64_t>(entries.size());
    entries.push_back(o);
  }
  return orphanEntry_;
}

void HFSP::linkEntries() {
  status("Maintaining Parent Child....");
  const size_t n = entries.size();
  if (sink) sink->progressRange(0, static_cast<int64_t>(std::min<size_t>(n, INT32_MAX)));
  // Each entry's parent index: the folder its key names, when found.
  std::vector<int64_t> parentOf(n, -1);
  std::vector<size_t> unplaced;
  for (size_t i = 1; i < n; ++i) {
    if (stopRequested) break;
    if (i % 4096 == 0) {
      status(formatText("Maintaining Parent Child for record %d of %d....", static_cast<int>(i), static_cast<int>(n)));
      if (sink) sink->progressPos(static_cast<int64_t>(i + 2));
    }
    const auto it = byCnid_.find(entries[i].parent);
    if (it != byCnid_.end() && static_cast<size_t>(it->second) != i && entries[static_cast<size_t>(it->second)].isFolder())
      parentOf[i] = it->second;
    else
      unplaced.push_back(i);
  }
  // Folders that name each other are reached from no root: the first of each
  // such ring met is put under "ORPHAN_ENTRY", which breaks it.
  std::vector<uint8_t> state(n, 0);  // 0 unknown, 1 on the path being followed, 2 reaches the root
  state[0] = 2;
  std::vector<size_t> path;
  for (size_t i = 1; i < n; ++i) {
    path.clear();
    size_t at = i;
    while (state[at] == 0 && parentOf[at] >= 0) {
      state[at] = 1;
      path.push_back(at);
      at = static_cast<size_t>(parentOf[at]);
    }
    if (state[at] == 1) {
      // A ring: cut it where it closed.
      parentOf[at] = -1;
      unplaced.push_back(at);
    }
    for (size_t p : path) state[p] = 2;
    state[at] = 2;
  }
  if (!unplaced.empty()) {
    const int64_t orphan = orphanFolder();
    parentOf.resize(entries.size(), -1);
    parentOf[static_cast<size_t>(orphan)] = 0;
    // What a lost folder held stays together: one folder per parent CNID
    // no record gives, under "ORPHAN_ENTRY". A ring's folder hangs there
    // itself.
    std::unordered_map<uint32_t, int64_t, SeededHash> lostFolders;
    for (size_t i : unplaced) {
      entries[i].orphan = true;
      const uint32_t parent = entries[i].parent;
      if (byCnid_.count(parent)) {
        parentOf[i] = orphan;
        continue;
      }
      auto [it, added] = lostFolders.try_emplace(parent, static_cast<int64_t>(entries.size()));
      if (added) {
        HfsCatalogEntry lost;
        lost.kind = 1;
        lost.name = formatText("LOST FOLDER CNID %u", parent);
        lost.placeholder = true;
        lost.orphan = true;
        lost.parent = entries[static_cast<size_t>(orphan)].cnid;
        entries.push_back(std::move(lost));
        parentOf.push_back(orphan);
      }
      parentOf[i] = it->second;
    }
  }
  // A deleted folder's entries are deleted too. Each entry's answer is
  // kept, so a chain of folders is walked once, not once per entry in it.
  const size_t total = entries.size();
  std::vector<int8_t> under(total, -1);  // under a deleted folder; -1: not known yet
  under[0] = 0;
  for (size_t i = 1; i < total; ++i) {
    // Up to the first entry whose answer is known, or the top.
    path.clear();
    for (size_t at = i; under[at] < 0 && path.size() < total;) {
      path.push_back(at);
      if (parentOf[at] < 0) break;
      at = static_cast<size_t>(parentOf[at]);
    }
    // Then down: an entry is under a deleted folder when its parent is one
    // or is under one.
    for (size_t k = path.size(); k-- > 0;) {
      const int64_t p = parentOf[path[k]];
      const HfsCatalogEntry* parent = p < 0 ? nullptr : &entries[static_cast<size_t>(p)];
      under[path[k]] = static_cast<int8_t>(parent && ((parent->deleted && !parent->placeholder) || under[p] == 1));
    }
  }
  for (size_t i = 1; i < total; ++i)
    if (under[i] == 1) entries[i].deleted = true;
  childStart_.assign(total + 1, 0);
  for (size_t i = 1; i < total; ++i)
    if (parentOf[i] >= 0) ++childStart_[static_cast<size_t>(parentOf[i]) + 1];
  for (size_t i = 0; i < total; ++i) childStart_[i + 1] += childStart_[i];
  childList_.assign(childStart_[total], -1);
  std::vector<uint32_t> fill(childStart_.begin(), childStart_.end() - 1);
  for (size_t i = 1; i < total; ++i)
    if (parentOf[i] >= 0) childList_[fill[static_cast<size_t>(parentOf[i])]++] = static_cast<int64_t>(i);
  // The top level as the tree shows it.
  for (int64_t c : children(0)) {
    const HfsCatalogEntry& e = entries[static_cast<size_t>(c)];
    status(formatText(e.isFolder() ? "found folder at Node %lld" : "found file at Node %lld", static_cast<long long>(c)));
  }
}

std::vector<int64_t> HFSP::children(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) + 1 >= childStart_.size()) return {};
  const auto i = static_cast<size_t>(index);
  return std::vector<int64_t>(childList_.begin() + childStart_[i], childList_.begin() + childStart_[i + 1]);
}

const HfsCatalogEntry* HFSP::contentEntry(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= entries.size()) return nullptr;
  const HfsCatalogEntry& e = entries[static_cast<size_t>(index)];
  if (e.dataEntry >= 0 && static_cast<size_t>(e.dataEntry) < entries.size()) return &entries[static_cast<size_t>(e.dataEntry)];
  return &e;
}

bool HFSP::forksOf(const HfsCatalogEntry& e, HfsFork* data, HfsFork* resource) {
  // A key of at most 516 bytes and its length, then the 248-byte record.
  uint8_t record[2 + 516 + 248];
  const uint64_t at = e.nodeOffset + e.recordOffset;
  if (at >= volumeByteSize) return false;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(sizeof record, volumeByteSize - at));
  std::memset(record, 0, sizeof record);
  if (!reader || !reader->seekTo(at) || !reader->readBytes(record, n)) return false;
  HfsCatalogEntry again;
  return decodeCatalogRecord(record, n, &again, data, resource) && again.kind == 2 && again.cnid == e.cnid;
}

bool HFSP::readFork(const HfsCatalogEntry& e, const HfsFork& fork, uint8_t forkType, uint64_t size,
                    const std::function<bool(const uint8_t*, size_t)>& consume) {
  uint64_t missing = 0;
  const std::vector<Run> runs = runsOf(fork, e.cnid, forkType, &missing);
  // The fork cannot hold more than its blocks, nor the volume.
  const uint64_t most = uint64_t{totalBlocks} * blockSize;
  if (size > most) return false;
  bool ok = missing == 0;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, kReadPiece)));
  for (uint64_t at = 0; at < size;) {
    if (stopRequested) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, buffer.size()));
    if (!readFile(runs, at, buffer.data(), n)) ok = false;
    if (!consume(buffer.data(), n)) return false;
    at += n;
  }
  return ok;
}

bool HFSP::readCompressed(const HfsCatalogEntry& e, const std::function<bool(const uint8_t*, size_t)>& consume) {
  const auto it = decmpfs_.find(e.cnid);
  if (it == decmpfs_.end()) return false;
  const std::string& attr = it->second.second;
  const auto* a = reinterpret_cast<const uint8_t*>(attr.data());
  const uint64_t size = e.size;
  uint64_t given = 0;
  auto give = [&](const uint8_t* p, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, size - given));
    given += n;
    return n == 0 || consume(p, n);
  };
  // One chunk: zlib, or stored when its first byte's low half is 0xF.
  std::vector<uint8_t> out;
  auto inflateChunk = [&](const uint8_t* p, size_t n, uint64_t limit) -> bool {
    out.clear();
    if (n == 0) return limit == 0;
    if ((p[0] & 0x0F) == 0x0F) {
      out.assign(p + 1, p + n);
      return out.size() <= limit;
    }
    out.resize(static_cast<size_t>(limit));
    uLongf length = static_cast<uLongf>(limit);
    if (uncompress(out.data(), &length, p, static_cast<uLong>(n)) != Z_OK) return false;
    out.resize(length);
    return true;
  };
  switch (e.compression) {
    case 1:  // stored in the attribute after the header
      if (!give(a + 16, attr.size() - 16)) return false;
      break;
    case 3:  // one zlib stream (or stored) in the attribute
      if (size > kMaxChunkBytes || !inflateChunk(a + 16, attr.size() - 16, size) || !give(out.data(), out.size()))
        return false;
      break;
    case 4: {  // 64 KiB chunks in the resource fork, behind a resource header and a table
      // Read piece by piece: the header, the table, then each chunk.
      HfsFork data, resource;
      if (!forksOf(e, &data, &resource)) return false;
      const uint64_t rsize = resource.logicalSize;
      if (rsize < 260 || rsize > uint64_t{totalBlocks} * blockSize) return false;
      uint64_t missing = 0;
      const std::vector<Run> runs = runsOf(resource, e.cnid, 0xFF, &missing);
      if (missing != 0) return false;
      uint8_t head[8];
      if (!readFile(runs, 0, head, 4)) return false;
      const uint64_t dataOffset = be32(head);
      if (dataOffset + 8 > rsize || !readFile(runs, dataOffset + 4, head, 4)) return false;
      const uint64_t base = dataOffset + 4;  // chunk offsets count from here
      const uint32_t chunks = le32(head);
      if (uint64_t{chunks} * 8 + 4 > rsize - base || uint64_t{chunks} * kMaxChunkBytes < size) return false;
      std::vector<uint8_t> table(size_t{chunks} * 8);
      if (!table.empty() && !readFile(runs, base + 4, table.data(), table.size())) return false;
      std::vector<uint8_t> chunk;
      // The chunks follow the table one after another: each starts where
      // the one before ended or later, so that no stretch of the fork is
      // read twice and what a file gives is bounded by its fork.
      uint64_t next = 4 + uint64_t{chunks} * 8;
      for (uint32_t k = 0; k < chunks && given < size; ++k) {
        if (stopRequested) return false;
        const uint64_t offset = le32(table.data() + 8 * k), length = le32(table.data() + 8 * k + 4);
        // A chunk never takes much more room than the 64 KiB it holds.
        if (length > 2 * kMaxChunkBytes || offset < next || offset + length > rsize - base) return false;
        next = offset + length;
        chunk.resize(static_cast<size_t>(length));
        if (length > 0 && !readFile(runs, base + offset, chunk.data(), chunk.size())) return false;
        if (!inflateChunk(chunk.data(), chunk.size(), std::min<uint64_t>(kMaxChunkBytes, size - given))) return false;
        if (!give(out.data(), out.size())) return false;
      }
      break;
    }
    default:  // other methods (LZVN, LZFSE) are not read
      return false;
  }
  return given == size;
}

bool HFSP::readContent(int64_t index, const std::function<bool(const uint8_t*, size_t)>& consume) {
  const HfsCatalogEntry* e = contentEntry(index);
  if (!e || e->isFolder()) return false;
  if (e->compression != 0) return readCompressed(*e, consume);
  if (e->size == 0) return true;
  HfsFork data, resource;
  if (!forksOf(*e, &data, &resource)) return false;
  return readFork(*e, data, 0, e->size, consume);
}

std::vector<std::string> hfsDetailTexts(const HfsCatalogEntry& e) {
  static const std::pair<uint16_t, const char*> kLetters[] = {
      {0x40, "-Owner:X"}, {0x80, "-Owner:W"}, {0x100, "-Owner:R"}, {0x1, "-OX"}, {0x2, "-OW"},
      {0x4, "-OR"},       {0x8, "-GX"},       {0x10, "-GW"},       {0x20, "-GR"}};
  std::string permissions;
  for (const auto& [bit, text] : kLetters)
    if (e.fileMode & bit) permissions += text;
  return {dateText(e.createDate), dateText(e.accessDate), dateText(e.contentModDate), permissions};
}

HostTime hfsHostTime(uint32_t date) {
  HostTime h;
  if (date == 0) return h;
  h.seconds = static_cast<int64_t>(date) - kHfsEpochToUnix;
  h.valid = true;
  return h;
}

HostTimes hfsHostTimes(const HfsCatalogEntry& e) {
  HostTimes t;
  t.accessed = hfsHostTime(e.accessDate);
  t.modified = hfsHostTime(e.contentModDate);
  return t;
}

}  // namespace qm
