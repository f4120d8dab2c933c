// Every reader against images made by qemu-img from one raw disk of known
// content: whatever the container, the virtual disk must read back byte for
// byte, holes as zeros, up to and including its last byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/ImageProbe.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using test::fixture;
using test::readFile;

struct FixtureCase {
  const char* file;
  ImageFormat format;
  const char* variant;
  bool sparse;  // the container leaves the never-written blocks out
};

const FixtureCase kCases[] = {
    {"dynamic.vdi", ImageFormat::Vdi, "dynamic", true},
    {"fixed.vdi", ImageFormat::Vdi, "fixed", false},
    {"dynamic.vhd", ImageFormat::Vhd, "dynamic", true},
    {"fixed.vhd", ImageFormat::Vhd, "fixed", false},
    {"sparse.vmdk", ImageFormat::Vmdk, "monolithicSparse", true},
    {"stream.vmdk", ImageFormat::Vmdk, "streamOptimized", true},
    {"flat.vmdk", ImageFormat::Vmdk, "monolithicFlat", false},
    {"split.vmdk", ImageFormat::Vmdk, "twoGbMaxExtentSparse", true},
    {"disk.raw", ImageFormat::Raw, "flat", false},
};

class FixtureImage : public ::testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override {
    raw = readFile(fixture("disk.raw"));
    ASSERT_EQ(raw.size(), 9633792u);
    std::string why;
    reader = openImageFile(fixture(GetParam().file), &why);
    ASSERT_TRUE(reader) << why;
  }
  std::string raw;
  std::unique_ptr<readWriteInterface> reader;
};

TEST_P(FixtureImage, FormatAndSize) {
  EXPECT_EQ(reader->info().format, GetParam().format);
  EXPECT_EQ(reader->info().variant, GetParam().variant);
  EXPECT_EQ(reader->diskSize(), raw.size());
  EXPECT_EQ(reader->diskSectors(), raw.size() / 512);
}

TEST_P(FixtureImage, ReadsTheWholeDiskInChunksOfAnySize) {
  // Chunk sizes that are whole sectors, not sectors, smaller and larger than
  // a block, so that reads start and end everywhere.
  for (uint64_t chunk : {uint64_t{512}, uint64_t{4096 + 512}, uint64_t{65536 - 3}, uint64_t{(1 << 20) + 17},
                         uint64_t{3 << 20}}) {
    std::vector<uint8_t> got(raw.size());
    ASSERT_TRUE(reader->seekTo(0));
    for (uint64_t at = 0; at < raw.size(); at += chunk) {
      uint64_t n = std::min<uint64_t>(chunk, raw.size() - at);
      ASSERT_TRUE(reader->seekTo(at));
      ASSERT_TRUE(reader->readBytes(got.data() + at, n)) << "chunk " << chunk << " at " << at << ": "
                                                         << reader->lastError();
    }
    ASSERT_TRUE(std::equal(got.begin(), got.end(), raw.begin(), raw.end(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        << "chunk size " << chunk;
  }
}

TEST_P(FixtureImage, ConsecutiveReadsContinueWhereTheLastEnded) {
  std::vector<uint8_t> a(700), b(900);
  const uint64_t start = 1024 * 1024 - 700;  // the two reads meet at the 1 MiB block boundary
  ASSERT_TRUE(reader->seekTo(start));
  ASSERT_TRUE(reader->readBytes(a.data(), a.size()));
  ASSERT_TRUE(reader->readBytes(b.data(), b.size()));
  EXPECT_EQ(std::string(a.begin(), a.end()), raw.substr(start, 700));
  EXPECT_EQ(std::string(b.begin(), b.end()), raw.substr(start + 700, 900));
  EXPECT_EQ(reader->currentPosition(), start + 1600);
}

TEST_P(FixtureImage, TheLastSectorsReadAndTheEndIsAnEnd) {
  const uint64_t size = raw.size();
  std::vector<uint8_t> tail(5 << 20);
  // A read that ends exactly at the end of the disk succeeds with every byte.
  ASSERT_TRUE(reader->seekTo(size - tail.size()));
  EXPECT_TRUE(reader->readBytes(tail.data(), tail.size())) << reader->lastError();
  EXPECT_EQ(std::string(tail.begin(), tail.end()), raw.substr(size - tail.size()));
  // A read that runs past the end fails, delivers the bytes before the end and zeros after.
  std::vector<uint8_t> over(2048, 0xAA);
  ASSERT_TRUE(reader->seekTo(size - 1024));
  EXPECT_FALSE(reader->readBytes(over.data(), over.size()));
  EXPECT_EQ(std::string(over.begin(), over.begin() + 1024), raw.substr(size - 1024));
  EXPECT_TRUE(std::all_of(over.begin() + 1024, over.end(), [](uint8_t c) { return c == 0; }));
  // Seeking to the end or past it fails.
  EXPECT_FALSE(reader->seekTo(size));
  EXPECT_FALSE(reader->seekTo(~uint64_t{0}));
}

TEST_P(FixtureImage, BaseOffsetShiftsEveryPosition) {
  reader->baseOffset = 2048 * 512;
  std::vector<uint8_t> sector(512);
  ASSERT_TRUE(reader->seekTo(0));
  ASSERT_TRUE(reader->readBytes(sector.data(), sector.size()));
  EXPECT_EQ(std::string(sector.begin(), sector.end()), raw.substr(2048 * 512, 512));
  EXPECT_FALSE(reader->seekTo(raw.size() - 2048 * 512));
  uint64_t run = 0;
  EXPECT_EQ(reader->blockStatus(raw.size() - 2048 * 512, 512, &run), BlockStatus::Beyond);
}

TEST_P(FixtureImage, BlockStatusCoversTheDiskAndZeroRunsReadAsZeros) {
  uint64_t at = 0, zeroBytes = 0;
  while (at < raw.size()) {
    uint64_t run = 0;
    BlockStatus s = reader->blockStatus(at, raw.size() - at, &run);
    ASSERT_GE(run, 1u);
    ASSERT_LE(run, raw.size() - at);
    ASSERT_NE(s, BlockStatus::Beyond);
    if (s == BlockStatus::Zero) {
      zeroBytes += run;
      ASSERT_TRUE(std::all_of(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + run),
                              [](char c) { return c == 0; }))
          << "a run reported as zeros holds data at " << at;
    }
    at += run;
  }
  EXPECT_EQ(at, raw.size());
  // 1-3 MiB were never written: a sparse container must say so.
  if (GetParam().sparse) EXPECT_GE(zeroBytes, uint64_t{1} << 20);
  else EXPECT_EQ(zeroBytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureImage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FixtureCase>& param) {
                           std::string name = param.param.file;
                           std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

TEST(FixtureImages, HeaderValuesOfTheImageSelectionPage) {
  std::string why;
  auto vdi = openImageFile(fixture("dynamic.vdi"), &why);
  ASSERT_TRUE(vdi) << why;
  EXPECT_EQ(vdi->info().formatVersion, 65537u);  // version 1.1
  auto vhd = openImageFile(fixture("dynamic.vhd"), &why);
  ASSERT_TRUE(vhd) << why;
  EXPECT_EQ(vhd->info().formatVersion, 0x00010000u);
  auto vmdk = openImageFile(fixture("sparse.vmdk"), &why);
  ASSERT_TRUE(vmdk) << why;
  EXPECT_EQ(vmdk->info().cylinders, 18u);
  EXPECT_EQ(vmdk->info().heads, 16u);
  EXPECT_EQ(vmdk->info().sectorsPerTrack, 63u);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A disk of 4 KiB blocks that answers one block per question: 64 MiB
// stored, 1 GiB not stored, 64 MiB stored. It counts the questions.
class BlockByBlock final : public readWriteInterface {
 public:
  static constexpr uint64_t kStored = uint64_t{64} << 20;
  BlockByBlock() { diskBytes = (uint64_t{1} << 30) + 2 * kStored; }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }
  uint64_t questions = 0;

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool) override {
    ++questions;
    Mapping m;
    const bool stored = diskOffset < kStored || diskOffset >= (uint64_t{1} << 30) + kStored;
    m.status = stored ? BlockStatus::Data : BlockStatus::Zero;
    if (stored) m.memory = zeros;
    m.length = std::min<uint64_t>(maxLength, 4096 - diskOffset % 4096);
    return m;
  }

 private:
  uint8_t zeros[4096] = {};
};

// A walk that asks at every piece measures a stored stretch no further than
// its probe, and an unstored one to its end.
TEST(WalkStatus, StoredStretchesAreMeasuredAPieceAtATimeAndUnstoredOnesWhole) {
  BlockByBlock disk;
  const uint64_t size = disk.diskSize();
  uint64_t at = 0, pieces = 0;
  std::vector<std::pair<BlockStatus, uint64_t>> stretches;
  while (at < size) {
    uint64_t run = 0;
    const BlockStatus s = disk.walkStatus(at, size - at, 65536, &run);
    if (stretches.empty() || stretches.back().first != s) stretches.emplace_back(s, 0);
    stretches.back().second += run;
    if (s == BlockStatus::Data) {
      EXPECT_LE(run, 65536u);
    }
    at += run;
    ++pieces;
  }
  const std::vector<std::pair<BlockStatus, uint64_t>> expected = {
      {BlockStatus::Data, BlockByBlock::kStored},
      {BlockStatus::Zero, uint64_t{1} << 30},
      {BlockStatus::Data, BlockByBlock::kStored}};
  EXPECT_EQ(stretches, expected);
  EXPECT_EQ(pieces, 1024u + 1u + 1024u);
  // Each block is asked about a few times, not once for every piece before
  // it (32,768 stored blocks and 262,144 unstored ones; measuring each
  // stored stretch to its end at every piece would ask some 17 million times).
  EXPECT_LT(disk.questions, 3u * (32768 + 262144));
}

}  // namespace
}  // namespace qm
