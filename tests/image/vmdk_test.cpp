// The VMDK reader on images built byte by byte: grain directory and tables,
// zero grains, the redundant directory, descriptors with several extents, and
// headers that lie.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "common/ByteOrder.h"
#include "image/FileReadSeekVmdk.h"
#include "support/Reads.h"
#include "support/SparseBytes.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using namespace qm::test;

// Builds the expected bytes one vmdkExpected call per byte, independent of the reader's directory
// walk.
std::vector<uint8_t> expected(const VmdkLayout& l, uint64_t at, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = vmdkExpected(l, at + i);
  return out;
}

// 80000 sectors in grains of 128 sectors, 512 grains per table: two tables.
VmdkLayout twoTables() {
  // 625 grains of 128 sectors make exactly 80000 sectors. With 512 entries per table this needs
  // two tables: 512 entries, then 113. A grain value of 0 is missing, 1 is a zero grain and 2
  // holds data. Grains 511 and 512 sit on either side of the table boundary.
  VmdkLayout l;
  l.capacity = 80000;
  l.grains.assign(625, 0);
  l.grains[0] = 2;
  l.grains[1] = 1;    // a zero grain
  l.grains[2] = 2;
  l.grains[511] = 2;
  l.grains[512] = 2;  // first grain of the second table
  l.grains[546] = 2;  // holds sector 70000
  l.grains[624] = 2;  // the last grain
  return l;
}

TEST(Vmdk, SectorsAreFoundThroughDirectoryTableAndGrain) {
  VmdkLayout l = twoTables();
  VmdkOffsets o;
  SparseBytes image = makeVmdk(l, &o);
  FileReadSeekVmdk r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(r.diskSectors(), 80000u);
  // Sector 70000: directory entry 1, table index 34, offset 112 in its grain.
  EXPECT_EQ(70000 / (128 * 512), 1);
  EXPECT_EQ((70000 - 65536) / 128, 34);
  EXPECT_EQ(image.byteAt((o.grainSector[546] + 112) * 512), vmdkExpected(l, 70000 * uint64_t{512}));
  const uint64_t grain = 128 * 512;
  // Each probe is read with up to 3000 bytes. grain - 300 runs into the zero grain 1, 2 * grain -
  // 10 runs into grain 2, and 512 * grain - 1000 crosses from table 0 into table 1. The last probe
  // reads the final 4096 bytes.
  for (uint64_t at : {uint64_t{0}, grain - 300, 2 * grain - 10, 512 * grain - 1000, 70000 * uint64_t{512},
                      546 * grain + 77, 80000 * uint64_t{512} - 4096}) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(3000, 80000 * uint64_t{512} - at));
    bool ok = false;
    EXPECT_EQ(readAt(r, at, n, &ok), expected(l, at, n)) << "at " << at;
    EXPECT_TRUE(ok) << "at " << at;
  }
  // The zero grain and the missing grains are holes.
  uint64_t run = 0;
  EXPECT_EQ(r.blockStatus(grain, grain, &run), BlockStatus::Zero);
  EXPECT_EQ(run, grain);
  // Grains 3 through 510 are missing, and grain 511 holds data. So the hole starting at grain 3 is
  // 511 - 3 = 508 grains long, even though 600 grains were asked for.
  EXPECT_EQ(r.blockStatus(3 * grain, 600 * grain, &run), BlockStatus::Zero);
  EXPECT_EQ(run, 508 * grain);
}

TEST(Vmdk, ADamagedPrimaryDirectoryFallsBackToTheRedundantOne) {
  VmdkLayout l = twoTables();
  VmdkOffsets o;
  SparseBytes image = makeVmdk(l, &o);
  // The primary directory offset now points far past the file. The read of grain 546 needs table
  // 1, so it can only be answered through the redundant directory.
  image.le64(FileReadSeekVmdk::kGdOffset, 0x7FFFFFFFFFFF);
  FileReadSeekVmdk r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(readAt(r, 546 * 128 * 512, 512), expected(l, 546 * 128 * 512, 512));
}

TEST(Vmdk, AGrainTablePastTheEndOfTheFileFailsOnlyItsReads) {
  VmdkLayout l = twoTables();
  VmdkOffsets o;
  SparseBytes image = makeVmdk(l, &o);
  // Directory entries are 4 bytes each, so offset + 4 is entry 1. Only sectors 65536 and up go
  // through that entry; the read at 0 uses table 0 and must still succeed.
  image.le32(o.gdSector * 512 + 4, 0x7FFFFFF0);  // table 1 of the primary directory
  FileReadSeekVmdk r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  bool ok = true;
  EXPECT_EQ(readAt(r, 70000 * uint64_t{512}, 512, &ok), std::vector<uint8_t>(512, 0));
  EXPECT_FALSE(ok);
  EXPECT_EQ(readAt(r, 0, 512, &ok), expected(l, 0, 512));
  EXPECT_TRUE(ok);
}

TEST(Vmdk, ADirectoryNamingMoreGrainTablesThanTheFileHoldsIsRefused) {
  // 256 tables of 2 KiB each, the file holding one: every directory entry
  // pointed at it.
  VmdkLayout l;
  // 2^20 sectors in grains of 8 sectors make 131072 grains. At 512 entries per table that is 256
  // tables of 512 * 4 = 2 KiB each.
  l.capacity = uint64_t{1} << 20;
  l.grainSize = 8;
  l.gtEntries = 512;
  l.grains = {2};
  VmdkOffsets o;
  SparseBytes image = makeVmdk(l, &o);
  // Both directories are rewritten so that every entry names table 0. Neither copy can then be
  // used as a fallback.
  for (const uint64_t gd : {o.gdSector, o.rgdSector})
    for (uint64_t t = 0; t < o.gtSector.size(); ++t) image.le32(gd * 512 + 4 * t, static_cast<uint32_t>(o.gtSector[0]));
  FileReadSeekVmdk r;
  EXPECT_FALSE(r.openSource(image.source()));
  EXPECT_NE(r.lastError().find("grain tables"), std::string::npos) << r.lastError();
}

struct HostileField {
  const char* what;
  size_t offset;
  uint64_t value;
  int width;  // bytes written, little-endian
};

class VmdkHostile : public ::testing::TestWithParam<HostileField> {};

TEST_P(VmdkHostile, IsRefusedWithAReason) {
  SparseBytes image = makeVmdk(twoTables());
  // The width picks a 64-bit or 32-bit little-endian write.
  if (GetParam().width == 8) image.le64(GetParam().offset, GetParam().value);
  else image.le32(GetParam().offset, static_cast<uint32_t>(GetParam().value));
  FileReadSeekVmdk r;
  EXPECT_FALSE(r.openSource(image.source())) << GetParam().what;
  EXPECT_FALSE(r.lastError().empty());
  EXPECT_FALSE(r.seekTo(0));
}

// With the default 128-sector grains and 512-entry tables, a capacity of 2^50 sectors needs 2^50 /
// 65536 = 2^34 directory entries. That is 64 GiB of directory.
const HostileField kHostile[] = {
    {"grain size 0", FileReadSeekVmdk::kGrainSizeOffset, 0, 8},
    {"grain size not a power of two", FileReadSeekVmdk::kGrainSizeOffset, 100, 8},
    {"no grain table entries", FileReadSeekVmdk::kGtEntriesOffset, 0, 4},
    {"absurd grain table entries", FileReadSeekVmdk::kGtEntriesOffset, 0xFFFFFFFF, 4},
    {"absurd capacity", FileReadSeekVmdk::kCapacityOffset, ~uint64_t{0}, 8},
    {"a directory far too large for the file", FileReadSeekVmdk::kCapacityOffset, uint64_t{1} << 50, 8},
    {"unknown version", FileReadSeekVmdk::kVersionOffset, 9, 4},
    {"capacity 0", FileReadSeekVmdk::kCapacityOffset, 0, 8},
};
INSTANTIATE_TEST_SUITE_P(Fields, VmdkHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& param) { return caseName(param.param.what); });

TEST(VmdkHostileDirectories, BothDirectoriesDamaged) {
  SparseBytes image = makeVmdk(twoTables());
  image.le64(FileReadSeekVmdk::kGdOffset, 0x7FFFFFFFFFFF);
  // With the redundant offset also zeroed, neither directory is usable and the open must fail.
  image.le64(FileReadSeekVmdk::kRedundantGdOffset, 0);
  FileReadSeekVmdk r;
  EXPECT_FALSE(r.openSource(image.source()));
}

// A descriptor file and the extent files it names, served from memory.
struct DescribedDisk {
  // Extent files are looked up by the exact name the descriptor gives.
  std::map<std::string, SparseBytes> files;
  FileReadSeekVmdk reader;
  DescribedDisk() {
    // The callback captures this, so a DescribedDisk must not be copied or moved. A copy's reader
    // would still look files up in the original's map.
    reader.openExtentFile = [this](const std::string& name, std::string* error) -> std::unique_ptr<ByteSource> {
      auto it = files.find(name);
      if (it == files.end()) {
        // The error text names the file that was not found, which is the reason the "missing
        // extent file" case checks for.
        if (error) *error = "no file " + name;
        return nullptr;
      }
      return it->second.source(name);
    };
  }
  bool open(const std::string& descriptor) {
    SparseBytes d;
    d.write(0, descriptor.data(), descriptor.size());
    // The descriptor itself is served under the name "disk.vmdk".
    return reader.openSource(d.source("disk.vmdk"));
  }
};

// The header ends at the extent section, so a test appends its extent lines directly after it.
const char kHeader[] =
    "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\ncreateType=\"custom\"\n\n"
    "# Extent description\n";

TEST(VmdkDescriptor, ExtentsOfEveryKindJoinIntoOneDisk) {
  DescribedDisk d;
  // FLAT: 8 sectors from sector 2 of a.bin; ZERO: 4 sectors; SPARSE: a
  // sparse file of 256 sectors.
  SparseBytes a;
  // a.bin holds 16 sectors. The FLAT extent starts at sector 2, so the disk's first 4096 bytes are
  // a.bin's bytes 1024..5119.
  std::vector<uint8_t> flat(16 * 512);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<uint8_t>(i * 7 + 3);
  a.write(0, flat);
  d.files["a.bin"] = a;
  VmdkLayout s;
  s.capacity = 256;
  s.grainSize = 16;
  s.gtEntries = 8;
  // 256 sectors in 16-sector grains make 16 grains. With 8 entries per table that is two tables,
  // and grains 0, 2 and 15 hold data.
  s.grains = {2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  d.files["s.vmdk"] = makeVmdk(s);
  std::string desc = std::string(kHeader) +
                     "RW 8 FLAT \"a.bin\" 2\nRW 4 ZERO\nRDONLY 256 SPARSE \"s.vmdk\"\n\n"
                     "# The Disk Data Base\nddb.geometry.cylinders = \"3\"\nddb.geometry.heads = \"4\"\n"
                     "ddb.geometry.sectors = \"5\"\n";
  ASSERT_TRUE(d.open(desc)) << d.reader.lastError();
  FileReadSeekVmdk& r = d.reader;
  ASSERT_EQ(r.extents.size(), 3u);
  EXPECT_EQ(r.extents[2].extentType, "SPARSE");
  EXPECT_EQ(r.extents[2].extentFile, "s.vmdk");
  EXPECT_EQ(r.extents[0].offsetSectors, 2u);
  EXPECT_EQ(r.diskSectors(), 8u + 4 + 256);
  EXPECT_EQ(r.info().cylinders, 3u);
  EXPECT_EQ(r.info().heads, 4u);
  EXPECT_EQ(r.info().sectorsPerTrack, 5u);

  // The expected disk is built in extent order: the FLAT slice, then 4 * 512 zero bytes, then the
  // sparse file's contents.
  std::vector<uint8_t> want(flat.begin() + 1024, flat.begin() + 1024 + 8 * 512);
  want.insert(want.end(), 4 * 512, 0);
  for (uint64_t i = 0; i < 256 * 512; ++i) want.push_back(vmdkExpected(s, i));
  bool ok = false;
  EXPECT_EQ(readAt(r, 0, want.size(), &ok), want);
  EXPECT_TRUE(ok);
  uint64_t run = 0;
  // The ZERO extent begins at byte 8 * 512. The run stops at its end, after 2048 bytes, because
  // grain 0 of the sparse extent holds data, even though 1 MiB was asked for.
  EXPECT_EQ(r.blockStatus(8 * 512, 1 << 20, &run), BlockStatus::Zero);
  EXPECT_EQ(run, 4 * 512u);
}

TEST(VmdkDescriptor, ASparseExtentLineGivesItsSize) {
  DescribedDisk d;
  VmdkLayout s;
  s.capacity = 4192256;
  s.grains.assign(1, 2);
  d.files["disk-s001.vmdk"] = makeVmdk(s);
  // The size comes from the extent line; the sparse header's capacity matches it.
  ASSERT_TRUE(d.open(std::string(kHeader) + "RW 4192256 SPARSE \"disk-s001.vmdk\"\n")) << d.reader.lastError();
  ASSERT_EQ(d.reader.extents.size(), 1u);
  EXPECT_EQ(d.reader.extents[0].extentSectors, 4192256u);
  EXPECT_EQ(d.reader.extents[0].extentType, "SPARSE");
  EXPECT_EQ(d.reader.diskSectors(), 4192256u);
}

TEST(VmdkDescriptor, ManyExtentsCannotAddUpToAnEnormousDirectory) {
  // One sparse file of 2^22 sectors with one grain per table: a directory of
  // 4 Mi entries. Named 17 times, the directories pass what is held in memory.
  DescribedDisk d;
  VmdkLayout s;
  // One-sector grains and one grain per table give 2^22 tables, so each naming of the file adds
  // 4194304 directory entries. 17 namings total 71303168 entries.
  s.capacity = uint64_t{1} << 22;
  s.grainSize = 1;
  s.gtEntries = 1;
  d.files["big.vmdk"] = makeVmdk(s);
  std::string lines;
  for (int i = 0; i < 17; ++i) lines += "RW 4194304 SPARSE \"big.vmdk\"\n";
  EXPECT_FALSE(d.open(std::string(kHeader) + lines));
  // The refusal must come with a reason containing "too large".
  EXPECT_NE(d.reader.lastError().find("too large"), std::string::npos) << d.reader.lastError();
}

TEST(VmdkDescriptor, ExtentsMustBeFilesBesideTheDescriptor) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("vm"));
  std::ofstream(dir.file("outside.bin"), std::ios::binary) << std::string(4096, 'x');
  std::ofstream(dir.file("vm/inside.bin"), std::ios::binary) << std::string(4096, 'y');
  std::filesystem::create_directory(dir.file("vm/sub"));
  std::ofstream(dir.file("vm/sub/deeper.bin"), std::ios::binary) << std::string(4096, 'z');
  // link.bin leads out of vm, while alias.bin stays inside it. Both are refused as links, so where
  // a link points does not matter.
  std::filesystem::create_symlink("../outside.bin", dir.file("vm/link.bin"));
  std::filesystem::create_symlink("inside.bin", dir.file("vm/alias.bin"));
  // linked and sub/up are folder links that lead out of vm. samefolder leads to a folder inside vm
  // and is accepted.
  std::filesystem::create_symlink(dir.path(), dir.file("vm/linked"));
  std::filesystem::create_symlink("../..", dir.file("vm/sub/up"));
  std::filesystem::create_symlink("sub", dir.file("vm/samefolder"));
  // The image the user chose may itself be a link.
  std::filesystem::create_symlink("vm/disk.vmdk", dir.file("shortcut.vmdk"));
  struct Case {
    std::string name;
    bool opens;
    const char* reason;  // a word of the reason it is refused
  } cases[] = {
      {"inside.bin", true, ""},
      {"sub/deeper.bin", true, ""},
      {"samefolder/deeper.bin", true, ""},
      {"../outside.bin", false, "beside"},
      {dir.file("outside.bin"), false, "beside"},
      {"sub/../../outside.bin", false, "beside"},
      {"link.bin", false, "link"},
      {"alias.bin", false, "link"},
      {"linked/outside.bin", false, "outside"},
      {"sub/up/outside.bin", false, "outside"},
  };
  for (const Case& c : cases) {
    // The descriptor is rewritten for each case. Each FLAT extent of 8 sectors covers exactly the
    // 4096 bytes of every file made above.
    std::ofstream(dir.file("vm/disk.vmdk"), std::ios::trunc) << kHeader << "RW 8 FLAT \"" << c.name << "\" 0\n";
    for (const char* image : {"vm/disk.vmdk", "shortcut.vmdk"}) {
      FileReadSeekVmdk r;
      EXPECT_EQ(r.openImage(dir.file(image)), c.opens) << c.name << " from " << image << ": " << r.lastError();
      // For cases that open, the reason is "", and find("") returns 0, so this check passes
      // whatever the error text holds.
      EXPECT_NE(r.lastError().find(c.reason), std::string::npos) << c.name << ": " << r.lastError();
      if (c.opens) {
        // inside.bin holds 'y' bytes. Both accepted paths through sub reach deeper.bin, which
        // holds 'z' bytes.
        EXPECT_EQ(readAt(r, 0, 1)[0], c.name == "inside.bin" ? 'y' : 'z') << c.name;
      }
    }
  }
}

TEST(VmdkDescriptor, AFlatExtentLongerThanItsFileIsNotStoredPastTheFilesEnd) {
  // 2^50 sectors declared, 4 KiB of them in the file from its sector 2.
  DescribedDisk d;
  // 5 * 1024 bytes, of which bytes 1024 onward (from sector 2) are 4096 bytes of extent data.
  std::vector<uint8_t> bytes(5 * 1024);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 1);
  d.files["a.bin"].write(0, bytes);
  // The declared size is 2^50 sectors.
  ASSERT_TRUE(d.open(std::string(kHeader) + "RW 1125899906842624 FLAT \"a.bin\" 2\n")) << d.reader.lastError();
  FileReadSeekVmdk& r = d.reader;
  EXPECT_NE(r.info().warning.find("shorter than its extent"), std::string::npos) << r.info().warning;
  uint64_t run = 0;
  // Only the 4096 bytes the file holds report Data. Everything after them reads as a Zero run
  // reaching the disk's end.
  EXPECT_EQ(r.blockStatus(0, r.diskSize(), &run), BlockStatus::Data);
  EXPECT_EQ(run, 4096u);
  EXPECT_EQ(r.blockStatus(4096, r.diskSize() - 4096, &run), BlockStatus::Zero);
  EXPECT_EQ(run, r.diskSize() - 4096);
  bool ok = false;
  std::vector<uint8_t> want(bytes.begin() + 1024, bytes.end());
  // The expected read is the 4096 file bytes followed by 4096 zeros, with no failure reported.
  want.resize(8192, 0);
  EXPECT_EQ(readAt(r, 0, 8192, &ok), want);
  EXPECT_TRUE(ok);
}

TEST(VmdkDescriptor, BadDescriptorsAreRefusedWithAReason) {
  const std::pair<const char*, std::string> cases[] = {
      {"a missing extent file", "RW 8 FLAT \"missing.bin\" 0\n"},
      {"an extent type we cannot read", "RW 8 VMFSSPARSE \"a.bin\"\n"},
      {"a size that is not a number", "RW eight FLAT \"a.bin\" 0\n"},
      {"an unterminated file name", "RW 8 FLAT \"a.bin 0\n"},
      {"no extents at all", ""},
      {"an impossible size", "RW 99999999999999999 ZERO\n"},
  };
  for (const auto& [what, lines] : cases) {
    DescribedDisk d;
    // a.bin exists in every case, so each refusal comes from the descriptor line and not from a
    // missing file.
    d.files["a.bin"].write(0, std::vector<uint8_t>(4096, 1));
    EXPECT_FALSE(d.open(std::string(kHeader) + lines)) << what;
    EXPECT_FALSE(d.reader.lastError().empty()) << what;
  }
}

}  // namespace
}  // namespace qm
