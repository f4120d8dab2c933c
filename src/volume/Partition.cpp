#include "volume/Partition.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "volume/BootRecords.h"

namespace qm {
namespace {

constexpr uint64_t kSector = 512;

// What the GPT path and the sector search say when they meet a FAT or exFAT
// boot sector.
const char* searchFoundText(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::Fat32: return "found FAT 32...";
    case VolumeKind::Fat16: return "found FAT 16...";
    case VolumeKind::Fat12: return "found FAT 12...";
    default: return "found FAT 64...";
  }
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Reads count sectors from sector on; false when any of them cannot be read.
bool readSectors(readWriteInterface& reader, uint64_t sector, uint8_t* buffer, uint64_t count) {
  uint64_t position = 0;
  if (!mulFits(sector, kSector, &position) || !reader.seekTo(position)) return false;
  return reader.readBytes(buffer, count * kSector);
}

// A GPT partition name: up to 36 UTF-16LE code units, to UTF-8.
std::string utf16Name(const uint8_t* p, size_t units) { return utf8FromUtf16(utf16Field(p, units)); }

// The Apple HFS+ partition type, 48465300-0000-11AA-AA11-00306543ECAC, as
// stored.
const uint8_t kAppleHfsPlus[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                   0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
// The GPT type of the Microsoft reserved partition, E3C9E316-0B5C-4DB8-817D-F92DF00215AE.
const uint8_t kMicrosoftReserved[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                        0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

struct GptHeader {
  uint64_t alternateLba = 0;
  uint64_t entryLba = 0;
  uint32_t entryCount = 0;
  uint32_t entrySize = 0;
};

enum class GptHeaderState { Missing, Unusable, Usable };

// Reads the GPT header at lba.
GptHeaderState readGptHeader(readWriteInterface& reader, uint64_t lba, uint64_t diskSectors, GptHeader* h) {
  uint8_t s[kSector];
  if (!readSectors(reader, lba, s, 1) || std::memcmp(s, "EFI PART", 8) != 0) return GptHeaderState::Missing;
  h->alternateLba = le64(s + 32);  // where the other copy of the header is
  h->entryLba = le64(s + 72);      // first sector of the partition entry array
  h->entryCount = le32(s + 80);    // number of entries
  h->entrySize = le32(s + 84);     // bytes per entry
  const bool usable = h->entryLba >= 1 && h->entryLba < diskSectors && h->entrySize >= 128 &&
                      h->entrySize <= 4096 && h->entrySize % 8 == 0 && h->entryCount > 0;
  return usable ? GptHeaderState::Usable : GptHeaderState::Unusable;
}

// Where the copy of a boot sector lies, in 512-byte sectors after the
// sector itself, and how many of its first bytes (jump, name, parameter
// block) the copy repeats; distance 0 for kinds that keep no copy found by
// the search. NTFS keeps its copy right after the last sector its total
// counts, FAT32 in the reserved sector BkBootSec names, exFAT 12 sectors in.
struct BootCopy {
  uint64_t distance = 0;
  size_t compared = 0;
};

BootCopy bootCopy(const uint8_t* s, const BootRecord& r) {
  BootCopy c;
  switch (r.kind) {
    case VolumeKind::Ntfs:
      c.distance = r.sizeBytes / kSector;
      c.compared = 84;  // up to the serial number and checksum
      break;
    case VolumeKind::Fat32: {
      FatLayout l;
      const uint16_t backup = le16(s + 50);  // BkBootSec
      if (readFatLayout(s, &l) && backup != 0 && backup < l.reservedSectors) {
        c.distance = uint64_t{backup} * l.bytesPerSector / kSector;
        c.compared = 90;  // up to the file system type
      }
      break;
    }
    case VolumeKind::ExFat:
      c.distance = uint64_t{12} << (s[108] - 9);
      c.compared = 106;  // the volume flags and use percentage may differ
      break;
    default:
      break;
  }
  return c;
}

// Whether sector at holds the boot sector s again (its first `compared`
// bytes), another boot sector, or none.
enum class Copy { Same, Other, None };
Copy bootSectorAt(readWriteInterface& reader, uint64_t at, const uint8_t* s, size_t compared) {
  uint8_t other[kSector];
  if (!readSectors(reader, at, other, 1)) return Copy::None;
  if (std::memcmp(other, s, compared) == 0) return Copy::Same;
  return recogniseBootSector(other).kind != VolumeKind::None ? Copy::Other : Copy::None;
}

// Whether a volume with boot sector s that starts at sector start has its
// first structure where the boot sector puts it: NTFS the MFT or its mirror
// (a record starts with "FILE"), FAT32 and exFAT the first FAT (the media
// byte and end marks).
bool structuresAt(readWriteInterface& reader, const uint8_t* s, VolumeKind kind, uint64_t start) {
  uint8_t got[kSector];
  auto sectorAt = [&](uint64_t byteOffset) {
    uint64_t at = 0;
    return addFits(start, byteOffset / kSector, &at) && readSectors(reader, at, got, 1);
  };
  const uint64_t bps = le16(s + 11);
  switch (kind) {
    case VolumeKind::Ntfs: {
      const uint8_t spc = s[13];
      if (spc > 0x80 && 256 - spc > 16) return false;
      const uint64_t clusterBytes = (spc <= 0x80 ? uint64_t{spc} : uint64_t{1} << (256 - spc)) * bps;
      for (const uint64_t lcn : {le64(s + 48), le64(s + 56)}) {  // the MFT, its mirror
        uint64_t offset = 0;
        if (mulFits(lcn, clusterBytes, &offset) && sectorAt(offset) && std::memcmp(got, "FILE", 4) == 0) return true;
      }
      return false;
    }
    case VolumeKind::Fat32:
      return sectorAt(uint64_t{le16(s + 14)} * bps) && got[0] == s[21] && got[1] == 0xFF && got[2] == 0xFF &&
             (got[3] & 0x0F) == 0x0F;
    case VolumeKind::ExFat: {
      static const uint8_t marks[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      return sectorAt(uint64_t{le32(s + 80)} << s[108]) && std::memcmp(got, marks, sizeof marks) == 0;
    }
    default:
      return false;
  }
}

}  // namespace

bool Partition::placeVolume(const uint8_t* s, uint64_t sector, const BootRecord& r, uint64_t* start) {
  *start = sector;
  const BootCopy copy = bootCopy(s, r);
  if (copy.distance == 0 || scanReader == nullptr) return true;
  readWriteInterface& reader = *scanReader;
  if (sector < copy.distance) return true;
  const uint64_t copyStart = sector - copy.distance;
  switch (bootSectorAt(reader, copyStart, s, copy.compared)) {
    case Copy::Same:
      // The copy of a volume whose own boot sector is there: that one is
      // (or, when the search began after it, was) the volume's row.
      return false;
    case Copy::Other:
      // Where a copy's volume would start lies another boot sector.
      return true;
    case Copy::None:
      break;
  }
  // A boot sector whose copy follows it is the volume's own.
  if (bootSectorAt(reader, sector + copy.distance, s, copy.compared) == Copy::Same) return true;
  // Either the volume's first sector or its backup is lost: the volume
  // starts where its structures are.
  if (structuresAt(reader, s, r.kind, copyStart) && !structuresAt(reader, s, r.kind, sector)) *start = copyStart;
  return true;
}

Partition::Partition(ProgressSink& sink_, VolumeObserver* observer_) : sink(sink_), observer(observer_) {}

Partition::MbrEntry Partition::mbrEntry(const uint8_t* table, int index) {
  const uint8_t* e = table + 446 + 16 * index;
  MbrEntry m;
  m.type = e[4];          // partition type
  m.first = le32(e + 8);  // first sector, relative to the table's base
  m.count = le32(e + 12); // sectors
  return m;
}

bool Partition::isExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool Partition::isExFatBootSector(readWriteInterface& reader, uint64_t sector) {
  uint8_t s[kSector];
  return readSectors(reader, sector, s, 1) && recogniseExFat(s).kind == VolumeKind::ExFat;
}

bool Partition::isHfsPlusVolume(readWriteInterface& reader, uint64_t sector) {
  uint8_t s[kSector];
  return sector <= UINT64_MAX - 2 && readSectors(reader, sector + 2, s, 1) &&
         recogniseHfsPlus(s).kind == VolumeKind::HfsPlus;
}

bool Partition::add(const std::string& fileSystem, const std::string& sizeText, uint64_t startSector,
                    uint64_t sectorCount) {
  if (volumes.size() >= kMaxVolumes) {
    if (!limitReached) sink.status(formatText("stopped after %zu volumes", kMaxVolumes));
    limitReached = true;
    return false;
  }
  VolumeEntry entry;
  entry.fileSystem = fileSystem;
  entry.volumeNumber = std::to_string(volumeCounter++);
  entry.sizeMbText = sizeText;
  entry.startSector = startSector;
  entry.sectorCount = sectorCount;
  volumes.push_back(entry);
  if (observer) observer->volumeFound(entry);
  return true;
}

void Partition::standardScan(readWriteInterface& reader) {
  reader.baseOffset = 0;
  diskSectors = reader.diskSectors();
  volumeCounter = 0;
  ntfsCounter = 0;
  limitReached = false;
  gptRead = false;
  unprotectedGpt = false;
  uint8_t first[2 * kSector];
  const bool read = readSectors(reader, 0, first, 2);
  // A protective MBR (or a hybrid one, whose other entries copy some of the
  // GPT's) stands for the GPT, which is the table that holds.
  if (read && (gptMode || protectsGpt(first))) {
    if (!gptMode) sink.status("the MBR protects a GPT: reading the GPT");
    gptRead = gptScan(reader);
    return;
  }
  GptHeader h;
  if (read && readGptHeader(reader, 1, diskSectors, &h) == GptHeaderState::Usable) {
    // Left by an earlier partitioning, or an MBR written over a GPT disk:
    // the MBR is what is read, and the GPT is there to be read on request.
    unprotectedGpt = true;
    sink.status("sector 1 holds a GPT header that the MBR does not protect; reading the MBR");
  }
  mbrScan(reader);
}

bool Partition::protectsGpt(const uint8_t* sector) {
  for (int i = 0; i < 4; ++i)
    if (mbrEntry(sector, i).type == 0xEE) return true;
  return false;
}

bool Partition::gptScan(readWriteInterface& reader) {
  // The primary header, else a backup: where the primary says it is, at the
  // end of the protective MBR partition, or in the disk's last sector.
  std::vector<uint64_t> places = {1};
  uint8_t mbr[kSector];
  if (readSectors(reader, 0, mbr, 1)) {
    for (int i = 0; i < 4; ++i) {
      const MbrEntry e = mbrEntry(mbr, i);
      if (e.type == 0xEE && e.count != 0) places.push_back(uint64_t{e.first} + e.count - 1);
    }
  }
  places.push_back(diskSectors - 1);
  std::set<uint64_t> tried;
  bool sawHeader = false;
  GptHeader h;
  std::vector<uint8_t> table;
  uint64_t count = 0;
  for (size_t k = 0; k < places.size() && table.empty(); ++k) {
    const uint64_t lba = places[k];
    if (lba < 1 || lba >= diskSectors || !tried.insert(lba).second) continue;
    const GptHeaderState state = readGptHeader(reader, lba, diskSectors, &h);
    if (state == GptHeaderState::Missing) continue;
    sawHeader = true;
    if (k == 0) places.insert(places.begin() + 1, h.alternateLba);
    if (state == GptHeaderState::Unusable) continue;
    // Only entries inside the disk, and not more than a sane table holds.
    count = std::min<uint64_t>(h.entryCount, kMaxGptEntries);
    const uint64_t room = std::min<uint64_t>(diskSectors - h.entryLba, kMaxGptEntries * 8);  // sectors
    count = std::min<uint64_t>(count, room * kSector / h.entrySize);
    table.assign(static_cast<size_t>((count * h.entrySize + kSector - 1) / kSector * kSector), 0);
    if (table.empty() || !readSectors(reader, h.entryLba, table.data(), table.size() / kSector)) table.clear();
  }
  if (table.empty()) {
    sink.status(sawHeader ? "no usable GPT header found; reading the MBR" : "no GPT header found; reading the MBR");
    mbrScan(reader);
    return false;
  }

  uint8_t boot[kSector];
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = table.data() + i * h.entrySize;
    if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; })) continue;  // unused entry
    const uint64_t firstLba = le64(e + 32);
    const uint64_t lastLba = le64(e + 40);
    const std::string name = utf16Name(e + 56, std::min<size_t>(36, (h.entrySize - 56) / 2));
    if (name == "Microsoft reserved partition" || std::memcmp(e, kMicrosoftReserved, 16) == 0) continue;
    if (lastLba < firstLba) {
      sink.status(formatText("partition %" PRIu64 " ends before it starts", i + 1));
      continue;
    }
    if (firstLba >= diskSectors) {
      sink.status(formatText("partition %" PRIu64 " lies outside the disk", i + 1));
      continue;
    }
    if (!readSectors(reader, firstLba, boot, 1)) {
      // Listed all the same (a cut image still holds the table): what it
      // holds cannot be told, and why is said.
      add(name.empty() ? "Unknown" : name, formatText("%" PRIu64, (lastLba - firstLba) / 2048), firstLba,
          std::min(lastLba, diskSectors - 1) - firstLba + 1);
      sink.status(formatText("partition %" PRIu64 " cannot be read: ", i + 1) +
                  (reader.lastError().empty() ? std::string("a read error") : reader.lastError()));
      if (stopRequested || limitReached) return true;
      continue;
    }
    const size_t before = volumes.size();

    BootRecord r = recogniseBootSector(boot);
    // An exFAT volume whose boot sector is gone keeps a copy at its sector 12.
    if (r.kind == VolumeKind::None && firstLba + 12 <= lastLba && readSectors(reader, firstLba + 12, boot, 1)) {
      r = recogniseExFat(boot);
      if (r.kind != VolumeKind::None) sink.status("the exFAT boot sector is damaged: its backup names the volume");
    }
    const uint64_t mb = r.sizeBytes >> 20;
    // The partition's length as the table gives it (never past the disk).
    const uint64_t gptSectors = std::min(lastLba, diskSectors - 1) - firstLba + 1;
    switch (r.kind) {
      case VolumeKind::Ntfs:
        if (mb > 0) {
          add("NTFS", formatText("%" PRIu64 "   MB", mb), firstLba, gptSectors);
          ++ntfsCounter;
          sink.status(formatText("found NTFS %" PRIu64 "...", ntfsCounter));
        } else {
          ++volumeCounter;
        }
        break;
      case VolumeKind::Fat12:
      case VolumeKind::Fat16:
      case VolumeKind::Fat32:
      case VolumeKind::ExFat:
        sink.status(searchFoundText(r.kind));
        if (mb > 0) add(volumeKindName(r.kind), formatText("%" PRIu64 "  MB", mb), firstLba, gptSectors);
        break;
      default: {
        uint8_t third[kSector];
        const bool haveThird = readSectors(reader, firstLba + 2, third, 1);
        const BootRecord ext = haveThird ? recogniseExt(third) : BootRecord{};
        if (ext.kind == VolumeKind::Ext && (ext.sizeBytes >> 20) > 0) {
          sink.status("found extX...");
          add("extX", formatText("%" PRIu64 "  MB", ext.sizeBytes >> 20), firstLba, gptSectors);
        } else {
          // An Apple HFS+ partition keeps its name when its volume header is
          // damaged: the parser reads the alternate copy, or scans.
          const bool hfs = (haveThird && recogniseHfsPlus(third).kind == VolumeKind::HfsPlus) ||
                           std::memcmp(e, kAppleHfsPlus, 16) == 0;
          add(hfs ? "HFS+" : name.empty() ? "Unknown" : name, formatText("%" PRIu64, (lastLba - firstLba) / 2048),
              firstLba, gptSectors);
        }
      }
    }
    if (volumes.size() > before && lastLba >= diskSectors)
      sink.status(formatText("partition %" PRIu64 " runs past the end of the disk", i + 1));
    if (stopRequested || limitReached) return true;
  }
  return true;
}

void Partition::mbrScan(readWriteInterface& reader) {
  uint8_t mbr[kSector];
  if (!readSectors(reader, 0, mbr, 1)) return;
  // A disk without a partition table: the volume starts at sector 0 (a boot
  // sector there, or, when sector 0 is no MBR, an ext or HFS+ volume).
  BootRecord whole = recogniseBootSector(mbr);
  if (whole.kind == VolumeKind::None && !(mbr[510] == 0x55 && mbr[511] == 0xAA)) whole = recogniseVolume(reader, 0);
  if (whole.kind != VolumeKind::None) {
    sink.status("no partition table: the disk holds one volume");
    add(volumeKindName(whole.kind), formatText("%" PRIu64 "   MB", diskSectors / 2048), 0);
    return;
  }
  // No table and no boot sector, but a FAT a few sectors in: a FAT volume
  // (a floppy, typically) whose boot sector was lost.
  if (!(mbr[510] == 0x55 && mbr[511] == 0xAA)) {
    uint8_t s[kSector];
    for (uint64_t sector = 1; sector < 64 && sector < diskSectors; ++sector) {
      if (!readSectors(reader, sector, s, 1) || s[0] < 0xF0 || s[1] != 0xFF || s[2] != 0xFF) continue;
      const bool fat32 = s[3] == 0x0F && s[7] >= 0x0F && s[4] == 0xFF && s[5] == 0xFF && s[6] == 0xFF;
      const char* name = fat32 ? "FAT32" : s[3] == 0xFF ? "FAT16" : "FAT12";
      sink.status("no boot sector: a FAT at sector " + std::to_string(sector));
      add(name, formatText("%" PRIu64 "   MB", diskSectors / 2048), 0);
      return;
    }
  }
  // Every primary entry counts, also those after an empty slot or after the
  // extended partition; the logical partitions follow the primaries.
  std::vector<uint32_t> extendedBases;
  for (int i = 0; i < 4; ++i) {
    const MbrEntry e = mbrEntry(mbr, i);
    if (e.type == 0) continue;
    if (isExtended(e.type)) {
      if (e.first != 0) extendedBases.push_back(e.first);
      continue;
    }
    if (e.count != 0) addMbrVolume(reader, e, e.first, false);
  }
  // Each table sector is read once: a chain that points back into itself,
  // into the MBR or into another chain ends there.
  std::set<uint64_t> visited = {0};
  for (uint32_t base : extendedBases) {
    uint64_t relative = 0;
    for (size_t n = 0;; ++n) {
      const uint64_t record = uint64_t{base} + relative;
      if (record >= diskSectors || !visited.insert(record).second || limitReached) break;
      if (n == kMaxExtendedRecords) {
        sink.status(formatText("the chain of extended partitions is cut after %zu records", kMaxExtendedRecords));
        break;
      }
      uint8_t ebr[kSector];
      if (!readSectors(reader, record, ebr, 1)) break;
      bool linked = false;
      uint64_t next = 0;
      for (int i = 0; i < 4; ++i) {
        const MbrEntry e = mbrEntry(ebr, i);
        if (e.type == 0) continue;
        if (isExtended(e.type)) {
          if (!linked) next = e.first;
          linked = true;
          continue;
        }
        if (e.count != 0) addMbrVolume(reader, e, record + e.first, true);
      }
      if (!linked) break;
      relative = next;
    }
  }
}

BootRecord Partition::recogniseVolume(readWriteInterface& reader, uint64_t start) {
  uint8_t s[kSector];
  BootRecord r;
  if (readSectors(reader, start, s, 1)) r = recogniseBootSector(s);
  // An exFAT volume whose boot sector is gone keeps a copy at its sector 12.
  if (r.kind == VolumeKind::None && diskSectors > 12 && start < diskSectors - 12 &&
      readSectors(reader, start + 12, s, 1)) {
    r = recogniseExFat(s);
    if (r.kind != VolumeKind::None) sink.status("the exFAT boot sector is damaged: its backup names the volume");
  }
  if (r.kind == VolumeKind::None && start < diskSectors - 2 && readSectors(reader, start + 2, s, 1)) {
    r = recogniseExt(s);
    if (r.kind == VolumeKind::None) r = recogniseHfsPlus(s);
  }
  // An ext volume whose primary superblock is gone keeps a copy in group 1,
  // at the block the copy's own geometry puts it.
  for (uint64_t blockSize = 1024; r.kind == VolumeKind::None && blockSize <= 4096; blockSize *= 2) {
    const uint64_t at = (8 * blockSize + (blockSize == 1024 ? 1 : 0)) * blockSize;
    if (start + at / kSector >= diskSectors || !readSectors(reader, start + at / kSector, s, 1)) continue;
    if (le16(s + 90) != 1 || le32(s + 24) > 2 || (uint64_t{1024} << le32(s + 24)) != blockSize) continue;
    if ((uint64_t{le32(s + 32)} + le32(s + 20)) * blockSize != at) continue;
    s[90] = s[91] = 0;
    r = recogniseExt(s);
    if (r.kind != VolumeKind::None) sink.status("the ext superblock is damaged: its copy in group 1 names the volume");
  }
  return r;
}

void Partition::addMbrVolume(readWriteInterface& reader, const MbrEntry& e, uint64_t start, bool logical) {
  if (start >= diskSectors) {
    sink.status(formatText("partition at sector %" PRIu64 " lies outside the disk", start));
    return;
  }
  const std::string size = formatText("%" PRIu64 "   MB", uint64_t{e.count} / 2048);
  std::string name = "Unknown";
  std::string status = "found UNKNOWN...";
  // What the volume's own first sectors say wins over the partition type,
  // which tools and people get wrong (FAT16 in a type 0x0C partition, NTFS
  // in a hidden or Linux one).
  const VolumeKind kind = recogniseVolume(reader, start).kind;
  switch (kind) {
    case VolumeKind::Ntfs:
      name = "NTFS";
      status = logical ? std::string("found NTFS...") : formatText("found NTFS %" PRIu64 "...", ++ntfsCounter);
      break;
    case VolumeKind::ExFat:
      name = "FAT64";
      status = "found FAT64...";
      break;
    case VolumeKind::Fat12:
      name = "FAT12";
      status.clear();
      break;
    case VolumeKind::Fat16:
      name = "FAT16";
      status = "found FAT 16...";
      break;
    case VolumeKind::Fat32:
      name = "FAT32";
      status = "found FAT 32...";
      break;
    case VolumeKind::Ext:
      name = "extX";
      status = logical ? "found extx..." : "found ext2...";
      break;
    case VolumeKind::HfsPlus:
      name = "HFS+";
      status = "found HFS+...";
      break;
    case VolumeKind::None:
      // Nothing recognisable there: the partition type names it.
      switch (e.type) {
        case 0x01:
          name = "FAT12";
          status.clear();
          break;
        case 0x04:
        case 0x06:
        case 0x0E:
          name = "FAT16";
          status = "found FAT 16...";
          break;
        case 0x0B:
        case 0x0C:
          name = "FAT32";
          status = "found FAT 32...";
          break;
        case 0x07:
          name = "NTFS";
          status = logical ? std::string("found NTFS...") : formatText("found NTFS %" PRIu64 "...", ++ntfsCounter);
          break;
        case 0x42:
          if (!logical) {
            name = "NTFS";
            status = "NTFS...";
          }
          break;
        case 0x83:
          name = "extX";
          status = logical ? "found extx..." : "found ext2...";
          break;
        case 0xAF:
          // An HFS+ volume whose header is damaged.
          name = "HFS+";
          status = "found HFS+...";
          break;
        default:
          break;
      }
  }
  const uint64_t tableSectors = std::min<uint64_t>(e.count, diskSectors - start);
  if (!add(name, size, start, tableSectors)) return;
  if (!status.empty()) sink.status(status);
  if (uint64_t{e.count} > diskSectors - start)
    sink.status(formatText("partition at sector %" PRIu64 " runs past the end of the disk", start));
}

uint64_t Partition::jumpOver(uint64_t volumeStart, uint64_t volumeSectors, uint64_t sector, uint64_t after) {
  if (volumeSectors > diskSectors - volumeStart) {
    // A boot record that claims more than the disk holds is listed, but
    // jumping over it would pass over the rest of the disk.
    sink.status(formatText("the volume at sector %" PRIu64 " runs past the end of the disk", volumeStart));
    return 1;
  }
  if (!skipVolumeSize) return 1;
  return std::max<uint64_t>(volumeStart + volumeSectors + after - sector, 1);
}

uint64_t Partition::examine(const uint8_t* s, uint64_t sector) {
  // Most sectors are plain data: a boot sector starts with a jump, an HFS+
  // header with 'H', an ext superblock has its magic at 56.
  const bool jump = s[0] == 0xEB || s[0] == 0xE9;
  if (!jump && s[0] != 'H' && !(s[56] == 0x53 && s[57] == 0xEF)) return 1;
  BootRecord r = recogniseNtfs(s);
  if (r.kind == VolumeKind::Ntfs) {
    const uint64_t mb = r.sizeBytes >> 20;
    if (mb == 0) return 1;
    uint64_t start = sector;
    if (!placeVolume(s, sector, r, &start)) return 1;
    if (!add("NTFS", formatText("%" PRIu64 "   MB", mb), start)) return 1;
    ++ntfsCounter;
    sink.status(formatText("found NTFS %" PRIu64 "...", ntfsCounter));
    // The backup boot sector follows the volume's last sector.
    return jumpOver(start, r.sizeBytes / kSector, sector, 1);
  }
  r = recogniseFat(s);
  if (r.kind == VolumeKind::None) r = recogniseExFat(s);
  if (r.kind != VolumeKind::None) {
    const uint64_t mb = r.sizeBytes >> 20;
    uint64_t start = sector;
    if (!placeVolume(s, sector, r, &start)) return 1;
    sink.status(searchFoundText(r.kind));
    if (mb == 0 || !add(volumeKindName(r.kind), formatText("%" PRIu64 "  MB", mb), start)) return 1;
    return jumpOver(start, r.sizeBytes / kSector, sector, 0);
  }
  if (sector < 2) return 1;
  // HFS+ and ext keep their header two sectors into the volume.
  r = recogniseHfsPlus(s);
  if (r.kind == VolumeKind::HfsPlus) {
    const uint64_t mb = r.sizeBytes >> 20;
    if (mb < 1 || mb > 20971519) return 1;
    uint64_t start = sector - 2;
    // The alternate header lies 1024 bytes before the volume's end. A header
    // whose volume would run past the disk, or whose volume's primary
    // header is there, is that copy: the volume starts before it.
    const uint64_t sectors = r.sizeBytes / kSector;
    if (sectors >= 2 && sector + 2 >= sectors) {
      const uint64_t from = sector + 2 - sectors;
      uint8_t primary[kSector];
      const bool primaryThere = from + 2 < sector && scanReader && readSectors(*scanReader, from + 2, primary, 1) &&
                                recogniseHfsPlus(primary).kind == VolumeKind::HfsPlus &&
                                recogniseHfsPlus(primary).sizeBytes == r.sizeBytes;
      if (primaryThere || start + sectors > diskSectors) {
        for (const VolumeEntry& v : volumes)
          if (v.startSector == from && v.fileSystem == "HFS+") return 1;  // listed from its primary header
        start = from;
        if (!primaryThere) sink.status("the HFS+ volume header is damaged: its alternate copy names the volume");
      }
    }
    sink.status("found HFS+...");
    if (!add("HFS+", formatText("%" PRIu64 "  MB", mb), start)) return 1;
    return start == sector - 2 ? jumpOver(start, sectors, sector, 0) : 1;
  }
  r = recogniseExt(s);
  if (r.kind == VolumeKind::Ext) {
    const uint64_t mb = r.sizeBytes >> 20;
    if (mb == 0) return 1;
    sink.status("found extX...");
    if (!add("extX", formatText("%" PRIu64 "  MB", mb), sector - 2)) return 1;
    return jumpOver(sector - 2, r.sizeBytes / kSector, sector, 0);
  }
  return 1;
}

void Partition::advancedScan(readWriteInterface& reader) {
  if (observer) observer->filterEntriesEnabled(false);
  sink.status("Scanning partition.....");
  // The stop flag is not cleared here: a Stop given before the worker got
  // this far must count. A Partition starts with it clear.
  reader.baseOffset = 0;
  diskSectors = reader.diskSectors();
  volumeCounter = 0;
  ntfsCounter = 0;
  scanReader = &reader;
  sink.progressRange(0, 1000);

  const uint64_t first = customStartSector;
  uint64_t last = diskSectors > 0 ? diskSectors - 1 : 0;
  if (customEndSector > 0 && customEndSector < last) last = customEndSector;
  bool stopped = false;
  limitReached = false;
  nextSector = first;
  if (diskSectors > 0 && first <= last) {
    const uint64_t span = last - first + 1;
    const uint64_t chunkSectors = kChunkBytes / kSector;
    std::vector<uint8_t> buffer;  // grows to the longest stored run read, at most a chunk
    uint64_t sector = first;
    while (sector <= last && !stopped) {
      const uint64_t rest = last - sector + 1;
      const uint64_t count = std::min(chunkSectors, rest);
      uint64_t run = 0;
      uint64_t next = sector;
      if (reader.walkStatus(sector * kSector, rest * kSector, count * kSector, &run) == BlockStatus::Zero &&
          run >= kSector) {
        // Never stored, so all zeros: no boot record there. A whole chunk of
        // them is passed together with all that follow, however far that is.
        next = sector + run / kSector;
      } else {
        // Only the stored runs of the chunk are read. A part that cannot be
        // read comes back as zeros; the search goes on.
        uint64_t i = 0;
        uint64_t runStart = 0;  // the buffer holds the chunk's sectors runStart to buffered
        uint64_t buffered = 0;
        while (i < count) {
          if (stopRequested || limitReached) {
            stopped = stopRequested;
            break;
          }
          if (i >= buffered) {
            uint64_t length = 0;
            const uint64_t at = (sector + i) * kSector;
            if (reader.blockStatus(at, (count - i) * kSector, &length) == BlockStatus::Zero && length >= kSector) {
              i += length / kSector;
              continue;
            }
            const uint64_t n = std::min(count - i, std::max<uint64_t>(1, (length + kSector - 1) / kSector));
            if (buffer.size() < n * kSector) buffer.resize(static_cast<size_t>(n * kSector));
            reader.seekTo(at);
            if (!reader.readBytes(buffer.data(), n * kSector))
              sink.status(formatText("sectors %" PRIu64 " to %" PRIu64 " cannot be read", sector + i,
                                     sector + i + n - 1));
            runStart = i;
            buffered = i + n;
          }
          i = saturatingAdd(i, examine(buffer.data() + (i - runStart) * kSector, sector + i));
        }
        next = saturatingAdd(sector, i);
      }
      if (stopRequested) stopped = true;
      if (limitReached) break;
      sector = next;
      nextSector = sector;
      const uint64_t done = std::min(sector, last + 1) - first;
      sink.progressPos(static_cast<uint64_t>(static_cast<double>(done) * 1000.0 / static_cast<double>(span)));
    }
  }
  if (stopped) sink.status("Scanned Partitions");
  if (observer) observer->filterEntriesEnabled(true);
}

}  // namespace qm
