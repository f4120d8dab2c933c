#include "image/FileReadSeekVHD.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/ByteOrder.h"

namespace qm {
namespace {

bool isFooter(const uint8_t* p, size_t n) { return n >= 8 && std::memcmp(p, "conectix", 8) == 0; }

std::string fourChars(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
  return s;
}

}  // namespace

int FileReadSeekVHD::probe(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize) {
  if (isFooter(head, headSize)) return 100;
  if (isFooter(tail, tailSize)) return 90;
  return 0;
}

bool FileReadSeekVHD::openSource(std::unique_ptr<ByteSource> source) {
  resetState();
  file = std::move(source);
  imageFileLength = file->size();
  fixed = false;
  blockSize = 0;
  bitmapBytes = 0;

  // The footer proper is at the end; dynamic images have a copy at the start,
  // which stays readable when the end of the file is lost.
  uint8_t footer[kFooterBytes] = {};
  bool haveFooter = false;
  if (imageFileLength >= kFooterBytes &&
      file->readExact(imageFileLength - kFooterBytes, footer, kFooterBytes) &&
      isFooter(footer, kFooterBytes)) {
    haveFooter = true;
  }
  uint8_t copy[kFooterBytes] = {};
  if (file->readExact(0, copy, kFooterBytes) && isFooter(copy, kFooterBytes) &&
      (!haveFooter || be32(footer + kFooterDiskType) != kDiskFixed)) {
    std::memcpy(footer, copy, kFooterBytes);
    haveFooter = true;
  }
  if (!haveFooter) return fail("not a VHD image: no footer with the cookie \"conectix\"");

  const uint64_t size = be64(footer + kFooterCurrentSize);
  const uint32_t diskType = be32(footer + kFooterDiskType);
  imageInfo.format = ImageFormat::Vhd;
  imageInfo.variant = diskType == kDiskFixed ? "fixed" : diskType == kDiskDynamic ? "dynamic"
                    : diskType == kDiskDifferencing ? "differencing" : "unknown";
  imageInfo.formatVersion = be32(footer + kFooterVersion);
  imageInfo.cylinders = be16(footer + kFooterCylinders);
  imageInfo.heads = footer[kFooterHeads];
  imageInfo.sectorsPerTrack = footer[kFooterSectors];
  imageInfo.diskSize = size;
  imageInfo.details = {{"Disk Type:", imageInfo.variant},
                       {"Creator:", fourChars(footer + kFooterCreatorApp)}};

  if (size == 0 || size > kMaxDiskBytes) return fail("impossible VHD disk size " + std::to_string(size));
  if (diskType == kDiskFixed) {
    if (imageFileLength < kFooterBytes || size > imageFileLength - kFooterBytes)
      return fail("the fixed VHD image is shorter than its disk size " + std::to_string(size));
    fixed = true;
    diskBytes = size;
    return true;
  }
  if (diskType != kDiskDynamic && diskType != kDiskDifferencing)
    return fail("unknown VHD disk type " + std::to_string(diskType));

  const uint64_t headerOffset = be64(footer + kFooterDataOffset);
  uint8_t dyn[kHeaderBytes] = {};
  if (headerOffset > imageFileLength || !file->readExact(headerOffset, dyn, kHeaderBytes) ||
      std::memcmp(dyn, "cxsparse", 8) != 0)
    return fail("the VHD dynamic header at " + std::to_string(headerOffset) + " is missing or damaged");
  const uint64_t tableOffset = be64(dyn + kHeaderTableOffset);
  const uint32_t maxEntries = be32(dyn + kHeaderMaxEntries);
  blockSize = be32(dyn + kHeaderBlockSize);
  imageInfo.details.emplace_back("Block Size:", std::to_string(blockSize));
  imageInfo.details.emplace_back("Table Entries:", std::to_string(maxEntries));
  if (blockSize < kSectorSize || blockSize % kSectorSize != 0 || blockSize > (uint64_t{1} << 30))
    return fail("invalid VHD block size " + std::to_string(blockSize));
  // One bit per sector, padded to whole sectors.
  const uint64_t sectorsPerBlock = blockSize / kSectorSize;
  bitmapBytes = ((sectorsPerBlock + 7) / 8 + kSectorSize - 1) / kSectorSize * kSectorSize;

  const uint64_t count = std::min<uint64_t>(maxEntries, ceilDiv(size, blockSize));
  if (!readTable32(*file, tableOffset, count, true, "VHD block table", &blockTable)) return false;
  blockTableEntriesRead = count;
  diskBytes = size;
  return true;
}

readWriteInterface::Mapping FileReadSeekVHD::map(uint64_t diskOffset, uint64_t maxLength) {
  Mapping m;
  if (fixed) {
    m.status = BlockStatus::Data;
    m.source = file.get();
    m.fileOffset = diskOffset;
    m.length = maxLength;
    return m;
  }
  const uint64_t block = diskOffset / blockSize;
  const uint64_t inBlock = diskOffset % blockSize;
  m.length = std::min(maxLength, blockSize - inBlock);
  const uint32_t entry = block < blockTable.size() ? blockTable[static_cast<size_t>(block)] : kBlockAbsent;
  if (entry == kBlockAbsent) {
    m.status = BlockStatus::Zero;
    return m;
  }
  m.status = BlockStatus::Data;
  m.source = file.get();
  m.fileOffset = static_cast<uint64_t>(entry) * kSectorSize + bitmapBytes + inBlock;
  return m;
}

}  // namespace qm
