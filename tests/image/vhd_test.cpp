// The VHD reader on images built byte by byte: the dynamic header's own
// offsets and block size, blocks beyond 4 GiB in the file, fixed images and
// headers that lie.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ByteOrder.h"

#include "image/FileReadSeekVHD.h"
#include "support/Reads.h"
#include "support/SparseBytes.h"

namespace qm {
namespace {

using namespace qm::test;

constexpr uint32_t MiB = 1 << 20;

// Builds the expected bytes one vhdExpected call at a time, so the comparison does not reuse the
// reader's block arithmetic.
std::vector<uint8_t> expected(const VhdLayout& l, uint64_t at, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = vhdExpected(l, at + i);
  return out;
}

struct LayoutCase {
  const char* what;
  VhdLayout layout;
};

class VhdLayouts : public ::testing::TestWithParam<LayoutCase> {};

// For each block b, three probes of up to 1400 bytes are read: at its start, 200 bytes in, and 700
// bytes before its end. The last probe crosses into block b+1. Example with 2 MiB blocks and b =
// 0: the offsets are 0, 200 and 2097152 - 700 = 2096452, and the last one spans 2096452..2097851.
TEST_P(VhdLayouts, ReadsEveryBlockBoundary) {
  const VhdLayout& l = GetParam().layout;
  SparseBytes image = makeVhd(l);
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(r.diskSize(), l.diskSize);
  // The condition b * blockSize < diskSize keeps a partial last block. A disk of 10 * 4096 + 1024
  // bytes in 4096-byte blocks gives b = 0..10, which is the 11 flags of its layout.
  for (uint64_t b = 0; b * l.blockSize < l.diskSize; ++b) {
    for (uint64_t at : {b * l.blockSize, b * l.blockSize + 200, (b + 1) * l.blockSize - 700}) {
      if (at >= l.diskSize) continue;
      // A probe is cut to the bytes left on the disk, so a probe near the end never reads past
      // diskSize.
      size_t n = static_cast<size_t>(std::min<uint64_t>(1400, l.diskSize - at));
      bool ok = false;
      EXPECT_EQ(readAt(r, at, n, &ok), expected(l, at, n)) << GetParam().what << " at " << at;
      EXPECT_TRUE(ok) << GetParam().what << " at " << at << ": " << r.lastError();
    }
  }
}

// The third and fourth fields match the dynamic header at 512 and the table at 1536 used below.
// There is one allocation flag per block, a partial last block included. In the 4 GiB case the
// last field is ((4 << 30) - 512) / 512 = 8388607, one sector before 4 GiB, so the block's data
// starts exactly there.
const LayoutCase kLayouts[] = {
    {"the usual layout", {6 * MiB, 2 * MiB, 512, 1536, 0, {true, false, true}, 0}},
    {"header and table elsewhere, 512 KiB blocks",
     {5 * MiB / 2, MiB / 2, 4096, 8192, 16, {false, true, true, false, true}, 0}},
    {"4 KiB blocks, a disk that ends inside a block",
     {10 * 4096 + 1024, 4096, 512, 1536, 0, {true, true, false, true, true, true, false, false, true, true, true}, 0}},
    {"blocks of 3 sectors, a bitmap rounded up to a whole sector",
     {7 * 1536, 1536, 512, 1536, 0, {true, false, true, true, false, false, true}, 0}},
    {"a block whose data starts exactly at 4 GiB in the file",
     {4 * MiB, 2 * MiB, 512, 1536, 0, {false, true}, ((uint64_t{4} << 30) - 512) / 512}},
};
INSTANTIATE_TEST_SUITE_P(Layouts, VhdLayouts, ::testing::ValuesIn(kLayouts),
                         [](const auto& param) { return caseName(param.param.what); });

TEST(Vhd, TableEntryGivesTheBitmapSectorAndDataFollowsIt) {
  // Block 5 at table entry 100: virtual sector 20487 (sector 7 of block 5)
  // is at file offset 100 x 512 + 512 + 7 x 512 = 55296.
  VhdLayout l{12 * MiB, 2 * MiB, 512, 1536, 0, {false, false, false, false, false, true}, 100};
  SparseBytes image = makeVhd(l);
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  // 20487 = 5 * 4096 + 7, since 2 MiB blocks hold 4096 sectors. The first check shows the builder
  // put the byte where the comment says; the second shows the reader finds it there.
  EXPECT_EQ(image.byteAt(55296), vhdExpected(l, 20487 * uint64_t{512}));
  EXPECT_EQ(readAt(r, 20487 * uint64_t{512}, 512), expected(l, 20487 * uint64_t{512}, 512));
  // A missing block reads as zeros: 6 MiB to 8 MiB here.
  bool ok = false;
  EXPECT_EQ(readAt(r, 6 * MiB, 4096, &ok), std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(ok);
  // A seek into the hole succeeds but reports the block as unallocated.
  EXPECT_TRUE(r.seekTo(6 * MiB + 1));
  EXPECT_FALSE(r.blockAllocated);
}

TEST(Vhd, ADynamicImageWhoseEndIsLostStillOpensFromTheCopyAtTheStart) {
  VhdLayout l{4 * MiB, 2 * MiB, 512, 1536, 0, {true, true}, 0};
  SparseBytes image = makeVhd(l);
  // Only the trailing 512-byte footer is dropped. The size shrinks and the last stored piece goes
  // with it, leaving the copy at offset 0 as the only footer.
  image.size -= 512;
  image.pieces.erase(std::prev(image.pieces.end()));
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(readAt(r, 3 * MiB, 512), expected(l, 3 * MiB, 512));
}

TEST(Vhd, ADamagedCopyAtTheStartFallsBackToTheFooterAtTheEnd) {
  VhdLayout l{4 * MiB, 2 * MiB, 512, 1536, 0, {true, true}, 0};
  SparseBytes image = makeVhd(l);
  // Only the copy at offset 0 gets a header offset of 0xFFFF...FF00. Opening must reject that copy
  // and use the footer at the end.
  image.be64(FileReadSeekVHD::kFooterDataOffset, ~uint64_t{0} - 255);  // the copy at 0 only
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(readAt(r, 3 * MiB, 512), expected(l, 3 * MiB, 512));
}

TEST(Vhd, AFixedImageIsItsDiskFollowedByTheFooter) {
  SparseBytes image;
  std::vector<uint8_t> disk(8192);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = patternByte(i);
  image.write(0, disk);
  std::vector<uint8_t> footer(512, 0);
  std::memcpy(footer.data(), "conectix", 8);
  // An all-ones data offset leaves no dynamic header. The disk type 2 written below is the one the
  // reader reports as "fixed", as the check after opening shows.
  putBe64(footer.data() + FileReadSeekVHD::kFooterDataOffset, ~uint64_t{0});
  putBe64(footer.data() + FileReadSeekVHD::kFooterCurrentSize, disk.size());
  putBe32(footer.data() + FileReadSeekVHD::kFooterDiskType, 2);
  image.write(disk.size(), footer);
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  EXPECT_EQ(r.info().variant, "fixed");
  bool ok = false;
  EXPECT_EQ(readAt(r, 0, disk.size(), &ok), disk);
  EXPECT_TRUE(ok);
  // The footer is not part of the disk.
  EXPECT_FALSE(r.seekTo(disk.size()));
  // A fixed image that claims more than the file holds is refused.
  image.be64(disk.size() + FileReadSeekVHD::kFooterCurrentSize, disk.size() * 2);
  EXPECT_FALSE(r.openSource(image.source()));
}

struct HostileField {
  const char* what;
  uint64_t offset;  // in the file
  uint32_t value;   // big-endian 32-bit value written there
};

class VhdHostile : public ::testing::TestWithParam<HostileField> {};

// Offsets below 512 lie inside a footer and are written into both copies, so neither copy can
// serve as a fallback. Larger offsets are absolute positions in the dynamic header at 512.
TEST_P(VhdHostile, IsRefusedWithAReason) {
  VhdLayout l{4 * MiB, 2 * MiB, 512, 1536, 0, {true, true}, 0};
  SparseBytes image = makeVhd(l);
  // Damage both footer copies alike.
  const uint64_t footers[] = {0, image.size - 512};
  for (uint64_t f : footers) {
    if (GetParam().offset < 512) image.be32(f + GetParam().offset, GetParam().value);
  }
  if (GetParam().offset >= 512) image.be32(GetParam().offset, GetParam().value);
  FileReadSeekVHD r;
  EXPECT_FALSE(r.openSource(image.source())) << GetParam().what;
  EXPECT_FALSE(r.lastError().empty());
  // After a refused open, no seek succeeds.
  EXPECT_FALSE(r.seekTo(0));
}

// Each 32-bit write lands in one half of a big-endian field. For "disk size 0", only the low word
// at +4 is zeroed; 4 MiB has a zero high word, so the size becomes 0. The "past the end" entries
// put 0x7FFFFFFF in the high word of a 64-bit offset. A block size of 3000 is 5 * 512 + 440.
const HostileField kHostile[] = {
    {"no cookie", 0, 0x12345678},
    {"unknown disk type", FileReadSeekVHD::kFooterDiskType, 7},
    {"disk size 0", FileReadSeekVHD::kFooterCurrentSize + 4, 0},
    {"dynamic header past the end of the file", FileReadSeekVHD::kFooterDataOffset, 0x7FFFFFFF},
    {"dynamic header without its cookie", 512, 0},
    {"table past the end of the file", 512 + FileReadSeekVHD::kHeaderTableOffset, 0x7FFFFFFF},
    {"block size 0", 512 + FileReadSeekVHD::kHeaderBlockSize, 0},
    {"block size not whole sectors", 512 + FileReadSeekVHD::kHeaderBlockSize, 3000},
};
INSTANTIATE_TEST_SUITE_P(Fields, VhdHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& param) { return caseName(param.param.what); });

TEST(Vhd, ATableEntryPointingPastTheFileFailsTheRead) {
  VhdLayout l{4 * MiB, 2 * MiB, 512, 1536, 0, {true, true}, 0};
  SparseBytes image = makeVhd(l);
  // The table sits at 1536, so 1536 + 4 is the entry for block 1. Sector 0x7FFFFFF0 lies about 1
  // TiB past the file's end. A read of block 1 then reports failure and leaves zeros in the
  // buffer.
  image.be32(1536 + 4, 0x7FFFFFF0);
  FileReadSeekVHD r;
  ASSERT_TRUE(r.openSource(image.source())) << r.lastError();
  bool ok = true;
  std::vector<uint8_t> got = readAt(r, 2 * MiB, 512, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(got, std::vector<uint8_t>(512, 0));
}

}  // namespace
}  // namespace qm
