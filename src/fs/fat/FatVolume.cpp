#include "fs/fat/FatVolume.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "common/WriteAll.h"
#include "fs/EntryTexts.h"

namespace qm {
namespace {

constexpr size_t kMaxEntries = size_t{1} << 23;          // entries held in memory at most
constexpr uint64_t kMaxDirectoryBytes = uint64_t{64} << 20;  // a directory is far smaller (65,536 slots = 2 MiB)
constexpr uint64_t kFatWindow = uint64_t{64} << 10;        // the FAT is read 64 KiB at a time

// Code page 437, 0x80 to 0xFF.
const char16_t kCp437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

char16_t cp437(uint8_t b) { return b < 0x80 ? static_cast<char16_t>(b) : kCp437[b - 0x80]; }

// The 13 UTF-16 units of a long-name slot, up to the first NUL (0xFFFF pads).
std::u16string longNamePiece(const uint8_t* s) {
  static const int at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::u16string piece;
  for (int k : at) {
    const char16_t c = static_cast<char16_t>(le16(s + k));
    if (c == 0 || c == 0xFFFF) break;
    piece += c;
  }
  return piece;
}

// Whether a DOS date names a day that exists: day 1 to the month's last
// day (29 February only in leap years; 2100 is none).
bool validDate(uint16_t d) {
  const int day = d & 0x1F, month = (d >> 5) & 0x0F, year = 1980 + ((d >> 9) & 0x7F);
  if (d == 0 || month < 1 || month > 12 || day < 1) return false;
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Whether a DOS time is a time of day: hours to 23, minutes to 59, seconds
// (in 2-second steps) to 58.
bool validTime(uint16_t t) { return (t >> 11) <= 23 && ((t >> 5) & 0x3F) <= 59 && (t & 0x1F) <= 29; }

// A DOS date and time as local broken-down time; false when either field
// holds no real date or time (nothing is clamped or carried over).
bool dosToTm(uint16_t date, uint16_t time, std::tm* t) {
  if (!validDate(date) || !validTime(time)) return false;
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

}  // namespace

std::string fatShortName(const uint8_t* s) {
  // Byte 0x0C: 0x08 the base, 0x10 the extension is shown in lower case.
  const uint8_t flags = s[12];
  auto part = [&](int from, int count, bool lower) {
    int end = from + count;
    while (end > from && s[end - 1] == ' ') --end;
    std::u16string out;
    for (int i = from; i < end; ++i) {
      uint8_t b = s[i];
      if (i == 0 && b == 0x05) b = 0xE5;  // a real 0xE5 first character
      if (lower && b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b - 'A' + 'a');
      out += cp437(b);
    }
    return out;
  };
  std::u16string name = part(0, 8, (flags & 0x08) != 0);
  const std::u16string ext = part(8, 3, (flags & 0x10) != 0);
  if (!ext.empty()) name += u"." + ext;
  return utf8FromUtf16(name);
}

uint8_t fatShortNameChecksum(const uint8_t* n) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + n[i]);
  return sum;
}

std::string fatDateTimeText(uint16_t date, uint16_t time) {
  std::tm t;
  return dosToTm(date, time, &t) ? entryDateTimeText(t) : std::string();
}

std::string fatDateText(uint16_t date) {
  std::tm t;
  if (!dosToTm(date, 0, &t)) return std::string();
  return formatText("%02d/%02d/%d ", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900);
}

HostTime fatHostTime(uint16_t date, uint16_t time) {
  HostTime out;
  std::tm t;
  if (!dosToTm(date, time, &t)) return out;
  const time_t seconds = std::mktime(&t);
  if (seconds == static_cast<time_t>(-1)) return out;
  out.valid = true;
  out.seconds = static_cast<int64_t>(seconds);
  return out;
}

std::vector<std::string> fatDetailTexts(const FatEntry& e) {
  return {fatDateTimeText(e.createDate, e.createTime), fatDateText(e.accessDate),
          fatDateTimeText(e.modifyDate, e.modifyTime), fatAttributeText(e.attributes)};
}

void FatVolume::status(const std::string& text) {
  if (sink) sink->status(text);
}

bool FatVolume::attachVolume() {
  if (!reader) return false;
  reader->baseOffset = volume.startSector * 512;
  return reader->seekTo(0);
}

bool FatVolume::readBootSector() {
  uint8_t s[512] = {};
  if (!reader->seekTo(0) || !reader->readBytes(s, sizeof s)) return false;
  if (useBootSector(s)) return true;
  // FAT32 keeps a copy of its boot sector at sector 6 (BkBootSec). It stands
  // in only when sector 0 is no boot sector at all, and is checked as the
  // primary is; it names its own place, in sectors of the size it gives.
  if (!acceptsKind(VolumeKind::Fat32) || recogniseBootSector(s).kind != VolumeKind::None) return false;
  for (uint64_t sectorSize : {512, 1024, 2048, 4096}) {
    uint8_t copy[512] = {};
    if (!reader->seekTo(6 * sectorSize) || !reader->readBytes(copy, sizeof copy)) continue;
    if (le16(copy + 11) != sectorSize || le16(copy + 0x32) != 6) continue;
    if (useBootSector(copy)) {
      status("the boot sector is damaged: its backup copy is used");
      return true;
    }
  }
  return false;
}

bool FatVolume::useBootSector(const uint8_t* s) {
  FatLayout l;
  if (!readFatLayout(s, &l) || !acceptsKind(l.kind)) return false;
  layout = l;
  bytesPerSector = l.bytesPerSector;
  sectorsPerCluster = l.sectorsPerCluster;
  clusterSize = uint64_t{bytesPerSector} * sectorsPerCluster;
  fatByteOffset = uint64_t{l.reservedSectors} * bytesPerSector;
  fatByteSize = l.sectorsPerFat * bytesPerSector;
  rootDirOffset = fatByteOffset + uint64_t{l.fatCount} * fatByteSize;
  rootDirSize = uint64_t{l.rootEntries} * 32;
  dataStart = rootDirOffset + (rootDirSize + bytesPerSector - 1) / bytesPerSector * bytesPerSector;
  fatBits = l.kind == VolumeKind::Fat12 ? 12 : l.kind == VolumeKind::Fat32 ? 32 : 16;
  rootCluster = fatBits == 32 ? le32(s + 0x2C) : 0;
  // The volume ends where the disk does, whatever the boot sector declares.
  volumeByteSize = std::min<uint64_t>(l.totalSectors * bytesPerSector, reader->bytesAfterBase());
  // The FAT describes no more clusters than it has room for, and the volume
  // holds no more than fit in it.
  const uint64_t fatEntries = fatBits == 12 ? fatByteSize * 2 / 3 : fatByteSize / (fatBits / 8);
  if (fatEntries < 2) return false;
  layout.clusterCount = std::min<uint64_t>(layout.clusterCount, fatEntries - 2);
  layout.clusterCount =
      std::min<uint64_t>(layout.clusterCount, volumeByteSize > dataStart ? (volumeByteSize - dataStart) / clusterSize : 0);
  layout.clusterCount = std::min<uint64_t>(layout.clusterCount, 0x0FFFFFF5);
  fatWindowValid = false;
  return true;
}

bool FatVolume::clusterPosition(uint32_t cluster, uint64_t* position) const {
  if (cluster < 2 || cluster - 2 >= layout.clusterCount || clusterSize == 0) return false;
  *position = dataStart + uint64_t{cluster - 2} * clusterSize;
  return true;
}

bool FatVolume::loadFatWindow(uint64_t offset) {
  // Windows start on multiples of the window size, one entry's worth of
  // bytes more is read so that a FAT12 entry never straddles two windows.
  const uint64_t start = offset / kFatWindow * kFatWindow;
  if (fatWindowValid && start == fatWindowStart) return true;
  const uint64_t n = std::min<uint64_t>(kFatWindow + 4, fatByteSize - start);
  fatWindow.resize(static_cast<size_t>(n));
  fatWindowStart = start;
  fatWindowValid = true;
  if (reader->seekTo(fatByteOffset + start)) return reader->readBytes(fatWindow.data(), n);
  std::fill(fatWindow.begin(), fatWindow.end(), 0);  // past the disk's end: free entries
  return false;
}

uint32_t FatVolume::fatValue(uint32_t cluster) {
  uint64_t offset = 0, width = 0;
  if (fatBits == 12) {
    offset = uint64_t{cluster} * 3 / 2;
    width = 2;
  } else {
    width = fatBits / 8;
    offset = uint64_t{cluster} * width;
  }
  if (offset + width > fatByteSize) return 0;
  loadFatWindow(offset);
  const size_t at = static_cast<size_t>(offset - fatWindowStart);
  if (at + width > fatWindow.size()) return 0;
  const uint8_t* p = fatWindow.data() + at;
  if (fatBits == 12) {
    const uint16_t v = le16(p);
    return (cluster & 1) ? v >> 4 : v & 0x0FFF;
  }
  return fatBits == 16 ? le16(p) : le32(p) & 0x0FFFFFFF;
}

uint32_t FatVolume::nextClusterOf(uint32_t cluster) {
  if (driveFormatted || cluster < 2 || cluster - 2 >= layout.clusterCount) return 0;
  const uint32_t next = fatValue(cluster);
  // Free (0), reserved (1), bad and end marks, and clusters past the end
  // all end the chain.
  if (next < 2 || next - 2 >= layout.clusterCount) return 0;
  return next;
}

bool FatVolume::readDirectory(const Directory& d, std::vector<uint8_t>* bytes, std::vector<uint64_t>* offsets) {
  bytes->clear();
  offsets->clear();
  if (d.firstCluster == 0) {  // the fixed root of FAT12/16
    const uint64_t n = std::min<uint64_t>(rootDirSize, kMaxDirectoryBytes);
    bytes->assign(static_cast<size_t>(n), 0);
    offsets->push_back(rootDirOffset);
    return n > 0 && reader->seekTo(rootDirOffset) && reader->readBytes(bytes->data(), n);
  }
  // A directory's clusters in chain order; a deleted directory's chain is
  // gone, so only its first cluster is read. A cluster read before (the
  // chain came back, or another directory claims it) ends it.
  uint32_t c = d.firstCluster;
  while (c != 0 && bytes->size() + clusterSize <= kMaxDirectoryBytes) {
    uint64_t at = 0;
    if (!clusterPosition(c, &at) || !walkedClusters.insert(c).second) break;
    const size_t from = bytes->size();
    bytes->resize(from + static_cast<size_t>(clusterSize), 0);
    if (!reader->seekTo(at) || !reader->readBytes(bytes->data() + from, clusterSize)) {
      bytes->resize(from);
      break;
    }
    offsets->push_back(at);
    if (d.deleted) break;
    // A slot whose first byte is 0 ends the directory: later clusters of
    // the chain hold nothing of it.
    bool ended = false;
    for (size_t k = from; k < bytes->size() && !ended; k += 32) ended = (*bytes)[k] == 0;
    if (ended) break;
    c = nextClusterOf(c);
  }
  return !bytes->empty();
}

void FatVolume::parseSlots(const Directory& d, const std::vector<uint8_t>& bytes,
                           const std::vector<uint64_t>& offsets, std::vector<Directory>* pending) {
  // Long-name slots come before their short entry, the last piece first.
  struct LongName {
    std::vector<std::u16string> pieces;  // in disk order
    uint8_t checksum = 0;
    int expected = 0;      // for live slots: the pieces still to come
    bool deleted = false;
    bool broken = false;
    void clear() { *this = LongName{}; }
  } ln;
  const size_t perCluster = d.firstCluster == 0 ? bytes.size() : static_cast<size_t>(clusterSize);
  for (size_t at = 0; at + 32 <= bytes.size() && workEntries.size() < kMaxEntries; at += 32) {
    const uint8_t* s = bytes.data() + at;
    const uint8_t first = s[0], attr = s[11];
    if (first == 0x00) break;  // the end of the directory
    if ((attr & 0x3F) == 0x0F) {
      const bool gone = first == 0xE5;
      if (!gone && (first & 0x40)) {  // the last piece of a live name starts it
        ln.clear();
        ln.expected = first & 0x1F;
        ln.checksum = s[13];
      } else if (gone && (ln.pieces.empty() || !ln.deleted)) {
        ln.clear();
        ln.deleted = true;
        ln.checksum = s[13];
      } else if (ln.pieces.empty() || s[13] != ln.checksum ||
                 (!gone && (first & 0x1F) != ln.expected)) {
        ln.broken = true;
      }
      if (!gone) --ln.expected;
      ln.pieces.push_back(longNamePiece(s));
      continue;
    }
    // A short entry: the name, and whether the pending long name is its own.
    std::string name;
    uint8_t raw[11];
    std::memcpy(raw, s, 11);
    const bool deleted = first == 0xE5;
    if (!ln.pieces.empty() && !ln.broken && (ln.deleted || ln.expected == 0)) {
      bool matches = fatShortNameChecksum(raw) == ln.checksum;
      if (deleted && !matches) {
        // The first character was overwritten by the deletion mark: any
        // character that gives the checksum is the one it had.
        for (int c = 0x20; c < 0x100 && !matches; ++c) {
          raw[0] = static_cast<uint8_t>(c);
          matches = fatShortNameChecksum(raw) == ln.checksum;
        }
        if (!matches) raw[0] = first;
      }
      if (matches) {
        std::u16string full;
        for (auto it = ln.pieces.rbegin(); it != ln.pieces.rend(); ++it) full += *it;
        name = utf8FromUtf16(full);
      }
    }
    ln.clear();
    if (first == '.' && (attr & 0x10)) continue;  // "." and ".."
    // The volume label: an entry with the label bit that owns no cluster and
    // no size. With data it is a file hidden as a label, and listed.
    const uint32_t firstCluster = (fatBits == 32 ? uint32_t{le16(s + 20)} << 16 : 0) | le16(s + 26);
    if ((attr & 0x08) && !(attr & 0x10) && firstCluster == 0 && le32(s + 28) == 0) continue;
    if (name.empty()) {
      if (deleted) raw[0] = raw[0] == 0xE5 ? static_cast<uint8_t>('_') : raw[0];
      uint8_t shown[32];
      std::memcpy(shown, s, 32);
      std::memcpy(shown, raw, 11);
      name = fatShortName(shown);
      if (name.empty()) name = "_";
    }
    FatEntry e;
    e.attributes = attr;
    e.createTenths = s[13];
    e.createTime = le16(s + 14);
    e.createDate = le16(s + 16);
    e.accessDate = le16(s + 18);
    e.clusterHigh = fatBits == 32 ? le16(s + 20) : 0;
    e.modifyTime = le16(s + 22);
    e.modifyDate = le16(s + 24);
    e.clusterLow = le16(s + 26);
    e.size = le32(s + 28);
    e.deleted = deleted || d.deleted;
    e.name = std::move(name);
    e.parent = d.parent;
    e.index = static_cast<uint32_t>(workEntries.size());
    e.position = offsets[std::min(at / perCluster, offsets.size() - 1)] + at % perCluster;
    workEntries.push_back(e);
    if (e.isDirectory() && e.firstCluster() >= 2) pending->push_back({e.firstCluster(), e.index, e.deleted});
  }
}

void FatVolume::startEntries() {
  workEntries.clear();
  walkedClusters.clear();
  // Entry 0 stands for the root folder.
  FatEntry root;
  root.attributes = 0x10;
  root.name = "DUMMY ENTRY";
  workEntries.push_back(root);
}

void FatVolume::collectEntries() {
  startEntries();
  walk({fatBits == 32 ? rootCluster : 0, 0, false}, true);
}

void FatVolume::walk(const Directory& start, bool isRoot) {
  std::vector<Directory> pending = {start};
  // Deleted folders are walked after every live one: a cluster of a deleted
  // folder may belong to a live folder now, and the live folder has it.
  std::vector<Directory> deletedFolders;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> offsets;
  bool first = isRoot;
  while ((!pending.empty() || !deletedFolders.empty()) && !stopRequested && workEntries.size() < kMaxEntries) {
    if (pending.empty()) {
      pending.assign(deletedFolders.rbegin(), deletedFolders.rend());
      deletedFolders.clear();
    }
    const Directory d = pending.back();
    pending.pop_back();
    if (!readDirectory(d, &bytes, &offsets)) {
      first = false;
      continue;
    }
    // A sub-directory starts with its "." entry; a cluster that does not was
    // given to something else since (a deleted folder's, typically).
    if (!first && !(bytes[0] == '.' && (bytes[11] & 0x10))) continue;
    first = false;
    std::vector<Directory> found;
    parseSlots(d, bytes, offsets, &found);
    // Depth first, in directory order.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (it->deleted) deletedFolders.insert(deletedFolders.begin(), *it);
      else pending.push_back(*it);
    }
    status(formatText("found %zu entries", workEntries.size() - 1));
    if (sink) sink->progressPos(workEntries.size());
  }
}

void FatVolume::linkEntries() {
  for (FatEntry& e : workEntries) e.firstChild = e.nextSibling = e.lastChild = -1;
  for (size_t i = 1; i < workEntries.size(); ++i) {
    FatEntry& e = workEntries[i];
    if (e.parent >= workEntries.size() || e.parent == i || e.parent >= i) e.parent = 0;
    FatEntry& p = workEntries[e.parent];
    if (p.firstChild < 0) p.firstChild = static_cast<int64_t>(i);
    else workEntries[static_cast<size_t>(p.lastChild)].nextSibling = static_cast<int64_t>(i);
    p.lastChild = static_cast<int64_t>(i);
  }
}

std::vector<int64_t> FatVolume::children(int64_t index) const {
  std::vector<int64_t> out;
  if (index < 0 || index >= static_cast<int64_t>(workEntries.size())) return out;
  for (int64_t c = workEntries[static_cast<size_t>(index)].firstChild;
       c >= 0 && c < static_cast<int64_t>(workEntries.size()) && out.size() < workEntries.size();
       c = workEntries[static_cast<size_t>(c)].nextSibling)
    out.push_back(c);
  return out;
}

std::vector<uint32_t> FatVolume::clustersOf(const FatEntry& e) {
  std::vector<uint32_t> clusters;
  if (clusterSize == 0) return clusters;
  const uint64_t needed = (uint64_t{e.size} + clusterSize - 1) / clusterSize;
  uint32_t c = e.firstCluster();
  uint64_t at = 0;
  if (needed == 0 || !clusterPosition(c, &at)) return clusters;
  clusters.push_back(c);
  // A deleted file's chain was cleared, and a formatted drive's FAT is new:
  // the data is read from consecutive clusters, which is where it lies
  // unless the file was fragmented.
  const bool consecutive = e.deleted || driveFormatted;
  std::unordered_set<uint32_t> seen = {c};
  while (clusters.size() < needed) {
    const uint32_t next = consecutive ? c + 1 : nextClusterOf(c);
    if (next == 0 || !clusterPosition(next, &at) || (!consecutive && !seen.insert(next).second)) break;
    clusters.push_back(next);
    c = next;
  }
  return clusters;
}

bool FatVolume::writeData(const FatEntry& e, int fd) {
  if (e.size == 0) return true;
  const std::vector<uint32_t> clusters = clustersOf(e);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(clusterSize, e.size)));
  uint64_t left = e.size;
  bool ok = true;
  for (uint32_t c : clusters) {
    uint64_t at = 0;
    clusterPosition(c, &at);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, clusterSize));
    if (!reader->seekTo(at) || !reader->readBytes(buffer.data(), n)) ok = false;
    if (!writeAll(fd, buffer.data(), n)) return false;
    left -= n;
  }
  return ok && left == 0;
}

}  // namespace qm

namespace qm {
namespace {

// The volume is searched 64 KiB at a time (one buffer, reused); the status
// tells the place every 10 MB.
constexpr uint64_t kScanChunk = uint64_t{64} << 10;
constexpr uint64_t kStatusStep = 10485760;

// Whether sector s starts a FAT of kind bits: the media byte and the end
// marks of entries 0 and 1 (the top bits of entry 1 may hold the volume's
// clean and error flags). Media byte 0xFF is not taken: entry 0 would then
// be the end mark every chain of one cluster has, and a run of one-cluster
// files inside a FAT would pass for its start.
bool startsFat(const uint8_t* s, int bits) {
  if (s[0] < 0xF0 || s[0] == 0xFF) return false;
  if (bits == 12) return s[1] == 0xFF && s[2] == 0xFF;
  if (bits == 16) return s[1] == 0xFF && (le16(s + 2) | 0xC000) == 0xFFFF;
  return (le32(s) & 0x0FFFFFFF) == (0x0FFFFF00u | s[0]) && (le32(s + 4) | 0xFC000000u) == 0xFFFFFFFFu;
}

// Whether a slot looks like a folder's directory entry (not FAT data or
// file contents that happen to have the folder bit): a folder attribute
// without label or device bits, a short name of characters a short name
// may hold, and no size.
bool plausibleFolderEntry(const uint8_t* s) {
  const uint8_t attr = s[11];
  if (!(attr & 0x10) || (attr & 0xC8) != 0 || s[0] == 0 || s[0] == '.' || s[0] == ' ' || le32(s + 28) != 0)
    return false;
  for (int i = 0; i < 11; ++i) {
    const uint8_t b = s[i];
    if (i == 0 && (b == 0xE5 || b == 0x05)) continue;
    if (b < 0x20 || b == 0x7F || std::strchr("\"*+,/:;<=>?\\[]|", b) != nullptr) return false;
  }
  return true;
}

bool isDotEntry(const uint8_t* s, bool twoDots) {
  static const uint8_t one[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  static const uint8_t two[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  return std::memcmp(s, twoDots ? two : one, 11) == 0 && (s[11] & 0x10) != 0;
}

}  // namespace

void FatVolume::scanStored(const std::function<bool(uint64_t, const uint8_t*, uint64_t)>& visit) {
  if (sink) sink->progressRange(0, 1000);
  const uint64_t perStep = std::max<uint64_t>(volumeByteSize / 1000, 1);
  uint64_t at = 0;
  while (at + 512 <= volumeByteSize && !stopRequested) {
    uint64_t run = 0;
    const BlockStatus state = reader->walkStatus(at, volumeByteSize - at, kScanChunk, &run);
    if (state == BlockStatus::Beyond) break;
    if (state == BlockStatus::Zero && run >= 512) {
      // What the image does not store reads as zeros, which hold neither a
      // FAT nor a folder: passed in one step, however long.
      at += run / 512 * 512;
    } else {
      uint64_t n = std::min(kScanChunk, (volumeByteSize - at) / 512 * 512);
      n = std::min(n, state == BlockStatus::Data ? (std::max<uint64_t>(run, 1) + 511) / 512 * 512 : 512);
      if (scanBufferSize < n) {
        // Filled by every read before use: not cleared.
        scanBuffer.reset(new uint8_t[static_cast<size_t>(n)]);
        scanBufferSize = n;
      }
      if (!reader->seekTo(at)) break;
      reader->readBytes(scanBuffer.get(), n);
      if (!visit(at, scanBuffer.get(), n)) break;
      at += n;
    }
    if (sink) sink->progressPos(std::min<uint64_t>(at / perStep, 1000));
  }
  if (sink) sink->progressPos(1000);
}

int FatVolume::findFatCandidates(int limit) {
  if (limit <= 0) limit = 3;
  fatCandidates.clear();
  const int bits = acceptsKind(VolumeKind::Fat32) ? 32 : 16;
  ensureVolumeSize();
  scanStored([&](uint64_t at, const uint8_t* bytes, uint64_t n) {
    for (uint64_t k = 0; k + 512 <= n && fatCandidates.size() < static_cast<size_t>(limit); k += 512) {
      const uint8_t* s = bytes + k;
      if (!startsFat(s, bits) && !(bits == 16 && startsFat(s, 12))) continue;
      fatCandidates.push_back(at + k);
      status(formatText("found fat entry  %zu ", fatCandidates.size()));
    }
    return fatCandidates.size() < static_cast<size_t>(limit);
  });
  stopRequested = false;
  return static_cast<int>(fatCandidates.size());
}

void FatVolume::useFatCandidate(int64_t offset, uint32_t chosenSectorsPerCluster) {
  advancedGeometry = true;
  rootKnown = false;
  haveFat = offset >= 0;
  fatByteOffset = haveFat ? static_cast<uint64_t>(offset) : 0;
  bytesPerSector = 512;
  if (chosenSectorsPerCluster > 0 && chosenSectorsPerCluster <= 256) {
    sectorsPerCluster = chosenSectorsPerCluster;
    clusterSize = uint64_t{512} * chosenSectorsPerCluster;
  } else {
    sectorsPerCluster = 0;
    clusterSize = 0;
  }
  // The FAT's kind from its first entries.
  uint8_t s[512] = {};
  reader->seekTo(fatByteOffset);
  reader->readBytes(s, sizeof s);
  fatBits = acceptsKind(VolumeKind::Fat32) ? 32 : startsFat(s, 16) ? 16 : 12;
  fatWindowValid = false;
}

uint64_t FatVolume::votedClusterSize(const std::vector<FoundFolder>& folders, int* votesFor) {
  // Two folders met one after the other lie as many clusters apart as their
  // "." entries say; the size most pairs give wins.
  std::unordered_map<uint64_t, int> votes;
  for (size_t i = 1; i < folders.size() && i < 4096; ++i) {
    const FoundFolder& a = folders[i - 1];
    const FoundFolder& b = folders[i];
    if (b.self <= a.self || b.offset <= a.offset) continue;
    const uint64_t span = b.offset - a.offset, clusters = b.self - a.self;
    if (span % clusters != 0) continue;
    const uint64_t size = span / clusters;
    if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) ++votes[size];
  }
  int best = 0;
  uint64_t voted = 0;
  for (const auto& [size, n] : votes)
    if (n > best || (n == best && size < voted)) {
      best = n;
      voted = size;
    }
  if (votesFor) *votesFor = best;
  return voted;
}

FatVolume::FoundFolder FatVolume::folderAt(uint64_t offset, const uint8_t* s, bool* found) {
  *found = isDotEntry(s, false) && isDotEntry(s + 32, true);
  const uint32_t self = (uint32_t{le16(s + 20)} << 16 | le16(s + 26)) & 0x0FFFFFFF;
  const uint32_t parent = (uint32_t{le16(s + 52)} << 16 | le16(s + 58)) & 0x0FFFFFFF;
  *found = *found && self >= 2;
  return {offset, self, parent};
}

uint32_t FatVolume::findFolderClusterSectors() {
  folderSectorsPerCluster = 0;
  ensureVolumeSize();
  // Enough folders agreeing end the search early; a volume with few folders
  // is read to its end.
  std::vector<FoundFolder> folders;
  int votes = 0;
  uint64_t voted = 0;
  scanStored([&](uint64_t at, const uint8_t* bytes, uint64_t n) {
    const size_t before = folders.size();
    for (uint64_t k = 0; k + 512 <= n && folders.size() < 4096; k += 512) {
      bool found = false;
      const FoundFolder f = folderAt(at + k, bytes + k, &found);
      if (found) folders.push_back(f);
    }
    if (folders.size() != before) voted = votedClusterSize(folders, &votes);
    return votes < 16 && folders.size() < 4096;
  });
  stopRequested = false;
  if (voted >= 512) folderSectorsPerCluster = static_cast<uint32_t>(voted / 512);
  return folderSectorsPerCluster;
}

bool FatVolume::inferGeometry(const std::vector<FoundFolder>& folders,
                              const std::vector<std::pair<uint64_t, uint32_t>>& refs) {
  (void)refs;
  if (fatBits != 32 && haveFat && fatCandidates.size() >= 2 && fixedRootGeometry(folders)) return finishGeometry();
  if (folders.empty()) return false;
  // Each folder's "." entry names its own cluster: two of them give the
  // cluster size, and any one where cluster 2 lies. What the folders agree
  // on wins over a size chosen by hand.
  {
    int best = 0;
    const uint64_t voted = votedClusterSize(folders, &best);
    if (voted != 0 && (clusterSize == 0 || (best >= 2 && voted != clusterSize))) {
      if (clusterSize != 0) status(formatText("the folders tell a cluster of %llu bytes", static_cast<unsigned long long>(voted)));
      clusterSize = voted;
    }
    if (clusterSize == 0) clusterSize = 4096;
    sectorsPerCluster = static_cast<uint32_t>(clusterSize / 512);
  }
  std::unordered_map<uint64_t, int> starts;
  for (const FoundFolder& f : folders) {
    const uint64_t before = uint64_t{f.self - 2} * clusterSize;
    if (f.self >= 2 && f.offset >= before) ++starts[f.offset - before];
  }
  int best = 0;
  for (const auto& [start, n] : starts)
    if (n > best) {
      best = n;
      dataStart = start;
    }
  if (best == 0) return false;
  // The FAT runs up to the next copy (a candidate that starts as it does),
  // or up to the data.
  fatByteSize = haveFat && dataStart > fatByteOffset ? dataStart - fatByteOffset : 0;
  uint8_t mine[512] = {}, other[512] = {};
  reader->seekTo(fatByteOffset);
  reader->readBytes(mine, sizeof mine);
  for (uint64_t c : fatCandidates) {
    if (c <= fatByteOffset || c - fatByteOffset >= fatByteSize) continue;
    reader->seekTo(c);
    if (reader->readBytes(other, sizeof other) && std::memcmp(mine, other, sizeof mine) == 0)
      fatByteSize = c - fatByteOffset;
  }
  return finishGeometry();
}

bool FatVolume::fixedRootGeometry(const std::vector<FoundFolder>& folders) {
  // FAT12/16: the copies of the FAT follow each other, the root region
  // follows the last, and the data follows the root. The root's usual
  // sizes and the cluster sizes are tried against where the folders lie.
  const uint64_t fatSize = fatCandidates[1] - fatCandidates[0];
  const uint64_t rootStart = fatCandidates.back() + fatSize;
  if (rootStart >= volumeByteSize) return false;
  std::vector<uint64_t> sizes;
  if (clusterSize != 0) sizes.push_back(clusterSize);
  for (uint64_t s = 512; s <= 65536; s *= 2)
    if (s != clusterSize) sizes.push_back(s);
  for (uint64_t entries : {512, 224, 240, 112, 256, 1024, 2048}) {
    const uint64_t start = rootStart + entries * 32;
    for (uint64_t size : sizes) {
      if (folders.empty()) {
        if (size != (clusterSize != 0 ? clusterSize : 2048)) continue;
      } else {
        // Most of the folders must lie where this geometry puts them (a
        // stale copy of a folder inside a file may not).
        size_t tried = 0, fit = 0;
        for (size_t i = 0; i < folders.size() && i < 64; ++i, ++tried)
          if (folders[i].offset == start + uint64_t{folders[i].self - 2} * size) ++fit;
        if (fit * 2 <= tried) continue;
      }
      clusterSize = size;
      sectorsPerCluster = static_cast<uint32_t>(size / 512);
      dataStart = start;
      rootDirOffset = rootStart;
      rootDirSize = entries * 32;
      fatByteSize = fatSize;
      rootKnown = true;
      return true;
    }
  }
  return false;
}

bool FatVolume::finishGeometry() {
  // The first entries of a FAT12 whose cluster 2 holds a one-cluster chain
  // (F8 FF FF FF 0F …) read as a FAT16 start too. The kind follows from the
  // count of clusters, as it does on every volume: under 4085 is FAT12.
  if (fatBits == 16 && haveFat && clusterSize > 0 && volumeByteSize > dataStart &&
      (volumeByteSize - dataStart) / clusterSize < 4085) {
    uint8_t s[512] = {};
    if (reader->seekTo(fatByteOffset) && reader->readBytes(s, sizeof s) && startsFat(s, 12)) fatBits = 12;
  }
  const uint64_t fatEntries = fatBits == 12 ? fatByteSize * 2 / 3 : fatByteSize / static_cast<uint64_t>(fatBits / 8);
  const uint64_t dataClusters = volumeByteSize > dataStart ? (volumeByteSize - dataStart) / clusterSize : 0;
  layout.clusterCount = std::min<uint64_t>(dataClusters, fatEntries > 2 ? fatEntries - 2 : dataClusters);
  layout.clusterCount = std::min<uint64_t>(layout.clusterCount, 0x0FFFFFF5);
  if (fatByteSize == 0) driveFormatted = true;  // no FAT to follow: consecutive clusters
  return layout.clusterCount > 0;
}

void FatVolume::ensureVolumeSize() {
  // Without a boot sector the volume record's size in MB tells it, never
  // beyond what the disk holds.
  // The text is whole MB, rounded down: the part of an MB after it is the
  // volume's too.
  // A partition table or the user gives the length exactly: nothing of the
  // next volume is then taken for this one's.
  if (volumeByteSize == 0)
    volumeByteSize = volume.sectorCount > 0 && volume.sectorCount <= (kMaxDiskBytes >> 9)
                         ? volume.sectorCount * 512
                         : (volume.sizeMb() + 1) * 1048576;
  volumeByteSize = std::min(volumeByteSize, reader->bytesAfterBase());
}

void FatVolume::scanDirectoryEntries() {
  ensureVolumeSize();
  startEntries();
  // Every folder's first cluster, by its "." and ".." entries, and every
  // entry of a folder that names a cluster (to find the root by).
  std::vector<FoundFolder> folders;
  std::vector<std::pair<uint64_t, uint32_t>> refs;  // (offset of the entry, the folder cluster it names)
  scanStored([&](uint64_t at, const uint8_t* bytes, uint64_t n) {
    for (uint64_t k = 0; k + 512 <= n; k += 512) {
      const uint8_t* s = bytes + k;
      bool found = false;
      const FoundFolder f = folderAt(at + k, s, &found);
      if (found && folders.size() < kMaxEntries) folders.push_back(f);
      // Folder entries of this sector that name a cluster.
      for (uint64_t e = 0; e < 512 && refs.size() < kMaxEntries; e += 32) {
        const uint8_t* slot = s + e;
        if (!plausibleFolderEntry(slot)) continue;
        const uint32_t c = (uint32_t{le16(slot + 20)} << 16 | le16(slot + 26)) & 0x0FFFFFFF;
        if (c >= 2) refs.push_back({at + k + e, c});
      }
    }
    if (at / kStatusStep != (at + n) / kStatusStep || at + n >= volumeByteSize)
      status(formatText("currently at sector %llu of %llu", static_cast<unsigned long long>(at / 512),
                        static_cast<unsigned long long>(volumeByteSize / 512)));
    return true;
  });
  stopRequested = false;
  if (!inferGeometry(folders, refs)) return;
  if (fatBits != 32 && !rootKnown) {
    // FAT12/16 with one FAT copy: the root's fixed region ends where the
    // data starts and lies after the FAT; the first entry naming a folder
    // there tells where it begins.
    const uint64_t fatEnd = fatByteOffset + 512;
    uint64_t earliest = dataStart;
    for (const auto& [offset, cluster] : refs)
      if (offset < dataStart && offset >= fatEnd) earliest = std::min(earliest, offset);
    rootDirOffset = earliest / 512 * 512;
    rootDirSize = dataStart - rootDirOffset;
  } else if (fatBits == 32) {
    // FAT32: the root is the cluster holding entries of folders whose ".."
    // says they are top-level; its chain gives the rest of it.
    std::unordered_set<uint32_t> topLevel;
    for (const FoundFolder& f : folders)
      if (f.parent == 0) topLevel.insert(f.self);
    rootCluster = 0;
    for (const auto& [offset, cluster] : refs) {
      if (!topLevel.count(cluster) || offset < dataStart) continue;
      const uint64_t c = (offset - dataStart) / clusterSize + 2;
      if (c - 2 < layout.clusterCount) {
        rootCluster = static_cast<uint32_t>(c);
        // Walk back to the chain's first cluster when the FAT tells it.
        break;
      }
    }
  }
  if (fatBits != 32 || rootCluster != 0) walk({fatBits == 32 ? rootCluster : 0, 0, false}, true);
  // Folders the root does not reach: under "ORPHAN ENTRY", the top-most of
  // them first so that their sub-folders stay inside them.
  FatEntry orphans;
  orphans.attributes = 0x10;
  orphans.name = "ORPHAN ENTRY";
  orphans.parent = 0;
  orphans.index = static_cast<uint32_t>(workEntries.size());
  const uint32_t orphanIndex = orphans.index;
  workEntries.push_back(orphans);
  std::unordered_set<uint32_t> unreached;
  for (const FoundFolder& f : folders)
    if (!walkedClusters.count(f.self)) unreached.insert(f.self);
  for (int pass = 0; pass < 2; ++pass) {
    for (const FoundFolder& f : folders) {
      if (stopRequested || workEntries.size() >= kMaxEntries) break;
      if (walkedClusters.count(f.self)) continue;
      if (pass == 0 && unreached.count(f.parent) && f.parent != f.self) continue;  // reached from its parent
      FatEntry e;
      e.attributes = 0x10;
      e.name = formatText("FOLDER%u", f.self);
      e.clusterHigh = static_cast<uint16_t>(f.self >> 16);
      e.clusterLow = static_cast<uint16_t>(f.self & 0xFFFF);
      e.parent = orphanIndex;
      e.orphan = true;
      e.index = static_cast<uint32_t>(workEntries.size());
      e.position = f.offset;
      workEntries.push_back(e);
      walk({f.self, e.index, false}, false);
    }
  }
}

}  // namespace qm
