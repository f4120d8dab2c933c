// The VDI reader on images built byte by byte: block placement, the two
// markers for blocks that read as zeros, and headers that lie.
#include <gtest/gtest.h>

#include <vector>

#include "common/ByteOrder.h"
#include "common/Messages.h"
#include "image/FileReadSeekVdi.h"
#include "support/Reads.h"
#include "support/SparseBytes.h"

namespace qm {
namespace {

using namespace qm::test;

constexpr uint32_t MiB = 1 << 20;

std::vector<uint8_t> expected(const VdiLayout& l, uint64_t at, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = vdiExpected(l, at + i);
  return out;
}

TEST(Vdi, BlocksComeFromTheirPlaceInTheDataAreaAndMissingOnesReadAsZeros) {
  // Six blocks of 1 MiB: stored out of order, one never written, one marked
  // as zeros (0xFFFFFFFE), and the last one only half inside the disk.
  VdiLayout l{5 * MiB + MiB / 2, MiB, 2 * MiB, {5, 0, 3, kFree, kZeroMarker, 1}};
  SparseBytes image = makeVdi(l);
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(r.diskSize(), l.diskSize);

  // Block 0 sits at data index 5: position 512 KiB + 512 of block 0 is at
  // file offset 2 MiB + 5 MiB + 512 KiB + 512.
  EXPECT_EQ(image.byteAt(2 * MiB + 5 * MiB + MiB / 2 + 512), vdiExpected(l, MiB / 2 + 512));
  struct Read { uint64_t at; size_t n; } reads[] = {
      {MiB / 2 + 512, 512},          // inside a block
      {MiB - 512, 1024},             // across blocks 0 and 1
      {3 * MiB - 512, 1024},         // from a stored block into a missing one
      {3 * MiB, MiB},                // all of the missing block
      {4 * MiB - 100, MiB + 200},    // missing, marked as zeros, stored
      {5 * MiB + MiB / 2 - 513, 513},// up to the last byte of the disk
  };
  for (const Read& rd : reads) {
    bool ok = false;
    EXPECT_EQ(readAt(r, rd.at, rd.n, &ok), expected(l, rd.at, rd.n)) << "at " << rd.at;
    EXPECT_TRUE(ok) << "at " << rd.at;
  }
  // Seeking into a missing block succeeds and says the block is not there.
  EXPECT_TRUE(r.seekTo(3 * MiB + 5));
  EXPECT_FALSE(r.blockAllocated);
  EXPECT_TRUE(r.seekTo(4 * MiB));
  EXPECT_FALSE(r.blockAllocated);
  EXPECT_TRUE(r.seekTo(2 * MiB));
  EXPECT_TRUE(r.blockAllocated);
  // Blocks 3 and 4 form one zero run.
  uint64_t run = 0;
  EXPECT_EQ(r.blockStatus(3 * MiB, 3 * MiB, &run), BlockStatus::Zero);
  EXPECT_EQ(run, 2 * MiB);
  EXPECT_EQ(r.blockStatus(0, 3 * MiB, &run), BlockStatus::Data);
  EXPECT_EQ(run, 3 * MiB);
}

TEST(Vdi, VirtualDiskSectorsOfALargeImage) {
  VdiLayout l{uint64_t{10} << 30, MiB, 0, std::vector<int64_t>(10240, kFree)};
  l.placement[7] = 0;
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(makeVdi(l).source())) << r.lastError();
  EXPECT_EQ(r.diskSectors(), 20971520u);
  EXPECT_EQ(r.blockMapCount, 10240u);
  EXPECT_EQ(readAt(r, 7 * uint64_t{MiB} + 1000, 600), expected(l, 7 * uint64_t{MiB} + 1000, 600));
  // The last sector of the disk reads; the first byte after it does not.
  bool ok = false;
  EXPECT_EQ(readAt(r, (uint64_t{10} << 30) - 512, 512, &ok), std::vector<uint8_t>(512, 0));
  EXPECT_TRUE(ok);
  EXPECT_FALSE(r.seekTo(uint64_t{10} << 30));
}

TEST(Vdi, AShortBlockMapReadsTheRestOfTheDiskAsZeros) {
  VdiLayout l{4 * MiB, MiB, 0, {0, 1}};
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(makeVdi(l).source())) << r.lastError();
  bool ok = false;
  EXPECT_EQ(readAt(r, 2 * MiB - 256, 512, &ok), expected(l, 2 * MiB - 256, 512));
  EXPECT_TRUE(ok);
}

TEST(Vdi, ABlockBeyondTheEndOfTheFileFailsTheReadWithZeros) {
  VdiLayout l{2 * MiB, MiB, 0, {0, 1}};
  SparseBytes image = makeVdi(l);
  image.le32(512 + 4, 5000);  // block 1 points far past the end of the file
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  bool ok = true;
  std::vector<uint8_t> got = readAt(r, MiB - 512, 1024, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 512), expected(l, MiB - 512, 512));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 512, got.end()), std::vector<uint8_t>(512, 0));
  EXPECT_NE(r.lastErrno(), 0);
}

struct HostileHeader {
  const char* what;
  size_t offset;
  uint32_t value;
};

class VdiHostileHeader : public ::testing::TestWithParam<HostileHeader> {};

TEST_P(VdiHostileHeader, IsRefusedWithAReason) {
  VdiLayout l{2 * MiB, MiB, 0, {0, 1}};
  SparseBytes image = makeVdi(l);
  image.le32(GetParam().offset, GetParam().value);
  FileReadSeekVdi r;
  EXPECT_FALSE(r.openSource(image.source()));
  EXPECT_FALSE(r.lastError().empty());
  EXPECT_EQ(r.diskSize(), 0u);
  EXPECT_FALSE(r.seekTo(0));
}

const HostileHeader kHostileHeaders[] = {
    {"version 0.0 layout", FileReadSeekVdi::kVersionOffset, 0x00000000},
    {"header size 0", FileReadSeekVdi::kHeaderSizeOffset, 0},
    {"block size 0", FileReadSeekVdi::kBlockSizeOffset, 0},
    {"block size not whole sectors", FileReadSeekVdi::kBlockSizeOffset, 1000},
    {"block size of 2 GiB", FileReadSeekVdi::kBlockSizeOffset, 0x80000000},
    {"disk size 0", FileReadSeekVdi::kDiskSizeOffset, 0},
    {"block map past the end of the file", FileReadSeekVdi::kBlockMapOffset, 0xFFFFFF00},
    {"extra bytes per block", FileReadSeekVdi::kBlockExtraOffset, 512},
};
INSTANTIATE_TEST_SUITE_P(Headers, VdiHostileHeader, ::testing::ValuesIn(kHostileHeaders),
                         [](const auto& param) { return caseName(param.param.what); });

TEST(Vdi, AnEmptyDynamicImageOpensAndReadsAsZeros) {
  // What a freshly created image looks like: every block free, none allocated.
  VdiLayout l{8 * MiB, MiB, 0, std::vector<int64_t>(8, kFree)};
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(makeVdi(l).source())) << r.lastError();
  EXPECT_EQ(le32(r.header.data() + FileReadSeekVdi::kAllocatedOffset), 0u);
  bool ok = false;
  EXPECT_EQ(readAt(r, 8 * MiB - 4096, 4096, &ok), std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(ok);
  uint64_t run = 0;
  EXPECT_EQ(r.blockStatus(0, 8 * MiB, &run), BlockStatus::Zero);
  EXPECT_EQ(run, 8 * MiB);
}

TEST(Vdi, TheRestOfAnEnormousDiskPastItsBlockMapIsOneZeroRun) {
  // 2^61 bytes in blocks of 512, of which the map covers two.
  VdiLayout l{2 * 512, 512, 0, {0, 1}};
  SparseBytes image = makeVdi(l);
  image.le64(FileReadSeekVdi::kDiskSizeOffset, uint64_t{1} << 61);
  FileReadSeekVdi r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  uint64_t run = 0;
  EXPECT_EQ(r.blockStatus(0, r.diskSize(), &run), BlockStatus::Data);
  EXPECT_EQ(run, 1024u);
  EXPECT_EQ(r.blockStatus(1024, r.diskSize() - 1024, &run), BlockStatus::Zero);
  EXPECT_EQ(run, r.diskSize() - 1024);
}

TEST(Vdi, AHugeDiskWithAHugeBlockCountIsRefusedWithoutAllocating) {
  VdiLayout l{2 * MiB, 512, 0, {0, 1}};
  SparseBytes image = makeVdi(l);
  image.le64(FileReadSeekVdi::kDiskSizeOffset, uint64_t{1} << 62);
  image.le32(FileReadSeekVdi::kBlockCountOffset, 0xFFFFFFFF);
  FileReadSeekVdi r;
  EXPECT_FALSE(r.openSource(image.source()));
  EXPECT_TRUE(r.blockMap.empty());
}

TEST(Vdi, ATruncatedHeaderIsRefused) {
  std::vector<uint8_t> bytes(300, 0);
  FileReadSeekVdi r;
  EXPECT_FALSE(r.openSource(std::make_unique<MemorySource>(bytes)));
  EXPECT_FALSE(r.lastError().empty());
}

TEST(Vdi, AFileThatCannotBeOpenedSaysInvalidHandle) {
  std::vector<std::string> shown;
  auto previous = setMessageHandler([&](const std::string& text, MessageIcon, MessageButtons) {
    shown.push_back(text);
    return MessageAnswer::Ok;
  });
  FileReadSeekVdi r;
  EXPECT_FALSE(r.openImage("/nonexistent/quillmarsh/disk.vdi"));
  setMessageHandler(previous);
  EXPECT_EQ(shown, std::vector<std::string>{"invalid handle ..."});
}

}  // namespace
}  // namespace qm
