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
  // which stays readable when the end of the file is lost. Each footer found
  // is tried, the copy at the start first, until one leads to a usable disk.
  uint8_t footers[2][kFooterBytes] = {};
  int found = 0;
  uint8_t end[kFooterBytes] = {};
  const bool haveEnd = imageFileLength >= kFooterBytes &&
                       file->readExact(imageFileLength - kFooterBytes, end, kFooterBytes) && isFooter(end, kFooterBytes);
  if (file->readExact(0, footers[found], kFooterBytes) && isFooter(footers[found], kFooterBytes) &&
      !(haveEnd && be32(end + kFooterDiskType) == kDiskFixed))
    ++found;
  if (haveEnd) std::memcpy(footers[found++], end, kFooterBytes);
  if (found == 0) return fail("not a VHD image: no footer with the cookie \"conectix\"");
  for (int i = 0; i < found; ++i) {
    if (openWithFooter(footers[i])) {
      errorText.clear();
      return true;
    }
  }
  return false;
}

bool FileReadSeekVHD::openWithFooter(const uint8_t* footer) {
  blockTable.clear();
  blockTableEntriesRead = 0;
  fixed = false;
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
  if (diskType == kDiskDifferencing)
    imageInfo.warning = "differencing image: what its parent image holds reads as zeros";

  if (size == 0 || size > kMaxDiskBytes) return fail("impossible VHD disk size " + std::to_string(size));
  dataBytes = size;
  if (diskType == kDiskFixed) {
    if (imageFileLength < kFooterBytes || size > imageFileLength - kFooterBytes)
      return fail("the fixed VHD image is shorter than its disk size " + std::to_string(size));
    fixed = true;
    diskBytes = ceilDiv(size, kSectorSize) * kSectorSize;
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

  const uint64_t bytes = ceilDiv(size, kSectorSize) * kSectorSize;
  const uint64_t count = std::min<uint64_t>(maxEntries, ceilDiv(bytes, blockSize));
  if (!readTable32(*file, tableOffset, count, true, "VHD block table", &blockTable)) return false;
  blockTableEntriesRead = count;
  diskBytes = bytes;
  return true;
}

readWriteInterface::Mapping FileReadSeekVHD::map(uint64_t diskOffset, uint64_t maxLength, bool) {
  Mapping m;
  if (fixed) {
    if (diskOffset >= dataBytes) {  // the padding of a partial last sector
      m.status = BlockStatus::Zero;
      m.length = maxLength;
      return m;
    }
    m.status = BlockStatus::Data;
    m.source = file.get();
    m.fileOffset = diskOffset;
    m.length = std::min(maxLength, dataBytes - diskOffset);
    return m;
  }
  const uint64_t block = diskOffset / blockSize;
  const uint64_t inBlock = diskOffset % blockSize;
  auto entry = [this](uint64_t b) { return b < blockTable.size() ? blockTable[static_cast<size_t>(b)] : kBlockAbsent; };
  uint64_t length = blockSize - inBlock;
  const uint32_t first = entry(block);
  if (first == kBlockAbsent) {
    // Missing blocks in a row answer at once; past the table, the rest does.
    uint64_t b = block + 1;
    while (length < maxLength && b < blockTable.size() && entry(b) == kBlockAbsent) {
      length += blockSize;
      ++b;
    }
    if (b >= blockTable.size()) length = maxLength;
    m.status = BlockStatus::Zero;
    m.length = std::min(length, maxLength);
    return m;
  }
  m.status = BlockStatus::Data;
  m.source = file.get();
  m.fileOffset = uint64_t{first} * kSectorSize + bitmapBytes + inBlock;
  m.length = std::min(length, maxLength);
  return m;
}

}  // namespace qm
