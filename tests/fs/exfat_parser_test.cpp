// The exFAT parser on a volume filled through an exFAT driver: every entry
// written is listed where it was, with its size and attributes; live files
// and deleted files whose clusters still hold their data read back byte for
// byte; the same volume without its boot sectors is rebuilt by the deep
// path from what it finds. Small volumes built here carry the damage a
// driver never writes: nonsense shifts, loops, sets across clusters, bad
// checksums, names shorter than they say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "common/ByteOrder.h"
#include "common/Unicode.h"
#include "fs/exfat/Fat64Class.h"
#include "fs/exfat/Fat64Job.h"
#include "fs/exfat/Fat64Tree.h"
#include "image/ImageProbe.h"
#include "scan/RecycleBin.h"
#include "scan/SaveFiles.h"
#include "support/DeclaredDisk.h"
#include "support/FileSizeLimit.h"
#include "support/NtfsManifest.h"
#include "support/Reads.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

struct ExfatLine {
  std::string image, path, kind;
  bool deleted = false;
  uint64_t size = 0;
  std::string sha256, attributes;
  bool intact = false;  // the clusters still hold the data
  uint64_t validDataLength = 0;
};

std::vector<ExfatLine> exfatManifest(const std::string& image) {
  std::vector<ExfatLine> lines;
  for (const auto& f : test::fixtureRows("exfat-manifest.tsv", 17))
    if (f[0] == image)
      lines.push_back({f[0], f[1], f[2], f[3] == "1", std::stoull(f[4]), f[5], f[6], f[16] == "1",
                       f[12] == "-" ? 0 : std::stoull(f[12])});
  return lines;
}

void walk(RecoveredTree& t, int64_t index, const std::string& prefix, std::map<std::string, int64_t>* paths) {
  for (int64_t c : t.children(index)) {
    const std::string path = prefix + "/" + t.name(c);
    EXPECT_EQ(paths->count(path), 0u) << path << " is listed twice";
    (*paths)[path] = c;
    if (t.isFolder(c)) walk(t, c, path, paths);
  }
}

VolumeEntry atSector(uint64_t sector) {
  VolumeEntry v;
  v.fileSystem = "FAT64";
  v.startSector = sector;
  return v;
}

// Checks every manifest entry of image against the parsed tree: listed at
// its path (deleted ones too when deletedToo), kind, size, attributes, and
// the saved bytes of every file whose clusters still hold its data (a
// deleted file written in turns with another included).
void checkAgainstManifest(const std::string& image, RecoveredTree& tree, Fat64Class& p, bool deletedToo) {
  std::map<std::string, int64_t> paths;
  walk(tree, tree.root(), "", &paths);
  test::TempDir dir;
  int saved = 0, savedDeleted = 0, n = 0;
  for (const ExfatLine& l : exfatManifest(image)) {
    if (l.deleted && !deletedToo) continue;
    const auto it = paths.find(l.path);
    if (it == paths.end()) {
      ADD_FAILURE() << l.path << " is not listed";
      continue;
    }
    const int64_t i = it->second;
    const Fat64Entry& e = p.workEntries[static_cast<size_t>(i)];
    EXPECT_EQ(tree.isDeleted(i), l.deleted) << l.path;
    EXPECT_EQ(tree.isFolder(i), l.kind == "folder") << l.path;
    char attributes[8];
    std::snprintf(attributes, sizeof attributes, "0x%04x", e.attributes);
    EXPECT_EQ(attributes, l.attributes) << l.path;
    if (l.kind != "file") continue;
    EXPECT_EQ(tree.size(i), l.size) << l.path;
    if (!l.intact) continue;
    const std::string out = dir.file("f" + std::to_string(n++));
    EXPECT_TRUE(tree.saveEntry(i, out)) << l.path;
    EXPECT_EQ(test::sha256Of(test::readFile(out)), l.sha256) << l.path;
    ++saved;
    if (l.deleted) ++savedDeleted;
  }
  EXPECT_GE(saved, 200);
  if (deletedToo) {
    EXPECT_GE(savedDeleted, 5);
  }
}

TEST(ExfatParser, EveryEntryIsListedWhereItWasAndReadsBack) {
  auto reader = openImageFile(test::fixture("exfat.vdi"));
  ASSERT_TRUE(reader);
  Fat64Job job(*reader, atSector(2048), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  Fat64Class& p = job.parser();
  EXPECT_EQ(p.clusterSize, 4096u);
  EXPECT_EQ(p.bootShift, 3);
  EXPECT_EQ(p.bootHeapOffset, 4096u * 512);
  checkAgainstManifest("exfat.vdi", job.tree(), p, true);

  std::map<std::string, int64_t> paths;
  walk(job.tree(), 0, "", &paths);
  // The 255-character name, exact.
  bool long255 = false;
  for (const auto& [path, i] : paths)
    if (path.rfind("/Documents/A name of exactly", 0) == 0)
      long255 = utf16FromUtf8(job.tree().name(i)).size() == 255;
  EXPECT_TRUE(long255);

  // Past its valid data length the preallocated file is zeros, though its
  // clusters hold stale bytes there.
  test::TempDir dir;
  ASSERT_TRUE(paths.count("/preallocated.bin"));
  ASSERT_TRUE(job.tree().saveEntry(paths["/preallocated.bin"], dir.file("pre")));
  const std::string pre = test::readFile(dir.file("pre"));
  ASSERT_EQ(pre.size(), 1048576u);
  EXPECT_EQ(pre.find_first_not_of('\0', 1000), std::string::npos);

  // Stored at +02:00: the host gets the moment in UTC, with the 10 ms part.
  std::optional<std::string> oldZone;
  if (const char* z = std::getenv("TZ")) oldZone = z;
  const int64_t letter = paths.at("/Documents/Letters/2025/January/letter +0200.txt");
  const HostTimes times = job.tree().hostTimes(letter);
  std::tm utc{};
  utc.tm_year = 125;
  utc.tm_mon = 2;
  utc.tm_mday = 1;
  utc.tm_hour = 19;
  utc.tm_min = 1;
  utc.tm_sec = 1;
  ASSERT_TRUE(times.modified.valid);
  EXPECT_EQ(times.modified.seconds, static_cast<int64_t>(::timegm(&utc)));
  EXPECT_EQ(times.modified.nanos, 230000000);
  utc.tm_min = 2;
  utc.tm_sec = 0;
  EXPECT_EQ(times.accessed.seconds, static_cast<int64_t>(::timegm(&utc)));
  // The list shows that moment in the host's time zone, as NTFS's times
  // and the saved file's times are.
  for (const auto& [zone, shown] : {std::pair{"UTC", "03/01/2025  07:01 PM"}, {"JST-9", "03/02/2025  04:01 AM"}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    const std::vector<std::string> texts = job.tree().detailTexts(letter);
    EXPECT_EQ(texts[2], shown) << zone;
    EXPECT_EQ(texts[3], "-A");
  }
  if (oldZone) ::setenv("TZ", oldZone->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();

  // The recycle bin's companions name its content.
  EXPECT_EQ(restoreRecycleBinNames(job.tree(), *job.recycleLayout(), job.trimsNames()), 3u);
}

TEST(ExfatDeep, AVolumeWithoutBootSectorsIsRebuiltFromWhatItHolds) {
  auto reader = openImageFile(test::fixture("exfat-zeroed-boot.vdi"));
  ASSERT_TRUE(reader);
  NullProgressSink sink;
  {
    Fat64Job standard(*reader, atSector(2048), false);
    EXPECT_FALSE(standard.run(sink));
    EXPECT_EQ(standard.failure(), "Selected Drive is not in exFat Format");
  }
  // What the advanced options page does, then the deep run with the first
  // candidates and the inferred cluster size.
  auto parser = Fat64Job::makeParser();
  parser->reader = reader.get();
  parser->volume = atSector(2048);
  ASSERT_TRUE(parser->attachVolume());
  EXPECT_FALSE(parser->readBootSector());
  EXPECT_GE(parser->findFatCandidates(4), 1);
  EXPECT_GE(parser->findHeapCandidates(8), 1);
  parser->inferDeepGeometry();
  EXPECT_EQ(parser->inferredShift, 3);
  EXPECT_EQ(parser->inferredHeap, 4096u * 512);
  Fat64Job deep(*reader, atSector(2048), false, 2, parser, 0, 0, -1);
  ASSERT_TRUE(deep.run(sink)) << deep.failure();
  checkAgainstManifest("exfat-zeroed-boot.vdi", deep.tree(), *parser, true);
}

// ---------------------------------------------------------------------------
// Small volumes: 512-byte sectors and clusters, the FAT at sector 24, the
// heap at sector 32, 96 clusters, the root at cluster 2.

constexpr uint64_t kHeap = 32 * 512;
constexpr uint64_t kFat = 24 * 512;

uint64_t clusterAt(uint32_t c) { return kHeap + uint64_t{c - 2} * 512; }

struct SetSpec {
  std::u16string name;
  uint16_t attributes = 0x20;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
  uint8_t flags = 0x03;
  bool deleted = false;
  int nameLength = -1;   // the NameLength stored; -1: the name's
  bool badChecksum = false;
};

std::vector<uint8_t> entrySet(const SetSpec& s) {
  const size_t names = (s.name.size() + 14) / 15;
  std::vector<uint8_t> b(32 * (2 + names), 0);
  b[0] = s.deleted ? 0x05 : 0x85;
  b[1] = static_cast<uint8_t>(1 + names);
  putLe16(&b[4], s.attributes);
  putLe32(&b[12], 0x5A611000);  // 2025-03-01 02:00:00
  b[32] = s.deleted ? 0x40 : 0xC0;
  b[33] = s.flags;
  b[35] = static_cast<uint8_t>(s.nameLength >= 0 ? s.nameLength : static_cast<int>(s.name.size()));
  putLe64(&b[40], s.dataLength);
  putLe32(&b[52], s.firstCluster);
  putLe64(&b[56], s.dataLength);
  for (size_t k = 0; k < names; ++k) {
    uint8_t* n = &b[64 + 32 * k];
    n[0] = s.deleted ? 0x41 : 0xC1;
    for (size_t u = 0; u < 15 && 15 * k + u < s.name.size(); ++u) putLe16(n + 2 + 2 * u, s.name[15 * k + u]);
  }
  uint16_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b[i]);
  putLe16(&b[2], static_cast<uint16_t>(s.badChecksum ? sum ^ 0x5A5A : sum));
  return b;
}

struct SmallVolume {
  std::vector<uint8_t> disk = std::vector<uint8_t>(128 * 512, 0);
  SmallVolume() {
    uint8_t* s = disk.data();
    s[0] = 0xEB;
    s[1] = 0x76;
    s[2] = 0x90;
    std::memcpy(s + 3, "EXFAT   ", 8);
    putLe64(s + 72, 128);
    putLe32(s + 80, 24);
    putLe32(s + 84, 8);
    putLe32(s + 88, 32);
    putLe32(s + 92, 96);
    putLe32(s + 96, 2);
    s[108] = 9;
    s[109] = 0;
    s[510] = 0x55;
    s[511] = 0xAA;
    fat(0, 0xFFFFFFF8);
    fat(1, 0xFFFFFFFF);
    fat(2, 0xFFFFFFFF);
  }
  void fat(uint32_t c, uint32_t v) { putLe32(disk.data() + kFat + 4 * c, v); }
  void put(uint64_t at, const std::vector<uint8_t>& bytes) { std::memcpy(disk.data() + at, bytes.data(), bytes.size()); }
};

// The names under a folder (the root: 0) after a standard parse.
std::vector<std::string> namesUnder(Fat64Job& job, int64_t folder) {
  std::vector<std::string> names;
  for (int64_t c : job.tree().children(folder)) names.push_back(job.tree().name(c));
  return names;
}

TEST(ExfatHostile, DamageADriverNeverWritesIsReadSafely) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::function<void(SmallVolume&)> damage;
    bool accepted;
    Names root;  // the root's children, in order
    const char* failure = "Selected Drive is not in exFat Format";
  } cases[] = {
      {"bytes per sector shift of 8",
       [](SmallVolume& v) { v.disk[108] = 8; }, false, {}},
      {"bytes per sector shift of 13",
       [](SmallVolume& v) { v.disk[108] = 13; }, false, {}},
      {"clusters of 64 MiB",
       [](SmallVolume& v) { v.disk[109] = 17; }, false, {}},
      {"heap past the volume's end",
       [](SmallVolume& v) { putLe32(v.disk.data() + 88, 4000); }, false, {}},
      {"nonsense shifts, a sound backup at sector 12",
       [](SmallVolume& v) {
         std::memcpy(v.disk.data() + 12 * 512, v.disk.data(), 512);
         v.disk[109] = 30;
         v.put(clusterAt(2), entrySet({u"a.txt"}));
       },
       true, {"a.txt"}},
      {"a root whose chain loops",
       [](SmallVolume& v) {
         v.fat(2, 3);
         v.fat(3, 2);
         v.put(clusterAt(2), entrySet({u"first"}));
         v.put(clusterAt(2) + 96, entrySet({u"second"}));
         v.put(clusterAt(2) + 192, entrySet({u"third"}));
         v.put(clusterAt(2) + 288, entrySet({u"fourth, with a longer name"}));
         v.put(clusterAt(2) + 416, entrySet({u"fifth"}));
         v.put(clusterAt(3), entrySet({u"in cluster 3"}));
       },
       true, {"first", "second", "third", "fourth, with a longer name", "fifth", "in cluster 3"}},
      {"a folder pointing at the root, another at itself",
       [](SmallVolume& v) {
         v.put(clusterAt(2), entrySet({u"up", 0x10, 2, 512}));
         v.put(clusterAt(2) + 96, entrySet({u"self", 0x10, 5, 512}));
         v.put(clusterAt(5), entrySet({u"self", 0x10, 5, 512}));
       },
       true, {"up", "self"}},
      {"a set across the root's two clusters that do not follow each other",
       [](SmallVolume& v) {
         v.fat(2, 7);
         v.fat(7, 0xFFFFFFFF);
         // A set of 14 slots, then one whose File and Stream entries end
         // cluster 2 and whose names start cluster 7.
         v.put(clusterAt(2), entrySet({std::u16string(180, u'x')}));
         const std::vector<uint8_t> set = entrySet({u"a name that needs three name entries", 0x20, 9, 10, 0x03});
         v.put(clusterAt(2) + 14 * 32, std::vector<uint8_t>(set.begin(), set.begin() + 64));
         v.put(clusterAt(7), std::vector<uint8_t>(set.begin() + 64, set.end()));
       },
       true, {std::string(180, 'x'), "a name that needs three name entries"}},
      {"a failing SetChecksum",
       [](SmallVolume& v) {
         SetSpec s{u"checksum.txt"};
         s.badChecksum = true;
         v.put(clusterAt(2), entrySet(s));
       },
       true, {"checksum.txt"}},
      {"NameLength longer than its name entries",
       [](SmallVolume& v) {
         SetSpec s{u"fifteen chars!!"};
         s.nameLength = 40;
         v.put(clusterAt(2), entrySet(s));
       },
       true, {"fifteen chars!!"}},
      {"a name of surrogate pairs cut at NameLength",
       [](SmallVolume& v) {
         SetSpec s{u"\U0001F986\U0001F986 duck and more"};
         s.nameLength = 6;
         v.put(clusterAt(2), entrySet(s));
       },
       true, {"\U0001F986\U0001F986 d"}},
      {"a deleted set whose last name entry a new set took",
       [](SmallVolume& v) {
         SetSpec old{u"an old name of forty characters, deleted"};
         old.deleted = true;
         v.put(clusterAt(2), entrySet(old));
         v.put(clusterAt(2) + 4 * 32, entrySet({u"new.txt"}));
       },
       true, {"an old name of forty character", "new.txt"}},
      {"a root cluster overwritten",
       [](SmallVolume& v) { v.put(clusterAt(2), std::vector<uint8_t>(512, 0xA5)); }, false, {}, "error..."},
      {"SecondaryCount below two and above eighteen",
       [](SmallVolume& v) {
         std::vector<uint8_t> one = entrySet({u"one"});
         one[1] = 1;
         v.put(clusterAt(2), one);
         std::vector<uint8_t> many = entrySet({u"many"});
         many[1] = 19;
         v.put(clusterAt(2) + 96, many);
         v.put(clusterAt(2) + 192, entrySet({u"kept"}));
       },
       true, {"kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallVolume v;
    c.damage(v);
    auto reader = test::memoryReader(v.disk);
    ASSERT_TRUE(reader);
    Fat64Job job(*reader, atSector(0), false);
    NullProgressSink sink;
    ASSERT_EQ(job.run(sink), c.accepted) << job.failure();
    if (!c.accepted) {
      EXPECT_EQ(job.failure(), c.failure);
      continue;
    }
    EXPECT_EQ(namesUnder(job, 0), c.root);
  }
}

// A live folder whose FAT chain ends before its length has lost entries:
// the parse says so (a folder that ends at its end mark has lost nothing).
TEST(ExfatHostile, AFolderCutShortByItsChainIsSaid) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "whole");
    SmallVolume v;
    v.put(clusterAt(2), entrySet({u"folder", 0x10, 5, 1024, 0x01}));
    v.fat(5, cut ? 0 : 6);
    v.fat(6, 0xFFFFFFFF);
    // Cluster 5 full of sets (four slots each), no end mark in it.
    for (int k = 0; k < 4; ++k)
      v.put(clusterAt(5) + 128 * k, entrySet({u"sixteen chars #" + std::u16string(1, static_cast<char16_t>(u'0' + k))}));
    auto reader = test::memoryReader(v.disk);
    ASSERT_TRUE(reader);
    Fat64Job job(*reader, atSector(0), false);
    NullProgressSink sink;
    ASSERT_TRUE(job.run(sink)) << job.failure();
    EXPECT_EQ(namesUnder(job, 1).size(), 4u);
    if (cut) EXPECT_EQ(job.warning().rfind("1 folder ended before its length", 0), 0u) << job.warning();
    else EXPECT_EQ(job.warning(), "");
  }
}

TEST(ExfatHostile, FoldersAndChainsThatComeBack) {
  SmallVolume v;
  // Two folders share cluster 5; "shared" holds a file. A file's chain
  // loops after two of its four clusters.
  v.put(clusterAt(2), entrySet({u"one", 0x10, 5, 512, 0x01}));
  v.put(clusterAt(2) + 96, entrySet({u"two", 0x16, 5, 512, 0x01}));
  v.put(clusterAt(2) + 192, entrySet({u"looping.bin", 0x20, 10, 2048, 0x01}));
  v.fat(5, 0xFFFFFFFF);
  v.put(clusterAt(5), entrySet({u"inside.txt", 0x20, 20, 5}));
  v.fat(10, 11);
  v.fat(11, 10);
  auto reader = test::memoryReader(v.disk);
  Fat64Job job(*reader, atSector(0), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink));
  ASSERT_EQ(namesUnder(job, 0), (std::vector<std::string>{"one", "two", "looping.bin"}));
  const std::vector<int64_t> top = job.tree().children(0);
  // Both are folders (0x16 has the folder bit), the cluster is walked once.
  EXPECT_TRUE(job.tree().isFolder(top[1]));
  EXPECT_EQ(namesUnder(job, top[0]), std::vector<std::string>{"inside.txt"});
  EXPECT_TRUE(namesUnder(job, top[1]).empty());
  // The looping file is not saved as if whole.
  test::TempDir dir;
  EXPECT_FALSE(job.tree().saveEntry(top[2], dir.file("loop")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("loop").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 1024);
}

TEST(ExfatHostile, AFileOfFiveGibibytesIsSavedWholeInPieces) {
  // 32 KiB clusters on an 8 GiB volume the disk stores only the start of;
  // the file's valid data is 1000 bytes, the rest of its 5 GiB zeros.
  SmallVolume v;
  v.disk.resize(1 << 20);
  putLe64(v.disk.data() + 72, uint64_t{8} << 21);
  putLe32(v.disk.data() + 84, 2048);
  putLe32(v.disk.data() + 88, 4096);
  putLe32(v.disk.data() + 92, 262000);
  v.disk[109] = 6;
  const uint64_t heap = 4096 * 512;
  v.disk.resize(heap + 32768 * 2);
  v.fat(2, 0xFFFFFFFF);
  const uint64_t five = uint64_t{5} << 30;
  std::vector<uint8_t> set = entrySet({u"big.bin", 0x20, 3, five, 0x03});
  putLe64(&set[40], 1000);  // ValidDataLength
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[i]);
  putLe16(&set[2], sum);
  v.put(heap, set);
  std::memset(v.disk.data() + heap + 32768, 'x', 32768);
  test::DeclaredDisk disk(v.disk, uint64_t{8} << 30);
  Fat64Job job(disk, atSector(0), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  ASSERT_EQ(namesUnder(job, 0), std::vector<std::string>{"big.bin"});
  const int64_t big = job.tree().children(0)[0];
  EXPECT_EQ(job.tree().size(big), five);
  test::TempDir dir;
  ASSERT_TRUE(job.tree().saveEntry(big, dir.file("big")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), five);
  EXPECT_LT(disk.read, uint64_t{64} << 20);
}

TEST(ExfatDeep, TheHeapSearchStopsAtItsLimit) {
  SmallVolume v;
  std::memset(v.disk.data() + kHeap, 0xFF, 40 * 512);
  auto reader = test::memoryReader(v.disk);
  Fat64Class p;
  p.reader = reader.get();
  ASSERT_TRUE(p.attachVolume());
  EXPECT_EQ(p.findHeapCandidates(3), 3);
  EXPECT_EQ(p.heapCandidates, (std::vector<uint64_t>{kHeap, kHeap + 512, kHeap + 1024}));
  EXPECT_EQ(p.findFatCandidates(3), 1);
  EXPECT_EQ(p.fatCandidates, std::vector<uint64_t>{kFat});
}

TEST(ExfatDeep, EachSetIsListedOnceUnderTheFolderThatHoldsIt) {
  // No boot sector. The root (cluster 4, found by its bitmap and up-case
  // entries) holds a folder, a deleted folder and a file; cluster 10, which
  // no known folder owns, holds folder F and a file; F's own cluster (5)
  // comes before it on the volume.
  SmallVolume v;
  std::memset(v.disk.data(), 0, 512);
  std::memset(v.disk.data() + clusterAt(2), 0xFF, 12);
  for (uint16_t k = 0; k < 256; ++k) putLe16(v.disk.data() + clusterAt(3) + 2 * k, k >= 'a' && k <= 'z' ? k - 32 : k);
  v.fat(4, 0xFFFFFFFF);
  uint8_t* root = v.disk.data() + clusterAt(4);
  root[0] = 0x83;
  root[32] = 0x81;
  putLe32(root + 32 + 20, 2);
  putLe64(root + 32 + 24, 12);
  root[64] = 0x82;
  putLe32(root + 64 + 20, 3);
  putLe64(root + 64 + 24, 512);
  SetSpec gone{u"D", 0x10, 7, 512};
  gone.deleted = true;
  SetSpec goneFile{u"d.txt", 0x20, 30, 3};
  goneFile.deleted = true;
  v.put(clusterAt(4) + 96, entrySet({u"G", 0x10, 6, 512}));
  v.put(clusterAt(4) + 192, entrySet(gone));
  v.put(clusterAt(4) + 288, entrySet({u"r.txt", 0x20, 20, 3}));
  v.put(clusterAt(6), entrySet({u"g.txt", 0x20, 21, 3}));
  v.put(clusterAt(7), entrySet(goneFile));
  v.put(clusterAt(5), entrySet({u"a.txt", 0x20, 22, 3}));
  v.put(clusterAt(10), entrySet({u"F", 0x10, 5, 512}));
  v.put(clusterAt(10) + 96, entrySet({u"b.txt", 0x20, 23, 3}));
  // Another lost folder's file of the same name stays apart.
  v.put(clusterAt(12), entrySet({u"b.txt", 0x20, 24, 3}));
  auto reader = test::memoryReader(v.disk);
  NullProgressSink sink;
  auto parser = Fat64Job::makeParser();
  parser->reader = reader.get();
  parser->attachVolume();
  EXPECT_FALSE(parser->readBootSector());
  parser->findFatCandidates(2);
  parser->findHeapCandidates(2);
  parser->inferDeepGeometry();
  EXPECT_EQ(parser->inferredShift, 0);
  EXPECT_EQ(parser->inferredHeap, kHeap);
  Fat64Job job(*reader, atSector(0), false, 2, parser, 0, 0, -1);
  ASSERT_TRUE(job.run(sink)) << job.failure();
  std::map<std::string, int64_t> paths;
  walk(job.tree(), 0, "", &paths);
  std::vector<std::string> listed;
  for (const auto& [path, i] : paths) listed.push_back(path);
  // Sets whose folder is lost keep together by the directory cluster they
  // lay in.
  const std::string lost10 = "/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 10", lost12 = "/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 12";
  EXPECT_EQ(listed, (std::vector<std::string>{"/D", "/D/d.txt", "/G", "/G/g.txt", "/ORPHAN ENTRY", lost10, lost10 + "/F",
                                              lost10 + "/F/a.txt", lost10 + "/b.txt", lost12, lost12 + "/b.txt",
                                              "/r.txt"}));
  EXPECT_EQ(parser->workEntries.size(), 13u);
  EXPECT_TRUE(job.tree().isOrphan(paths[lost12 + "/b.txt"]));
  EXPECT_TRUE(job.tree().isDeleted(paths["/D/d.txt"]));
  EXPECT_TRUE(job.tree().isOrphan(paths["/ORPHAN ENTRY"]));
  EXPECT_FALSE(job.tree().isDeleted(paths["/ORPHAN ENTRY"]));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Lost folders (their sets gone with the root): one whose clusters the FAT
// links out of order, with a set running from one of them into the next,
// keeps everything together and whole; two in adjacent clusters stay apart.
TEST(ExfatDeep, LostFoldersKeepTheirClustersTogether) {
  SmallVolume v;
  std::memset(v.disk.data(), 0, 512);
  v.fat(20, 40);
  v.fat(40, 30);
  v.fat(30, 0xFFFFFFFF);
  std::vector<std::string> expected;
  auto file = [&](const std::u16string& name, uint32_t cluster, uint64_t at) {
    v.put(at, entrySet({name, 0x20, cluster, 3}));
    expected.push_back("/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 20/" + utf8FromUtf16(name));
  };
  // Cluster 20 and the first twelve slots of cluster 40: sets of four slots.
  for (int k = 0; k < 4; ++k) file(u"sixteen chars #" + std::u16string(1, static_cast<char16_t>(u'a' + k)), 60 + k, clusterAt(20) + 128 * k);
  for (int k = 0; k < 3; ++k) file(u"sixteen chars #" + std::u16string(1, static_cast<char16_t>(u'e' + k)), 64 + k, clusterAt(40) + 128 * k);
  // A set of six slots: four at the end of cluster 40, two in cluster 30.
  const std::u16string longName(50, u'L');
  const std::vector<uint8_t> crossing = entrySet({longName, 0x20, 70, 3});
  v.put(clusterAt(40) + 12 * 32, std::vector<uint8_t>(crossing.begin(), crossing.begin() + 4 * 32));
  v.put(clusterAt(30), std::vector<uint8_t>(crossing.begin() + 4 * 32, crossing.end()));
  expected.push_back("/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 20/" + std::string(50, 'L'));
  file(u"last.txt", 71, clusterAt(30) + 2 * 32);
  // Two folders side by side, each with its readme.
  v.fat(50, 0xFFFFFFFF);
  v.fat(51, 0xFFFFFFFF);
  v.put(clusterAt(50), entrySet({u"readme.txt", 0x20, 72, 3}));
  v.put(clusterAt(51), entrySet({u"readme.txt", 0x20, 73, 3}));
  expected.push_back("/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 50/readme.txt");
  expected.push_back("/ORPHAN ENTRY/LOST FOLDER AT CLUSTER 51/readme.txt");

  auto reader = test::memoryReader(v.disk);
  ASSERT_TRUE(reader);
  auto parser = Fat64Job::makeParser();
  parser->reader = reader.get();
  parser->fatCandidates = {kFat};
  parser->heapCandidates = {kHeap};
  Fat64Job job(*reader, atSector(0), false, 2, parser, 0, 0, 0);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  std::map<std::string, int64_t> paths;
  walk(job.tree(), 0, "", &paths);
  std::vector<std::string> files;
  for (const auto& [path, i] : paths)
    if (!job.tree().isFolder(i)) files.push_back(path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A zeroed stretch at the start of the root (its first slots overwritten)
// does not end it: the sets after it are listed, and the damage is said.
TEST(ExfatHostile, SetsAfterAZeroedStretchAreListedAndTheDamageSaid) {
  SmallVolume v;
  v.put(clusterAt(2) + 96, entrySet({u"after the gap.txt"}));
  v.put(clusterAt(2) + 224, entrySet({u"and another.txt"}));
  auto reader = test::memoryReader(v.disk);
  ASSERT_TRUE(reader);
  Fat64Job job(*reader, atSector(0), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  EXPECT_EQ(namesUnder(job, 0), (std::vector<std::string>{"after the gap.txt", "and another.txt"}));
  EXPECT_NE(job.warning(), "");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Damage that is listed through is said: a live set failing its checksum,
// and a live folder whose first cluster was overwritten.
TEST(ExfatHostile, DamageListedThroughIsSaid) {
  SmallVolume v;
  SetSpec bad{u"checksum.txt"};
  bad.badChecksum = true;
  v.put(clusterAt(2), entrySet(bad));
  v.put(clusterAt(2) + 96, entrySet({u"folder", 0x10, 5, 512}));
  v.put(clusterAt(5), std::vector<uint8_t>(512, 0x3C));
  auto reader = test::memoryReader(v.disk);
  ASSERT_TRUE(reader);
  Fat64Job job(*reader, atSector(0), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  EXPECT_EQ(namesUnder(job, 0), (std::vector<std::string>{"checksum.txt", "folder"}));
  const std::string said = job.warning();
  EXPECT_NE(said.find("1 folder ended before its length or was overwritten"), std::string::npos) << said;
  EXPECT_NE(said.find("1 entry fails its checksum"), std::string::npos) << said;
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// An entry set given another ValidDataLength, its checksum made right again.
void setValidDataLength(std::vector<uint8_t>* set, uint64_t valid) {
  putLe64(set->data() + 40, valid);
  uint16_t sum = 0;
  for (size_t i = 0; i < set->size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + (*set)[i]);
  putLe16(set->data() + 2, sum);
}

// Damage the parse reads through is said: a set whose valid data length is
// past its data length is kept and read to its data length; a boot sector
// taken from its backup.
TEST(ExfatHostile, DamageReadThroughIsKeptAndSaid) {
  struct Case {
    const char* what;
    std::function<void(SmallVolume&)> damage;
    std::vector<std::string> root;
    const char* said;
    const char* data;  // the first file's data
  } cases[] = {
      {"a valid data length past the data length",
       [](SmallVolume& v) {
         std::vector<uint8_t> set = entrySet({u"valid.txt", 0x20, 5, 10});
         setValidDataLength(&set, 5000);
         v.put(clusterAt(2), set);
         v.put(clusterAt(5), std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'x', 'y'});
       },
       {"valid.txt"},
       "1 entry has a valid data length past its data length: its size or data may be damaged",
       "0123456789"},
      {"a boot sector whose backup is sound",
       [](SmallVolume& v) {
         std::memcpy(v.disk.data() + 12 * 512, v.disk.data(), 512);
         v.disk[109] = 30;
         v.put(clusterAt(2), entrySet({u"a.txt"}));
       },
       {"a.txt"},
       "the boot sector is damaged: its backup copy was used",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallVolume v;
    c.damage(v);
    auto reader = test::memoryReader(v.disk);
    ASSERT_TRUE(reader);
    Fat64Job job(*reader, atSector(0), false);
    NullProgressSink sink;
    ASSERT_TRUE(job.run(sink)) << job.failure();
    ASSERT_EQ(namesUnder(job, 0), c.root);
    EXPECT_EQ(job.warning(), c.said);
    std::vector<uint8_t> data;
    ASSERT_TRUE(job.tree().readSmallFile(job.tree().children(0)[0], 1 << 16, &data));
    EXPECT_EQ(std::string(data.begin(), data.end()), c.data);
  }
}

// A file of 16 TiB with no valid data (all zeros) on a volume of 17 TiB
// the image stores almost none of: on a host that holds no file past
// 64 MiB the save refuses it before writing anything and names it; written
// directly, its zeros are never written out as data.
TEST(ExfatHostile, AFileOfSixteenTebibytesOfZerosIsRefusedWhereTheHostCannotHoldIt) {
  SmallVolume v;
  uint8_t* s = v.disk.data();
  putLe64(s + 72, uint64_t{17} << 31);  // sectors of 512 bytes
  putLe32(s + 84, 4352);                // the FAT: 557,056 entries
  putLe32(s + 88, 4376);                // the heap after it
  putLe32(s + 92, 557000);
  s[109] = 16;                          // clusters of 32 MiB
  const uint64_t heap = 4376 * 512;
  v.disk.resize(heap + 4096);
  const uint64_t size = uint64_t{16} << 40;
  std::vector<uint8_t> set = entrySet({u"huge.bin", 0x20, 3, size, 0x03});
  setValidDataLength(&set, 0);
  v.put(heap, set);
  test::DeclaredDisk disk(v.disk, uint64_t{17} << 40);
  Fat64Job job(disk, atSector(0), false);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  ASSERT_EQ(namesUnder(job, 0), std::vector<std::string>{"huge.bin"});
  const int64_t huge = job.tree().children(0)[0];
  ASSERT_EQ(job.tree().size(huge), size);
  test::FileSizeLimit limit(uint64_t{64} << 20);
  test::TempDir out;
  SaveFiles save(job.tree(), sink);
  const SaveResult r = save.saveFile(huge, out.path());
  EXPECT_EQ(r.saved, 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failedWhy, (std::vector<std::pair<std::string, std::string>>{
                             {out.file("huge.bin"), "The saving location cannot hold a file of 17592186044416 bytes"}}));
  EXPECT_FALSE(std::filesystem::exists(out.file("huge.bin")));
  EXPECT_FALSE(job.tree().saveEntry(huge, out.file("direct")));
  EXPECT_LT(test::allocatedBytes(out.file("direct")), uint64_t{1} << 20);
}

}  // namespace
}  // namespace qm
