// Finding volumes: partition tables and the sector search, on disks made by
// sfdisk and real formatters, and on tables built byte by byte to lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "image/ByteSource.h"
#include <cinttypes>
#include "image/FileReadSeekFlat.h"
#include "image/FileReadSeekVdi.h"
#include "image/FileReadSeekVmdk.h"
#include "image/ImageProbe.h"
#include "support/Reads.h"
#include "support/SparseBytes.h"
#include "support/TempDir.h"
#include "volume/Partition.h"

namespace qm {
namespace {

using test::fixture;
using test::SparseBytes;

struct Recorder : ProgressSink, VolumeObserver {
  std::vector<std::string> statuses;
  std::vector<VolumeEntry> found;
  std::vector<bool> filterStates;
  uint64_t lastPos = 0;
  std::function<void()> onFound;
  void progressRange(uint64_t, uint64_t) override {}
  void progressPos(uint64_t p) override { lastPos = p; }
  void status(const std::string& text) override { statuses.push_back(text); }
  void volumeFound(const VolumeEntry& e) override {
    found.push_back(e);
    if (onFound) onFound();
  }
  void filterEntriesEnabled(bool enabled) override { filterStates.push_back(enabled); }
};

struct Row {
  std::string fileSystem, size;
  uint64_t start;
  bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << "{\"" << r.fileSystem << "\", \"" << r.size << "\", " << r.start << "}";
}

std::vector<Row> rows(const std::vector<VolumeEntry>& volumes) {
  std::vector<Row> out;
  for (const VolumeEntry& v : volumes) out.push_back({v.fileSystem, v.sizeMbText, v.startSector});
  return out;
}

struct ScanCase {
  const char* what;
  const char* image;
  bool gpt, advanced, skip;
  uint64_t start, end;
  std::vector<Row> expected;
  std::vector<std::string> statuses;  // must appear, in this order
};

// The layout made by scripts/make-volume-fixtures.
const std::vector<ScanCase> kCases = {
    {"mbr with an extended chain, a gap and a primary after the extended", "mbr.vdi", false, false, true, 0, 0,
     {{"FAT16", "16   MB", 2048}, {"HFS+", "8   MB", 282624}, {"FAT32", "36   MB", 38912},
      {"extX", "16   MB", 114688}, {"NTFS", "16   MB", 149504}, {"FAT64", "16   MB", 184320}},
     {"found FAT 16...", "found HFS+...", "found FAT 32...", "found extx...", "found NTFS...", "found FAT64..."}},
    {"gpt option on an mbr disk falls back to the mbr", "mbr.vdi", true, false, true, 0, 0,
     {{"FAT16", "16   MB", 2048}, {"HFS+", "8   MB", 282624}, {"FAT32", "36   MB", 38912},
      {"extX", "16   MB", 114688}, {"NTFS", "16   MB", 149504}, {"FAT64", "16   MB", 184320}},
     {"no GPT header found; reading the MBR"}},
    {"gpt", "gpt.vmdk", true, false, true, 0, 0,
     {{"FAT16", "16  MB", 2048}, {"NTFS", "15   MB", 67584}, {"extX", "16  MB", 100352},
      {"FAT64", "16  MB", 133120}, {"HFS+", "7", 165888}, {"Données brutes", "7", 182272}},
     {"found FAT 16...", "found NTFS 1...", "found extX...", "found FAT 64..."}},
    {"gpt disk without the gpt option: its protective mbr has the gpt read", "gpt.vmdk", false, false, true, 0, 0,
     {{"FAT16", "16  MB", 2048}, {"NTFS", "15   MB", 67584}, {"extX", "16  MB", 100352},
      {"FAT64", "16  MB", 133120}, {"HFS+", "7", 165888}, {"Données brutes", "7", 182272}},
     {"the MBR protects a GPT: reading the GPT", "found FAT 16...", "found extX..."}},
    {"advanced, skipping each volume", "zeroed.vdi", false, true, true, 0, 0,
     {{"FAT16", "16  MB", 2048}, {"FAT32", "36  MB", 38912}, {"extX", "16  MB", 114688},
      {"NTFS", "15   MB", 149504}, {"FAT64", "16  MB", 184320}, {"HFS+", "8  MB", 282624}},
     {"Scanning partition.....", "found FAT 16...", "found FAT 32...", "found extX...", "found NTFS 1...",
      "found FAT 64...", "found HFS+..."}},
    {"advanced without skipping lists each volume once though it meets the backup boot records", "zeroed.vdi",
     false, true, false, 0, 0,
     {{"FAT16", "16  MB", 2048}, {"FAT32", "36  MB", 38912}, {"extX", "16  MB", 114688},
      {"NTFS", "15   MB", 149504}, {"FAT64", "16  MB", 184320}, {"HFS+", "8  MB", 282624}},
     {"found NTFS 1..."}},
    {"advanced over a range holding only the backup boot sector of a volume that has its own", "zeroed.vdi", false,
     true, false, 150000, 183000, {}, {}},
    {"advanced, skipping: volumes without their first sector start where their backups place them", "lostboot.vdi",
     false, true, true, 0, 0,
     {{"NTFS", "63   MB", 2048}, {"FAT32", "64  MB", 133120}, {"FAT64", "16  MB", 264192}},
     {"found NTFS 1...", "found FAT 32...", "found FAT 64..."}},
    {"advanced, not skipping: volumes without their first sector start where their backups place them",
     "lostboot.vdi", false, true, false, 0, 0,
     {{"NTFS", "63   MB", 2048}, {"FAT32", "64  MB", 133120}, {"FAT64", "16  MB", 264192}},
     {"found NTFS 1...", "found FAT 32...", "found FAT 64..."}},
    {"advanced over a range that holds backup boot sectors only", "lostboot.vdi", false, true, true, 133000, 133200,
     {{"NTFS", "63   MB", 2048}, {"FAT32", "64  MB", 133120}}, {}},
    {"advanced over a sector range", "zeroed.vdi", false, true, true, 30000, 120000,
     {{"FAT32", "36  MB", 38912}, {"extX", "16  MB", 114688}}, {}},
    {"advanced up to sector 4095", "zeroed.vdi", false, true, true, 0, 4095, {{"FAT16", "16  MB", 2048}}, {}},
    {"advanced from a start past the disk's end", "zeroed.vdi", false, true, true, 400000, 0, {}, {}},
};

// A partition table gives each volume's exact length, so that a parser
// never takes the next volume for part of this one; a volume found by its
// boot sector alone has none.
TEST(PartitionTables, VolumesFromATableKnowTheirLengthInSectors) {
  const struct {
    const char* image;
    bool gpt, advanced;
    std::vector<std::pair<uint64_t, uint64_t>> startAndCount;
  } cases[] = {
      {"mbr.vdi", false, false,
       {{2048, 32768}, {282624, 16384}, {38912, 73728}, {114688, 32768}, {149504, 32768}, {184320, 32768}}},
      {"gpt.vmdk", true, false,
       {{2048, 32768}, {67584, 32768}, {100352, 32768}, {133120, 32768}, {165888, 16384}, {182272, 16384}}},
      {"zeroed.vdi", false, true,
       {{2048, 0}, {38912, 0}, {114688, 0}, {149504, 0}, {184320, 0}, {282624, 0}}},
  };
  for (const auto& c : cases) {
    std::string why;
    auto reader = openImageFile(fixture(c.image), &why);
    ASSERT_TRUE(reader) << why;
    Recorder rec;
    Partition p(rec, &rec);
    p.gptMode = c.gpt;
    if (c.advanced) p.advancedScan(*reader);
    else p.standardScan(*reader);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const VolumeEntry& v : p.volumes) got.emplace_back(v.startSector, v.sectorCount);
    EXPECT_EQ(got, c.startAndCount) << c.image;
  }
}

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, FindsTheVolumes) {
  const ScanCase& c = GetParam();
  std::string why;
  auto reader = openImageFile(fixture(c.image), &why);
  ASSERT_TRUE(reader) << why;
  reader->baseOffset = 12345;  // the scans work from sector 0 whatever a parser left here
  Recorder rec;
  Partition p(rec, &rec);
  p.gptMode = c.gpt;
  p.skipVolumeSize = c.skip;
  p.customStartSector = c.start;
  p.customEndSector = c.end;
  if (c.advanced) p.advancedScan(*reader);
  else p.standardScan(*reader);
  EXPECT_EQ(rows(p.volumes), c.expected);
  EXPECT_EQ(rec.found, p.volumes);  // every record was reported as it was found
  for (size_t i = 0; i < p.volumes.size(); ++i) EXPECT_EQ(p.volumes[i].volumeNumber, std::to_string(i));
  auto at = rec.statuses.begin();
  for (const std::string& s : c.statuses) {
    at = std::find(at, rec.statuses.end(), s);
    EXPECT_NE(at, rec.statuses.end()) << "status \"" << s << "\" missing or out of order";
  }
  if (c.advanced) {
    EXPECT_EQ(rec.filterStates, (std::vector<bool>{false, true}));
    if (c.start < reader->diskSectors()) {
      EXPECT_EQ(rec.lastPos, 1000u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, Scan, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return test::caseName(param.param.what); });

TEST(Scan, AStopGivenBeforeTheSearchStartsCounts) {
  auto reader = openImageFile(fixture("zeroed.vdi"));
  ASSERT_TRUE(reader);
  Recorder rec;
  Partition p(rec, &rec);
  p.stopRequested = true;  // Stop pressed before the worker got going
  p.advancedScan(*reader);
  EXPECT_TRUE(p.volumes.empty());
  EXPECT_EQ(rec.statuses.back(), "Scanned Partitions");
}

TEST(Scan, StopEndsTheAdvancedScanAndKeepsWhatWasFound) {
  auto reader = openImageFile(fixture("zeroed.vdi"));
  ASSERT_TRUE(reader);
  Recorder rec;
  Partition p(rec, &rec);
  rec.onFound = [&] { if (rec.found.size() == 2) p.stopRequested = true; };
  p.advancedScan(*reader);
  EXPECT_EQ(p.volumes.size(), 2u);
  EXPECT_EQ(rec.statuses.back(), "Scanned Partitions");
  EXPECT_EQ(rec.filterStates.back(), true);
}

// ---- Tables built byte by byte ----

constexpr uint64_t kSector = 512;

std::vector<uint8_t> fatBootSector(uint32_t totalSectors, uint16_t sectorsPerFat, const char* oem,
                                   uint8_t sectorsPerCluster = 1);

void mbrEntry(SparseBytes& d, uint64_t tableSector, int slot, uint8_t type, uint32_t first, uint32_t count) {
  std::vector<uint8_t> e(16, 0);
  e[4] = type;
  putLe32(e.data() + 8, first);
  putLe32(e.data() + 12, count);
  d.write(tableSector * kSector + 446 + 16 * slot, e);
  d.write(tableSector * kSector + 510, std::vector<uint8_t>{0x55, 0xAA});
}

SparseBytes emptyDisk(uint64_t sectors) {
  SparseBytes d;
  d.size = sectors * kSector;
  // One piece per table sector so that entries can be patched in place.
  return d;
}

void tableSector(SparseBytes& d, uint64_t sector) { d.write(sector * kSector, std::vector<uint8_t>(kSector, 0)); }

std::vector<VolumeEntry> scan(const SparseBytes& d, Recorder* rec, bool gpt = false) {
  FileReadSeekFlat reader;
  EXPECT_TRUE(reader.openSource(d.source()));
  Partition p(*rec, rec);
  p.gptMode = gpt;
  p.standardScan(reader);
  return p.volumes;
}

TEST(MbrTables, OnePrimaryNtfsPartition) {
  SparseBytes d = emptyDisk(2050048);
  tableSector(d, 0);
  mbrEntry(d, 0, 0, 0x07, 2048, 2048000);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"NTFS", "1000   MB", 2048}}));
  EXPECT_EQ(rec.statuses, std::vector<std::string>{"found NTFS 1..."});
}

TEST(MbrTables, ADiskWithoutPartitionTableIsOneVolumeFromSectorZero) {
  // Each partition of the fixture disk on a disk of its own, as a volume
  // image made without a partition table.
  auto disk = openImageFile(fixture("mbr.vdi"));
  ASSERT_TRUE(disk);
  struct Case {
    uint64_t start, sectors;
    const char* fileSystem;
  } cases[] = {{2048, 32768, "FAT16"},  {38912, 73728, "FAT32"}, {114688, 32768, "extX"},
               {149504, 32768, "NTFS"}, {282624, 16384, "HFS+"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = test::readAt(*disk, c.start * 512, static_cast<size_t>(c.sectors * 512));
    auto reader = test::memoryReader(std::move(bytes));
    ASSERT_TRUE(reader);
    Recorder rec;
    Partition p(rec, &rec);
    p.standardScan(*reader);
    ASSERT_EQ(p.volumes.size(), 1u) << c.fileSystem;
    EXPECT_EQ(p.volumes[0].fileSystem, c.fileSystem);
    EXPECT_EQ(p.volumes[0].startSector, 0u);
    EXPECT_EQ(p.volumes[0].sizeMbText, formatText("%" PRIu64 "   MB", c.sectors / 2048)) << c.fileSystem;
  }
}

TEST(MbrTables, AVolumeWithoutBootSectorOrTableIsKnownByItsFat) {
  // The FAT12 fixture's volume alone, its boot sector gone (as a floppy
  // image whose first sector was overwritten).
  auto disk = openImageFile(fixture("fat12.vdi"));
  ASSERT_TRUE(disk);
  std::vector<uint8_t> bytes = test::readAt(*disk, 2048 * 512, 8192 * 512);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  auto reader = test::memoryReader(std::move(bytes));
  ASSERT_TRUE(reader);
  Recorder rec;
  Partition p(rec, &rec);
  p.standardScan(*reader);
  ASSERT_EQ(p.volumes.size(), 1u);
  EXPECT_TRUE(p.volumes[0].fileSystem == "FAT12" || p.volumes[0].fileSystem == "FAT16") << p.volumes[0].fileSystem;
  EXPECT_EQ(p.volumes[0].startSector, 0u);
}

TEST(MbrTables, AnExfatVolumeWithoutItsBootSectorIsNamedByItsBackup) {
  // The exFAT fixture's volume with its boot sector zeroed: in its type 0x07
  // partition (which would otherwise read as NTFS), and alone on a disk,
  // where its sectors of 0xFF must not pass for a FAT.
  auto disk = openImageFile(fixture("exfat.vdi"));
  ASSERT_TRUE(disk);
  std::vector<uint8_t> bytes = test::readAt(*disk, 0, 131072 * 512);
  std::fill(bytes.begin() + 2048 * 512, bytes.begin() + 2049 * 512, 0);
  std::vector<uint8_t> alone(bytes.begin() + 2048 * 512, bytes.end());
  std::fill(alone.begin() + 9 * 512, alone.begin() + 10 * 512, 0xFF);
  for (auto* image : {&bytes, &alone}) {
    auto reader = test::memoryReader(std::move(*image));
    ASSERT_TRUE(reader);
    Recorder rec;
    Partition p(rec, &rec);
    p.standardScan(*reader);
    ASSERT_EQ(p.volumes.size(), 1u);
    EXPECT_EQ(p.volumes[0].fileSystem, "FAT64");
    EXPECT_EQ(p.volumes[0].startSector, image == &bytes ? 2048u : 0u);
  }
}

TEST(MbrTables, AnExtVolumeWithoutItsSuperblockIsNamedByItsCopyInGroupOne) {
  // The ext fixture whose primary superblock is zeroed, alone on a disk.
  auto disk = openImageFile(fixture("ext4-zeroed-sb.vdi"));
  ASSERT_TRUE(disk);
  auto reader = test::memoryReader(test::readAt(*disk, 2048 * 512, 129024 * 512));
  ASSERT_TRUE(reader);
  Recorder rec;
  Partition p(rec, &rec);
  p.standardScan(*reader);
  ASSERT_EQ(p.volumes.size(), 1u);
  EXPECT_EQ(p.volumes[0].fileSystem, "extX");
  EXPECT_EQ(p.volumes[0].startSector, 0u);
}

TEST(MbrTables, TheExtendedChainIsFollowedFromRecordToRecord) {
  // Extended partition at 100000; its first record holds a FAT32 logical at
  // relative sector 63 and a link to relative sector 500000.
  SparseBytes d = emptyDisk(700000);
  tableSector(d, 0);
  tableSector(d, 100000);
  tableSector(d, 600000);
  mbrEntry(d, 0, 0, 0x05, 100000, 599000);
  mbrEntry(d, 100000, 0, 0x0C, 63, 40000);
  mbrEntry(d, 100000, 1, 0x05, 500000, 90000);
  mbrEntry(d, 600000, 0, 0x83, 63, 20480);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT32", "19   MB", 100063}, {"extX", "10   MB", 600063}}));
}

TEST(MbrTables, AChainThatLoopsEndsWithoutRepeatingItself) {
  SparseBytes d = emptyDisk(300000);
  tableSector(d, 0);
  tableSector(d, 100000);
  tableSector(d, 200000);
  mbrEntry(d, 0, 0, 0x0F, 100000, 150000);
  mbrEntry(d, 100000, 0, 0x06, 63, 4096);
  mbrEntry(d, 100000, 1, 0x85, 100000, 4096);  // Linux extended type, pointing on
  mbrEntry(d, 200000, 0, 0x06, 63, 4096);
  mbrEntry(d, 200000, 1, 0x05, 0, 4096);       // ...and back to the first record
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT16", "2   MB", 100063}, {"FAT16", "2   MB", 200063}}));
}

TEST(MbrTables, EmptySlotsAndPartitionsOutsideTheDiskAreSkipped) {
  SparseBytes d = emptyDisk(10000);
  tableSector(d, 0);
  mbrEntry(d, 0, 1, 0x0B, 2048, 4096);          // slot 1 empty, slot 2 used
  mbrEntry(d, 0, 2, 0x06, 50000, 4096);         // starts past the end
  mbrEntry(d, 0, 3, 0x42, 6144, 2048);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT32", "2   MB", 2048}, {"NTFS", "1   MB", 6144}}));
  EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), "partition at sector 50000 lies outside the disk"),
            rec.statuses.end());
  EXPECT_EQ(rec.statuses.back(), "NTFS...");
}

TEST(MbrTables, ChainsThatPointIntoTheMbrOrIntoEachOtherListNothingTwice) {
  SparseBytes d = emptyDisk(300000);
  tableSector(d, 0);
  tableSector(d, 100000);
  mbrEntry(d, 0, 0, 0x06, 2048, 4096);
  mbrEntry(d, 0, 1, 0x05, 100000, 150000);
  mbrEntry(d, 0, 2, 0x0F, 100000, 150000);  // the same chain again
  mbrEntry(d, 0, 3, 0x05, 0, 150000);       // a chain starting at the MBR
  mbrEntry(d, 100000, 0, 0x0B, 63, 4096);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT16", "2   MB", 2048}, {"FAT32", "2   MB", 100063}}));
}

TEST(MbrTables, ThePartitionsOwnBootSectorNamesIt) {
  // FAT16 in a type 0x0C partition, as sfdisk type c plus a plain mkfs.fat
  // makes it, and FAT16 in a Linux one: the boot sector says what they are.
  SparseBytes d = emptyDisk(60000);
  tableSector(d, 0);
  mbrEntry(d, 0, 0, 0x0C, 2048, 20480);
  mbrEntry(d, 0, 1, 0x83, 30000, 20480);
  d.write(2048 * kSector, fatBootSector(20000, 20, "mkfs.fat", 4));
  d.write(30000 * kSector, fatBootSector(20000, 20, "mkfs.fat", 4));
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT16", "10   MB", 2048}, {"FAT16", "10   MB", 30000}}));
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"found FAT 16...", "found FAT 16..."}));
}

// An Apple partition (type 0xAF) whose HFS+ volume header is gone stays
// HFS+: the parser reads the alternate header or scans for the catalog.
TEST(MbrTables, AnAppleHfsPartitionWithoutItsHeaderIsStillHfsPlus) {
  SparseBytes d = emptyDisk(60000);
  tableSector(d, 0);
  mbrEntry(d, 0, 0, 0xAF, 2048, 20480);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"HFS+", "10   MB", 2048}}));
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{"found HFS+..."}));
}

TEST(MbrTables, APartitionRunningPastTheDiskEndIsListedAndSaidSo) {
  SparseBytes d = emptyDisk(20480);
  tableSector(d, 0);
  mbrEntry(d, 0, 0, 0x06, 2048, 0xFFFFFFFF);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec)), (std::vector<Row>{{"FAT16", "2097151   MB", 2048}}));
  EXPECT_EQ(rec.statuses.back(), "partition at sector 2048 runs past the end of the disk");
}

// A GPT with the given entries: (type byte, first, last, name).
struct GptPart {
  uint8_t typeByte;
  uint64_t first, last;
  std::u16string name;
};

SparseBytes gptDisk(uint64_t sectors, const std::vector<GptPart>& parts, uint64_t headerLba = 1,
                    uint64_t entryLba = 2, uint32_t count = 128) {
  SparseBytes d = emptyDisk(sectors);
  std::vector<uint8_t> h(kSector, 0);
  std::memcpy(h.data(), "EFI PART", 8);
  putLe32(h.data() + 12, 92);
  putLe64(h.data() + 72, entryLba);
  putLe32(h.data() + 80, count);
  putLe32(h.data() + 84, 128);
  d.write(headerLba * kSector, h);
  std::vector<uint8_t> table(std::max<size_t>(parts.size(), 1) * 128, 0);
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t* e = table.data() + 128 * i;
    std::memset(e, parts[i].typeByte, 16);
    putLe64(e + 32, parts[i].first);
    putLe64(e + 40, parts[i].last);
    for (size_t k = 0; k < parts[i].name.size() && k < 36; ++k) putLe16(e + 56 + 2 * k, parts[i].name[k]);
  }
  d.write(entryLba * kSector, table);
  return d;
}

TEST(GptTables, AnExfatPartitionWithoutItsBootSectorIsNamedByItsBackup) {
  auto fixtureDisk = openImageFile(fixture("exfat.vdi"));
  ASSERT_TRUE(fixtureDisk);
  const std::vector<uint8_t> boot = test::readAt(*fixtureDisk, 2048 * 512, 512);
  SparseBytes d = gptDisk(200000, {{0x11, 2048, 131071, u"data"}});
  d.write((2048 + 12) * kSector, boot);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec, true)), (std::vector<Row>{{"FAT64", "63  MB", 2048}}));
}

TEST(GptTables, APartitionTheCutImageNoLongerHoldsIsListedWithWhy) {
  // A VDI of a GPT disk whose file lost its last blocks: the first
  // partition lies in the blocks kept, the second in those lost.
  const SparseBytes g = gptDisk(32768, {{0x11, 2048, 6143, u"kept"}, {0x22, 12288, 16383, u"lost"}});
  test::VdiLayout l;
  l.diskSize = 32768 * kSector;
  for (int64_t b = 0; b < 16; ++b) l.placement.push_back(b);
  SparseBytes v = test::makeVdi(l, [&](uint64_t at) { return at < 4 * kSector ? g.byteAt(at) : uint8_t{0}; });
  v.size -= 12 << 20;
  FileReadSeekVdi reader;
  ASSERT_TRUE(reader.openSource(v.source("cut.vdi")));
  EXPECT_EQ(reader.info().warning.find("the image file 'cut.vdi' ends before byte " + std::to_string(v.size + (12 << 20)) +
                                       ": what lies past it reads as zeros"),
            size_t{0})
      << reader.info().warning;
  Recorder rec;
  Partition p(rec, &rec);
  p.gptMode = true;
  p.standardScan(reader);
  EXPECT_EQ(rows(p.volumes), (std::vector<Row>{{"kept", "1", 2048}, {"lost", "1", 12288}}));
  const std::string said = "partition 2 cannot be read: the image file 'cut.vdi' ends before byte ";
  EXPECT_TRUE(std::any_of(rec.statuses.begin(), rec.statuses.end(),
                          [&](const std::string& s) { return s.rfind(said, 0) == 0; }));
}

TEST(GptTables, NamesAreUtf16AndUnusedEntriesAreSkipped) {
  SparseBytes d = gptDisk(100000, {{0x11, 2048, 6143, u"Caf\u00e9 \U0001F600"},
                                   {0x00, 0, 0, u""},  // unused slot between two partitions
                                   {0x22, 8192, 16383, u""}});
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec, true)), (std::vector<Row>{{"Café 😀", "1", 2048}, {"Unknown", "3", 8192}}));
}

TEST(GptTables, TheBackupHeaderServesWhenThePrimaryIsGone) {
  SparseBytes d = gptDisk(100000, {{0x11, 2048, 22527, u"data"}}, 99999, 99967);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec, true)), (std::vector<Row>{{"data", "9", 2048}}));
}

TEST(GptTables, TheBackupHeaderIsAlsoFoundAtTheEndOfTheProtectivePartition) {
  // The disk grew after partitioning (as images rounded up by their tools
  // do): the backup header sits where the protective partition ends.
  SparseBytes d = gptDisk(120000, {{0x11, 2048, 22527, u"data"}}, 99999, 99967);
  tableSector(d, 0);
  mbrEntry(d, 0, 0, 0xEE, 1, 99999);
  Recorder rec;
  EXPECT_EQ(rows(scan(d, &rec, true)), (std::vector<Row>{{"data", "9", 2048}}));
}

TEST(GptTables, HostileHeadersGiveAClearResult) {
  struct Case {
    const char* what;
    uint64_t entryLba;
    uint32_t count;
    std::vector<Row> expected;
  } cases[] = {
      {"entry array past the disk's end", 5000000, 128, {}},
      {"an absurd entry count", 2, 0xFFFFFFFF, {{"data", "0", 2048}}},
  };
  for (const Case& c : cases) {
    SparseBytes d = gptDisk(3000, {{0x11, 2048, 2999, u"data"}}, 1, 2, 128);
    d.le64(kSector + 72, c.entryLba);
    d.le32(kSector + 80, c.count);
    Recorder rec;
    EXPECT_EQ(rows(scan(d, &rec, true)), c.expected) << c.what;
  }
}

// The MBR forms found in front of a GPT, on the GPT disk sfdisk made
// (gpt.vmdk) with its MBR's four entries rewritten: the protective MBR as
// sfdisk wrote it; the hybrid MBR `sgdisk --hybrid=4` writes (0xEE over
// sectors 1 to 100351, then the ext4 partition as type 0x83); an MBR that
// does not protect the GPT (the ext4 partition alone, as a DOS partitioning
// tool writes it over a GPT disk without wiping the GPT); and a zeroed
// sector 0. The GPT is the table that holds wherever an 0xEE entry says so.
TEST(GptTables, TheMbrInFrontDecidesWhetherTheGptIsRead) {
  struct Entry {
    uint8_t type;
    uint32_t first, count;
  };
  const std::vector<Row> gptRows = {{"FAT16", "16  MB", 2048}, {"NTFS", "15   MB", 67584},
                                    {"extX", "16  MB", 100352}, {"FAT64", "16  MB", 133120},
                                    {"HFS+", "7", 165888},      {"Données brutes", "7", 182272}};
  const std::vector<Row> mbrRows = {{"extX", "16   MB", 100352}};
  const Entry ext4 = {0x83, 100352, 32768};
  const char* kProtects = "the MBR protects a GPT: reading the GPT";
  const char* kUnprotected = "sector 1 holds a GPT header that the MBR does not protect; reading the MBR";
  const struct {
    const char* what;
    bool asMade, zeroed, gptMode;
    std::vector<Entry> entries;
    std::vector<Row> expected;
    bool gptRead, unprotected;
    const char* status;  // among the statuses, or null for neither of the two above
  } cases[] = {
      {"protective mbr", true, false, false, {}, gptRows, true, false, kProtects},
      {"hybrid mbr", false, false, false, {{0xEE, 1, 100351}, ext4}, gptRows, true, false, kProtects},
      {"hybrid mbr with the 0xee entry last", false, false, false, {ext4, {0xEE, 1, 100351}}, gptRows, true, false,
       kProtects},
      {"mbr that does not protect the gpt", false, false, false, {ext4}, mbrRows, false, true, kUnprotected},
      {"the same with the gpt option", false, false, true, {ext4}, gptRows, true, false, nullptr},
      {"zeroed sector 0", false, true, false, {}, {}, false, true, kUnprotected},
  };
  // What the image stores of the disk; the rest reads as zeros.
  auto made = openImageFile(fixture("gpt.vmdk"));
  ASSERT_TRUE(made);
  SparseBytes stored;
  stored.size = made->diskSize();
  for (uint64_t at = 0, run = 0; at < stored.size; at += run) {
    if (made->blockStatus(at, stored.size - at, &run) == BlockStatus::Data)
      stored.write(at, test::readAt(*made, at, static_cast<size_t>(run)));
  }
  for (const auto& c : cases) {
    SparseBytes disk = stored;
    std::vector<uint8_t> mbr = test::readAt(*made, 0, kSector);
    if (c.zeroed) std::fill(mbr.begin(), mbr.end(), 0);
    if (!c.asMade && !c.zeroed) {
      std::fill(mbr.begin() + 446, mbr.begin() + 510, 0);
      for (size_t i = 0; i < c.entries.size(); ++i) {
        uint8_t* e = mbr.data() + 446 + 16 * i;
        e[4] = c.entries[i].type;
        putLe32(e + 8, c.entries[i].first);
        putLe32(e + 12, c.entries[i].count);
      }
    }
    disk.write(0, mbr);
    FileReadSeekFlat reader;
    ASSERT_TRUE(reader.openSource(disk.source()));
    Recorder rec;
    Partition p(rec, &rec);
    p.gptMode = c.gptMode;
    p.standardScan(reader);
    EXPECT_EQ(rows(p.volumes), c.expected) << c.what;
    EXPECT_EQ(p.gptRead, c.gptRead) << c.what;
    EXPECT_EQ(p.unprotectedGpt, c.unprotected) << c.what;
    for (const char* said : {kProtects, kUnprotected}) {
      const bool wanted = c.status && std::string(c.status) == said;
      EXPECT_EQ(std::count(rec.statuses.begin(), rec.statuses.end(), said), wanted ? 1 : 0) << c.what << ": " << said;
    }
  }
}

// ---- The sector search on disks built byte by byte ----

std::vector<uint8_t> fatBootSector(uint32_t totalSectors, uint16_t sectorsPerFat, const char* oem,
                                   uint8_t sectorsPerCluster) {
  std::vector<uint8_t> s(kSector, 0);
  s[0] = 0xEB; s[1] = 0x3C; s[2] = 0x90;
  std::memcpy(s.data() + 3, oem, 8);
  putLe16(s.data() + 11, 512);
  s[13] = sectorsPerCluster;
  putLe16(s.data() + 14, 4);      // reserved
  s[16] = 2;                      // FATs
  putLe16(s.data() + 17, 512);    // root entries
  putLe16(s.data() + 19, static_cast<uint16_t>(totalSectors <= 0xFFFF ? totalSectors : 0));
  s[21] = 0xF8;
  putLe16(s.data() + 22, sectorsPerFat);
  putLe32(s.data() + 32, totalSectors > 0xFFFF ? totalSectors : 0);
  s[510] = 0x55; s[511] = 0xAA;
  return s;
}

std::vector<VolumeEntry> advanced(const SparseBytes& d, Recorder* rec, bool skip = true) {
  FileReadSeekFlat reader;
  EXPECT_TRUE(reader.openSource(d.source()));
  Partition p(*rec, rec);
  p.skipVolumeSize = skip;
  p.advancedScan(reader);
  return p.volumes;
}

TEST(SectorSearch, FatIsKnownByItsStructureWhateverItsOemName) {
  SparseBytes d = emptyDisk(64 * 2048);
  // 128 sectors per FAT, which the old test for 200 or 256 missed.
  const char* oems[] = {"mkfs.fat", "BSD  4.4", "MSWIN4.1", "        "};
  for (int i = 0; i < 4; ++i) d.write((2048 + 8192 * i) * kSector, fatBootSector(8192, 128, oems[i]));
  Recorder rec;
  std::vector<VolumeEntry> v = advanced(d, &rec);
  ASSERT_EQ(v.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows({v[i]}), (std::vector<Row>{{"FAT16", "4  MB", 2048 + 8192u * i}}));
}

TEST(SectorSearch, NotAFatBootSector) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"no 0x55AA mark", [](auto& s) { s[511] = 0; }},
      {"no jump", [](auto& s) { s[0] = 0; }},
      {"sectors per cluster not a power of two", [](auto& s) { s[13] = 3; }},
      {"bytes per sector 500", [](auto& s) { putLe16(s.data() + 11, 500); }},
      {"no reserved sectors", [](auto& s) { putLe16(s.data() + 14, 0); }},
      {"no FATs", [](auto& s) { s[16] = 0; }},
      {"a media byte below 0xF0", [](auto& s) { s[21] = 0xE5; }},
      {"FATs larger than the volume", [](auto& s) { putLe16(s.data() + 22, 0x7FFF); }},
  };
  for (const Case& c : cases) {
    SparseBytes d = emptyDisk(4 * 2048);
    std::vector<uint8_t> s = fatBootSector(4096, 16, "mkfs.fat");
    c.damage(s);
    d.write(2048 * kSector, s);
    Recorder rec;
    EXPECT_TRUE(advanced(d, &rec).empty()) << c.what;
  }
}

TEST(SectorSearch, FatTypesComeFromTheClusterCount) {
  SparseBytes d = emptyDisk(16 * 2048);
  d.write(2048 * kSector, fatBootSector(4096, 8, "mkfs.fat", 4));    // 1000-odd clusters: FAT12
  d.write(8192 * kSector, fatBootSector(20000, 20, "mkfs.fat", 4));  // 4900-odd clusters: FAT16
  Recorder rec;
  EXPECT_EQ(rows(advanced(d, &rec)), (std::vector<Row>{{"FAT12", "2  MB", 2048}, {"FAT16", "9  MB", 8192}}));
}

TEST(SectorSearch, AnHfsPlusHeaderAtSector1000IsAVolumeAt998) {
  SparseBytes d = emptyDisk(8 * 2048);
  std::vector<uint8_t> h(kSector, 0);
  h[0] = 'H'; h[1] = '+'; h[3] = 4;
  putBe32(h.data() + 40, 4096);
  putBe32(h.data() + 44, 512);  // 2 MiB
  d.write(1000 * kSector, h);
  Recorder rec;
  EXPECT_EQ(rows(advanced(d, &rec)), (std::vector<Row>{{"HFS+", "2  MB", 998}}));
}

// Only the alternate header left, 1024 bytes before the volume's end: the
// volume is placed where it starts, not at the copy. With its primary header
// there too (a search that does not skip), the copy adds no second row.
TEST(SectorSearch, AnHfsPlusAlternateHeaderPlacesTheVolumeAtItsStart) {
  std::vector<uint8_t> h(kSector, 0);
  h[0] = 'H'; h[1] = '+'; h[3] = 4;
  putBe32(h.data() + 40, 4096);
  putBe32(h.data() + 44, 512);  // 2 MiB: 4096 sectors from 2048, the copy at 6142
  for (bool primary : {false, true}) {
    SparseBytes d = emptyDisk(4 * 2048);
    d.write((2048 + 4096 - 2) * kSector, h);
    if (primary) d.write((2048 + 2) * kSector, h);
    Recorder rec;
    EXPECT_EQ(rows(advanced(d, &rec, false)), (std::vector<Row>{{"HFS+", "2  MB", 2048}})) << primary;
  }
}

TEST(SectorSearch, AVolumeRightAfterAnHfsPlusVolumeIsFound) {
  SparseBytes d = emptyDisk(8 * 2048);
  std::vector<uint8_t> h(kSector, 0);
  h[0] = 'H'; h[1] = '+'; h[3] = 4;
  putBe32(h.data() + 40, 4096);
  putBe32(h.data() + 44, 512);  // 2 MiB: 4096 sectors from 2048
  d.write((2048 + 2) * kSector, h);
  d.write((2048 + 4096) * kSector, fatBootSector(8192, 64, "mkfs.fat"));
  Recorder rec;
  EXPECT_EQ(rows(advanced(d, &rec)), (std::vector<Row>{{"HFS+", "2  MB", 2048}, {"FAT16", "4  MB", 6144}}));
}

TEST(SectorSearch, ABootRecordClaimingMoreThanTheDiskDoesNotHideWhatFollows) {
  SparseBytes d = emptyDisk(8 * 2048);
  d.write(2048 * kSector, fatBootSector(0x7FFFFFF0, 0x7FFF, "mkfs.fat", 64));
  d.write(6144 * kSector, fatBootSector(8192, 64, "mkfs.fat"));
  Recorder rec;
  std::vector<VolumeEntry> v = advanced(d, &rec);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].startSector, 6144u);
  EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(),
                      "the volume at sector 2048 runs past the end of the disk"),
            rec.statuses.end());
}

std::vector<uint8_t> fat32BootSector(uint32_t totalSectors, uint32_t sectorsPerFat, uint16_t backupSector) {
  std::vector<uint8_t> s(kSector, 0);
  s[0] = 0xEB; s[1] = 0x58; s[2] = 0x90;
  std::memcpy(s.data() + 3, "mkfs.fat", 8);
  putLe16(s.data() + 11, 512);
  s[13] = 1;
  putLe16(s.data() + 14, 32);  // reserved
  s[16] = 2;
  s[21] = 0xF8;
  putLe32(s.data() + 32, totalSectors);
  putLe32(s.data() + 36, sectorsPerFat);
  putLe32(s.data() + 44, 2);   // root cluster
  putLe16(s.data() + 48, 1);   // FSInfo
  putLe16(s.data() + 50, backupSector);
  s[510] = 0x55; s[511] = 0xAA;
  return s;
}

std::vector<uint8_t> ntfsBootSector(uint64_t totalSectors, uint64_t mftCluster, uint64_t mirrorCluster) {
  std::vector<uint8_t> s(kSector, 0);
  s[0] = 0xEB; s[1] = 0x52; s[2] = 0x90;
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  putLe16(s.data() + 11, 512);
  s[13] = 8;
  s[21] = 0xF8;
  putLe64(s.data() + 40, totalSectors);
  putLe64(s.data() + 48, mftCluster);
  putLe64(s.data() + 56, mirrorCluster);
  s[64] = 0xF6;
  s[510] = 0x55; s[511] = 0xAA;
  return s;
}

TEST(SectorSearch, ABootSectorAndItsBackupGiveOneRowWhereTheVolumeStarts) {
  // FAT32 of 65536 sectors (reserved 32, first FAT at 32, backup boot sector
  // in sector 6); NTFS of 8191 sectors and its backup after them, the MFT at
  // cluster 4 (sector 32) and its mirror at cluster 512.
  const std::vector<uint8_t> fat32 = fat32BootSector(65536, 512, 6);
  const std::vector<uint8_t> ntfs = ntfsBootSector(8191, 4, 512);
  const std::vector<uint8_t> fatStart = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  const std::vector<uint8_t> record = {'F', 'I', 'L', 'E'};
  struct Piece {
    uint64_t sector;
    std::vector<uint8_t> bytes;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::vector<Row> expected;
    std::vector<Row> notSkipping = {};  // when it differs
  } cases[] = {
      {"FAT32 and its backup", {{4096, fat32}, {4102, fat32}, {4128, fatStart}}, {{"FAT32", "32  MB", 4096}}},
      {"FAT32 without its backup", {{4096, fat32}, {4128, fatStart}}, {{"FAT32", "32  MB", 4096}}},
      {"FAT32 backup without its volume's first sector", {{4102, fat32}, {4128, fatStart}},
       {{"FAT32", "32  MB", 4096}}},
      {"FAT32 six sectors into another FAT32 volume", {{4096, fat32BootSector(65536, 500, 6)},
       {4102, fat32}, {4128, fatStart}}, {{"FAT32", "32  MB", 4096}},
       {{"FAT32", "32  MB", 4096}, {"FAT32", "32  MB", 4102}}},
      {"FAT32 without FAT or backup", {{4102, fat32}}, {{"FAT32", "32  MB", 4102}}},
      {"NTFS and its backup", {{4096, ntfs}, {4096 + 8191, ntfs}, {4128, record}}, {{"NTFS", "3   MB", 4096}}},
      {"NTFS without its backup", {{4096, ntfs}, {4128, record}}, {{"NTFS", "3   MB", 4096}}},
      {"NTFS backup without its volume's first sector", {{4096 + 8191, ntfs}, {4128, record}},
       {{"NTFS", "3   MB", 4096}}},
      {"NTFS backup found by the MFT mirror", {{4096 + 8191, ntfs}, {4096 + 512 * 8, record}},
       {{"NTFS", "3   MB", 4096}}},
      {"NTFS nearer the disk's start than its size", {{100, ntfs}}, {{"NTFS", "3   MB", 100}}},
  };
  for (const Case& c : cases) {
    for (const bool skip : {true, false}) {
      SparseBytes d = emptyDisk(80000);
      for (const Piece& p : c.pieces) d.write(p.sector * kSector, p.bytes);
      Recorder rec;
      EXPECT_EQ(rows(advanced(d, &rec, skip)), skip || c.notSkipping.empty() ? c.expected : c.notSkipping)
          << c.what << (skip ? ", skipping" : ", not skipping");
    }
  }
}

// A disk of the given size that stores only the sectors placed on it;
// counts how often its reader is asked where bytes are.
class PlacedSectors final : public readWriteInterface {
 public:
  std::map<uint64_t, std::vector<uint8_t>> sectors;
  uint64_t lookups = 0;
  explicit PlacedSectors(uint64_t bytes) { diskBytes = bytes; }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }

 protected:
  Mapping map(uint64_t offset, uint64_t maxLength, bool) override {
    ++lookups;
    Mapping m;
    auto it = sectors.upper_bound(offset / kSector);
    if (it != sectors.begin() && std::prev(it)->first == offset / kSector) {
      m.status = BlockStatus::Data;
      m.memory = std::prev(it)->second.data() + offset % kSector;
      m.length = std::min(maxLength, kSector - offset % kSector);
      return m;
    }
    const uint64_t next = it == sectors.end() ? UINT64_MAX : it->first * kSector - offset;
    m.status = BlockStatus::Zero;
    m.length = std::min(maxLength, next);
    return m;
  }
};

TEST(SectorSearch, WhatTheImageDoesNotStorePassesInOneStepHoweverLarge) {
  // The largest disk a reader accepts, a volume near its start and one near
  // its end; nothing stored between them.
  PlacedSectors disk(kMaxDiskBytes);
  const uint64_t lastSectors = kMaxDiskBytes / kSector - 10000;
  disk.sectors[2048] = fatBootSector(8192, 64, "mkfs.fat");
  disk.sectors[lastSectors] = fatBootSector(8192, 64, "mkfs.fat");
  for (const bool skip : {true, false}) {
    Recorder rec;
    Partition p(rec, &rec);
    p.skipVolumeSize = skip;
    disk.lookups = 0;
    p.advancedScan(disk);
    EXPECT_EQ(rows(p.volumes), (std::vector<Row>{{"FAT16", "4  MB", 2048}, {"FAT16", "4  MB", lastSectors}}));
    EXPECT_LT(disk.lookups, 1000u);
    EXPECT_EQ(rec.lastPos, 1000u);
    EXPECT_EQ(p.nextSector, kMaxDiskBytes / kSector);
  }
}

TEST(SectorSearch, ImagesDeclaringExabytesAreSearchedToTheirEnd) {
  const std::vector<uint8_t> boot = fatBootSector(4096, 16, "mkfs.fat");
  // A VDI of 4 EiB storing its first two 1 MiB blocks, a FAT volume in the
  // second; the rest of its block map is missing.
  test::VdiLayout vdiLayout{kMaxDiskBytes, 1 << 20, 0, {test::kFree, 0}};
  SparseBytes vdi = test::makeVdi(vdiLayout, [](uint64_t) { return uint8_t{0}; });
  vdi.write(le32(vdi.pieces.begin()->second.data() + 344), boot);
  // A VMDK descriptor: 4 MiB of a flat file with the volume at 1 MiB, then a
  // ZERO extent of 2^52 sectors (2 EiB).
  std::vector<uint8_t> flat(4 << 20, 0);
  std::copy(boot.begin(), boot.end(), flat.begin() + (1 << 20));
  const std::string text =
      "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
      "# Extent description\nRW 8192 FLAT \"disk-flat.vmdk\" 0\nRW 4503599627370496 ZERO\n";
  SparseBytes vmdk;
  vmdk.write(0, text.data(), text.size());
  struct Case {
    const char* what;
    ImageFormat format;
    const SparseBytes* image;
  } cases[] = {{"VDI", ImageFormat::Vdi, &vdi}, {"VMDK", ImageFormat::Vmdk, &vmdk}};
  for (const Case& c : cases) {
    auto reader = createReader(c.format);
    if (auto* v = dynamic_cast<FileReadSeekVmdk*>(reader.get()))
      v->openExtentFile = [&](const std::string&, std::string*) -> std::unique_ptr<ByteSource> {
        return std::make_unique<MemorySource>(flat);
      };
    ASSERT_TRUE(reader->openSource(c.image->source())) << c.what << ": " << reader->lastError();
    ASSERT_GT(reader->diskSize(), uint64_t{1} << 60) << c.what;
    for (const bool skip : {true, false}) {
      Recorder rec;
      Partition p(rec, &rec);
      p.skipVolumeSize = skip;
      p.advancedScan(*reader);
      EXPECT_EQ(rows(p.volumes), (std::vector<Row>{{"FAT12", "2  MB", 2048}})) << c.what;
      EXPECT_EQ(p.nextSector, reader->diskSectors()) << c.what;
      EXPECT_EQ(rec.lastPos, 1000u) << c.what;
    }
  }
}

TEST(SectorSearch, TheListStopsAtItsLimit) {
  // A VDI whose block map points every 512-byte block of the disk at the
  // same FAT boot sector: every sector looks like a volume.
  test::VdiLayout l{(Partition::kMaxVolumes + 10) * kSector, 512, 0,
                    std::vector<int64_t>(Partition::kMaxVolumes + 10, 0)};
  SparseBytes image = test::makeVdi(l, [](uint64_t) { return uint8_t{0}; });
  const uint64_t dataOffset = le32(image.pieces.begin()->second.data() + 344);
  std::vector<uint8_t> boot = fatBootSector(4096, 16, "mkfs.fat");
  image.write(dataOffset, boot);
  auto reader = createReader(ImageFormat::Vdi);
  ASSERT_TRUE(reader->openSource(image.source()));
  Recorder rec;
  Partition p(rec);
  p.skipVolumeSize = false;
  p.advancedScan(*reader);
  EXPECT_EQ(p.volumes.size(), Partition::kMaxVolumes);
  EXPECT_NE(std::find(rec.statuses.begin(), rec.statuses.end(), "stopped after 100000 volumes"), rec.statuses.end());
}

TEST(SectorSearch, TheChunkThatReachesTheDiskEndIsExamined) {
  // 3 MiB + 7 sectors; a FAT16 boot sector in the last, short chunk.
  SparseBytes d = emptyDisk(3 * 2048 + 7);
  d.write((3 * 2048 + 2) * kSector, fatBootSector(8192, 64, "mkfs.fat"));
  Recorder rec;
  EXPECT_EQ(rows(advanced(d, &rec)), (std::vector<Row>{{"FAT16", "4  MB", 3 * 2048 + 2}}));
  EXPECT_EQ(rec.lastPos, 1000u);
}

TEST(SectorSearch, AnUnreadableRegionDoesNotEndTheSearch) {
  // A VDI whose block 1 lies past the end of its file; a volume in block 3.
  test::VdiLayout l{4 << 20, 1 << 20, 0, {0, 1, 2, 3}};
  SparseBytes image = test::makeVdi(l, [](uint64_t) { return uint8_t{0}; });
  image.le32(512 + 4, 100000);
  const uint64_t dataOffset = le32(image.pieces.begin()->second.data() + 344);
  image.write(dataOffset + 3 * (1 << 20) + 4096, fatBootSector(2048, 8, "mkfs.fat"));
  auto reader = createReader(ImageFormat::Vdi);
  ASSERT_TRUE(reader->openSource(image.source()));
  Recorder rec;
  Partition p(rec, &rec);
  p.advancedScan(*reader);
  EXPECT_EQ(rows(p.volumes), (std::vector<Row>{{"FAT12", "1  MB", 3 * 2048 + 8}}));
}

}  // namespace
}  // namespace qm
