// The ext2/3/4 parser on the fixture volumes made by mke2fs and debugfs
// (every name listed where it was, with its size, times and permissions,
// files read back byte for byte, deleted names found in slack), and on
// small volumes built here, block by block: names in
// folders, deleted names hidden in the slack of live records, holes in block
// maps and extent trees, uninitialised extents, inline data, and the damage
// no driver writes (folders that name themselves or each other, record
// lengths of 0, extent trees that point back at themselves, sizes beyond
// any volume, descriptor sizes that cannot be).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/ByteOrder.h"
#include "fs/EntryTexts.h"
#include "fs/ext/ExtJob.h"
#include "fs/ext/ExtTree.h"
#include "fs/ext/ext2Class.h"
#include "image/ImageProbe.h"
#include "scan/SaveFiles.h"
#include "support/DeclaredDisk.h"
#include "support/FileSizeLimit.h"
#include "support/NtfsManifest.h"
#include "support/LocalTimeText.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

// A volume of 1 KiB blocks in one group: superblock in block 1, descriptors
// in block 2, 32 inodes of 256 bytes in blocks 5 to 12, data from block 20.
struct MiniExt {
  static constexpr uint32_t kBlock = 1024;
  static constexpr uint32_t kInodes = 32;
  static constexpr uint32_t kInodeSize = 256;
  std::vector<uint8_t> d = std::vector<uint8_t>(256 * kBlock, 0);

  MiniExt() {
    uint8_t* sb = d.data() + 1024;
    putLe32(sb + 0, kInodes);
    putLe32(sb + 4, 256);
    putLe32(sb + 20, 1);      // first data block
    putLe32(sb + 24, 0);      // 1 KiB blocks
    putLe32(sb + 28, 0);
    putLe32(sb + 32, 8192);   // blocks per group
    putLe32(sb + 40, kInodes);
    putLe16(sb + 56, 0xEF53);
    putLe32(sb + 76, 1);      // dynamic revision
    putLe32(sb + 84, 11);
    putLe16(sb + 88, kInodeSize);
    putLe32(sb + 96, 0x0002);  // directory entries carry their type
    putLe32(block(2) + 8, 5);  // group 0's inode table
    directory(2, 20, {});
  }
  uint8_t* block(uint32_t b) { return d.data() + uint64_t{b} * kBlock; }
  uint8_t* inode(uint32_t n) { return block(5) + uint64_t{n - 1} * kInodeSize; }
  void setInode(uint32_t n, uint16_t mode, uint64_t size, std::vector<uint32_t> blocks = {}) {
    uint8_t* i = inode(n);
    std::memset(i, 0, kInodeSize);
    putLe16(i + 0, mode);
    putLe32(i + 4, static_cast<uint32_t>(size));
    putLe32(i + 108, static_cast<uint32_t>(size >> 32));
    putLe32(i + 8, 1700000000);   // atime
    putLe32(i + 12, 1600000000);  // ctime
    putLe32(i + 16, 1650000000);  // mtime
    putLe16(i + 26, 1);
    putLe16(i + 128, 32);         // i_extra_isize
    for (size_t k = 0; k < blocks.size() && k < 15; ++k) putLe32(i + 40 + 4 * k, blocks[k]);
  }
  struct Record {
    uint32_t inode;
    std::string name;
    uint8_t type;
    uint32_t extra = 0;  // bytes of slack after the record
  };
  // A one-block folder: ".", "..", then the records; the last one reaches
  // the block's end.
  void directory(uint32_t n, uint32_t b, std::vector<Record> records, uint32_t parent = 2) {
    setInode(n, 0x41ED, kBlock, {b});
    std::vector<Record> all{{n, ".", 2}, {parent, "..", 2}};
    all.insert(all.end(), records.begin(), records.end());
    uint32_t pos = 0;
    uint8_t* blk = block(b);
    std::memset(blk, 0, kBlock);
    for (size_t k = 0; k < all.size(); ++k) {
      const Record& r = all[k];
      const uint32_t own = (8 + static_cast<uint32_t>(r.name.size()) + 3) & ~3u;
      const uint32_t rec = k + 1 == all.size() ? kBlock - pos : own + r.extra;
      putLe32(blk + pos, r.inode);
      putLe16(blk + pos + 4, static_cast<uint16_t>(rec));
      blk[pos + 6] = static_cast<uint8_t>(r.name.size());
      blk[pos + 7] = r.type;
      std::memcpy(blk + pos + 8, r.name.data(), r.name.size());
      pos += rec;
    }
  }
  // A record written where no live record reaches (in slack).
  void hiddenRecord(uint32_t b, uint32_t at, uint32_t ino, const std::string& name, uint8_t type) {
    uint8_t* r = block(b) + at;
    putLe32(r, ino);
    putLe16(r + 4, static_cast<uint16_t>((8 + name.size() + 3) & ~size_t{3}));
    r[6] = static_cast<uint8_t>(name.size());
    r[7] = type;
    std::memcpy(r + 8, name.data(), name.size());
  }
  void fill(uint32_t b, const std::string& text) { std::memcpy(block(b), text.data(), text.size()); }
};

struct Parsed {
  explicit Parsed(const MiniExt& v, uint64_t declared = uint64_t{1} << 20) : disk(v.d, declared), job(disk, VolumeEntry{}) {
    disk.budget = uint64_t{256} << 20;
    disk.stop = &job.stopFlag();
  }
  bool run() {
    NullProgressSink sink;
    return job.run(sink);
  }
  RecoveredTree& tree() { return job.tree(); }
  // Every path listed (folders end in "/", deleted entries in " [deleted]").
  std::map<std::string, int64_t> paths() {
    std::map<std::string, int64_t> out;
    std::function<void(int64_t, const std::string&, int)> walk = [&](int64_t i, const std::string& prefix, int depth) {
      for (int64_t c : tree().children(i)) {
        const std::string p = prefix + "/" + tree().name(c);
        out[p + (tree().isFolder(c) ? "/" : "") + (tree().isDeleted(c) ? " [deleted]" : "")] = c;
        if (tree().isFolder(c) && depth < 64) walk(c, p, depth + 1);
      }
    };
    walk(tree().root(), "", 0);
    return out;
  }
  std::string data(int64_t i) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(tree().readSmallFile(i, 1 << 20, &out)) << tree().name(i);
    return std::string(out.begin(), out.end());
  }
  test::DeclaredDisk disk;
  ExtJob job;
};

std::vector<std::string> keys(const std::map<std::string, int64_t>& m) {
  std::vector<std::string> k;
  for (const auto& [p, i] : m) k.push_back(p);
  return k;
}

TEST(ExtParser, NamesSizesTimesAndTheDataOfBlockMapFiles) {
  MiniExt v;
  v.directory(2, 20, {{12, "docs", 2}, {13, "a.txt", 1}, {14, "link", 7}, {15, "sparse", 1}});
  v.directory(12, 21, {{16, "caf\xC3\xA9.txt", 1}}, 2);
  v.setInode(13, 0x81A4, 6, {30});
  v.fill(30, "hello\n");
  v.setInode(14, 0xA1FF, 5);
  std::memcpy(v.inode(14) + 40, "a.txt", 5);
  // Blocks 0 and 2 stored, block 1 and the tail a hole.
  v.setInode(15, 0x8180, 4 * 1024, {31, 0, 32});
  v.fill(31, std::string(1024, 'A'));
  v.fill(32, std::string(1024, 'C'));
  v.setInode(16, 0x8100, 3, {33});
  v.fill(33, "abc");
  Parsed p(v);
  ASSERT_TRUE(p.run()) << p.job.failure();
  const auto paths = p.paths();
  EXPECT_EQ(keys(paths), (std::vector<std::string>{"/a.txt", "/docs/", "/docs/caf\xC3\xA9.txt", "/link", "/sparse"}));
  RecoveredTree& t = p.tree();
  const int64_t a = paths.at("/a.txt");
  EXPECT_EQ(t.size(a), 6u);
  EXPECT_EQ(p.data(a), "hello\n");
  EXPECT_EQ(p.data(paths.at("/sparse")), std::string(1024, 'A') + std::string(1024, 0) + std::string(1024, 'C') +
                                             std::string(1024, 0));
  EXPECT_EQ(p.data(paths.at("/docs/caf\xC3\xA9.txt")), "abc");
  EXPECT_EQ(t.size(paths.at("/docs/")), 0u);
  // A symbolic link is listed, never written as a file.
  EXPECT_TRUE(t.skipOnSave(paths.at("/link")));
  EXPECT_FALSE(t.skipOnSave(a));
  // ctime, atime, mtime in local time; permissions in their fixed order.
  const auto texts = t.detailTexts(a);
  ASSERT_EQ(texts.size(), 4u);
  std::tm local{};
  const std::time_t ctime = 1600000000;
  localtime_r(&ctime, &local);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%02d/%02d/%d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  EXPECT_EQ(texts[0].substr(0, 10), expected);
  EXPECT_EQ(texts[3], "-OR-GR-UW-UR");
  EXPECT_EQ(t.detailTexts(paths.at("/docs/caf\xC3\xA9.txt"))[3], "-UR");
  const HostTimes h = t.hostTimes(a);
  EXPECT_TRUE(h.accessed.valid);
  EXPECT_EQ(h.accessed.seconds, 1700000000);
  EXPECT_EQ(h.modified.seconds, 1650000000);
  test::TempDir dir;
  EXPECT_TRUE(t.saveEntry(a, dir.file("a")));
  EXPECT_EQ(test::readFile(dir.file("a")), "hello\n");
}

TEST(ExtParser, DeletedNamesInSlackAreListedWithWhatTheirInodesHold) {
  MiniExt v;
  // "keep" reaches over the record of "gone.txt", removed after it; the
  // inode of gone.txt is deleted but keeps its block (as ext2 leaves it),
  // the inode of "reused" belongs to a live file again, the inode of
  // "unlinked" is in use but no live name has it: it is still the file's.
  v.directory(2, 20, {{12, "keep", 1, 60}, {13, "live", 1}});
  v.hiddenRecord(20, 24 + 12, 14, "gone.txt", 1);
  v.hiddenRecord(20, 24 + 12 + 16, 13, "reused", 1);
  v.hiddenRecord(20, 24 + 12 + 32, 15, "unlinked", 1);
  v.setInode(15, 0x81A4, 3, {33});
  v.fill(33, "un\n");
  // Deleted inodes no name reaches: one still maps its block, one was
  // cleared as ext4 clears it.
  v.setInode(16, 0x81A4, 4, {34});
  putLe16(v.inode(16) + 26, 0);
  v.fill(34, "lost");
  v.setInode(17, 0x81A4, 0);
  putLe16(v.inode(17) + 26, 0);
  v.setInode(12, 0x81A4, 2, {30});
  v.fill(30, "k\n");
  v.setInode(13, 0x81A4, 2, {31});
  v.fill(31, "l\n");
  v.setInode(14, 0x81A4, 5, {32});
  putLe16(v.inode(14) + 26, 0);
  putLe32(v.inode(14) + 20, 1700000001);
  v.fill(32, "gone\n");
  Parsed p(v);
  ASSERT_TRUE(p.run());
  const auto paths = p.paths();
  EXPECT_EQ(keys(paths),
            (std::vector<std::string>{"/ORPHAN ENTRY/", "/ORPHAN ENTRY/#16 [deleted]", "/gone.txt [deleted]", "/keep",
                                      "/live", "/reused [deleted]", "/unlinked [deleted]"}));
  EXPECT_EQ(p.data(paths.at("/ORPHAN ENTRY/#16 [deleted]")), "lost");
  EXPECT_TRUE(p.tree().isOrphan(paths.at("/ORPHAN ENTRY/#16 [deleted]")));
  EXPECT_EQ(p.data(paths.at("/unlinked [deleted]")), "un\n");
  EXPECT_EQ(p.data(paths.at("/gone.txt [deleted]")), "gone\n");
  // The inode now holds another file: the name is all that is left, and
  // saving passes it by instead of writing an empty file.
  EXPECT_EQ(p.tree().size(paths.at("/reused [deleted]")), 0u);
  EXPECT_TRUE(p.tree().skipOnSave(paths.at("/reused [deleted]")));
  EXPECT_FALSE(p.tree().skipOnSave(paths.at("/gone.txt [deleted]")));
}

TEST(ExtParser, ExtentTreesWithHolesAndUninitialisedExtents) {
  MiniExt v;
  v.directory(2, 20, {{12, "big", 1}});
  v.setInode(12, 0x81A4, 6 * 1024);
  uint8_t* i = v.inode(12);
  putLe32(i + 32, 0x80000);
  // Root: depth 1, one index to the leaf in block 40.
  putLe16(i + 40, 0xF30A);
  putLe16(i + 42, 1);
  putLe16(i + 44, 4);
  putLe16(i + 46, 1);
  putLe32(i + 52, 0);
  putLe32(i + 56, 40);
  uint8_t* leaf = v.block(40);
  putLe16(leaf, 0xF30A);
  putLe16(leaf + 2, 3);
  putLe16(leaf + 4, 84);
  auto extent = [&](int k, uint32_t logical, uint16_t length, uint32_t start) {
    uint8_t* e = leaf + 12 + 12 * k;
    putLe32(e, logical);
    putLe16(e + 4, length);
    putLe32(e + 8, start);
  };
  extent(0, 0, 2, 50);             // blocks 0-1
  extent(1, 3, 32768 + 1, 52);     // block 3, uninitialised: zeros
  extent(2, 4, 1, 53);             // block 4; block 2 and 5 are holes
  v.fill(50, std::string(2048, 'a'));
  v.fill(52, std::string(1024, 'u'));
  v.fill(53, std::string(1024, 'e'));
  Parsed p(v);
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.data(p.paths().at("/big")),
            std::string(2048, 'a') + std::string(2048, 0) + std::string(1024, 'e') + std::string(1024, 0));
}

TEST(ExtParser, InlineDataFilesAndFolders) {
  MiniExt v;
  v.directory(2, 20, {{12, "inline.txt", 1}, {13, "in", 2}});
  const std::string text = std::string(60, 'i') + "tail";
  v.setInode(12, 0x81A4, text.size());
  uint8_t* i = v.inode(12);
  putLe32(i + 32, 0x10000000);
  std::memcpy(i + 40, text.data(), 60);
  // In-inode attributes after i_extra_isize (32): magic, one entry
  // "system.data" whose value lies at offset 20 from the first entry.
  uint8_t* x = i + 128 + 32;
  putLe32(x, 0xEA020000);
  x[4] = 4;
  x[5] = 7;
  putLe16(x + 6, 20);
  putLe32(x + 12, 4);
  std::memcpy(x + 20, "data", 4);
  std::memcpy(x + 4 + 20, "tail", 4);
  // An inline folder: the parent, then one record to the end of i_block.
  v.setInode(13, 0x41ED, 60);
  uint8_t* f = v.inode(13);
  putLe32(f + 32, 0x10000000);
  putLe32(f + 40, 2);
  putLe32(f + 44, 12);
  putLe16(f + 48, 56);
  f[50] = 4;
  f[51] = 1;
  std::memcpy(f + 52, "same", 4);
  Parsed p(v);
  ASSERT_TRUE(p.run());
  const auto paths = p.paths();
  EXPECT_EQ(keys(paths), (std::vector<std::string>{"/in/", "/in/same", "/inline.txt"}));
  EXPECT_EQ(p.data(paths.at("/inline.txt")), text);
  EXPECT_EQ(p.data(paths.at("/in/same")), text);
}

// Damage no driver writes: each volume parses, ends, and lists what it can.
struct Hostile {
  const char* what;
  std::function<void(MiniExt&)> damage;
  std::vector<std::string> listed;  // empty with parses false: the volume is refused
  bool parses = true;
};

TEST(ExtParser, HostileVolumesEndAndListWhatTheyCan) {
  const std::vector<Hostile> cases = {
      {"a folder that names itself and its parent",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "a", 2}, {2, "root again", 2}});
         v.directory(12, 21, {{12, "me", 2}, {2, "up", 2}});
       },
       {"/a/", "/a/me/", "/a/up/", "/root again/"}},
      {"folders that name each other",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "a", 2}});
         v.directory(12, 21, {{13, "b", 2}});
         v.directory(13, 22, {{12, "a again", 2}}, 12);
       },
       {"/a/", "/a/b/", "/a/b/a again/"}},
      {"a record length of 0",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "a", 1}, {13, "b", 1}});
         putLe16(v.block(20) + 24 + 4, 0);
         v.setInode(12, 0x81A4, 1, {30});
         v.setInode(13, 0x81A4, 1, {31});
       },
       // The names are lost with the block; the live files are not.
       {"/ORPHAN ENTRY/", "/ORPHAN ENTRY/#12", "/ORPHAN ENTRY/#13"}},
      {"inode numbers past the inode count and names with a slash",
       [](MiniExt& v) {
         v.directory(2, 20, {{999, "far", 1}, {12, "a/b", 1}, {13, "ok", 1}});
         v.setInode(13, 0x81A4, 0);
       },
       {"/ok"}},
      {"a size far beyond the volume",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "huge", 1}});
         v.setInode(12, 0x81A4, uint64_t{1} << 60, {30, 31});
         putLe32(v.inode(12) + 40 + 4 * 12, 32);  // an indirect block of pointers to block 30
         for (int k = 0; k < 256; ++k) putLe32(v.block(32) + 4 * k, 30);
       },
       {"/huge"}},
      {"an extent tree whose index points back at its own level",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "loop", 1}});
         v.setInode(12, 0x81A4, 4096);
         uint8_t* i = v.inode(12);
         putLe32(i + 32, 0x80000);
         putLe16(i + 40, 0xF30A);
         putLe16(i + 42, 1);
         putLe16(i + 46, 2);
         putLe32(i + 56, 40);
         // Block 40 claims depth 2 again and points at itself.
         uint8_t* n = v.block(40);
         putLe16(n, 0xF30A);
         putLe16(n + 2, 1);
         putLe16(n + 6, 2);
         putLe32(n + 16, 40);
       },
       {"/loop"}},
      {"a directory whose size is far beyond its blocks",
       [](MiniExt& v) {
         v.directory(2, 20, {{12, "a", 1}});
         putLe32(v.inode(2) + 4, 0xFFFFFFF0);
         putLe32(v.inode(2) + 108, 0xFFFF);
         v.setInode(12, 0x81A4, 0);
       },
       {"/a"}},
      {"a descriptor size the 64-bit feature cannot have",
       [](MiniExt& v) {
         putLe32(v.block(1) + 96, 0x0002 | 0x0080);
         putLe16(v.block(1) + 254, 48);
       },
       {},
       false},
      {"an inode table outside the volume",
       [](MiniExt& v) { putLe32(v.block(2) + 8, 5000); },
       {},
       false},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    MiniExt v;
    c.damage(v);
    Parsed p(v, uint64_t{8} << 30);
    ASSERT_EQ(p.run(), c.parses) << p.job.failure();
    EXPECT_FALSE(p.disk.overBudget());
    if (!c.parses) {
      EXPECT_EQ(p.job.failure(), "no ext superblock found on the volume");
      continue;
    }
    const auto paths = p.paths();
    EXPECT_EQ(keys(paths), c.listed);
    for (const auto& [path, i] : paths) {
      std::vector<uint8_t> small;
      if (p.tree().readSmallFile(i, 1 << 16, &small)) {
        EXPECT_EQ(small.size(), p.tree().size(i)) << path;
      }
    }
  }
}

struct ExtLine {
  std::string path, kind;
  bool deleted = false, inSlack = false, intact = false;
  uint64_t size = 0;
  std::string sha256;
  uint32_t mode = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;
};

std::vector<ExtLine> extManifest(const std::string& image) {
  std::vector<ExtLine> lines;
  for (const auto& f : test::fixtureRows("ext-manifest.tsv", 18)) {
    if (f[0] != image) continue;
    ExtLine l;
    l.path = f[1];
    l.kind = f[2];
    l.deleted = f[3] == "1";
    l.inSlack = f[4] == "1";
    l.size = std::stoull(f[6]);
    l.sha256 = f[7];
    l.mode = static_cast<uint32_t>(std::stoul(f[8], nullptr, 8));
    l.atime = std::stoll(f[11]);
    l.mtime = std::stoll(f[12]);
    l.ctime = std::stoll(f[13]);
    l.intact = f[15] == "1";
    lines.push_back(l);
  }
  return lines;
}

std::string permissionText(uint32_t mode) {
  static const char* const kLetters[9] = {"-OE", "-OW", "-OR", "-GE", "-GW", "-GR", "-UE", "-UW", "-UR"};
  std::string text;
  for (int bit = 0; bit < 9; ++bit)
    if (mode & (1u << bit)) text += kLetters[bit];
  return text;
}

// Every name of the manifest on one fixture volume: live ones listed at their
// path with kind, size, times and permissions, files saved byte for byte,
// links, devices, FIFOs and sockets listed but never saved; deleted names
// still in slack listed as deleted, and saved exactly when their blocks
// still hold their data.
class ExtFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtFixture, EveryNameIsListedWhereItWasAndFilesReadBack) {
  const std::string image = GetParam();
  const auto lines = extManifest(image);
  ASSERT_FALSE(lines.empty()) << image << " is not in the manifest";
  auto reader = openImageFile(test::fixture(image));
  ASSERT_TRUE(reader);
  VolumeEntry volume;
  volume.fileSystem = "extX";
  volume.startSector = 2048;
  volume.sectorCount = 129024;
  ExtJob job(*reader, volume);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  if (image == "ext4-zeroed-sb.vdi") {
    EXPECT_TRUE(job.parser().usedBackupSuperblock);
    EXPECT_NE(job.warning().find("backup"), std::string::npos);
  } else {
    EXPECT_FALSE(job.parser().usedBackupSuperblock);
  }
  RecoveredTree& tree = job.tree();
  std::map<std::string, int64_t> paths;
  std::function<void(int64_t, const std::string&)> walk = [&](int64_t i, const std::string& prefix) {
    for (int64_t c : tree.children(i)) {
      const std::string p = prefix + "/" + tree.name(c);
      // A name found twice (a live name and a deleted one in slack) keeps
      // the live one.
      if (!paths.count(p) || tree.isDeleted(paths[p])) paths[p] = c;
      if (tree.isFolder(c)) walk(c, p);
    }
  };
  walk(tree.root(), "");
  test::TempDir dir;
  int n = 0, savedDeleted = 0, notFiles = 0;
  for (const ExtLine& l : lines) {
    if (l.path == "/") continue;
    if (l.deleted && !l.inSlack) continue;
    const auto it = paths.find(l.path);
    if (it == paths.end()) {
      ADD_FAILURE() << l.path << " is not listed";
      continue;
    }
    const int64_t i = it->second;
    EXPECT_EQ(tree.isDeleted(i), l.deleted) << l.path;
    EXPECT_EQ(tree.isFolder(i), l.kind == "folder") << l.path;
    if (l.deleted && !l.intact) {
      // wiped.txt was removed as the ext3 and ext4 drivers remove a file:
      // its map is cleared, so nothing of it can be saved.
      if (l.path == "/wiped.txt") {
        EXPECT_EQ(tree.size(i), 0u);
        EXPECT_TRUE(tree.skipOnSave(i));
      }
      continue;
    }
    const auto texts = tree.detailTexts(i);
    EXPECT_EQ(texts[0], test::localTimeText(l.ctime)) << l.path;
    EXPECT_EQ(texts[1], test::localTimeText(l.atime)) << l.path;
    EXPECT_EQ(texts[2], test::localTimeText(l.mtime)) << l.path;
    EXPECT_EQ(texts[3], permissionText(l.mode)) << l.path;
    const HostTimes h = tree.hostTimes(i);
    EXPECT_EQ(h.accessed.seconds, l.atime) << l.path;
    EXPECT_EQ(h.modified.seconds, l.mtime) << l.path;
    if (l.kind == "folder") continue;
    if (l.kind != "file") {
      // Links, devices, FIFOs and sockets are listed, never written as files.
      EXPECT_TRUE(tree.skipOnSave(i)) << l.path;
      EXPECT_FALSE(tree.saveEntry(i, dir.file("s" + std::to_string(n++)))) << l.path;
      ++notFiles;
      continue;
    }
    EXPECT_FALSE(tree.skipOnSave(i)) << l.path;
    EXPECT_EQ(tree.size(i), l.size) << l.path;
    const std::string out = dir.file("f" + std::to_string(n++));
    EXPECT_TRUE(tree.saveEntry(i, out)) << l.path;
    EXPECT_EQ(test::sha256Of(test::readFile(out)), l.sha256) << l.path;
    if (l.deleted) ++savedDeleted;
  }
  EXPECT_GE(savedDeleted, 3);
  EXPECT_GE(notFiles, 5);
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExtFixture,
                         ::testing::Values("ext4.vdi", "ext4-1k.vdi", "ext4-inline.vdi", "ext3.vdi", "ext2.vdi",
                                           "ext4-zeroed-sb.vdi"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name;
                           for (const char* p = param.param; *p && *p != '.'; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A damaged map that names the same blocks over and over (and a size far
// beyond the volume) is refused when saving, before it writes more data
// than the volume holds.
TEST(ExtParser, AMapNamingMoreDataThanTheVolumeIsRefused) {
  MiniExt v;
  v.directory(2, 20, {{12, "huge", 1}});
  v.setInode(12, 0x81A4, uint64_t{1} << 30, {30, 31});
  putLe32(v.inode(12) + 40 + 4 * 12, 32);
  for (int k = 0; k < 256; ++k) putLe32(v.block(32) + 4 * k, 30);
  Parsed p(v);
  ASSERT_TRUE(p.run()) << p.job.failure();
  const auto paths = p.paths();
  ASSERT_EQ(paths.count("/huge"), 1u);
  test::TempDir out;
  EXPECT_FALSE(p.tree().saveEntry(paths.at("/huge"), out.file("huge")));
  std::error_code e;
  const uintmax_t written = std::filesystem::file_size(out.file("huge"), e);
  // What was written before the map was refused: the volume's worth at most
  // (a hole before the indirect blocks included), not the gibibyte claimed.
  EXPECT_LE(e ? 0 : written, uintmax_t{300} * 1024);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A block split leaves the moved records behind in slack: the copy of a
// live record (same name, same inode) is not a deleted file; a name whose
// inode differs still is.
TEST(ExtParser, CopiesOfLiveRecordsLeftInSlackAreNotListed) {
  MiniExt v;
  // ".", "..", then "moved.txt" with 32 bytes of slack, then "keep.txt".
  v.directory(2, 20, {{12, "moved.txt", 1, 32}, {13, "keep.txt", 1}});
  v.setInode(12, 0x81A4, 1, {30});
  v.setInode(13, 0x81A4, 1, {31});
  // ".": 12 bytes, "..": 12 bytes, "moved.txt": 20 bytes and its slack.
  v.hiddenRecord(20, 24 + 20, 13, "keep.txt", 1);
  Parsed p(v);
  ASSERT_TRUE(p.run()) << p.job.failure();
  EXPECT_EQ(keys(p.paths()), (std::vector<std::string>{"/keep.txt", "/moved.txt"}));
  v.setInode(14, 0x81A4, 1, {32});
  v.hiddenRecord(20, 24 + 20, 14, "keep.txt", 1);
  Parsed other(v);
  ASSERT_TRUE(other.run()) << other.job.failure();
  EXPECT_EQ(keys(other.paths()), (std::vector<std::string>{"/keep.txt", "/keep.txt [deleted]", "/moved.txt"}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The root's block overwritten: the live folders below it are found in the
// inode tables and listed by number under "ORPHAN ENTRY" with what they
// hold (a lost folder inside another comes with its parent), and a live
// file named only in the lost block by its number.
TEST(ExtParser, LiveFoldersAndFilesNoWalkReachesAreListedByNumber) {
  MiniExt v;
  v.directory(2, 20, {{12, "top", 2}, {14, "file.txt", 1}});
  v.directory(12, 21, {{13, "inner", 2}, {15, "a.txt", 1}});
  v.directory(13, 22, {{16, "b.txt", 1}}, 12);
  v.setInode(14, 0x81A4, 1, {30});
  v.setInode(15, 0x81A4, 1, {31});
  v.setInode(16, 0x81A4, 1, {32});
  std::memset(v.block(20), 0x5A, MiniExt::kBlock);
  Parsed p(v);
  ASSERT_TRUE(p.run()) << p.job.failure();
  EXPECT_EQ(keys(p.paths()), (std::vector<std::string>{"/ORPHAN ENTRY/", "/ORPHAN ENTRY/#12/", "/ORPHAN ENTRY/#12/a.txt",
                                                       "/ORPHAN ENTRY/#12/inner/", "/ORPHAN ENTRY/#12/inner/b.txt",
                                                       "/ORPHAN ENTRY/#14"}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Files whose size is mostly a hole or zeros the inode only claims: saved
// on a host that holds no file past 64 MiB, each is refused before anything
// is written and the refusal names it; written directly, the zeros are never
// written out as data.
TEST(ExtParser, AFileTheHostCannotHoldIsRefusedAndItsZerosAreNeverWritten) {
  const std::string text(60, 'i');
  auto inlineFile = [&](MiniExt& v, uint64_t size) {
    v.setInode(12, 0x81A4, size);
    putLe32(v.inode(12) + 32, 0x10000000);
    std::memcpy(v.inode(12) + 40, text.data(), text.size());
  };
  struct Case {
    const char* what;
    std::function<void(MiniExt&)> make;
    const char* said;
  } cases[] = {
      {"inline data with a size of 2^63", [&](MiniExt& v) { inlineFile(v, uint64_t{1} << 63); },
       "The saving location cannot hold a file of 9223372036854775808 bytes"},
      {"inline data with a size of 16 TiB", [&](MiniExt& v) { inlineFile(v, uint64_t{1} << 44); },
       "The saving location cannot hold a file of 17592186044416 bytes"},
      {"one block, then a hole to 4 TiB", [](MiniExt& v) { v.setInode(12, 0x81A4, uint64_t{1} << 42, {30}); },
       "The saving location cannot hold a file of 4398046511104 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MiniExt v;
    v.directory(2, 20, {{12, "claims.bin", 1}});
    c.make(v);
    v.fill(30, "data");
    Parsed p(v);
    ASSERT_TRUE(p.run()) << p.job.failure();
    const int64_t file = p.paths().at("/claims.bin");
    test::FileSizeLimit limit(uint64_t{64} << 20);
    test::TempDir out;
    NullProgressSink sink;
    SaveFiles save(p.tree(), sink);
    const SaveResult r = save.saveFile(file, out.path());
    EXPECT_EQ(r.saved, 0u);
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.failedWhy, (std::vector<std::pair<std::string, std::string>>{{out.file("claims.bin"), c.said}}));
    EXPECT_FALSE(std::filesystem::exists(out.file("claims.bin")));
    EXPECT_FALSE(p.tree().saveEntry(file, out.file("direct")));
    EXPECT_LT(test::allocatedBytes(out.file("direct")), uint64_t{1} << 20);
  }
}

}  // namespace
}  // namespace qm
