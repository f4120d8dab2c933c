// The HFS+ parser on the fixture volumes our writer made from the published
// format (every record listed where it was, with its size, times and
// permissions, files read back byte for byte: fragmented ones through the
// extents overflow file, compressed ones through decmpfs, hard links
// through their inode file; deleted records found in freed catalog nodes),
// the deep scan without a volume header, the alternate header, and damage
// no driver writes (folders that name each other, extents past the volume).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "fs/EntryTexts.h"
#include "fs/hfsplus/HfsJob.h"
#include "image/ImageProbe.h"
#include "support/DeclaredDisk.h"
#include "support/FileSizeLimit.h"
#include "support/NtfsManifest.h"
#include "support/Reads.h"
#include "support/LocalTimeText.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

struct HfsLine {
  std::string path, kind, sha256, compression;
  bool deleted = false, inFreedNode = false, intact = false;
  uint32_t cnid = 0;
  uint64_t size = 0;
  uint32_t mode = 0;
  int64_t created = 0, modified = 0, accessed = 0;
};

std::vector<HfsLine> hfsManifest(const std::string& image) {
  std::vector<HfsLine> lines;
  for (const auto& f : test::fixtureRows("hfsplus-manifest.tsv", 20)) {
    if (f[0] != image) continue;
    HfsLine l;
    // The private data folder's name starts with four NULs, written "\0".
    for (size_t k = 0; k < f[1].size(); ++k) {
      if (f[1][k] == '\\' && k + 1 < f[1].size() && f[1][k + 1] == '0') {
        l.path += '\0';
        ++k;
      } else {
        l.path += f[1][k];
      }
    }
    l.kind = f[2];
    l.deleted = f[3] == "1";
    l.inFreedNode = f[4] == "1";
    l.cnid = static_cast<uint32_t>(std::stoul(f[5]));
    l.size = std::stoull(f[7]);
    l.sha256 = f[8];
    l.intact = f[9] == "1";
    l.mode = static_cast<uint32_t>(std::stoul(f[10], nullptr, 8));
    l.created = std::stoll(f[13]);
    l.modified = std::stoll(f[14]);
    l.accessed = std::stoll(f[16]);
    l.compression = f[18];
    lines.push_back(l);
  }
  return lines;
}

std::string permissionText(uint32_t mode) {
  static const std::pair<uint32_t, const char*> kLetters[] = {
      {0x40, "-Owner:X"}, {0x80, "-Owner:W"}, {0x100, "-Owner:R"}, {0x1, "-OX"}, {0x2, "-OW"},
      {0x4, "-OR"},       {0x8, "-GX"},       {0x10, "-GW"},       {0x20, "-GR"}};
  std::string text;
  for (const auto& [bit, letters] : kLetters)
    if (mode & bit) text += letters;
  return text;
}

// Every path listed, a live entry before a deleted one of the same path.
std::map<std::string, int64_t> listedPaths(RecoveredTree& tree) {
  std::map<std::string, int64_t> paths;
  std::function<void(int64_t, const std::string&, int)> walk = [&](int64_t i, const std::string& prefix, int depth) {
    for (int64_t c : tree.children(i)) {
      const std::string p = prefix + "/" + tree.name(c);
      if (!paths.count(p) || tree.isDeleted(paths[p])) paths[p] = c;
      if (tree.isFolder(c) && depth < 64) walk(c, p, depth + 1);
    }
  };
  walk(tree.root(), "", 0);
  return paths;
}

struct FixtureVolume {
  const char* image;
  uint64_t start, sectors;
  bool freedNodes;  // the volume's deletions freed catalog nodes
};

class HfsFixture : public ::testing::TestWithParam<FixtureVolume> {};

TEST_P(HfsFixture, EveryRecordIsListedWhereItWasAndFilesReadBack) {
  const FixtureVolume v = GetParam();
  const auto lines = hfsManifest(v.image);
  ASSERT_FALSE(lines.empty()) << v.image << " is not in the manifest";
  auto reader = openImageFile(test::fixture(v.image));
  ASSERT_TRUE(reader);
  VolumeEntry volume;
  volume.fileSystem = "HFS+";
  volume.startSector = v.start;
  volume.sectorCount = v.sectors;
  HfsJob job(*reader, volume, 1);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  // The LZVN file is said: listed, not saved.
  EXPECT_EQ(job.warning(),
            v.freedNodes ? "1 file is compressed with a method not read (LZVN or LZFSE): listed, not saved" : "");
  RecoveredTree& tree = job.tree();
  const auto paths = listedPaths(tree);
  // A record moved elsewhere leaves its old copy in a freed node: the live
  // one wins, and the old path is not listed.
  std::set<uint32_t> live;
  for (const HfsLine& l : lines)
    if (!l.deleted) live.insert(l.cnid);
  test::TempDir dir;
  int n = 0, deletedSaved = 0, compressed = 0, links = 0;
  for (const HfsLine& l : lines) {
    if (l.path == "/") continue;
    const auto it = paths.find(l.path);
    if (l.deleted && live.count(l.cnid)) {
      EXPECT_EQ(it, paths.end()) << l.path << ": an old copy of a live record is listed";
      continue;
    }
    if (l.deleted && !l.inFreedNode && it == paths.end()) continue;  // nothing of it left
    if (it == paths.end()) {
      ADD_FAILURE() << l.path << " is not listed";
      continue;
    }
    const int64_t i = it->second;
    EXPECT_EQ(tree.isDeleted(i), l.deleted) << l.path;
    EXPECT_EQ(tree.isFolder(i), l.kind == "folder") << l.path;
    if (l.kind == "folder") continue;
    const auto texts = tree.detailTexts(i);
    EXPECT_EQ(texts[0], test::localTimeText(l.created)) << l.path;
    EXPECT_EQ(texts[1], test::localTimeText(l.accessed)) << l.path;
    EXPECT_EQ(texts[2], test::localTimeText(l.modified)) << l.path;
    EXPECT_EQ(texts[3], permissionText(l.mode)) << l.path;
    const HostTimes h = tree.hostTimes(i);
    EXPECT_EQ(h.accessed.seconds, l.accessed) << l.path;
    EXPECT_EQ(h.modified.seconds, l.modified) << l.path;
    EXPECT_EQ(tree.size(i), l.size) << l.path;
    const std::string out = dir.file("f" + std::to_string(n++));
    if (l.kind == "symlink") {
      EXPECT_TRUE(tree.skipOnSave(i)) << l.path;
      continue;
    }
    if (l.compression == "lzvn") {
      // A method not read: listed with its size, refused when saving.
      EXPECT_FALSE(tree.saveEntry(i, out)) << l.path;
      continue;
    }
    if (l.deleted && !l.intact) continue;
    EXPECT_TRUE(tree.saveEntry(i, out)) << l.path;
    EXPECT_EQ(test::sha256Of(test::readFile(out)), l.sha256) << l.path;
    if (l.deleted) ++deletedSaved;
    if (l.compression != "-") ++compressed;
    if (l.kind == "hardlink") ++links;
  }
  if (v.freedNodes) {
    EXPECT_GE(deletedSaved, 50);
    EXPECT_EQ(compressed, 4);
    EXPECT_EQ(links, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, HfsFixture,
                         ::testing::Values(FixtureVolume{"hfsplus.vdi", 2048, 98304, true},
                                           FixtureVolume{"hfsx.vdi", 2048, 32768, false},
                                           FixtureVolume{"hfsplus-bare.img", 0, 16384, false}),
                         [](const ::testing::TestParamInfo<FixtureVolume>& param) {
                           std::string name;
                           for (const char* p = param.param.image; *p && *p != '.'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// The bare volume's bytes, to damage.
std::vector<uint8_t> bareVolume() {
  const std::string bytes = test::readFile(test::fixture("hfsplus-bare.img"));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

struct Parsed {
  Parsed(std::vector<uint8_t> bytes, int mode) : disk(std::move(bytes), uint64_t{8} << 20), job(disk, volumeOf(), mode) {
    disk.budget = uint64_t{512} << 20;
    disk.stop = &job.stopFlag();
  }
  static VolumeEntry volumeOf() {
    VolumeEntry v;
    v.fileSystem = "HFS+";
    v.sectorCount = 16384;
    return v;
  }
  bool run() {
    NullProgressSink sink;
    return job.run(sink);
  }
  test::DeclaredDisk disk;
  HfsJob job;
};

// Without the volume header (and its alternate copy) the Standard parse has
// nothing to start from; the deep scan finds the catalog's leaves and lists
// every live file with its content.
TEST(HfsParser, TheDeepScanFindsTheCatalogWithoutAVolumeHeader) {
  std::vector<uint8_t> bytes = bareVolume();
  std::fill(bytes.begin() + 1024, bytes.begin() + 1536, 0);
  std::fill(bytes.end() - 1024, bytes.end() - 512, 0);
  Parsed standard(bytes, 1);
  EXPECT_FALSE(standard.run());
  EXPECT_EQ(standard.job.failure(), "Running process Aborted....");
  Parsed deep(bytes, 3);
  ASSERT_TRUE(deep.run()) << deep.job.failure();
  EXPECT_NE(deep.job.warning().find("no volume header"), std::string::npos);
  RecoveredTree& tree = deep.job.tree();
  const auto paths = listedPaths(tree);
  test::TempDir dir;
  int files = 0;
  for (const HfsLine& l : hfsManifest("hfsplus-bare.img")) {
    if (l.path == "/" || l.deleted) continue;
    ASSERT_EQ(paths.count(l.path), 1u) << l.path;
    if (l.kind != "file") continue;
    const int64_t i = paths.at(l.path);
    const std::string out = dir.file("f" + std::to_string(files++));
    EXPECT_TRUE(tree.saveEntry(i, out)) << l.path;
    EXPECT_EQ(test::sha256Of(test::readFile(out)), l.sha256) << l.path;
  }
  EXPECT_GE(files, 4);
}

// A damaged primary header: the alternate copy 1024 bytes before the
// volume's end serves, and the parse says so.
TEST(HfsParser, TheAlternateHeaderServesWhenThePrimaryIsGone) {
  std::vector<uint8_t> bytes = bareVolume();
  std::fill(bytes.begin() + 1024, bytes.begin() + 1536, 0);
  Parsed p(bytes, 1);
  ASSERT_TRUE(p.run()) << p.job.failure();
  EXPECT_TRUE(p.job.parser().usedAlternateHeader);
  EXPECT_NE(p.job.warning().find("alternate"), std::string::npos);
  EXPECT_EQ(listedPaths(p.job.tree()).count("/Docs/notes.txt"), 1u);
}

// Damage no driver writes: two folders whose keys name each other as
// parent (a ring no walk from the root reaches), a file whose extent lies
// past the volume's last block, and a file whose parent is no folder found.
// The ring comes under ORPHAN_ENTRY once; the file with the bad extent is
// listed and refused when saving; the file whose folder is lost comes in a
// folder named by that folder's CNID.
TEST(HfsParser, FoldersNamingEachOtherAndExtentsPastTheVolume) {
  Parsed clean(bareVolume(), 1);
  ASSERT_TRUE(clean.run());
  const HFSP& parser = clean.job.parser();
  const HfsCatalogEntry *docs = nullptr, *priv = nullptr, *notes = nullptr;
  for (const HfsCatalogEntry& e : parser.entries) {
    if (e.name == "Docs") docs = &e;
    if (e.name.find("HFS+ Private Data") != std::string::npos) priv = &e;
    if (e.name == "notes.txt") notes = &e;
  }
  const HfsCatalogEntry* readme = nullptr;
  for (const HfsCatalogEntry& e : parser.entries)
    if (e.name == "readme.txt") readme = &e;
  ASSERT_TRUE(docs && priv && notes && readme);
  std::vector<uint8_t> bytes = bareVolume();
  // A key's parent CNID lies two bytes into the record.
  putBe32(bytes.data() + docs->nodeOffset + docs->recordOffset + 2, priv->cnid);
  putBe32(bytes.data() + priv->nodeOffset + priv->recordOffset + 2, docs->cnid);
  // The file record's first extent (data fork at 88 + 16 of the record).
  const uint64_t record = notes->nodeOffset + notes->recordOffset;
  const uint32_t keyLength = be16(bytes.data() + record);
  putBe32(bytes.data() + record + 2 + keyLength + 104, 0xFFFFFF00u);
  putBe32(bytes.data() + readme->nodeOffset + readme->recordOffset + 2, 9999);
  Parsed p(bytes, 1);
  ASSERT_TRUE(p.run()) << p.job.failure();
  RecoveredTree& tree = p.job.tree();
  const auto paths = listedPaths(tree);
  int orphanFolders = 0;
  for (const auto& [path, i] : paths)
    if (path.rfind("/ORPHAN_ENTRY/", 0) == 0 && path.find('/', 14) == std::string::npos && tree.isFolder(i)) ++orphanFolders;
  EXPECT_EQ(orphanFolders, 2);  // the ring, cut where it closed, and the lost folder
  EXPECT_EQ(paths.count("/ORPHAN_ENTRY/LOST FOLDER CNID 9999/readme.txt"), 1u);
  const std::string notesPath = [&] {
    for (const auto& [path, i] : paths)
      if (path.size() > 10 && path.compare(path.size() - 10, 10, "/notes.txt") == 0) return path;
    return std::string();
  }();
  ASSERT_FALSE(notesPath.empty());
  test::TempDir dir;
  EXPECT_FALSE(tree.saveEntry(paths.at(notesPath), dir.file("notes")));
}

// The catalog file's blocks in the volume, as the volume header's first
// eight extents give them (the bare volume's catalog needs no more).
std::vector<uint64_t> catalogBlocks(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> blocks;
  for (int k = 0; k < 8; ++k) {
    const uint32_t start = be32(bytes.data() + 1024 + 272 + 16 + 8 * k);
    const uint32_t count = be32(bytes.data() + 1024 + 272 + 20 + 8 * k);
    for (uint32_t b = 0; b < count; ++b) blocks.push_back(uint64_t{start} + b);
  }
  return blocks;
}

// A catalog whose header record gives a node size its nodes do not have is
// read with the size its header node shows, and that is said; a catalog of
// which no node can be read fails the parse rather than listing nothing.
TEST(HfsParser, AWrongNodeSizeIsReadThroughAndACatalogGivingNothingFails) {
  Parsed clean(bareVolume(), 1);
  ASSERT_TRUE(clean.run());
  const auto cleanPaths = listedPaths(clean.job.tree());
  ASSERT_GE(cleanPaths.size(), 6u);
  std::vector<std::string> expected;
  for (const auto& [path, i] : cleanPaths) expected.push_back(path);

  // The bare volume's catalog nodes are 4096 bytes; the header says 512.
  std::vector<uint8_t> bytes = bareVolume();
  const std::vector<uint64_t> blocks = catalogBlocks(bytes);
  ASSERT_FALSE(blocks.empty());
  putBe16(bytes.data() + blocks[0] * 4096 + 14 + 18, 512);
  Parsed wrongSize(bytes, 1);
  ASSERT_TRUE(wrongSize.run()) << wrongSize.job.failure();
  std::vector<std::string> listed;
  for (const auto& [path, i] : listedPaths(wrongSize.job.tree())) listed.push_back(path);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(wrongSize.job.warning(),
            "the catalog's header gives nodes of 512 bytes: they were read as the 4096 bytes its header node shows");

  // Every leaf of the catalog given a kind no node has.
  bytes = bareVolume();
  int leaves = 0;
  for (uint64_t b : blocks) {
    uint8_t* node = bytes.data() + b * 4096;
    if (node[8] == 0xFF) {
      node[8] = 0x7F;
      ++leaves;
    }
  }
  ASSERT_GE(leaves, 1);
  Parsed none(bytes, 1);
  EXPECT_FALSE(none.run());
  EXPECT_EQ(none.job.failure(), std::to_string(leaves) + " catalog node" + (leaves == 1 ? " is" : "s are") +
                                    " damaged and no entry could be read from the catalog");
}

// Decompression is bounded by the resource fork: a chunk table whose
// offsets repeat or go back is refused, not read to the size the file
// claims. Runs of zeros in a file are saved as holes.
TEST(HfsParser, ChunkTablesThatRepeatOrGoBackAreRefusedAndZerosAreSavedAsHoles) {
  const std::vector<uint8_t> disk = test::fixtureDiskBytes("hfsplus.vdi");
  ASSERT_FALSE(disk.empty());
  VolumeEntry volume;
  volume.fileSystem = "HFS+";
  volume.startSector = 2048;
  volume.sectorCount = 98304;
  const uint64_t base = 2048 * 512;
  // Where the compressed file's chunk table lies: its resource fork's first
  // block (from its catalog record), then the resource data's offset.
  uint64_t table = 0;
  {
    test::DeclaredDisk d(disk, disk.size());
    HfsJob job(d, volume, 1);
    NullProgressSink sink;
    ASSERT_TRUE(job.run(sink)) << job.failure();
    for (const HfsCatalogEntry& e : job.parser().entries) {
      if (e.name != "zlib-rsrc.txt") continue;
      const uint8_t* rec = disk.data() + base + e.nodeOffset + e.recordOffset;
      const uint8_t* data = rec + 2 + be16(rec);
      const uint64_t fork = base + uint64_t{be32(data + 168 + 16)} * 4096;
      table = fork + be32(disk.data() + fork) + 4;
    }
  }
  ASSERT_NE(table, 0u);
  ASSERT_EQ(le32(disk.data() + table), 4u);  // 200,000 bytes in four chunks
  const struct {
    const char* what;
    std::function<void(uint8_t*)> damage;
  } cases[] = {
      {"the first chunk named four times",
       [](uint8_t* t) {
         for (int k = 1; k < 4; ++k) std::memcpy(t + 4 + 8 * k, t + 4, 8);
       }},
      {"the first two chunks in the other order",
       [](uint8_t* t) {
         uint8_t first[8];
         std::memcpy(first, t + 4, 8);
         std::memcpy(t + 4, t + 12, 8);
         std::memcpy(t + 12, first, 8);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = disk;
    c.damage(bytes.data() + table);
    test::DeclaredDisk d(bytes, bytes.size());
    HfsJob job(d, volume, 1);
    NullProgressSink sink;
    ASSERT_TRUE(job.run(sink)) << job.failure();
    const auto paths = listedPaths(job.tree());
    const int64_t file = paths.at("/Compressed/zlib-rsrc.txt");
    test::TempDir dir;
    EXPECT_FALSE(job.tree().saveEntry(file, dir.file("out")));
    std::vector<uint8_t> small;
    EXPECT_FALSE(job.tree().readSmallFile(file, 1 << 20, &small));
  }

  // A file whose blocks hold only zeros takes no room on the host.
  Parsed clean(bareVolume(), 1);
  ASSERT_TRUE(clean.run());
  std::vector<uint8_t> bytes = bareVolume();
  for (const HfsCatalogEntry& e : clean.job.parser().entries) {
    if (e.name != "notes.txt") continue;
    const uint8_t* rec = bytes.data() + e.nodeOffset + e.recordOffset;
    const uint8_t* data = rec + 2 + be16(rec);
    const uint64_t first = be32(data + 88 + 16), count = be32(data + 88 + 20);
    std::fill(bytes.begin() + first * 4096, bytes.begin() + (first + count) * 4096, 0);
  }
  Parsed zeros(bytes, 1);
  ASSERT_TRUE(zeros.run());
  test::TempDir dir;
  ASSERT_TRUE(zeros.job.tree().saveEntry(listedPaths(zeros.job.tree()).at("/Docs/notes.txt"), dir.file("notes")));
  EXPECT_EQ(std::filesystem::file_size(dir.file("notes")), 5000u);
  EXPECT_EQ(test::readFile(dir.file("notes")), std::string(5000, '\0'));
  EXPECT_LT(test::allocatedBytes(dir.file("notes")), 4096u);
}

}  // namespace
}  // namespace qm
