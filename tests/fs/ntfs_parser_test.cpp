// The NTFS parser on volumes made by mkntfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include "common/ByteOrder.h"
#include "fs/ntfs/ntfs.h"
#include "image/ImageProbe.h"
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

}  // namespace
}  // namespace qm
