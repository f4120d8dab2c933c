// The NTFS parser on volumes made by mkntfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <tuple>

#include "fs/ntfs/ntfs.h"
#include "image/ImageProbe.h"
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

struct ManifestLine {
  std::string image, path, kind;
  bool deleted = false;
  std::string record, hardlinkOf, size, sha256;
};

std::vector<ManifestLine> manifest() {
  std::vector<ManifestLine> lines;
  std::istringstream in(test::readFile(test::fixture("ntfs-manifest.tsv")));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() < 8) continue;
    lines.push_back({f[0], f[1], f[2], f[3] == "1", f[6], f[7], f[4], f[5]});
  }
  return lines;
}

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
  } else {
    parser.locateMft();
    ASSERT_TRUE(parser.mftFound);
    parser.collectMftRecords();
  }
  parser.parseMftEntries();
  ASSERT_GE(parser.rootIndex, 0);
  std::map<std::string, int64_t> paths;
  walk(parser, parser.rootIndex, "", &paths);
  std::vector<ManifestLine> lines = manifest();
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
    const int64_t record = e.linkOf >= 0 ? parser.entries[static_cast<size_t>(e.linkOf)].index : e.index;
    EXPECT_EQ(std::to_string(std::get<1>(GetParam()) == 3 ? e.recordNumber : record), l.record) << l.path;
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
  if (std::string(image) != "ntfs-512.vdi") {
    EXPECT_EQ(hardLinks, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsFixture,
                         ::testing::Combine(::testing::Values("ntfs.vdi", "ntfs-512.vdi", "ntfs-zeroed-boot.vdi"),
                                            ::testing::Values(1, 3)),
                         [](const auto& param) {
                           std::string n = std::get<0>(param.param);
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n + (std::get<1>(param.param) == 3 ? "_deep" : "_standard");
                         });

}  // namespace
}  // namespace qm
