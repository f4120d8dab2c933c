// The NTFS parser on volumes made by mkntfs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "common/ByteOrder.h"
#include "common/Sinks.h"
#include "fs/ntfs/NtfsJob.h"
#include "fs/ntfs/NtfsTree.h"
#include "fs/ntfs/ntfs.h"
#include "image/ImageProbe.h"
#include "support/DeclaredDisk.h"
#include "support/NtfsManifest.h"
#include "support/Reads.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

TEST(NtfsParser, AnEmptyVolumeListsItsSystemFilesUnderTheRoot) {
  auto reader = openImageFile(test::fixture("mbr.vdi"));
  ASSERT_TRUE(reader);
  reader->baseOffset = 149504 * 512;
  ntfs parser;
  parser.reader = reader.get();
  ASSERT_TRUE(parser.readBootSector());
  parser.locateMft();
  ASSERT_TRUE(parser.mftFound);
  parser.collectMftRecords();
  parser.parseMftEntries();
  ASSERT_EQ(parser.rootIndex, 5);
  std::vector<std::string> names;
  for (int64_t c : parser.children(parser.rootIndex)) names.push_back(parser.nameOf(c));
  for (const char* system : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot", "$BadClus",
                             "$Secure", "$UpCase", "$Extend"})
    EXPECT_TRUE(std::find(names.begin(), names.end(), system) != names.end()) << system << " missing";
  EXPECT_EQ(names.back(), "ORPHAN_ENTRY");
  EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
  EXPECT_TRUE(parser.children(parser.orphanIndex).empty());
}

using test::ManifestLine;

// Every path of the parsed tree, from the root, with its entry.
void walk(const ntfs& p, int64_t index, const std::string& prefix, std::map<std::string, int64_t>* paths) {
  for (int64_t c : p.children(index)) {
    const std::string path = prefix + "/" + p.nameOf(c);
    (*paths)[path] = c;
    walk(p, c, path, paths);
  }
}

class NtfsFixture : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(NtfsFixture, EveryFileAndFolderWrittenIsListedWhereItWas) {
  const char* image = std::get<0>(GetParam());
  auto reader = openImageFile(test::fixture(image));
  ASSERT_TRUE(reader);
  reader->baseOffset = 2048 * 512;
  ntfs parser;
  parser.reader = reader.get();
  parser.volume.sizeMbText = "64";
  ASSERT_TRUE(parser.readBootSector());
  if (std::get<1>(GetParam()) == 3) {
    // Deep: every record found by its signature, the tree rebuilt from
    // the records' numbers.
    parser.deepScanMft();
  } else if (std::get<1>(GetParam()) == 2) {
    // Advanced: the first $MFT found, with the cluster size of the volume
    // (the choice its place implies).
    const uint64_t clusterSize = std::string(image) == "ntfs-512.vdi" ? 512 : 4096;  // ntfs-4k: 4 KiB too
    ASSERT_EQ(parser.findMftCandidates(3), 1);  // the mirror's copy is the same MFT
    EXPECT_EQ(parser.mftCandidates[0].clusterSize, clusterSize);
    ASSERT_TRUE(parser.useMftCandidate(0));
    parser.clusterSize = clusterSize;
    parser.collectMftRecords();
  } else {
    parser.locateMft();
    ASSERT_TRUE(parser.mftFound);
    parser.collectMftRecords();
  }
  parser.parseMftEntries();
  ASSERT_GE(parser.rootIndex, 0);
  std::map<std::string, int64_t> paths;
  walk(parser, parser.rootIndex, "", &paths);
  std::vector<ManifestLine> lines = test::ntfsManifest();
  std::map<std::string, int> perRecord;
  for (const ManifestLine& l : lines)
    if (l.image == image) ++perRecord[l.record];
  int checked = 0, hardLinks = 0;
  for (const ManifestLine& l : lines) {
    if (l.image != image) continue;
    auto it = paths.find(l.path);
    ASSERT_TRUE(it != paths.end()) << l.path << " is not listed";
    const NtfsEntry& e = parser.entries[static_cast<size_t>(it->second)];
    EXPECT_EQ(e.deleted(), l.deleted) << l.path;
    EXPECT_EQ(e.isDirectory(), l.kind == "folder") << l.path;
    EXPECT_EQ(std::to_string(e.recordNumber), l.record) << l.path;
    if (perRecord[l.record] > 1) ++hardLinks;  // every name of a hard link is listed
    if (l.kind == "file") {
      // Byte for byte, deleted files included: their data is still there.
      ntfs::DataStream data;
      ASSERT_TRUE(parser.dataOf(e.index, &data) || l.size == "0") << l.path;
      test::Sha256 hash;
      uint64_t bytes = 0;
      EXPECT_TRUE(parser.readData(data, [&](const uint8_t* p, size_t n) {
        hash.update(p, n);
        bytes += n;
        return true;
      })) << l.path;
      EXPECT_EQ(std::to_string(bytes), l.size) << l.path;
      EXPECT_EQ(hash.hex(), l.sha256) << l.path;
    }
    ++checked;
  }
  EXPECT_GT(checked, 5);
  if (std::string(image) == "ntfs.vdi" || std::string(image) == "ntfs-zeroed-boot.vdi") {
    EXPECT_EQ(hardLinks, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsFixture,
                         ::testing::Combine(::testing::Values("ntfs.vdi", "ntfs-512.vdi", "ntfs-4k.vdi", "ntfs-zeroed-boot.vdi"),
                                            ::testing::Values(1, 2, 3)),
                         [](const auto& param) {
                           std::string n = std::get<0>(param.param);
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           const int mode = std::get<1>(param.param);
                           return n + (mode == 3 ? "_deep" : mode == 2 ? "_advanced" : "_standard");
                         });

}  // namespace
}  // namespace qm

namespace qm {
namespace {

constexpr uint64_t kVolume = 2048 * 512;
constexpr uint64_t kMft = kVolume + 4 * 4096;  // the MFT's first cluster on ntfs.vdi

// Offset in the disk of the first attribute of type in MFT record n.
size_t attributeOffset(const std::vector<uint8_t>& disk, uint64_t n, uint32_t type) {
  const size_t record = static_cast<size_t>(kMft + n * 1024);
  std::vector<uint8_t> copy(disk.begin() + static_cast<long>(record), disk.begin() + static_cast<long>(record + 1024));
  nt::applyFixup(copy.data(), copy.size());
  nt::RecordHeader h;
  if (!nt::parseRecordHeader(copy.data(), copy.size(), &h)) return 0;
  nt::AttributeIterator it(copy.data(), copy.size(), h);
  nt::Attribute a;
  size_t at = h.firstAttribute;
  while (it.next(&a)) {
    if (a.type == type) return record + at;
    at += a.length;
  }
  return 0;
}

std::unique_ptr<readWriteInterface> diskReader(const std::vector<uint8_t>& disk) {
  auto reader = test::memoryReader(disk);
  reader->baseOffset = kVolume;
  return reader;
}

void parseStandard(ntfs& parser, readWriteInterface& reader) {
  parser.reader = &reader;
  ASSERT_TRUE(parser.readBootSector());
  parser.locateMft();
  parser.collectMftRecords();
  parser.parseMftEntries();
}

TEST(NtfsAdvanced, AnOlderMftLaterOnTheVolumeIsASecondCandidate) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  // The first records of another volume's MFT (its $MFT points elsewhere),
  // as a volume formatted again over an old one leaves them.
  std::vector<uint8_t> other = test::fixtureDiskBytes("ntfs-512.vdi");
  const uint64_t plantAt = kVolume + 40 * 1048576;
  std::copy(other.begin() + static_cast<long>(kVolume + 16384), other.begin() + static_cast<long>(kVolume + 16384 + 8192),
            disk.begin() + static_cast<long>(plantAt));
  auto reader = diskReader(disk);
  struct Case {
    int limit;
    int expected;
  } cases[] = {{1, 1}, {0, 2}, {3, 2}};
  for (const Case& c : cases) {
    ntfs parser;
    parser.reader = reader.get();
    ASSERT_TRUE(parser.readBootSector());
    ASSERT_EQ(parser.findMftCandidates(c.limit), c.expected) << c.limit;
    EXPECT_EQ(parser.mftCandidates[0].position, 16384u);
    EXPECT_EQ(parser.mftCandidates[0].clusterSize, 4096u);
    if (c.expected < 2) continue;
    EXPECT_EQ(parser.mftCandidates[1].position, plantAt - kVolume);
    EXPECT_EQ(parser.mftCandidates[1].clusterSize, 0u);  // its runs do not point at it
    EXPECT_FALSE(parser.useMftCandidate(2));
    ASSERT_TRUE(parser.useMftCandidate(1));
    parser.clusterSize = 512;
    parser.collectMftRecords();
    // The planted records are found through the candidate's runs, not the boot sector.
    EXPECT_GT(parser.entries.size(), 0u);
  }
  // A stop ends the search and is cleared for the parse that follows.
  ntfs stopped;
  stopped.reader = reader.get();
  ASSERT_TRUE(stopped.readBootSector());
  stopped.stopRequested = true;
  EXPECT_EQ(stopped.findMftCandidates(3), 0);
  EXPECT_FALSE(stopped.stopRequested);
}

// Puts the update sequence back into a fixed-up record before it goes to disk.
void unfix(uint8_t* record) {
  const uint16_t offset = le16(record + 4), count = le16(record + 6);
  for (uint16_t k = 1; k < count; ++k) {
    uint8_t* tail = record + k * 512 - 2;
    record[offset + 2 * k] = tail[0];
    record[offset + 2 * k + 1] = tail[1];
    tail[0] = record[offset];
    tail[1] = record[offset + 1];
  }
}

TEST(NtfsStandard, AnMftWhoseRunsGoOnInAnExtensionRecordIsReadWhole) {
  // As a much fragmented MFT keeps them: record 0's $DATA covers the first
  // 16 clusters (64 records); an attribute list names record 20, which
  // holds the $DATA from cluster 16 on.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  uint8_t* r0 = disk.data() + kMft;
  nt::applyFixup(r0, 1024);
  const size_t data = attributeOffset(disk, 0, nt::kData) - kMft;
  std::vector<nt::Run> runs;
  nt::decodeRunList(r0 + data + le16(r0 + data + 0x20), le32(r0 + data + 4) - le16(r0 + data + 0x20), 1 << 20, 1 << 20,
                    &runs);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].lcn, 4u);
  const uint64_t clusters = runs[0].length;
  ASSERT_GT(clusters, 40u);
  const uint8_t firstRuns[] = {0x11, 16, 4, 0};
  std::copy(std::begin(firstRuns), std::end(firstRuns), r0 + data + le16(r0 + data + 0x20));
  putLe64(r0 + data + 0x18, 15);  // last VCN
  // The attribute list, where the end marker was.
  const uint32_t used = le32(r0 + 0x18);
  const size_t list = used - 8;
  ASSERT_EQ(le32(r0 + list), 0xFFFFFFFFu);
  std::vector<uint8_t> attr(0x18 + 0x40, 0);
  putLe32(attr.data(), nt::kAttributeList);
  putLe32(attr.data() + 4, static_cast<uint32_t>(attr.size()));
  putLe32(attr.data() + 0x10, 0x40);
  putLe16(attr.data() + 0x14, 0x18);
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = attr.data() + 0x18 + 0x20 * k;
    putLe32(e, nt::kData);
    putLe16(e + 4, 0x20);
    e[7] = 0x1A;
    putLe64(e + 8, k == 0 ? 0 : 16);                              // first VCN
    putLe64(e + 0x10, k == 0 ? (uint64_t{1} << 48) : (uint64_t{1} << 48) | 20);  // record
  }
  std::copy(attr.begin(), attr.end(), r0 + list);
  putLe32(r0 + list + attr.size(), 0xFFFFFFFF);
  putLe32(r0 + 0x18, static_cast<uint32_t>(used + attr.size()));
  ASSERT_LE(used + attr.size(), 1024u - 8);
  unfix(r0);
  // Record 20, one of the reserved empty ones, becomes the extension.
  uint8_t* r20 = disk.data() + kMft + 20 * 1024;
  std::vector<uint8_t> ext(1024, 0);
  std::copy(r0, r0 + 0x30, ext.begin());
  nt::applyFixup(ext.data(), 0x30);  // nothing to undo in the header
  putLe16(ext.data() + 4, 0x30);
  putLe16(ext.data() + 6, 3);
  putLe16(ext.data() + 0x30, 7);  // update sequence number
  putLe16(ext.data() + 0x14, 0x38);
  putLe16(ext.data() + 0x16, 1);
  putLe32(ext.data() + 0x1C, 1024);
  putLe64(ext.data() + 0x20, uint64_t{1} << 48);  // base record 0
  uint8_t* d = ext.data() + 0x38;
  putLe32(d, nt::kData);
  putLe32(d + 4, 0x48);
  d[8] = 1;
  d[0x0A] = 0x40;
  putLe64(d + 0x10, 16);
  putLe64(d + 0x18, clusters - 1);
  putLe16(d + 0x20, 0x40);
  const uint8_t restRuns[] = {0x11, static_cast<uint8_t>(clusters - 16), 20, 0};
  ASSERT_LT(clusters - 16, 128u);
  std::copy(std::begin(restRuns), std::end(restRuns), d + 0x40);
  putLe32(d + 0x48, 0xFFFFFFFF);
  putLe32(ext.data() + 0x18, 0x38 + 0x48 + 8);
  unfix(ext.data());
  std::copy(ext.begin(), ext.end(), r20);

  auto reader = diskReader(disk);
  ntfs parser;
  parseStandard(parser, *reader);
  ASSERT_TRUE(parser.mftFound);
  // Every record of the MFT that is in use, also those the extension's
  // runs reach.
  const uint64_t records = le64(r0 + data + 0x30) / 1024;
  uint64_t lastInUse = 0;
  for (uint64_t n = 0; n < records; ++n) {
    const uint8_t* r = disk.data() + kMft + n * 1024;
    if (std::memcmp(r, "FILE", 4) != 0 || (le16(r + 0x16) & nt::kRecordInUse) == 0) continue;
    EXPECT_GE(parser.entryOfRecord(static_cast<int64_t>(n)), 0) << n;
    lastInUse = n;
  }
  EXPECT_GE(lastInUse, 64u);
  std::map<std::string, int64_t> paths;
  walk(parser, parser.rootIndex, "", &paths);
  for (const ManifestLine& l : test::ntfsManifest())
    if (l.image == "ntfs.vdi") {
      EXPECT_TRUE(paths.count(l.path)) << l.path;
    }
}

TEST(NtfsDeep, ARecordNamedInAnExtensionRecordIsListedUnderThatName) {
  // Record 100's $FILE_NAME moves to record 21 (a reserved, empty one) as
  // an extension of record 100, as NTFS does for files with many attributes.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  const size_t name = attributeOffset(disk, 100, nt::kFileName);
  ASSERT_NE(name, 0u);
  uint8_t* r100 = disk.data() + kMft + 100 * 1024;
  nt::applyFixup(r100, 1024);
  const size_t at = name - (kMft + 100 * 1024);
  const uint32_t length = le32(r100 + at + 4);
  std::vector<uint8_t> fileName(r100 + at, r100 + at + length);
  putLe32(r100 + at, 0x40);  // no longer a name in the base record
  unfix(r100);
  uint8_t* r21 = disk.data() + kMft + 21 * 1024;
  nt::applyFixup(r21, 1024);
  putLe64(r21 + 0x20, (uint64_t{le16(r100 + 0x10)} << 48) | 100);  // base record 100
  putLe16(r21 + 0x16, 1);                                           // in use
  const uint16_t first = le16(r21 + 0x14);
  std::copy(fileName.begin(), fileName.end(), r21 + first);
  putLe32(r21 + first + length, 0xFFFFFFFF);
  putLe32(r21 + 0x18, first + length + 8);
  unfix(r21);
  auto reader = diskReader(disk);
  for (int mode : {1, 3}) {
    ntfs parser;
    parser.reader = reader.get();
    ASSERT_TRUE(parser.readBootSector());
    if (mode == 3) {
      parser.deepScanMft();
    } else {
      parser.locateMft();
      parser.collectMftRecords();
    }
    parser.parseMftEntries();
    std::map<std::string, int64_t> paths;
    walk(parser, parser.rootIndex, "", &paths);
    ASSERT_TRUE(paths.count("/Downloads/setup.exe")) << "mode " << mode;
    ntfs::DataStream data;
    ASSERT_TRUE(parser.dataOf(paths["/Downloads/setup.exe"], &data));
    EXPECT_EQ(data.realSize, 40000u);
  }
}

TEST(NtfsStandard, A4096ByteSectorVolumeWithoutBootSectorIsFoundByTheScan) {
  // Records of 4 KiB: the scan for the MFT's record must read them whole.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs-4k.vdi");
  std::fill(disk.begin() + kVolume, disk.begin() + kVolume + 4096, 0);
  auto reader = diskReader(disk);
  ntfs parser;
  parser.reader = reader.get();
  parser.volume.sizeMbText = "15";
  ASSERT_TRUE(parser.readBootSector());
  parser.locateMft();
  ASSERT_TRUE(parser.mftFound);
  EXPECT_EQ(parser.recordSize, 4096u);
  parser.collectMftRecords();
  parser.parseMftEntries();
  std::map<std::string, int64_t> paths;
  walk(parser, parser.rootIndex, "", &paths);
  int checked = 0;
  for (const ManifestLine& l : test::ntfsManifest()) {
    if (l.image != "ntfs-4k.vdi" || l.kind != "file") continue;
    ASSERT_TRUE(paths.count(l.path)) << l.path;
    ntfs::DataStream data;
    const bool found = parser.dataOf(paths[l.path], &data);
    EXPECT_TRUE(found || l.size == "0") << l.path;
    EXPECT_EQ(std::to_string(data.realSize), l.size) << l.path;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

TEST(NtfsDamage, ASizeBeyondTheRunsWritesOnlyWhatTheyHold) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  const size_t data = attributeOffset(disk, 100, nt::kData);  // /Downloads/setup.exe, 40000 bytes in 10 clusters
  ASSERT_NE(data, 0u);
  ASSERT_EQ(disk[data + 8], 1);  // non-resident
  putLe64(disk.data() + data + 0x30, uint64_t{1} << 60);
  putLe64(disk.data() + data + 0x38, uint64_t{1} << 60);
  auto reader = diskReader(disk);
  ntfs parser;
  parseStandard(parser, *reader);
  ntfs::DataStream stream;
  ASSERT_TRUE(parser.dataOf(parser.entryOfRecord(100), &stream));
  uint64_t written = 0;
  EXPECT_FALSE(parser.readData(stream, [&](const uint8_t*, size_t n) {
    written += n;
    return true;
  }));
  EXPECT_EQ(written, 10u * 4096);
}

TEST(NtfsDamage, AParentRecordUsedAgainMakesAnOrphan) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  const size_t name = attributeOffset(disk, 100, nt::kFileName);
  ASSERT_NE(name, 0u);
  const size_t content = name + le16(disk.data() + name + 0x14);
  putLe16(disk.data() + content + 6, 9);  // the parent as it was nine uses of its record ago
  auto reader = diskReader(disk);
  ntfs parser;
  parseStandard(parser, *reader);
  ASSERT_GE(parser.entryOfRecord(100), 0);
  EXPECT_TRUE(parser.entries[static_cast<size_t>(parser.entryOfRecord(100))].orphan);
  std::vector<std::string> orphans;
  for (int64_t c : parser.children(parser.orphanIndex)) orphans.push_back(parser.nameOf(c));
  EXPECT_EQ(orphans, std::vector<std::string>{"setup.exe"});
}

using test::DeclaredDisk;

constexpr uint64_t kDeclared = uint64_t{16} << 40;  // 16 TiB

// Every manifest path of ntfs.vdi is listed, below prefix.
void expectManifestListed(const ntfs& parser, const std::string& prefix, const std::string& what) {
  ASSERT_GE(parser.rootIndex, 0) << what;
  std::map<std::string, int64_t> paths;
  walk(parser, parser.rootIndex, "", &paths);
  int checked = 0;
  for (const ManifestLine& l : test::ntfsManifest()) {
    if (l.image != "ntfs.vdi") continue;
    EXPECT_TRUE(paths.count(prefix + l.path)) << what << ": " << prefix + l.path;
    ++checked;
  }
  EXPECT_GT(checked, 150) << what;
}

TEST(NtfsUnstored, EveryScanPassesWhatTheImageDoesNotStoreInOneStep) {
  // The volume's boot sector declares 2^53 sectors; the disk declares 16 TiB
  // and stores only the fixture's 64 MB.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  const uint64_t stored = disk.size();
  putLe64(disk.data() + kVolume + 0x28, uint64_t{1} << 53);
  std::vector<uint8_t> noMft = disk;
  // No MFT record anywhere the scan for it could find: both copies of
  // record 0 lose their signature, and the boot sector is gone.
  std::fill(noMft.begin() + kVolume, noMft.begin() + kVolume + 512, 0);
  const uint64_t mirror = kVolume + le64(disk.data() + kVolume + 0x38) * 4096;
  std::memcpy(noMft.data() + kMft, "XXXX", 4);
  std::memcpy(noMft.data() + mirror, "XXXX", 4);
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
  } cases[] = {{"deep", &disk}, {"candidates", &disk}, {"mft scan", &noMft}};
  for (const Case& c : cases) {
    DeclaredDisk reader(*c.bytes, kDeclared);
    reader.baseOffset = kVolume;
    ntfs parser;
    parser.reader = &reader;
    parser.volume.sizeMbText = "16777216";
    reader.budget = 3 * stored;
    reader.stop = &parser.stopRequested;
    ASSERT_TRUE(parser.readBootSector()) << c.what;
    EXPECT_EQ(parser.volumeByteSize, kDeclared - kVolume) << c.what;  // bounded by the disk
    const std::string what = c.what;
    if (what == "deep") {
      parser.deepScanMft();
      parser.parseMftEntries();
      expectManifestListed(parser, "", what);
    } else if (what == "candidates") {
      EXPECT_EQ(parser.findMftCandidates(3), 1);
    } else {
      parser.locateMft();
      EXPECT_FALSE(parser.mftFound);
    }
    EXPECT_FALSE(reader.overBudget()) << c.what << ": " << reader.read << " bytes read";
  }
}

// Offset in a fixed-up record of its first attribute of type.
size_t attributeIn(const uint8_t* record, uint32_t type) {
  nt::RecordHeader h;
  if (!nt::parseRecordHeader(record, 1024, &h)) return 0;
  size_t at = h.firstAttribute;
  nt::AttributeIterator it(record, 1024, h);
  nt::Attribute a;
  while (it.next(&a)) {
    if (a.type == type) return at;
    at += a.length;
  }
  return 0;
}

// Makes the attribute at offset of a fixed-up record extra bytes longer
// (zeros at its end), moving what follows.
void growAttribute(uint8_t* record, size_t offset, uint32_t extra) {
  const uint32_t used = le32(record + 0x18);
  const uint32_t length = le32(record + offset + 4);
  ASSERT_LE(used + extra, 1024u - 8);
  std::memmove(record + offset + length + extra, record + offset + length, used - (offset + length));
  std::memset(record + offset + length, 0, extra);
  putLe32(record + offset + 4, length + extra);
  putLe32(record + 0x18, used + extra);
}

TEST(NtfsUnstored, AHugeMftOverWhatTheImageDoesNotStoreMakesNoEntries) {
  // The MFT's $DATA gains a second run of 2^31 clusters (8 TiB) where the
  // disk stores nothing: 8 G records declared, none of them ever used.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  const uint64_t stored = disk.size();
  putLe64(disk.data() + kVolume + 0x28, (kDeclared - kVolume) / 512 - 1);
  uint8_t* r0 = disk.data() + kMft;
  nt::applyFixup(r0, 1024);
  const size_t data = attributeIn(r0, nt::kData);
  ASSERT_NE(data, 0u);
  const uint64_t clusters = le64(r0 + data + 0x18) + 1;
  ASSERT_LT(clusters, 128u);
  growAttribute(r0, data, 16);
  const uint64_t total = clusters + (uint64_t{1} << 31);
  const uint8_t runs[] = {0x11, static_cast<uint8_t>(clusters), 4, 0x44, 0, 0, 0, 0x80, 0, 0, 0, 0x40, 0};
  std::memcpy(r0 + data + le16(r0 + data + 0x20), runs, sizeof runs);
  putLe64(r0 + data + 0x18, total - 1);
  for (size_t field : {0x28, 0x30, 0x38}) putLe64(r0 + data + field, total * 4096);
  unfix(r0);
  DeclaredDisk reader(disk, kDeclared);
  reader.baseOffset = kVolume;
  ntfs parser;
  reader.budget = 2 * stored;
  reader.stop = &parser.stopRequested;
  parseStandard(parser, reader);
  ASSERT_TRUE(parser.mftFound);
  EXPECT_EQ(parser.mftRecordCount, total * 4);
  // Entries for the records used, their hard links and the two placeholders.
  EXPECT_LE(parser.entries.size(), clusters * 4 + 8);
  expectManifestListed(parser, "", "standard");
  EXPECT_FALSE(reader.overBudget()) << reader.read << " bytes read";
}

// Builds record number self as an extension record of base holding one
// attribute, with its update sequence in place.
std::vector<uint8_t> extensionRecord(uint64_t base, uint16_t baseSequence, const std::vector<uint8_t>& attribute) {
  std::vector<uint8_t> r(1024, 0);
  std::memcpy(r.data(), "FILE", 4);
  putLe16(r.data() + 4, 0x30);
  putLe16(r.data() + 6, 3);
  putLe16(r.data() + 0x10, 1);
  putLe16(r.data() + 0x14, 0x38);
  putLe16(r.data() + 0x16, nt::kRecordInUse);
  putLe32(r.data() + 0x1C, 1024);
  putLe64(r.data() + 0x20, (uint64_t{baseSequence} << 48) | base);
  putLe16(r.data() + 0x30, 7);  // update sequence number
  std::copy(attribute.begin(), attribute.end(), r.begin() + 0x38);
  putLe32(r.data() + 0x38 + attribute.size(), 0xFFFFFFFF);
  putLe32(r.data() + 0x18, static_cast<uint32_t>(0x38 + attribute.size() + 8));
  unfix(r.data());
  return r;
}

// setup.exe (record 100, 40000 bytes in 10 clusters) as a file whose $DATA
// goes on at VCN piece in extension record 22, named by an attribute list:
// its first run becomes 16 clusters, the piece one cluster. The sizes are
// allocated, real and initialized.
struct Pieced {
  uint64_t piece;
  bool compressed;
  uint64_t allocated, real;
};
std::vector<uint8_t> piecedSetup(const Pieced& p) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  uint8_t* r = disk.data() + kMft + 100 * 1024;
  nt::applyFixup(r, 1024);
  const size_t data = attributeIn(r, nt::kData);
  EXPECT_NE(data, 0u);
  uint8_t* runs = r + data + le16(r + data + 0x20);
  EXPECT_EQ(runs[0] & 0x0F, 1);  // a one-byte length
  runs[1] = 16;
  // The first run's cluster, for the piece to point at.
  const unsigned offsetBytes = runs[0] >> 4;
  uint64_t lcn = 0;
  for (unsigned k = 0; k < offsetBytes; ++k) lcn |= uint64_t{runs[2 + k]} << (8 * k);
  EXPECT_EQ(runs[2 + offsetBytes], 0);  // one run only
  putLe64(r + data + 0x18, 15);
  putLe64(r + data + 0x28, p.allocated);
  putLe64(r + data + 0x30, p.real);
  putLe64(r + data + 0x38, p.real);
  if (p.compressed) {
    putLe16(r + data + 0x0C, nt::kAttributeCompressed);
    putLe16(r + data + 0x22, 4);  // units of 16 clusters
  }
  // The attribute list after the last attribute.
  const uint32_t used = le32(r + 0x18);
  const size_t list = used - 8;
  std::vector<uint8_t> attr(0x18 + 0x40, 0);
  putLe32(attr.data(), nt::kAttributeList);
  putLe32(attr.data() + 4, static_cast<uint32_t>(attr.size()));
  putLe32(attr.data() + 0x10, 0x40);
  putLe16(attr.data() + 0x14, 0x18);
  const uint16_t sequence = le16(r + 0x10);
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = attr.data() + 0x18 + 0x20 * k;
    putLe32(e, nt::kData);
    putLe16(e + 4, 0x20);
    e[7] = 0x1A;
    putLe64(e + 8, k == 0 ? 0 : p.piece);
    putLe64(e + 0x10, k == 0 ? (uint64_t{sequence} << 48) | 100 : (uint64_t{1} << 48) | 22);
  }
  std::copy(attr.begin(), attr.end(), r + list);
  putLe32(r + list + attr.size(), 0xFFFFFFFF);
  putLe32(r + 0x18, static_cast<uint32_t>(used + attr.size()));
  EXPECT_LE(used + attr.size(), 1024u - 8);
  unfix(r);
  // The piece: one cluster, the file's first.
  std::vector<uint8_t> d(0x48, 0);
  putLe32(d.data(), nt::kData);
  putLe32(d.data() + 4, 0x48);
  d[8] = 1;
  d[0x0A] = 0x40;
  putLe64(d.data() + 0x10, p.piece);
  putLe64(d.data() + 0x18, p.piece);
  putLe16(d.data() + 0x20, 0x40);
  d[0x40] = 0x31;
  d[0x41] = 1;
  d[0x42] = static_cast<uint8_t>(lcn);
  d[0x43] = static_cast<uint8_t>(lcn >> 8);
  d[0x44] = static_cast<uint8_t>(lcn >> 16);
  const std::vector<uint8_t> ext = extensionRecord(100, sequence, d);
  std::copy(ext.begin(), ext.end(), disk.begin() + static_cast<long>(kMft + 22 * 1024));
  return disk;
}

std::string setupSha256() {
  for (const ManifestLine& l : test::ntfsManifest())
    if (l.image == "ntfs.vdi" && l.path == "/Downloads/setup.exe") return l.sha256;
  return std::string();
}

TEST(NtfsHoles, AHoleOfAnySizeComesInOneStepAndTheSavedFileStaysSparse) {
  // A piece at VCN 2^28: a hole of 1 TiB between the pieces.
  const uint64_t piece = uint64_t{1} << 28;
  const struct Case {
    const char* what;
    bool compressed;
    uint64_t allocatedClusters;
  } cases[] = {{"sparse", false, piece + 1}, {"compressed", true, piece + 16}};
  for (const Case& c : cases) {
    const uint64_t real = (piece + 1) * 4096;
    auto reader = diskReader(piecedSetup({piece, c.compressed, c.allocatedClusters * 4096, real}));
    ntfs parser;
    parseStandard(parser, *reader);
    const int64_t setup = parser.entryOfRecord(100);
    ASSERT_GE(setup, 0) << c.what;
    ntfs::DataStream data;
    ASSERT_TRUE(parser.dataOf(setup, &data)) << c.what;
    EXPECT_EQ(data.realSize, real) << c.what;
    std::vector<uint8_t> head;
    uint64_t written = 0, holes = 0, calls = 0;
    EXPECT_TRUE(parser.readData(
        data,
        [&](const uint8_t* p, size_t n) {
          ++calls;
          if (head.size() < 40000) head.insert(head.end(), p, p + std::min<size_t>(n, 40000 - head.size()));
          written += n;
          return true;
        },
        [&](uint64_t n) {
          ++calls;
          holes += n;
          return true;
        }))
        << c.what;
    EXPECT_EQ(written + holes, real) << c.what;
    EXPECT_EQ(holes, (piece - 16) * 4096) << c.what;
    EXPECT_LE(calls, 8u) << c.what;
    test::Sha256 hash;
    hash.update(head.data(), head.size());
    EXPECT_EQ(hash.hex(), setupSha256()) << c.what;
    // Saved: the real size, and hardly any of it on the host's disk.
    test::TempDir dir;
    NtfsTree tree(parser);
    ASSERT_TRUE(tree.saveEntry(setup, dir.file("setup.exe"))) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("setup.exe").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), real) << c.what;
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20) << c.what;
  }
}

TEST(NtfsHoles, ClustersTheImageDoesNotStoreComeAsOneHole) {
  // setup.exe's one run becomes 2^30 clusters (4 TiB) where the disk
  // stores nothing.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  putLe64(disk.data() + kVolume + 0x28, (kDeclared - kVolume) / 512 - 1);
  uint8_t* r = disk.data() + kMft + 100 * 1024;
  nt::applyFixup(r, 1024);
  const size_t data = attributeIn(r, nt::kData);
  ASSERT_NE(data, 0u);
  growAttribute(r, data, 8);
  const uint64_t clusters = uint64_t{1} << 30;
  const uint8_t runs[] = {0x44, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0};
  std::memcpy(r + data + le16(r + data + 0x20), runs, sizeof runs);
  putLe64(r + data + 0x18, clusters - 1);
  for (size_t field : {0x28, 0x30, 0x38}) putLe64(r + data + field, clusters * 4096);
  unfix(r);
  DeclaredDisk reader(disk, kDeclared);
  reader.baseOffset = kVolume;
  ntfs parser;
  parseStandard(parser, reader);
  ntfs::DataStream stream;
  ASSERT_TRUE(parser.dataOf(parser.entryOfRecord(100), &stream));
  uint64_t written = 0, holes = 0, calls = 0;
  EXPECT_TRUE(parser.readData(
      stream,
      [&](const uint8_t*, size_t n) {
        ++calls;
        written += n;
        return true;
      },
      [&](uint64_t n) {
        ++calls;
        holes += n;
        return true;
      }));
  EXPECT_EQ(holes, clusters * 4096);
  EXPECT_EQ(written, 0u);
  EXPECT_LE(calls, 4u);
}

TEST(NtfsHoles, APieceOrRunBeyondTheAllocatedSizeIsRefused) {
  // The piece lies at VCN 2^50 (or its run reaches past the allocation)
  // while the file has room for its 16 clusters only.
  const struct Case {
    const char* what;
    uint64_t piece;
    uint64_t allocatedClusters;
  } cases[] = {{"a piece beyond", uint64_t{1} << 50, 16}, {"a run that reaches beyond", 16, 16},
               {"a first run that reaches beyond", 16, 12}};
  for (const Case& c : cases) {
    auto reader = diskReader(piecedSetup({c.piece, false, c.allocatedClusters * 4096, 40000}));
    ntfs parser;
    parseStandard(parser, *reader);
    ntfs::DataStream data;
    ASSERT_TRUE(parser.dataOf(parser.entryOfRecord(100), &data)) << c.what;
    uint64_t clusters = 0;
    for (const nt::Run& r : data.runs) clusters += r.length;
    EXPECT_LE(clusters, c.allocatedClusters) << c.what;
    std::vector<uint8_t> bytes;
    const bool whole = parser.readData(data, [&](const uint8_t* p, size_t n) {
      bytes.insert(bytes.end(), p, p + n);
      return true;
    });
    // With its first run kept the file is whole; without it, nothing is
    // made up.
    if (c.allocatedClusters >= 16) {
      EXPECT_TRUE(whole) << c.what;
      test::Sha256 hash;
      hash.update(bytes.data(), bytes.size());
      EXPECT_EQ(hash.hex(), setupSha256()) << c.what;
    } else {
      EXPECT_FALSE(whole) << c.what;
      EXPECT_TRUE(bytes.empty()) << c.what;
    }
  }
}

// Parses the volume of reader in mode (1 Standard, 2 Advanced, 3 Deep).
void parseInMode(ntfs& parser, readWriteInterface& reader, int mode) {
  parser.reader = &reader;
  ASSERT_TRUE(parser.readBootSector());
  if (mode == 3) {
    parser.deepScanMft();
  } else if (mode == 2) {
    ASSERT_GE(parser.findMftCandidates(3), 1);
    ASSERT_TRUE(parser.useMftCandidate(0));
    parser.clusterSize = 4096;
    parser.collectMftRecords();
  } else {
    parser.locateMft();
    parser.collectMftRecords();
  }
  parser.parseMftEntries();
}

TEST(NtfsRoot, RecordFiveIsTheRootWhateverBecameOfItsName) {
  const std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  // Record 5 without a name ($FILE_NAME becomes another type), or without
  // its record at all (its signature gone): then everything is an orphan.
  std::vector<uint8_t> noName = disk;
  const size_t name = attributeOffset(disk, 5, nt::kFileName);
  ASSERT_NE(name, 0u);
  putLe32(noName.data() + name, 0x40);
  std::vector<uint8_t> noRecord = disk;
  std::memcpy(noRecord.data() + kMft + 5 * 1024, "XXXX", 4);
  const struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    int mode;
    const char* prefix;
  } cases[] = {{"no name, standard", &noName, 1, ""},
               {"no name, advanced", &noName, 2, ""},
               {"no name, deep", &noName, 3, ""},
               {"no record, standard", &noRecord, 1, "/ORPHAN_ENTRY"},
               {"no record, deep", &noRecord, 3, "/ORPHAN_ENTRY"}};
  for (const Case& c : cases) {
    auto reader = diskReader(*c.bytes);
    ntfs parser;
    parseInMode(parser, *reader, c.mode);
    expectManifestListed(parser, c.prefix, c.what);
    EXPECT_TRUE(parser.entries[static_cast<size_t>(parser.rootIndex)].isDirectory()) << c.what;
  }
}

TEST(NtfsJobs, AParseThatFindsNothingFailsAndSaysWhy) {
  std::vector<uint8_t> empty = test::fixtureDiskBytes("ntfs.vdi");
  // A boot sector and nothing else.
  std::fill(empty.begin() + kVolume + 512, empty.end(), 0);
  const struct Case {
    int mode;
    const char* failure;
  } cases[] = {{1, "no MFT found on the volume"}, {3, "no MFT record found on the volume"}};
  auto reader = test::memoryReader(empty);
  for (const Case& c : cases) {
    NtfsJob job(*reader, VolumeEntry{"NTFS", "", "0", "64", 2048}, c.mode);
    NullProgressSink sink;
    EXPECT_FALSE(job.run(sink)) << c.mode;
    EXPECT_EQ(job.failure(), c.failure) << c.mode;
  }
  // A volume with something on it is no failure, also in Deep mode.
  auto whole = test::memoryReader(test::fixtureDiskBytes("ntfs.vdi"));
  NtfsJob deep(*whole, VolumeEntry{"NTFS", "", "0", "64", 2048}, 3);
  NullProgressSink sink;
  EXPECT_TRUE(deep.run(sink)) << deep.failure();
}

TEST(NtfsTimes, SavedFilesGetTheVolumesTimesAndAZeroTimeIsLeftToTheHost) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("ntfs.vdi");
  // 2024-03-07 13:05:00.1234567 UTC and 2021-01-02 03:04:05 UTC as FILETIMEs.
  const uint64_t march = (1709816700ULL + 11644473600ULL) * 10000000ULL + 1234567;
  const uint64_t january = (1609556645ULL + 11644473600ULL) * 10000000ULL;
  auto times = [&](uint64_t record) {
    const size_t si = attributeOffset(disk, record, nt::kStandardInformation);
    EXPECT_NE(si, 0u);
    return disk.data() + si + le16(disk.data() + si + 0x14);
  };
  for (size_t field : {0x00, 0x08, 0x10, 0x18}) putLe64(times(0) + field, 0);  // $MFT: no times at all
  putLe64(times(100) + 0x08, march);  // setup.exe: modified, never accessed
  putLe64(times(100) + 0x18, 0);
  int64_t documentsRecord = -1;
  for (const ManifestLine& l : test::ntfsManifest())
    if (l.image == "ntfs.vdi" && l.path == "/Documents") documentsRecord = std::stoll(l.record);
  ASSERT_GE(documentsRecord, 0);
  putLe64(times(static_cast<uint64_t>(documentsRecord)) + 0x08, january);
  auto reader = diskReader(disk);
  ntfs parser;
  parseStandard(parser, *reader);
  NtfsTree tree(parser);

  // A folder's times are there for the saver to set.
  const HostTimes folder = tree.hostTimes(parser.entryOfRecord(documentsRecord));
  EXPECT_TRUE(folder.modified.valid);
  EXPECT_EQ(folder.modified.seconds, 1609556645);
  EXPECT_TRUE(folder.accessed.valid);
  EXPECT_FALSE(tree.hostTimes(parser.orphanIndex).modified.valid);
  const HostTimes mft = tree.hostTimes(parser.entryOfRecord(0));
  EXPECT_FALSE(mft.modified.valid);
  EXPECT_FALSE(mft.accessed.valid);

  test::TempDir dir;
  struct stat st {};
  ASSERT_TRUE(tree.saveEntry(parser.entryOfRecord(100), dir.file("setup.exe")));
  ASSERT_EQ(::stat(dir.file("setup.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1709816700);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  EXPECT_GT(st.st_atim.tv_sec, 946684800);  // the host's own time, not one from before 1970
  ASSERT_TRUE(tree.saveEntry(parser.entryOfRecord(0), dir.file("$MFT")));
  ASSERT_EQ(::stat(dir.file("$MFT").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 946684800);
  EXPECT_GT(st.st_atim.tv_sec, 946684800);
  // The list shows no text for a time that is not there.
  EXPECT_EQ(tree.detailTexts(parser.entryOfRecord(0))[2], "");
}

}  // namespace
}  // namespace qm
