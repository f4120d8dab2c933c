// The FAT12, FAT16 and FAT32 parsers on volumes made by mkfs.fat, mformat
// and mtools: every entry written is listed where it was, with its
// attributes; live files and deleted files whose clusters still hold their
// data read back byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "common/ByteOrder.h"
#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"
#include "fs/fat/FatJob.h"
#include "fs/fat/FatTree.h"
#include "image/ImageProbe.h"
#include "scan/RecycleBin.h"
#include "scan/SaveFiles.h"
#include "support/DeclaredDisk.h"
#include "support/NtfsManifest.h"
#include "support/Reads.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "image/ByteSource.h"
#include <algorithm>

namespace qm {
namespace {

struct FatLine {
  std::string image, path, kind;
  bool deleted = false;
  uint64_t size = 0;
  std::string sha256, attributes;
  bool recoverable = false;
  std::string modified, accessed;  // "YYYY-MM-DDThh:mm:ss", "YYYY-MM-DD"; "-" for none
};

std::vector<FatLine> fatManifest() {
  std::vector<FatLine> lines;
  for (const auto& f : test::fixtureRows("fat-manifest.tsv", 12))
    lines.push_back({f[0], f[1], f[2], f[3] == "1", std::stoull(f[4]), f[5], f[6], f[9] == "1", f[10], f[11]});
  return lines;
}

void walk(FatTree& t, int64_t index, const std::string& prefix, std::map<std::string, int64_t>* paths) {
  for (int64_t c : t.children(index)) {
    const std::string path = prefix + "/" + t.name(c);
    (*paths)[path] = c;
    if (t.isFolder(c)) walk(t, c, path, paths);
  }
}

std::string hashOfData(FatVolume& p, const FatEntry& e) {
  test::TempDir dir;
  const std::string file = dir.file("data");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  p.writeData(e, fd);
  ::close(fd);
  const std::string bytes = test::readFile(file);
  test::Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return h.hex();
}

class FatFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(FatFixture, EveryEntryIsListedWhereItWasAndReadsBack) {
  const std::string image = GetParam();
  auto reader = openImageFile(test::fixture(image));
  ASSERT_TRUE(reader);
  VolumeEntry volume;
  volume.startSector = 2048;
  const bool fat32 = image.rfind("fat32", 0) == 0;
  FatJob job(*reader, volume, fat32);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink)) << job.failure();
  FatVolume& p = job.parser();
  FatTree& tree = static_cast<FatTree&>(job.tree());
  std::map<std::string, int64_t> paths;
  walk(tree, tree.root(), "", &paths);
  std::map<std::string, bool> deletedPath;
  for (const FatLine& l : fatManifest())
    if (l.image == image) deletedPath[l.path] = l.deleted;
  int checked = 0, recovered = 0;
  for (const FatLine& l : fatManifest()) {
    if (l.image != image) continue;
    const std::string parent = l.path.substr(0, l.path.rfind('/'));
    // An entry kept in a deleted folder's later clusters is out of reach:
    // the folder's chain is gone.
    const bool reachable = parent.empty() || !deletedPath[parent];
    auto it = paths.find(l.path);
    if (it == paths.end() && l.deleted) {
      // A deleted entry that had only a short name lost its first character
      // to the deletion mark; it is listed with "_" in its place.
      std::string shown = l.path;
      shown[shown.rfind('/') + 1] = '_';
      it = paths.find(shown);
    }
    if (it == paths.end()) {
      EXPECT_FALSE(reachable) << l.path << " is not listed";
      continue;
    }
    const FatEntry& e = p.workEntries[static_cast<size_t>(it->second)];
    EXPECT_EQ(e.deleted, l.deleted) << l.path;
    EXPECT_EQ(e.isDirectory(), l.kind == "folder") << l.path;
    char attributes[8];
    std::snprintf(attributes, sizeof attributes, "0x%02x", e.attributes);
    EXPECT_EQ(attributes, l.attributes) << l.path;
    if (l.kind == "file") {
      EXPECT_EQ(e.size, l.size) << l.path;
      if (l.recoverable) {
        EXPECT_EQ(hashOfData(p, e), l.sha256) << l.path;
        if (l.deleted) ++recovered;
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 2);
  if (image == "fat16.vdi" || image == "fat32.vdi") {
    EXPECT_GE(recovered, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatFixture,
                         ::testing::Values("fat12.vdi", "fat16.vdi", "fat32.vdi", "fat16-mformat.vdi",
                                           "fat32-backup-boot.vdi", "fat32-big.vdi"),
                         [](const auto& param) {
                           std::string n = param.param;
                           for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(FatParser, EachParserReadsOnlyItsKindAndAZeroedBootSectorIsRefused) {
  struct Case {
    const char* image;
    bool fat32;
    bool accepted;
  } cases[] = {{"fat12.vdi", false, true},  {"fat16.vdi", false, true},          {"fat32.vdi", true, true},
               {"fat16.vdi", true, false},  {"fat32.vdi", false, false},         {"fat32-zeroed-boot.vdi", true, false},
               {"ntfs.vdi", false, false},  {"fat16-mformat.vdi", false, true},
               // Sector 0 zeroed, its backup at sector 6 whole: FAT32 reads
               // the backup; the FAT12/16 parser has none to read.
               {"fat32-backup-boot.vdi", true, true}, {"fat32-backup-boot.vdi", false, false},
               {"fat32-big-zeroed-boot.vdi", true, false}};
  for (const Case& c : cases) {
    auto reader = openImageFile(test::fixture(c.image));
    ASSERT_TRUE(reader);
    VolumeEntry volume;
    volume.startSector = 2048;
    FatJob job(*reader, volume, c.fat32);
    NullProgressSink sink;
    EXPECT_EQ(job.run(sink), c.accepted) << c.image << (c.fat32 ? " as FAT32" : " as FAT16");
    if (!c.accepted) {
      EXPECT_EQ(job.failure(), c.fat32 ? "Selected Drive is not in Fat32 Format" : "Selected Drive is not in Fat16 Format");
    }
  }
}

TEST(FatParser, TheFat32RecycleBinGivesBackFormerNames) {
  auto reader = openImageFile(test::fixture("fat32.vdi"));
  ASSERT_TRUE(reader);
  VolumeEntry volume;
  volume.startSector = 2048;
  FatJob job(*reader, volume, true);
  NullProgressSink sink;
  ASSERT_TRUE(job.run(sink));
  EXPECT_EQ(restoreRecycleBinNames(job.tree(), *job.recycleLayout(), job.trimsNames()), 3u);
  std::map<std::string, int64_t> paths;
  FatTree& tree = static_cast<FatTree&>(job.tree());
  walk(tree, tree.root(), "", &paths);
  for (const char* p : {"/$RECYCLE.BIN/budget 2025.txt", "/$RECYCLE.BIN/Überweisung.docx", "/$RECYCLE.BIN/$RNOPAIR.bin"})
    EXPECT_TRUE(paths.count(p)) << p;
}

// A Standard parse of the FAT12/16 volume at sector 2048; null when it fails.
std::unique_ptr<FatJob> fat16AtSector2048(readWriteInterface& reader) {
  VolumeEntry volume;
  volume.startSector = 2048;
  auto job = std::make_unique<FatJob>(reader, volume, false);
  NullProgressSink sink;
  return job->run(sink) ? std::move(job) : nullptr;
}

TEST(FatParser, ChainsThatLoopOrLeaveTheVolumeEnd) {
  // The FAT16 fixture with its FAT changed: the root's first folder's
  // chain points back to itself, and a file's chain runs past the last
  // cluster. The parse ends, and the file is saved as far as its chain goes.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat16.vdi");
  const size_t volume = 2048 * 512, fat = volume + 4 * 512;  // 4 reserved sectors
  for (size_t c = 2; c < 200; ++c) putLe16(disk.data() + fat + 2 * c, static_cast<uint16_t>(c));  // every cluster loops to itself
  putLe16(disk.data() + fat + 2 * 34, 0xFFF0);  // past the end
  auto reader = test::memoryReader(disk);
  auto job = fat16AtSector2048(*reader);
  ASSERT_TRUE(job);
  FatVolume& p = job->parser();
  for (const FatEntry& e : p.workEntries)
    if (!e.isDirectory() && !e.deleted) {
      EXPECT_LE(p.clustersOf(e).size(), 1u) << e.name;
    }
}

// An advanced parse: the FAT copies searched, the first taken, the cluster
// size left to the folders.
std::unique_ptr<FatJob> advancedParse(readWriteInterface& reader, bool fat32, const char* sizeMb,
                                      uint64_t sectorCount = 0) {
  VolumeEntry volume;
  volume.startSector = 2048;
  volume.sizeMbText = sizeMb;
  volume.sectorCount = sectorCount;
  std::shared_ptr<FatVolume> parser = FatJob::makeParser(fat32);
  parser->reader = &reader;
  parser->volume = volume;
  parser->attachVolume();
  EXPECT_FALSE(parser->readBootSector());
  EXPECT_EQ(parser->findFatCandidates(3), 2);  // the FAT and its copy
  auto job = std::make_unique<FatJob>(reader, volume, fat32, false, 2, parser, 0, 0);
  NullProgressSink sink;
  EXPECT_TRUE(job->run(sink));
  return job;
}

TEST(FatAdvanced, AVolumeWithoutBootSectorIsRebuiltFromItsFolders) {
  struct Case {
    const char* image;
    bool fat32;
    const char* sizeMb;
    uint64_t clusterSize;
    bool busyFat;  // the FAT's free entries filled with one long chain, as a big file leaves it
  } cases[] = {{"fat32-zeroed-boot.vdi", true, "63", 512, false},
               {"fat16.vdi", false, "31", 2048, false},
               {"fat16.vdi", false, "31", 2048, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> disk = test::fixtureDiskBytes(c.image);
    std::fill(disk.begin() + 2048 * 512, disk.begin() + 2049 * 512, 0);  // the boot sector
    if (c.busyFat) {
      // Both FAT copies (64 sectors each after 4 reserved ones): clusters
      // 2000 to 16000 chained one after the other.
      for (size_t copy = 0; copy < 2; ++copy)
        for (uint32_t k = 2000; k < 16000; ++k)
          putLe16(disk.data() + 2048 * 512 + 4 * 512 + copy * 64 * 512 + 2 * k, static_cast<uint16_t>(k + 1));
    }
    auto reader = test::memoryReader(disk);
    auto job = advancedParse(*reader, c.fat32, c.sizeMb);
    FatVolume& p = job->parser();
    EXPECT_EQ(p.clusterSize, c.clusterSize) << c.image << (c.busyFat ? " with a busy FAT" : "");
    FatTree& tree = static_cast<FatTree&>(job->tree());
    std::map<std::string, int64_t> paths;
    walk(tree, tree.root(), "", &paths);
    int live = 0;
    for (const FatLine& l : fatManifest()) {
      if (l.image != (c.fat32 ? std::string("fat32.vdi") : std::string(c.image)) || l.deleted) continue;
      auto it = paths.find(l.path);
      ASSERT_TRUE(it != paths.end()) << c.image << ": " << l.path;
      if (l.kind == "file") {
        EXPECT_EQ(hashOfData(p, p.workEntries[static_cast<size_t>(it->second)]), l.sha256) << l.path;
        ++live;
      }
    }
    EXPECT_GT(live, 10) << c.image;
    EXPECT_TRUE(paths.count("/ORPHAN ENTRY")) << c.image;
  }
}

// A partition gives the volume's exact length: a volume right after it, of
// the same kind, lends it neither a FAT copy nor folders. (The FAT12 starts
// with a one-cluster folder at cluster 2, so its first entries also read as a
// FAT16's: the count of clusters tells the kind.)
TEST(FatAdvanced, TheVolumeAfterThePartitionIsNotTakenForPartOfIt) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat12.vdi");
  ASSERT_EQ(disk.size(), 10240u * 512);  // the 4 MiB volume ends with the disk
  // A copy of the volume right after it, then the first one's boot sector gone.
  disk.insert(disk.end(), disk.begin() + 2048 * 512, disk.end());
  std::fill(disk.begin() + 2048 * 512, disk.begin() + 2049 * 512, 0);
  auto reader = test::memoryReader(disk);
  auto job = advancedParse(*reader, false, "4", 8192);
  FatVolume& p = job->parser();
  for (uint64_t at : p.fatCandidates) EXPECT_LT(at, 8192u * 512);
  FatTree& tree = static_cast<FatTree&>(job->tree());
  std::map<std::string, int64_t> paths;
  walk(tree, tree.root(), "", &paths);
  size_t expected = 0;
  for (const FatLine& l : fatManifest()) {
    if (l.image != "fat12.vdi" || l.deleted) continue;
    ++expected;
    auto it = paths.find(l.path);
    ASSERT_TRUE(it != paths.end()) << l.path;
    if (l.kind == "file") {
      EXPECT_EQ(hashOfData(p, p.workEntries[static_cast<size_t>(it->second)]), l.sha256) << l.path;
    }
  }
  EXPECT_GT(expected, 3u);
  for (const auto& [path, index] : paths) EXPECT_EQ(path.rfind("/ORPHAN ENTRY/", 0), std::string::npos) << path;
}

TEST(FatParser, ALongNameThatIsNotTheShortEntrysOwnIsNotUsed) {
  // The slot just before a short entry is the first piece of its long name;
  // with another checksum there, the pieces do not belong to the entry.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat16.vdi");
  const std::string longName = "A name of about one hundred characters that needs eight long-name slots in its directory entry.txt";
  uint64_t position = 0;
  {
    auto reader = test::memoryReader(disk);
    auto job = fat16AtSector2048(*reader);
    ASSERT_TRUE(job);
    for (const FatEntry& e : job->parser().workEntries)
      if (e.name == longName) position = e.position;
    ASSERT_NE(position, 0u);
  }
  disk[2048 * 512 + position - 32 + 13] ^= 0x5A;
  auto reader = test::memoryReader(disk);
  auto job = fat16AtSector2048(*reader);
  ASSERT_TRUE(job);
  bool found = false;
  for (const FatEntry& e : job->parser().workEntries) {
    EXPECT_NE(e.name, longName);
    if (e.position == position) {
      found = true;
      EXPECT_NE(e.name.find('~'), std::string::npos) << e.name;  // its 8.3 name
    }
  }
  EXPECT_TRUE(found);
}

TEST(FatAdvanced, FatCopiesAreFoundByTheirMediaByteAndEndMarks) {
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat16.vdi");
  const size_t fat = 2048 * 512 + 4 * 512, copy = fat + 64 * 512;
  struct Case {
    uint8_t media;
    int found;
  } cases[] = {{0xF8, 2}, {0xF0, 2}, {0xFA, 2}, {0xE0, 1}, {0xFF, 1}};  // the copy keeps F8
  for (const Case& c : cases) {
    std::vector<uint8_t> d = disk;
    d[fat] = c.media;
    auto reader = test::memoryReader(d);
    Fat16Class p;
    p.reader = reader.get();
    p.volume.startSector = 2048;
    p.volume.sizeMbText = "31";
    p.attachVolume();
    EXPECT_EQ(p.findFatCandidates(5), c.found) << std::hex << int{c.media};
    EXPECT_EQ(p.fatCandidates.back(), copy - 2048 * 512);
  }
}


TEST(FatParser, TheBackupBootSectorIsCheckedAsThePrimaryIs) {
  // fat32-backup-boot.vdi: sector 0 of the volume zeroed, the copy at
  // sector 6 whole. A copy damaged in any field the primary is checked for
  // is refused like a damaged primary.
  const std::vector<uint8_t> disk = test::fixtureDiskBytes("fat32-backup-boot.vdi");
  const size_t copy = (2048 + 6) * 512;
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"the copy as made", 0, {}, true},
      {"no boot mark", 510, {0, 0}, false},
      {"3 sectors per cluster", 13, {3}, false},
      {"no FAT copies", 16, {0}, false},
      {"a 16-bit FAT size (FAT16)", 22, {0x10, 0}, false},
      {"a copy that places itself elsewhere", 0x32, {7, 0}, false},
      {"4096-byte sectors in a 512-byte place", 11, {0, 0x10}, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = disk;
    std::copy(c.bytes.begin(), c.bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(copy + c.at));
    auto reader = test::memoryReader(d);
    Fat32Class p;
    p.reader = reader.get();
    p.volume.startSector = 2048;
    p.attachVolume();
    EXPECT_EQ(p.readBootSector(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(p.clusterSize, 512u);
      EXPECT_EQ(p.rootCluster, 2u);
    }
  }
}

// The big FAT32 fixture parsed in Standard mode, its entries by path.
struct ParsedBigFat32 {
  std::unique_ptr<readWriteInterface> reader = openImageFile(test::fixture("fat32-big.vdi"));
  std::unique_ptr<FatJob> job;
  std::map<std::string, int64_t> paths;
  bool ok = false;
  ParsedBigFat32() {
    if (!reader) return;
    VolumeEntry volume;
    volume.startSector = 2048;
    job = std::make_unique<FatJob>(*reader, volume, true);
    NullProgressSink sink;
    ok = job->run(sink);
    FatTree& tree = static_cast<FatTree&>(job->tree());
    walk(tree, tree.root(), "", &paths);
  }
};

TEST(FatParser, EntriesWithTheLabelBitThatOwnDataAreFilesAndThePlainLabelIsNot) {
  ParsedBigFat32 big;
  ASSERT_TRUE(big.ok);
  FatJob& job = *big.job;
  FatTree& tree = static_cast<FatTree&>(job.tree());
  std::map<std::string, int64_t>& paths = big.paths;
  EXPECT_FALSE(paths.count("/QMBIGFAT32"));
  for (const FatEntry& e : job.parser().workEntries) EXPECT_NE(e.name, "QMBIGFAT32");
  for (const char* path : {"/Hidden data/not a label.bin", "/HIDDEN.BIN"}) {
    ASSERT_TRUE(paths.count(path)) << path;
    const int64_t i = paths[path];
    EXPECT_FALSE(tree.isFolder(i)) << path;
    EXPECT_GT(tree.size(i), 0u) << path;
    test::TempDir dir;
    EXPECT_TRUE(tree.saveEntry(i, dir.file("saved"))) << path;
    EXPECT_EQ(test::readFile(dir.file("saved")).size(), tree.size(i)) << path;
  }
}

// Seconds since 1970 of "YYYY-MM-DD" or "YYYY-MM-DDThh:mm:ss" read as UTC.
int64_t utcSeconds(const std::string& text) {
  std::tm t{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<int64_t>(timegm(&t));
}

// Sets TZ for a test's life; DOS times are local times.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(FatTimes, DosDatesAndTimesThatNameNoRealMomentAreLeftUnset) {
  LocalZone zone("UTC");
  auto date = [](int y, int m, int d) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); };
  auto time = [](int h, int m, int s2) { return static_cast<uint16_t>(h << 11 | m << 5 | s2); };
  struct Case {
    const char* what;
    uint16_t date, time;
    const char* expected;  // UTC, or null for none
  } cases[] = {
      {"an ordinary time", date(2025, 3, 1), time(12, 2, 0), "2025-03-01T12:02:00"},
      {"the last second step", date(2025, 12, 31), time(23, 59, 29), "2025-12-31T23:59:58"},
      {"29 February of a leap year", date(2024, 2, 29), time(0, 0, 0), "2024-02-29T00:00:00"},
      {"the first DOS day", date(1980, 1, 1), 0, "1980-01-01T00:00:00"},
      {"no date", 0, time(12, 0, 0), nullptr},
      {"day 0", date(2025, 3, 0), 0, nullptr},
      {"month 0", date(2025, 0, 1), 0, nullptr},
      {"month 13", date(2025, 13, 1), 0, nullptr},
      {"30 February", date(2024, 2, 30), 0, nullptr},
      {"29 February of 2100", date(2100, 2, 29), 0, nullptr},
      {"31 April", date(2025, 4, 31), 0, nullptr},
      {"hour 24", date(2025, 3, 1), time(24, 0, 0), nullptr},
      {"minute 60", date(2025, 3, 1), time(12, 60, 0), nullptr},
      {"second 60", date(2025, 3, 1), time(12, 0, 30), nullptr},
  };
  for (const Case& c : cases) {
    const HostTime t = fatHostTime(c.date, c.time);
    EXPECT_EQ(t.valid, c.expected != nullptr) << c.what;
    if (c.expected) {
      EXPECT_EQ(t.seconds, utcSeconds(c.expected)) << c.what;
    }
    // The list shows no made-up time either.
    EXPECT_EQ(fatDateTimeText(c.date, c.time).empty(), c.expected == nullptr) << c.what;
  }
}

TEST(FatTimes, SavedFilesAndFoldersGetTheirModifiedAndAccessTimes) {
  LocalZone zone("UTC");  // the fixtures' times were written in UTC
  ParsedBigFat32 big;
  ASSERT_TRUE(big.ok);
  FatTree& tree = static_cast<FatTree&>(big.job->tree());
  std::map<std::string, int64_t>& paths = big.paths;
  test::TempDir dir;
  int files = 0, folders = 0;
  for (const FatLine& l : fatManifest()) {
    if (l.image != "fat32-big.vdi" || l.modified == "-") continue;
    ASSERT_TRUE(paths.count(l.path)) << l.path;
    const int64_t i = paths[l.path];
    const HostTimes times = tree.hostTimes(i);
    ASSERT_TRUE(times.modified.valid && times.accessed.valid) << l.path;
    EXPECT_EQ(times.modified.seconds, utcSeconds(l.modified)) << l.path;
    EXPECT_EQ(times.accessed.seconds, utcSeconds(l.accessed)) << l.path;
    if (l.kind == "folder") {
      ++folders;
      continue;
    }
    if (files++ >= 20) continue;
    const std::string file = dir.file("f" + std::to_string(files));
    ASSERT_TRUE(tree.saveEntry(i, file)) << l.path;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, utcSeconds(l.modified)) << l.path;
    EXPECT_EQ(st.st_atime, utcSeconds(l.accessed)) << l.path;
  }
  EXPECT_GE(files, 20);
  EXPECT_GE(folders, 4);
  EXPECT_FALSE(tree.hostTimes(0).modified.valid);  // the root placeholder
}

TEST(FatAdvanced, ABigVolumeWithoutBootSectorsComesBackWhole) {
  // 4 KiB clusters, folders of many clusters that do not follow each other,
  // one of 300 files; the boot sector and its backup zeroed. The folders
  // tell the cluster size even when another is chosen, every folder's chain
  // is followed through the FAT copy, and every live file reads back.
  for (uint32_t chosen : {0u, 2u}) {
    auto reader = openImageFile(test::fixture("fat32-big-zeroed-boot.vdi"));
    ASSERT_TRUE(reader);
    VolumeEntry volume;
    volume.startSector = 2048;
    volume.sizeMbText = "320";
    std::shared_ptr<FatVolume> parser = FatJob::makeParser(true);
    parser->reader = reader.get();
    parser->volume = volume;
    parser->attachVolume();
    ASSERT_FALSE(parser->readBootSector());
    ASSERT_EQ(parser->findFatCandidates(3), 2);
    EXPECT_EQ(parser->findFolderClusterSectors(), 8u);
    FatJob job(*reader, volume, true, false, 2, parser, 0, chosen);
    NullProgressSink sink;
    ASSERT_TRUE(job.run(sink));
    FatVolume& p = job.parser();
    EXPECT_EQ(p.clusterSize, 4096u) << "chosen " << chosen;
    FatTree& tree = static_cast<FatTree&>(job.tree());
    std::map<std::string, int64_t> paths;
    walk(tree, tree.root(), "", &paths);
    int live = 0, missing = 0;
    test::TempDir dir;
    for (const FatLine& l : fatManifest()) {
      if (l.image != "fat32-big.vdi" || l.deleted) continue;
      auto it = paths.find(l.path);
      if (it == paths.end()) {
        if (++missing <= 5) ADD_FAILURE() << l.path << " is not listed (chosen " << chosen << ")";
        continue;
      }
      if (l.kind != "file") continue;
      ++live;
      const std::string file = dir.file("f" + std::to_string(live));
      EXPECT_TRUE(tree.saveEntry(it->second, file)) << l.path;
      test::Sha256 h;
      const std::string bytes = test::readFile(file);
      h.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      EXPECT_EQ(h.hex(), l.sha256) << l.path;
    }
    EXPECT_EQ(missing, 0) << "chosen " << chosen;
    EXPECT_GE(live, 380);
  }
}

TEST(FatAdvanced, AFileWhoseChainIsGoneIsNotSavedAsIfWhole) {
  // The FAT16 fixture with the FAT entries of a file of several clusters
  // cleared in both copies after its first cluster: saving it fails
  // instead of writing one cluster in silence.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat16.vdi");
  uint32_t first = 0;
  {
    auto reader = test::memoryReader(disk);
    auto job = fat16AtSector2048(*reader);
    ASSERT_TRUE(job);
    for (const FatEntry& e : job->parser().workEntries)
      if (e.name == "several-clusters.bin") first = e.firstCluster();
  }
  ASSERT_GE(first, 2u);
  const size_t fat = 2048 * 512 + 4 * 512;
  for (size_t copy = 0; copy < 2; ++copy) putLe16(disk.data() + fat + copy * 64 * 512 + 2 * first, 0);
  auto reader = test::memoryReader(disk);
  auto job = fat16AtSector2048(*reader);
  ASSERT_TRUE(job);
  FatTree& tree = static_cast<FatTree&>(job->tree());
  std::map<std::string, int64_t> paths;
  walk(tree, tree.root(), "", &paths);
  ASSERT_TRUE(paths.count("/several-clusters.bin"));
  test::TempDir dir;
  EXPECT_FALSE(tree.saveEntry(paths["/several-clusters.bin"], dir.file("saved")));
}


// A disk that stores bytes at its start and nothing after them up to 1 TiB,
// and counts what the parsers read of it.
struct UnstoredTail : test::DeclaredDisk {
  explicit UnstoredTail(std::vector<uint8_t> stored) : DeclaredDisk(std::move(stored), uint64_t{1} << 40) {}
};

TEST(FatBounds, WhatTheDiskDoesNotStoreIsPassedAndNoVolumeOutgrowsItsDisk) {
  // The FAT32 fixture's volume (65 MiB) on a disk of 1 TiB that stores only
  // it; its boot sector declares 2^32 - 1 sectors. Standard mode ends the
  // volume where the disk does; the advanced searches over a volume said to
  // be 1 TiB read the stored part and pass the rest.
  std::vector<uint8_t> disk = test::fixtureDiskBytes("fat32.vdi");
  const size_t volume = 2048 * 512;
  putLe32(disk.data() + volume + 32, 0xFFFFFFFFu);
  const uint64_t stored = disk.size();
  {
    UnstoredTail reader(disk);
    Fat32Class p;
    p.reader = &reader;
    p.volume.startSector = 2048;
    p.attachVolume();
    ASSERT_TRUE(p.readBootSector());
    EXPECT_LE(p.volumeByteSize, reader.bytesAfterBase());
    p.collectEntries();
    EXPECT_GT(p.workEntries.size(), 100u);
    EXPECT_LT(reader.read, uint64_t{64} << 20);
  }
  std::fill(disk.begin() + volume, disk.begin() + volume + 512, 0);
  std::fill(disk.begin() + volume + 6 * 512, disk.begin() + volume + 7 * 512, 0);
  UnstoredTail reader(disk);
  Fat32Class p;
  p.reader = &reader;
  p.volume.startSector = 2048;
  p.volume.sizeMbText = "1048576";
  p.attachVolume();
  ASSERT_FALSE(p.readBootSector());
  EXPECT_EQ(p.findFatCandidates(5), 2);
  EXPECT_EQ(p.findFolderClusterSectors(), 1u);
  p.useFatCandidate(static_cast<int64_t>(p.fatCandidates[0]), 0);
  p.scanDirectoryEntries();
  p.linkEntries();
  EXPECT_GT(p.workEntries.size(), 100u);
  // Each search reads the stored bytes at most once.
  EXPECT_LT(reader.read, 4 * stored);
}

}  // namespace
}  // namespace qm
