#include "fs/exfat/Fat64Class.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "common/ByteOrder.h"
#include "common/Messages.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/WriteAll.h"
#include "fs/EntryTexts.h"

namespace qm {
namespace {

constexpr size_t kMaxEntries = size_t{1} << 22;              // entries held in memory at most
constexpr uint64_t kMaxDirectoryBytes = uint64_t{64} << 20;  // exFAT allows 256 MiB; none comes near
constexpr uint64_t kFatWindow = uint64_t{64} << 10;          // the FAT is read 64 KiB at a time
constexpr uint64_t kScanChunk = uint64_t{1} << 20;           // volume scans read 1 MiB at a time
constexpr uint64_t kDataPiece = uint64_t{1} << 20;           // file data is moved 1 MiB at a time
constexpr uint32_t kLastCluster = 0xFFFFFFF6;                // the highest cluster number a FAT can name
constexpr int kMaxShift = 16;                                // clusters of up to 32 MiB

bool validDate(uint16_t d) {
  const int day = d & 0x1F, month = (d >> 5) & 0x0F, year = 1980 + ((d >> 9) & 0x7F);
  if (month < 1 || month > 12 || day < 1) return false;
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool validTime(uint16_t t) { return (t >> 11) <= 23 && ((t >> 5) & 0x3F) <= 59 && (t & 0x1F) <= 29; }

// An exFAT timestamp (the DOS date in the high half, the DOS time in the
// low half) as broken-down time; false when it names no real moment.
bool stampToTm(uint32_t stamp, std::tm* t) {
  const auto date = static_cast<uint16_t>(stamp >> 16), time = static_cast<uint16_t>(stamp & 0xFFFF);
  if (stamp == 0 || !validDate(date) || !validTime(time)) return false;
  *t = std::tm{};
  t->tm_mday = date & 0x1F;
  t->tm_mon = ((date >> 5) & 0x0F) - 1;
  t->tm_year = ((date >> 9) & 0x7F) + 80;
  t->tm_hour = time >> 11;
  t->tm_min = (time >> 5) & 0x3F;
  t->tm_sec = (time & 0x1F) * 2;
  t->tm_isdst = -1;
  return true;
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Whether a slot is a secondary entry (in use or not): type bit 6 set.
bool isSecondary(uint8_t type) { return (type & 0x40) != 0; }

uint16_t setChecksum(const uint8_t* set, size_t bytes) {
  uint16_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

// An Allocation Bitmap entry (0x81) with its reserved bytes clear.
bool soundBitmapEntry(const uint8_t* s) {
  return s[0] == 0x81 && s[1] <= 1 && allZero(s + 2, 18) && le32(s + 20) >= 2 && le64(s + 24) != 0 &&
         le64(s + 24) <= (uint64_t{1} << 29);
}

// An Up-case Table entry (0x82) with its reserved bytes clear.
bool soundUpcaseEntry(const uint8_t* s) {
  return s[0] == 0x82 && allZero(s + 1, 3) && allZero(s + 8, 12) && le32(s + 20) >= 2 && le64(s + 24) != 0 &&
         le64(s + 24) <= (uint64_t{1} << 18);
}

// Whether a sector starts an up-case table: every table maps the first 97
// characters to themselves and 'a' (0x61) to 'A'.
bool startsUpcaseTable(const uint8_t* s) {
  for (uint16_t k = 0; k < 0x61; ++k)
    if (le16(s + 2 * k) != k) return false;
  return le16(s + 2 * 0x61) == 0x41;
}

const uint8_t kFatStart[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

bool decodeFat64Set(const uint8_t* s, size_t count, bool strict, Fat64Entry* out, size_t* used) {
  *used = 1;
  if (count < 2) return false;
  const uint8_t type = s[0];
  if (type != 0x85 && type != 0x05) return false;
  const uint8_t secondaries = s[1];
  if (secondaries < 2 || secondaries > 18) return false;
  const uint16_t attributes = le16(s + 4);
  if (strict && ((attributes & 0xFFC8) != 0 || le16(s + 6) != 0 || !allZero(s + 25, 7))) return false;
  const uint8_t* st = s + 32;
  // A set is deleted as a whole: its stream extension carries the same
  // in-use bit as its File entry.
  if ((st[0] != 0xC0 && st[0] != 0x40) || (st[0] & 0x80) != (type & 0x80)) return false;
  const uint8_t flags = st[1], nameLength = st[3];
  const uint64_t valid = le64(st + 8), length = le64(st + 24);
  // A valid data length beyond the data length is damage to the set, not
  // a sign that it is none: the set is kept and read to its data length.
  if (nameLength == 0 || (flags & 0xFC) != 0) return false;
  if (strict && (st[2] != 0 || le16(st + 6) != 0 || le32(st + 16) != 0)) return false;

  // The secondaries that follow, as far as they are secondaries; the name
  // from the File Name entries among them, cut at NameLength.
  size_t have = 1;
  while (have < secondaries && 1 + have < count && isSecondary(s[32 * (1 + have)])) ++have;
  std::u16string name;
  for (size_t k = 2; k <= have && name.size() < nameLength; ++k) {
    const uint8_t* n = s + 32 * k;
    if (n[0] != 0xC1 && n[0] != 0x41) break;
    if (strict && (n[1] & 0xFC) != 0) break;
    for (int u = 0; u < 15 && name.size() < nameLength; ++u) name += static_cast<char16_t>(le16(n + 2 + 2 * u));
  }
  const size_t nul = name.find(u'\0');
  if (nul != std::u16string::npos) name.resize(nul);
  if (strict && name.empty()) return false;

  Fat64Entry e;
  e.entryType = type;
  e.secondaryCount = secondaries;
  e.attributes = attributes;
  e.createTime = le32(s + 8);
  e.modifyTime = le32(s + 12);
  e.accessTime = le32(s + 16);
  e.create10ms = s[20];
  e.modify10ms = s[21];
  e.createUtcOffset = s[22];
  e.modifyUtcOffset = s[23];
  e.accessUtcOffset = s[24];
  e.streamType = st[0];
  e.streamFlags = flags;
  e.nameLength = nameLength;
  e.validDataLength = std::min(valid, length);
  e.validPastLength = valid > length;
  e.firstCluster = le32(st + 20);
  e.dataLength = length;
  e.checksumOk = have == secondaries && le16(s + 2) == setChecksum(s, 32 * (size_t{secondaries} + 1));
  // Found by a scan, such a set is taken only when its checksum holds: it
  // was written so, not made of other bytes.
  if (strict && e.validPastLength && !e.checksumOk) return false;
  e.name = name.empty() ? std::string("_") : utf8FromUtf16(name);
  *out = std::move(e);
  *used = 1 + have;
  return true;
}

std::string fat64TimeText(uint32_t stamp, uint8_t utcOffset) {
  std::tm t;
  if (!stampToTm(stamp, &t)) return std::string();
  if (utcOffset & 0x80) {
    // The moment is known: shown in the host's time, as saved files and
    // NTFS's times are.
    const HostTime moment = fat64HostTime(stamp, 0, utcOffset);
    const auto seconds = static_cast<time_t>(moment.seconds);
    std::tm local{};
    if (moment.valid && ::localtime_r(&seconds, &local)) return entryDateTimeText(local);
  }
  return entryDateTimeText(t);
}

HostTime fat64HostTime(uint32_t stamp, uint8_t tenMs, uint8_t utcOffset) {
  HostTime out;
  std::tm t;
  if (!stampToTm(stamp, &t)) return out;
  time_t seconds = 0;
  if (utcOffset & 0x80) {
    // Seven bits, two's complement, in steps of 15 minutes.
    const int steps = (utcOffset & 0x40) ? static_cast<int>(utcOffset & 0x7F) - 128 : (utcOffset & 0x7F);
    seconds = ::timegm(&t);
    if (seconds == static_cast<time_t>(-1)) return out;
    seconds -= static_cast<time_t>(steps) * 15 * 60;
  } else {
    seconds = std::mktime(&t);
    if (seconds == static_cast<time_t>(-1)) return out;
  }
  out.valid = true;
  out.seconds = static_cast<int64_t>(seconds);
  if (tenMs <= 199) {
    out.seconds += tenMs / 100;
    out.nanos = static_cast<int32_t>(tenMs % 100) * 10000000;
  }
  return out;
}

std::vector<std::string> fat64DetailTexts(const Fat64Entry& e) {
  return {fat64TimeText(e.createTime, e.createUtcOffset), fat64TimeText(e.accessTime, e.accessUtcOffset),
          fat64TimeText(e.modifyTime, e.modifyUtcOffset),
          fatAttributeText(static_cast<uint8_t>(e.attributes & 0xFF))};
}

// The clusters of an allocation as runs of consecutive clusters: one run
// when the allocation is contiguous; the FAT chain, which ends at the end
// mark, at a free, bad or out-of-range value, at a cluster it met before,
// and after as many clusters as were asked for; or, for a deleted file
// whose chain is gone, its first cluster and the clusters after it that
// the allocation bitmap marks free.
class Fat64Class::ClusterRuns {
 public:
  ClusterRuns(Fat64Class& parser, uint32_t first, uint64_t clusters, Layout layout)
      : p(parser), cur(first), left(clusters), how(layout), skipBudget(4 * clusters + 256) {}
  bool next(uint32_t* start, uint64_t* count) {
    *count = 0;
    if (left == 0 || cur < 2 || cur - 2 >= p.clusterCount) return false;
    *start = cur;
    if (how == Layout::Contiguous) {
      *count = std::min<uint64_t>(left, uint64_t{p.clusterCount} + 2 - cur);
      left -= *count;
      cur = 0;
      return true;
    }
    if (how == Layout::FreeClusters) {
      // The first cluster is the file's whatever the bitmap says now.
      const uint64_t end = uint64_t{p.clusterCount} + 2;
      uint64_t c = cur;
      do {
        ++*count;
        --left;
        ++c;
      } while (left > 0 && c < end && !p.clusterInUse(static_cast<uint32_t>(c)));
      // Clusters in use are passed, but not without end: a file is not
      // spread that thin.
      while (left > 0 && c < end && skipBudget > 0 && p.clusterInUse(static_cast<uint32_t>(c))) {
        ++c;
        --skipBudget;
      }
      cur = left > 0 && c < end && skipBudget > 0 ? static_cast<uint32_t>(c) : 0;
      return true;
    }
    while (left > 0) {
      auto it = seen.upper_bound(cur);
      if (it != seen.begin() && std::prev(it)->second >= cur) {  // the chain came back
        cur = 0;
        break;
      }
      ++*count;
      last = cur;
      if (--left == 0) break;
      const uint32_t n = p.nextClusterOf(cur);
      if (n != cur + 1) {
        cur = n;
        break;
      }
      cur = n;
    }
    if (*count > 0) seen.emplace(*start, static_cast<uint32_t>(*start + *count - 1));
    return *count > 0;
  }
  bool complete() const { return left == 0; }
  uint32_t lastCluster() const { return last; }

 private:
  Fat64Class& p;
  uint32_t cur;
  uint64_t left;
  Layout how;
  uint64_t skipBudget;  // clusters in use that may still be passed
  uint32_t last = 0;
  std::map<uint32_t, uint32_t> seen;  // runs met so far: first → last cluster
};

void Fat64Class::status(const std::string& text) {
  if (sink) sink->status(text);
}

void Fat64Class::ensureVolumeSize() {
  volumeByteSize = volume.byteSize(reader ? reader->bytesAfterBase() : 0);
}

bool Fat64Class::attachVolume() {
  if (!reader) return false;
  reader->baseOffset = volume.startSector * 512;
  ensureVolumeSize();
  return reader->seekTo(0);
}

bool Fat64Class::readBootSector() {
  bootShift = -1;
  usedBackupBootSector = false;
  uint8_t s[512] = {};
  if (!reader || !reader->seekTo(0) || !reader->readBytes(s, sizeof s)) {
    messageBox("cant read file");
    return false;
  }
  if (useBootSector(s, 0)) return true;
  // The backup boot sector is sector 12 of the volume, in the sector size
  // it gives itself, and is checked as strictly.
  for (uint64_t sectorSize : {512, 1024, 2048, 4096}) {
    uint8_t copy[512] = {};
    if (!reader->seekTo(12 * sectorSize) || !reader->readBytes(copy, sizeof copy)) continue;
    if (useBootSector(copy, sectorSize)) {
      usedBackupBootSector = true;
      status("the boot sector is damaged: its backup copy is used");
      return true;
    }
  }
  return false;
}

bool Fat64Class::useBootSector(const uint8_t* s, uint64_t sectorSizeExpected) {
  if (std::memcmp(s + 3, "EXFAT   ", 8) != 0) return false;
  const int bytesShift = s[108], clusterShift = s[109];
  if (bytesShift < 9 || bytesShift > 12 || clusterShift > 25 - bytesShift) return false;
  const uint64_t sectorSize = uint64_t{1} << bytesShift;
  if (sectorSizeExpected != 0 && sectorSize != sectorSizeExpected) return false;
  const uint64_t fatOffset = le32(s + 80), fatLength = le32(s + 84), heapOffset = le32(s + 88);
  const uint32_t count = le32(s + 92), root = le32(s + 96);
  const uint64_t volumeLength = le64(s + 72);
  if (fatOffset == 0 || fatLength == 0 || heapOffset < fatOffset + fatLength || count == 0 || root < 2 ||
      uint64_t{root} - 2 >= count)
    return false;
  uint64_t size = volumeByteSize;
  uint64_t declared = 0;
  if (mulFits(volumeLength, sectorSize, &declared) && declared > 0) {
    // The volume's own length, unless a partition table says it ends sooner.
    if (volume.sectorCount > 0) size = std::min(size, declared);
    else size = std::min(declared, reader->bytesAfterBase());
  }
  const uint64_t fatAt = fatOffset * sectorSize, heapAt = heapOffset * sectorSize;
  const uint64_t cluster = sectorSize << clusterShift;
  if (fatAt >= size || heapAt >= size) return false;
  volumeByteSize = size;
  bytesPerSector = static_cast<uint32_t>(sectorSize);
  sectorsPerCluster = uint32_t{1} << clusterShift;
  clusterSize = cluster;
  fatByteOffset = fatAt;
  fatByteSize = std::min(fatLength * sectorSize, size - fatAt);
  heapByteOffset = heapAt;
  rootFirstCluster = root;
  deepGeometry = false;
  fatWindowValid = false;
  setClusterCount();
  clusterCount = std::min(clusterCount, count);
  bootShift = bytesShift + clusterShift - 9;
  bootHeapOffset = heapAt;
  return true;
}

void Fat64Class::setClusterCount() {
  // No more clusters than the volume holds after the heap's start and the
  // FAT has entries for.
  uint64_t n = volumeByteSize > heapByteOffset && clusterSize > 0 ? (volumeByteSize - heapByteOffset) / clusterSize : 0;
  n = std::min<uint64_t>(n, fatByteSize / 4 > 2 ? fatByteSize / 4 - 2 : 0);
  n = std::min<uint64_t>(n, kLastCluster - 1);
  clusterCount = static_cast<uint32_t>(n);
}

bool Fat64Class::clusterPosition(uint32_t cluster, uint64_t* position) const {
  if (cluster < 2 || cluster - 2 >= clusterCount || clusterSize == 0) return false;
  *position = heapByteOffset + uint64_t{cluster - 2} * clusterSize;
  return true;
}

bool Fat64Class::loadRootCluster() {
  uint64_t at = 0;
  if (!clusterPosition(rootFirstCluster, &at)) return false;
  std::vector<uint8_t> cluster(static_cast<size_t>(clusterSize));
  if (!reader->seekTo(at) || !reader->readBytes(cluster.data(), clusterSize)) return false;
  // A root folder holds the allocation bitmap's and the up-case table's
  // entries, and entry sets; a first cluster with none of them is no root
  // (overwritten, or the boot sector points elsewhere), and a walk from it
  // would find nothing.
  const size_t slots = cluster.size() / 32;
  for (size_t k = 0; k < slots; ++k) {
    const uint8_t* slot = cluster.data() + 32 * k;
    Fat64Entry set;
    size_t used = 1;
    if (soundBitmapEntry(slot) || soundUpcaseEntry(slot) || decodeFat64Set(slot, slots - k, true, &set, &used))
      return true;
  }
  return false;
}

uint32_t Fat64Class::fatValue(uint32_t cluster) {
  const uint64_t offset = uint64_t{cluster} * 4;
  if (offset + 4 > fatByteSize) return 0;
  const uint64_t start = offset / kFatWindow * kFatWindow;
  if (!fatWindowValid || start != fatWindowStart) {
    const uint64_t n = std::min<uint64_t>(kFatWindow, fatByteSize - start);
    fatWindow.assign(static_cast<size_t>(n), 0);
    fatWindowStart = start;
    fatWindowValid = true;
    // Past the disk's end the entries read as free.
    if (reader->seekTo(fatByteOffset + start)) reader->readBytes(fatWindow.data(), n);
  }
  const size_t at = static_cast<size_t>(offset - fatWindowStart);
  if (at + 4 > fatWindow.size()) return 0;
  return le32(fatWindow.data() + at);
}

uint32_t Fat64Class::nextClusterOf(uint32_t cluster) {
  if (driveFormatted || cluster < 2 || cluster - 2 >= clusterCount) return 0;
  const uint32_t next = fatValue(cluster);
  // Free (0), reserved (1), bad (0xFFFFFFF7), the end mark and clusters
  // past the last all end the chain.
  if (next < 2 || next - 2 >= clusterCount) return 0;
  return next;
}

bool Fat64Class::deletedChainIntact(uint32_t first, uint64_t needed) {
  if (needed == 0) return true;
  ClusterRuns runs(*this, first, needed, Layout::Chain);
  uint32_t start = 0;
  uint64_t count = 0;
  while (runs.next(&start, &count)) {
  }
  return runs.complete() && fatValue(runs.lastCluster()) == 0xFFFFFFFF;
}

Fat64Class::Layout Fat64Class::layoutOf(uint32_t first, uint64_t bytes, bool noFatChain, bool deleted) {
  if (driveFormatted || noFatChain) return Layout::Contiguous;
  if (!deleted) return Layout::Chain;
  // A deleted allocation's chain is followed only while the FAT still holds
  // it whole: exactly as many clusters as the data needs, then the end mark.
  if (deletedChainIntact(first, clusterSize ? ceilDiv(bytes, clusterSize) : 0)) return Layout::Chain;
  // Else it lay in the clusters from its first on, and those given to
  // something else since (the clusters of a file written in turns with it)
  // are not its own.
  return bitmapLength > 0 ? Layout::FreeClusters : Layout::Contiguous;
}

void Fat64Class::useBitmapEntry(const uint8_t* slot) {
  // The first FAT's bitmap (flags bit 0 clear), lying in consecutive clusters.
  if (slot[0] != 0x81 || (slot[1] & 1) != 0 || bitmapLength > 0) return;
  uint64_t at = 0;
  const uint64_t length = le64(slot + 24);
  if (!clusterPosition(le32(slot + 20), &at) || length == 0 || length < ceilDiv(clusterCount, 8) ||
      at + length > volumeByteSize)
    return;
  bitmapOffset = at;
  bitmapLength = length;
  bitmapWindowValid = false;
}

bool Fat64Class::clusterInUse(uint32_t cluster) {
  if (cluster < 2 || bitmapLength == 0) return false;
  const uint64_t byte = uint64_t{cluster - 2} / 8;
  if (byte >= bitmapLength) return false;
  const uint64_t start = byte / kFatWindow * kFatWindow;
  if (!bitmapWindowValid || start != bitmapWindowStart) {
    bitmapWindow.assign(static_cast<size_t>(std::min<uint64_t>(kFatWindow, bitmapLength - start)), 0);
    bitmapWindowStart = start;
    bitmapWindowValid = true;
    if (reader->seekTo(bitmapOffset + start)) reader->readBytes(bitmapWindow.data(), bitmapWindow.size());
  }
  return (bitmapWindow[static_cast<size_t>(byte - start)] >> ((cluster - 2) % 8)) & 1;
}

bool Fat64Class::readData(const Fat64Entry& e, const std::function<bool(const uint8_t*, size_t)>& consume) {
  const uint64_t size = e.dataLength;
  if (size == 0) return true;
  // No file is larger than the heap that holds it.
  if (clusterSize == 0 || size > uint64_t{clusterCount} * clusterSize) return false;
  const uint64_t stored = std::min(e.validDataLength, size);
  ClusterRuns runs(*this, e.firstCluster, ceilDiv(stored, clusterSize),
                   layoutOf(e.firstCluster, size, e.noFatChain(), e.isDeleted()));
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(stored, kDataPiece)));
  uint64_t done = 0;
  bool ok = true;
  uint32_t start = 0;
  uint64_t count = 0;
  while (done < stored && runs.next(&start, &count)) {
    uint64_t at = heapByteOffset + uint64_t{start - 2} * clusterSize;
    uint64_t inRun = std::min(count * clusterSize, stored - done);
    while (inRun > 0) {
      const uint64_t n = std::min<uint64_t>(inRun, buffer.size());
      if (!reader->seekTo(at) || !reader->readBytes(buffer.data(), n)) ok = false;
      if (!consume(buffer.data(), static_cast<size_t>(n))) return false;
      at += n;
      inRun -= n;
      done += n;
    }
  }
  if (done < stored) return false;
  // Past the valid data length the file reads as zeros.
  if (size > stored && !consume(nullptr, static_cast<size_t>(size - stored))) return false;
  return ok;
}

bool Fat64Class::writeData(const Fat64Entry& e, int fd) {
  return readData(e, [fd](const uint8_t* data, size_t n) { return data ? writeAll(fd, data, n) : writeZeros(fd, n); });
}

void Fat64Class::startEntries() {
  shortDirectories = 0;
  badChecksums = 0;
  lostFolders.clear();
  lostGroups.clear();
  lostHeads.clear();
  workEntries.clear();
  walkedClusters.clear();
  listedSets.clear();
  orphanEntry = -1;
  bitmapLength = 0;
  bitmapWindowValid = false;
  Fat64Entry root;
  root.entryType = 0x85;
  root.attributes = 0x10;
  root.name = "DUMMY ENTRY";
  workEntries.push_back(root);
}

uint32_t Fat64Class::orphanIndex() {
  if (orphanEntry < 0) {
    Fat64Entry o;
    o.entryType = 0x85;
    o.attributes = 0x10;
    o.name = "ORPHAN ENTRY";
    o.orphan = true;
    o.index = static_cast<uint32_t>(workEntries.size());
    orphanEntry = o.index;
    workEntries.push_back(o);
  }
  return static_cast<uint32_t>(orphanEntry);
}

void Fat64Class::groupLostClusters(uint64_t heap) {
  // The directory clusters that hold found sets no walk has reached, and
  // which of them belong to one lost folder: those its FAT chain links
  // (through clusters that start no set, too), and where the FAT holds
  // nothing for a cluster, the cluster after one whose every slot is used
  // (a directory fills a cluster before it takes the next).
  lostGroups.clear();
  lostHeads.clear();
  std::set<uint32_t> lost;
  for (const Fat64Entry& f : foundSets) {
    if (f.position < heap) continue;
    const uint64_t c = (f.position - heap) / clusterSize + 2;
    if (c - 2 < clusterCount && !walkedClusters.count(static_cast<uint32_t>(c))) lost.insert(static_cast<uint32_t>(c));
  }
  std::unordered_map<uint32_t, uint32_t> next;  // a lost cluster → the lost cluster that follows it
  std::unordered_set<uint32_t> followed;
  std::vector<uint8_t> cluster(static_cast<size_t>(clusterSize));
  for (uint32_t c : lost) {
    if (stopRequested) return;
    const bool chained = !driveFormatted && fatByteSize > 0;
    const uint32_t value = chained ? fatValue(c) : 0;
    uint32_t n = 0;
    if (value >= 2 && value - 2 < clusterCount) {
      // Along the chain until the next lost cluster, a few steps at most.
      uint32_t at = value;
      for (int step = 0; step < 64 && at >= 2 && at - 2 < clusterCount && at != c; ++step) {
        if (lost.count(at)) {
          n = at;
          break;
        }
        at = fatValue(at);
      }
    } else if (value == 0 && lost.count(c + 1)) {
      // No chain: the next cluster continues this one when this one is full.
      bool full = reader->seekTo(heap + uint64_t{c - 2} * clusterSize) && reader->readBytes(cluster.data(), clusterSize);
      for (size_t k = 0; full && k < cluster.size(); k += 32) full = cluster[k] != 0;
      if (full) n = c + 1;
    }
    if (n != 0 && !followed.count(n)) {
      next.emplace(c, n);
      followed.insert(n);
    }
  }
  // A group is named by its first cluster and holds the clusters that
  // follow it.
  auto startGroup = [&](uint32_t head) {
    lostHeads.push_back(head);
    uint32_t at = head;
    for (size_t steps = 0; steps <= lost.size() && !lostGroups.count(at); ++steps) {
      lostGroups.emplace(at, head);
      const auto it = next.find(at);
      if (it == next.end()) break;
      at = it->second;
    }
  };
  // Each head (a lost cluster nothing leads to) starts a group; a ring of
  // clusters leading to each other has no head, and its first starts it.
  for (uint32_t c : lost)
    if (!followed.count(c)) startGroup(c);
  for (uint32_t c : lost)
    if (!lostGroups.count(c)) startGroup(c);
}

uint32_t Fat64Class::lostFolderOf(uint64_t position, uint64_t heap) {
  // Sets whose folder is lost stay together by the directory they lay in:
  // one folder under "ORPHAN ENTRY" per group of directory clusters, so that
  // two lost folders' files do not mix.
  const uint32_t orphans = orphanIndex();
  if (position < heap || clusterSize == 0) return orphans;
  const uint64_t c = (position - heap) / clusterSize + 2;
  if (c > kLastCluster) return orphans;
  const auto group = lostGroups.find(static_cast<uint32_t>(c));
  return lostFolderAt(group == lostGroups.end() ? static_cast<uint32_t>(c) : group->second);
}

uint32_t Fat64Class::lostFolderAt(uint32_t head) {
  const uint32_t orphans = orphanIndex();
  const auto it = lostFolders.find(head);
  if (it != lostFolders.end()) return it->second;
  Fat64Entry folder;
  folder.entryType = 0x85;
  folder.attributes = 0x10;
  folder.name = formatText("LOST FOLDER AT CLUSTER %u", head);
  folder.orphan = true;
  folder.parent = orphans;
  folder.index = static_cast<uint32_t>(workEntries.size());
  workEntries.push_back(folder);
  lostFolders.emplace(head, folder.index);
  return folder.index;
}

bool Fat64Class::reparent(uint32_t child, uint32_t parent) {
  if (child == 0 || child >= workEntries.size() || parent >= workEntries.size()) return false;
  // Only what waits under "ORPHAN ENTRY" (or a lost folder there) moves.
  const uint32_t was = workEntries[child].parent;
  if (orphanEntry < 0 || was >= workEntries.size() || !workEntries[was].orphan) return false;
  // Never under itself or one of its own descendants.
  uint32_t up = parent;
  for (size_t steps = 0; steps <= workEntries.size(); ++steps) {
    if (up == child) return false;
    if (up == 0) break;
    up = workEntries[up].parent;
  }
  workEntries[child].parent = parent;
  workEntries[child].orphan = false;
  workEntries[child].inDeletedFolder = workEntries[parent].isDeleted();
  return true;
}

bool Fat64Class::readDirectory(const Directory& d, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets) {
  bytes->clear();
  offsets->clear();
  if (clusterSize == 0) return false;
  const uint64_t most = std::max<uint64_t>(kMaxDirectoryBytes / clusterSize, 1);
  // The root's length is its chain's; a folder's is its DataLength.
  const uint64_t clusters =
      d.isRoot ? most : std::min(most, std::max<uint64_t>(ceilDiv(d.dataLength, clusterSize), 1));
  const Layout layout = d.isRoot ? (driveFormatted ? Layout::Contiguous : Layout::Chain)
                                 : layoutOf(d.firstCluster, clusters * clusterSize, d.noFatChain, d.deleted);
  ClusterRuns runs(*this, d.firstCluster, clusters, layout);
  uint32_t start = 0;
  uint64_t count = 0;
  bool ended = false;
  // Whether the directory ended where it says it does: at an end mark or
  // after its length (a cluster met before is another folder's business).
  bool whole = false, unreadable = false;
  while (!ended && runs.next(&start, &count)) {
    for (uint64_t k = 0; k < count && !ended; ++k) {
      const auto c = static_cast<uint32_t>(start + k);
      // A cluster walked before (a loop, or another folder's) ends it.
      if (!walkedClusters.emplace(c, d.index).second) {
        ended = whole = true;
        break;
      }
      const uint64_t at = heapByteOffset + uint64_t{c - 2} * clusterSize;
      // A cluster the image does not store reads as zeros: the directory
      // ends there, and nothing need be read.
      uint64_t run = 0;
      if (reader->blockStatus(at, clusterSize, &run) == BlockStatus::Zero && run >= clusterSize) {
        ended = whole = true;
        break;
      }
      const size_t from = bytes->size();
      bytes->resize(from + static_cast<size_t>(clusterSize), 0);
      if (!reader->seekTo(at) || !reader->readBytes(bytes->data() + from, clusterSize)) {
        bytes->resize(from);
        ended = unreadable = true;
        break;
      }
      offsets->push_back(at);
      // A directory that ends in this cluster leaves its last slot unused
      // (type 0): no later cluster belongs to it. A slot of type 0 before
      // used ones is damage (a zeroed sector), and what follows is read.
      if ((*bytes)[bytes->size() - 32] == 0) ended = whole = true;
    }
  }
  // A live folder whose chain or image ends before its length, or whose
  // clusters cannot be read, has lost entries to damage.
  if (!whole && !d.deleted && (unreadable || (!d.isRoot && offsets->size() < clusters))) ++shortDirectories;
  return !bytes->empty();
}

void Fat64Class::parseSets(const Directory& d, const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& offsets,
                           std::vector<Directory>* found) {
  const size_t slots = bytes.size() / 32;
  bool gap = false, damaged = false;
  for (size_t i = 0; i < slots && workEntries.size() < kMaxEntries;) {
    if (bytes[i * 32] == 0) {
      // The end of the directory, or a zeroed stretch with entries after it.
      ++i;
      if (!gap) gap = true;
      continue;
    }
    if (gap && !damaged && bytes[i * 32] != 0) {
      damaged = true;
      if (!d.deleted) ++shortDirectories;
    }
    if (d.isRoot && bytes[i * 32] == 0x81) useBitmapEntry(bytes.data() + i * 32);
    Fat64Entry e;
    size_t used = 1;
    if (!decodeFat64Set(bytes.data() + i * 32, slots - i, false, &e, &used)) {
      ++i;
      continue;
    }
    const uint64_t byteAt = uint64_t{i} * 32;
    const uint64_t position = offsets[std::min<size_t>(static_cast<size_t>(byteAt / clusterSize), offsets.size() - 1)] +
                              byteAt % clusterSize;
    i += used;
    const auto listed = listedSets.find(position);
    if (listed != listedSets.end()) {
      // Listed before without its folder: it moves here.
      reparent(listed->second, d.index);
      continue;
    }
    e.parent = d.index;
    e.index = static_cast<uint32_t>(workEntries.size());
    e.position = position;
    e.inDeletedFolder = d.deleted;
    if (!e.checksumOk && !e.isDeleted()) ++badChecksums;
    // What a lost folder holds is as orphaned as the lost folder (which has
    // no set of its own, so no position).
    const Fat64Entry& holder = workEntries[d.index];
    e.orphan = holder.orphan && holder.position == 0;
    listedSets.emplace(position, e.index);
    if (e.isDirectory() && e.firstCluster >= 2)
      found->push_back({e.firstCluster, e.dataLength, e.noFatChain(), e.isDeleted(), false, e.index});
    workEntries.push_back(std::move(e));
  }
}

void Fat64Class::walk(const Directory& start) {
  std::vector<Directory> pending = {start};
  // Deleted folders are walked after every live one: a cluster a deleted
  // folder had may belong to a live folder now, and the live folder has it.
  std::vector<Directory> deletedFolders;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  while ((!pending.empty() || !deletedFolders.empty()) && !stopRequested && workEntries.size() < kMaxEntries) {
    if (pending.empty()) {
      // In the order they were met.
      pending.assign(deletedFolders.rbegin(), deletedFolders.rend());
      deletedFolders.clear();
    }
    const Directory d = pending.back();
    pending.pop_back();
    if (!readDirectory(d, &bytes, &offsets)) continue;
    // A deleted folder's first cluster may hold something else by now: it
    // is read only when it starts with an entry set.
    if (d.deleted && bytes[0] != 0x85 && bytes[0] != 0x05) continue;
    // A live folder starts with an entry set, a benign entry (GUID,
    // padding, access control) or its end; anything else was overwritten.
    if (!d.deleted && !d.isRoot && bytes[0] != 0 && bytes[0] != 0x85 && bytes[0] != 0x05 &&
        (bytes[0] < 0xA0 || bytes[0] > 0xA2))
      ++shortDirectories;
    std::vector<Directory> found;
    parseSets(d, bytes, offsets, &found);
    // Depth first, in directory order.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
      if (!it->deleted) pending.push_back(*it);
    for (const Directory& f : found)
      if (f.deleted) deletedFolders.push_back(f);
    status(formatText("found %zu entries", workEntries.size() - 1));
    if (sink) sink->progressPos(workEntries.size());
  }
}

void Fat64Class::parseRootDirectory() {
  startEntries();
  Directory root;
  root.firstCluster = rootFirstCluster;
  root.isRoot = true;
  walk(root);
}

void Fat64Class::linkEntries() {
  for (Fat64Entry& e : workEntries) e.firstChild = e.nextSibling = e.lastChild = -1;
  for (size_t i = 1; i < workEntries.size(); ++i) {
    Fat64Entry& e = workEntries[i];
    if (e.parent >= workEntries.size() || e.parent == i) e.parent = 0;
    Fat64Entry& p = workEntries[e.parent];
    if (p.firstChild < 0) p.firstChild = static_cast<int64_t>(i);
    else workEntries[static_cast<size_t>(p.lastChild)].nextSibling = static_cast<int64_t>(i);
    p.lastChild = static_cast<int64_t>(i);
  }
}

std::vector<int64_t> Fat64Class::children(int64_t index) const {
  std::vector<int64_t> out;
  if (index < 0 || index >= static_cast<int64_t>(workEntries.size())) return out;
  for (int64_t c = workEntries[static_cast<size_t>(index)].firstChild;
       c >= 0 && c < static_cast<int64_t>(workEntries.size()) && out.size() < workEntries.size();
       c = workEntries[static_cast<size_t>(c)].nextSibling)
    out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// The deep path.

void Fat64Class::scanStored(const std::function<bool(uint64_t, const uint8_t*, uint64_t)>& visit, uint64_t overlap) {
  if (sink) sink->progressRange(0, 1000);
  const uint64_t perStep = std::max<uint64_t>(volumeByteSize / 1000, 1);
  uint64_t at = 0;
  while (at + 512 <= volumeByteSize && !stopRequested) {
    uint64_t run = 0;
    const BlockStatus state = reader->walkStatus(at, volumeByteSize - at, kScanChunk, &run);
    if (state == BlockStatus::Beyond) break;
    if (state == BlockStatus::Zero && run >= 512) {
      // What the image does not store reads as zeros and holds nothing a
      // scan looks for: passed in one step, however long.
      at += run / 512 * 512;
    } else {
      uint64_t n = std::min(kScanChunk, (volumeByteSize - at) / 512 * 512);
      n = std::min(n, state == BlockStatus::Data ? (std::max<uint64_t>(run, 1) + 511) / 512 * 512 : 512);
      // A little more is read after the block, for what starts in it and
      // runs past its end; the visitor looks at what starts in the first
      // n bytes only.
      const uint64_t extra = std::min(overlap, volumeByteSize - at - n);
      // The buffer grows to what a step reads: an image that stores little
      // is scanned without a megabyte of it.
      if (scanBufferSize < n + overlap) {
        scanBufferSize = std::max(n + overlap, std::min(2 * scanBufferSize, kScanChunk + overlap));
        scanBuffer.reset(new uint8_t[static_cast<size_t>(scanBufferSize)]);
      }
      std::memset(scanBuffer.get() + n, 0, static_cast<size_t>(overlap));
      if (!reader->seekTo(at)) break;
      reader->readBytes(scanBuffer.get(), n + extra);
      if (!visit(at, scanBuffer.get(), n)) break;
      at += n;
    }
    if (sink) sink->progressPos(std::min<uint64_t>(at / perStep, 1000));
  }
  if (sink) sink->progressPos(1000);
}

int Fat64Class::findFatCandidates(int limit) {
  fatCandidates.clear();
  if (limit <= 0 || !reader) return 0;
  ensureVolumeSize();
  scanStored(
      [&](uint64_t at, const uint8_t* bytes, uint64_t n) {
        for (uint64_t k = 0; k + 512 <= n && fatCandidates.size() < static_cast<size_t>(limit); k += 512) {
          if (std::memcmp(bytes + k, kFatStart, sizeof kFatStart) != 0) continue;
          fatCandidates.push_back(at + k);
          status(formatText("found fat entry  %zu ", fatCandidates.size()));
        }
        return fatCandidates.size() < static_cast<size_t>(limit);
      },
      0);
  return static_cast<int>(fatCandidates.size());
}

int Fat64Class::findHeapCandidates(int limit) {
  heapCandidates.clear();
  if (limit <= 0 || !reader) return 0;
  ensureVolumeSize();
  static const uint8_t full[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  scanStored(
      [&](uint64_t at, const uint8_t* bytes, uint64_t n) {
        for (uint64_t k = 0; k + 512 <= n && heapCandidates.size() < static_cast<size_t>(limit); k += 512)
          if (std::memcmp(bytes + k, full, sizeof full) == 0) heapCandidates.push_back(at + k);
        return heapCandidates.size() < static_cast<size_t>(limit);
      },
      0);
  return static_cast<int>(heapCandidates.size());
}

void Fat64Class::setDeepGeometry(int shift) {
  int s = shift >= 0 ? shift : inferredShift >= 0 ? inferredShift : bootShift >= 0 ? bootShift : 3;
  s = std::clamp(s, 0, kMaxShift);
  deepGeometry = true;
  bytesPerSector = 512;
  sectorsPerCluster = uint32_t{1} << s;
  clusterSize = uint64_t{512} << s;
  ensureVolumeSize();
}

void Fat64Class::scanEntrySets() {
  ensureVolumeSize();
  foundSets.clear();
  rootMarkers.clear();
  upcaseEntries.clear();
  upcaseContents.clear();
  if (!reader) return;
  // A set takes at most 19 slots: what starts near a block's end is read on.
  constexpr uint64_t kOverlap = 1024;
  size_t reported = 0;
  scanStored(
      [&](uint64_t at, const uint8_t* bytes, uint64_t n) {
        for (uint64_t k = 0; k < n; k += 32) {
          const uint8_t* s = bytes + k;
          if (k % 512 == 0 && upcaseContents.size() < 16 && s[0] == 0 && s[2] == 1 && startsUpcaseTable(s))
            upcaseContents.push_back(at + k);
          if (s[0] == 0x81 && rootMarkers.size() < 16 && soundBitmapEntry(s)) {
            // The root holds the bitmap and the up-case table side by side.
            const uint8_t* sector = bytes + k / 512 * 512;
            bool upcase = false;
            for (int e = 0; e < 16 && !upcase; ++e) upcase = soundUpcaseEntry(sector + 32 * e);
            if (upcase) rootMarkers.push_back(at + k);
            continue;
          }
          if (s[0] == 0x82 && upcaseEntries.size() < 16 && soundUpcaseEntry(s)) {
            upcaseEntries.push_back({le32(s + 20), at + k});
            continue;
          }
          if (s[0] != 0x85 && s[0] != 0x05) continue;
          Fat64Entry e;
          size_t used = 1;
          const size_t available = static_cast<size_t>((n + kOverlap - k) / 32);
          if (!decodeFat64Set(s, available, true, &e, &used)) continue;
          e.position = at + k;
          if (foundSets.size() < kMaxEntries) foundSets.push_back(std::move(e));
          k += 32 * (used - 1);
        }
        if (foundSets.size() != reported) {
          reported = foundSets.size();
          status(formatText("found Entry %zu ", reported));
        }
        return true;
      },
      kOverlap);
}

void Fat64Class::inferDeepGeometry() {
  inferredHeap = 0;
  inferredShift = -1;
  if (!reader) return;
  if (bootShift >= 0) {
    inferredHeap = bootHeapOffset;
    inferredShift = bootShift;
  } else {
    if (foundSets.empty() && rootMarkers.empty() && upcaseContents.empty()) scanEntrySets();
    // Folders' first clusters, a sample of them spread over the volume.
    std::vector<uint32_t> folders;
    size_t folderCount = 0;
    for (const Fat64Entry& e : foundSets)
      if (e.isDirectory() && e.firstCluster >= 2) ++folderCount;
    const size_t every = std::max<size_t>(folderCount / 2048, 1);
    size_t seenFolders = 0;
    for (const Fat64Entry& e : foundSets)
      if (e.isDirectory() && e.firstCluster >= 2 && seenFolders++ % every == 0) folders.push_back(e.firstCluster);
    std::unordered_set<uint64_t> setStarts;
    for (const Fat64Entry& e : foundSets) setStarts.insert(e.position);
    std::vector<uint32_t> bitmapClusters;
    for (uint64_t m : rootMarkers) {
      uint8_t s[32] = {};
      if (reader->seekTo(m) && reader->readBytes(s, sizeof s) && bitmapClusters.size() < 4)
        bitmapClusters.push_back(le32(s + 20));
    }
    // Each guess: where the heap starts and how large a cluster is.
    std::set<std::pair<uint64_t, int>> guesses;
    for (int shift = 0; shift <= kMaxShift; ++shift) {
      const uint64_t cs = uint64_t{512} << shift;
      for (uint64_t h : heapCandidates) {
        guesses.insert({h, shift});
        for (uint32_t b : bitmapClusters)
          if (h >= uint64_t{b - 2} * cs) guesses.insert({h - uint64_t{b - 2} * cs, shift});
      }
      // The root's first cluster starts at the sector holding its bitmap
      // entry, and mkfs puts it among the first clusters of the heap.
      for (size_t m = 0; m < rootMarkers.size() && m < 4; ++m) {
        const uint64_t start = rootMarkers[m] / 512 * 512;
        for (uint64_t r = 2; r < 66 && start >= (r - 2) * cs; ++r) guesses.insert({start - (r - 2) * cs, shift});
      }
      for (size_t u = 0; u < upcaseEntries.size() && u < 4; ++u)
        for (size_t c = 0; c < upcaseContents.size() && c < 8; ++c) {
          const uint64_t before = uint64_t{upcaseEntries[u].first - 2} * cs;
          if (upcaseContents[c] >= before) guesses.insert({upcaseContents[c] - before, shift});
        }
    }
    // First how many folders' first clusters, placed by a guess, start an
    // entry set; then, among the guesses that place the most, the volume's
    // own structures where the guess puts them: the up-case table's
    // content, an allocation bitmap that marks the folders' clusters in
    // use, the root's bitmap entry at the start of a cluster.
    int64_t most = -1;
    std::vector<std::pair<uint64_t, int>> leaders;
    for (const auto& [heap, shift] : guesses) {
      if (heap % 512 != 0 || heap >= volumeByteSize) continue;
      const uint64_t cs = uint64_t{512} << shift;
      int64_t placed = 0;
      for (uint32_t f : folders) {
        const uint64_t at = heap + uint64_t{f - 2} * cs;
        if (at < volumeByteSize && setStarts.count(at)) ++placed;
      }
      if (placed > most) {
        most = placed;
        leaders.clear();
      }
      if (placed == most && leaders.size() < 64) leaders.push_back({heap, shift});
    }
    int best = -1;
    for (const auto& [heap, shift] : leaders) {
      const uint64_t cs = uint64_t{512} << shift;
      int score = 0;
      for (const auto& entry : upcaseEntries) {
        const uint64_t at = heap + uint64_t{entry.first - 2} * cs;
        if (std::find(upcaseContents.begin(), upcaseContents.end(), at) != upcaseContents.end()) {
          score += 2;
          break;
        }
      }
      for (uint32_t b : bitmapClusters) {
        const uint64_t bitmapAt = heap + uint64_t{b - 2} * cs;
        size_t marked = 0, tried = 0;
        for (size_t i = 0; i < folders.size() && tried < 256; i += std::max<size_t>(folders.size() / 256, 1), ++tried) {
          uint8_t byte = 0;
          if (reader->seekTo(bitmapAt + (folders[i] - 2) / 8) && reader->readBytes(&byte, 1) &&
              ((byte >> ((folders[i] - 2) % 8)) & 1))
            ++marked;
        }
        if (tried > 0 && marked * 10 >= tried * 9) {
          score += 2;
          break;
        }
      }
      for (uint64_t m : rootMarkers)
        if (m >= heap && (m - heap) % cs < 4 * 32) {
          score += 1;
          break;
        }
      if (score > best) {
        best = score;
        inferredHeap = heap;
        inferredShift = shift;
      }
    }
    // A guess needs folders that agree, or the volume's structures where it
    // puts them: a lone agreement of the root's place proves nothing.
    if (most <= 0 && best < 2) {
      inferredHeap = 0;
      inferredShift = -1;
    }
  }
  if (inferredShift >= 0) {
    heapCandidates.erase(std::remove(heapCandidates.begin(), heapCandidates.end(), inferredHeap), heapCandidates.end());
    heapCandidates.insert(heapCandidates.begin(), inferredHeap);
    status(formatText("the volume's structures put the cluster heap at sector %llu, clusters of %llu bytes",
                      static_cast<unsigned long long>(inferredHeap / 512),
                      static_cast<unsigned long long>(uint64_t{512} << inferredShift)));
  }
}

void Fat64Class::buildFromEntrySets(uint64_t heap, uint64_t fat) {
  if (!reader) return;
  if (!deepGeometry || clusterSize == 0) setDeepGeometry(-1);
  heapByteOffset = heap;
  fatByteOffset = fat;
  // The FAT runs up to the heap; one found after the heap gets as many
  // entries as the heap has clusters.
  const uint64_t heapClusters = volumeByteSize > heap ? (volumeByteSize - heap) / clusterSize : 0;
  if (heap > fat) fatByteSize = heap - fat;
  else fatByteSize = volumeByteSize > fat ? std::min(volumeByteSize - fat, (heapClusters + 2) * 4) : 0;
  fatWindowValid = false;
  setClusterCount();
  startEntries();

  // The root: the boot sector's when it is sound and agrees, else the
  // directory holding the allocation bitmap and up-case table entries.
  uint32_t root = 0;
  if (bootShift >= 0 && heap == bootHeapOffset && clusterSize == (uint64_t{512} << bootShift)) {
    root = rootFirstCluster;
  } else {
    for (uint64_t m : rootMarkers)
      if (m >= heap && (m - heap) / clusterSize < clusterCount) {
        root = static_cast<uint32_t>((m - heap) / clusterSize + 2);
        break;
      }
  }
  if (root >= 2) {
    Directory d;
    d.firstCluster = root;
    d.isRoot = true;
    walk(d);
  }
  // The sets the root does not reach: folders first (each walked, so that
  // what they hold comes with them), then files; each under the folder whose
  // directory clusters hold it, else under "ORPHAN ENTRY".
  auto ownerOf = [&](uint64_t position) -> int64_t {
    if (position < heap) return -1;
    const uint64_t c = (position - heap) / clusterSize + 2;
    if (c > kLastCluster) return -1;
    const auto it = walkedClusters.find(static_cast<uint32_t>(c));
    return it == walkedClusters.end() ? -1 : static_cast<int64_t>(it->second);
  };
  groupLostClusters(heap);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      // Each lost folder's clusters read as one directory (its chain, or its
      // full clusters in a row), so that sets running from one of its
      // clusters into the next are read whole.
      for (uint32_t head : lostHeads) {
        if (stopRequested || workEntries.size() >= kMaxEntries) break;
        if (walkedClusters.count(head)) continue;
        Directory d;
        d.firstCluster = head;
        uint64_t span = 0;
        for (uint32_t at = head; lostGroups.count(at) && lostGroups.at(at) == head && span < clusterCount; ++at) ++span;
        const uint32_t value = !driveFormatted && fatByteSize > 0 ? fatValue(head) : 0;
        if (value >= 2 && value - 2 < clusterCount) {
          d.isRoot = true;  // as long as its chain
        } else {
          d.noFatChain = true;
          d.dataLength = std::max<uint64_t>(span, 1) * clusterSize;
        }
        d.index = lostFolderAt(head);
        walk(d);
      }
    }
    for (const Fat64Entry& f : foundSets) {
      if (stopRequested || workEntries.size() >= kMaxEntries) break;
      if (f.isDirectory() != (pass == 0) || listedSets.count(f.position)) continue;
      const int64_t owner = ownerOf(f.position);
      const uint32_t parent = owner >= 0 ? static_cast<uint32_t>(owner) : lostFolderOf(f.position, heap);
      Fat64Entry e = f;
      e.parent = parent;
      e.index = static_cast<uint32_t>(workEntries.size());
      e.orphan = workEntries[parent].orphan;
      e.inDeletedFolder = workEntries[parent].isDeleted();
      listedSets.emplace(e.position, e.index);
      workEntries.push_back(e);
      if (pass == 0 && e.firstCluster >= 2) {
        Directory d;
        d.firstCluster = e.firstCluster;
        d.dataLength = e.dataLength;
        d.noFatChain = e.noFatChain();
        d.deleted = e.isDeleted();
        d.index = e.index;
        walk(d);
      }
    }
  }
  status(formatText("found %zu entries", workEntries.size() - 1));
}

}  // namespace qm
