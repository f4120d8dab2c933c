/*
 * Reads Microsoft VHD images through readWriteInterface. openSource gathers up to two footers, the
 * copy at offset 0 and the one at the end of the file, and hands each in turn to openWithFooter
 * until one opens. openWithFooter fills imageInfo, the image's identity and its parent link; for
 * dynamic and differencing images it also reads the dynamic header and the block table into
 * blockTable. map then turns a disk offset into a run that is file data, zeros, or the parent's,
 * using the fixed, blockSize, bitmapBytes and blockTable values set at open. For differencing
 * images it keeps one block's sector bitmap in bitmap and bitmapBlock.
 */
#include "image/FileReadSeekVHD.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/ByteOrder.h"
#include "common/Unicode.h"

namespace qm {
namespace {

bool isFooter(const uint8_t* p, size_t n) { return n >= 8 && std::memcmp(p, "conectix", 8) == 0; }

std::string uuidText(const uint8_t* p) {
  char text[40];
  // All three leading fields are big-endian here, unlike a VDI's UUID; the 36 characters and the
  // NUL fit in the 40-byte buffer.
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", be32(p), be16(p + 4),
                be16(p + 6), p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return text;
}

// UTF-16 text of n bytes, up to its first NUL, as UTF-8.
std::string utf16Text(const uint8_t* p, size_t n, bool bigEndian) { return utf8FromUtf16(utf16Field(p, n / 2, bigEndian)); }

// A Windows path as this host writes it: '\' becomes '/'; a relative
// ".\name" stays relative.
std::string hostPath(std::string path) {
  // For example ".\dir\p.vhd" becomes "./dir/p.vhd", which is still relative.
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string fourChars(const uint8_t* p) {
  std::string s;
  // Bytes outside printable ASCII become '?', so the creator field always gives four characters.
  for (int i = 0; i < 4; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
  return s;
}

}  // namespace

int FileReadSeekVHD::probe(const uint8_t* head, size_t headSize, const uint8_t* tail, size_t tailSize) {
  // A footer at the very start scores higher than one found only at the tail.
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
  // The start copy is kept only when it carries the cookie and the end footer is not a fixed
  // disk's, because a fixed image's first sector is disk data that may itself begin with
  // "conectix".
  if (file->readExact(0, footers[found], kFooterBytes) && isFooter(footers[found], kFooterBytes) &&
      !(haveEnd && be32(end + kFooterDiskType) == kDiskFixed))
    ++found;
  // The end footer goes after the start copy, so found ends as 0, 1 or 2 and the start copy is
  // tried first.
  if (haveEnd) std::memcpy(footers[found++], end, kFooterBytes);
  if (found == 0) return fail("not a VHD image: no footer with the cookie \"conectix\"");
  for (int i = 0; i < found; ++i) {
    if (openWithFooter(footers[i])) {
      // A failure left by a footer tried earlier must not remain once a later footer opens.
      errorText.clear();
      return true;
    }
  }
  return false;
}

bool FileReadSeekVHD::openWithFooter(const uint8_t* footer) {
  // openWithFooter can run twice in one open, so every field set below is reset first.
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
  ownIdentity = uuidText(footer + kFooterUniqueId);
  ownState = std::to_string(be32(footer + kFooterTimeStamp));
  imageInfo.details.emplace_back("Unique ID:", ownIdentity);
  differencing = false;
  // All ones means no block's bitmap is cached.
  bitmapBlock = ~uint64_t{0};
  parentRef = ParentLink{};
  if (diskType == kDiskDifferencing)
    imageInfo.warning = "differencing image: what its parent image holds reads as zeros";

  if (size == 0 || size > kMaxDiskBytes) return fail("impossible VHD disk size " + std::to_string(size));
  dataBytes = size;
  if (diskType == kDiskFixed) {
    // A fixed image is the disk followed by the 512-byte footer, so the disk size must fit before
    // those last 512 bytes.
    if (imageFileLength < kFooterBytes || size > imageFileLength - kFooterBytes)
      return fail("the fixed VHD image is shorter than its disk size " + std::to_string(size));
    fixed = true;
    // The disk is rounded up to whole sectors; map returns zeros between dataBytes and diskBytes.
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
  if (diskType == kDiskDifferencing) {
    differencing = true;
    parentRef.differencing = true;
    parentRef.parentId = uuidText(dyn + kHeaderParentId);
    // A parent time stamp of 0 leaves parentStateId empty.
    if (be32(dyn + kHeaderParentTimeStamp) != 0) parentRef.parentStateId = std::to_string(be32(dyn + kHeaderParentTimeStamp));
    imageInfo.details.emplace_back("Parent Unique ID:", parentRef.parentId);
    // The parent name is UTF-16BE, while the Windows locators below are UTF-16LE.
    const std::string name = utf16Text(dyn + kHeaderParentName, 512, true);
    if (!name.empty()) imageInfo.details.emplace_back("Parent Name:", name);
    // The locators, relative ones first; then the parent's name beside the
    // image. Each locator's text is read within the file and at most 64 KiB.
    std::vector<std::string> relative, absolute;
    for (int k = 0; k < 8; ++k) {
      const uint8_t* l = dyn + kHeaderLocators + 24 * k;
      const uint32_t code = be32(l), length = be32(l + 8);
      const uint64_t offset = be64(l + 16);
      // The length test is written as a subtraction so that offset plus length cannot overflow.
      if (code == 0 || length == 0 || length > 65536 || offset > imageFileLength || length > imageFileLength - offset)
        continue;
      std::vector<uint8_t> data(length);
      if (!file->readExact(offset, data.data(), length)) continue;
      if (code == 0x57327275 /* W2ru */) relative.push_back(hostPath(utf16Text(data.data(), length, false)));
      else if (code == 0x57326B75 /* W2ku */) absolute.push_back(hostPath(utf16Text(data.data(), length, false)));
      else if (code == 0x57693272 /* Wi2r */ || code == 0x5769326B /* Wi2k */) {
        // The older single-byte paths.
        std::string text(data.begin(), data.end());
        text = hostPath(text.substr(0, text.find('\0')));
        (code == 0x57693272 ? relative : absolute).push_back(text);
      } else if (code == 0x4D616358 /* MacX */) {
        std::string url(data.begin(), data.end());
        url = url.substr(0, url.find('\0'));
        for (const char* prefix : {"file://localhost", "file://"})
          if (url.rfind(prefix, 0) == 0) {
            url = url.substr(std::strlen(prefix));
            break;
          }
        absolute.push_back(url);
      }
    }
    // The paths are kept in this order: relative locators, absolute locators, the file names of
    // the absolute ones, then the recorded name's file name; empty texts are skipped.
    for (auto* list : {&relative, &absolute})
      for (std::string& p : *list)
        if (!p.empty()) parentRef.paths.push_back(p);
    // A Windows path's file name, and the recorded name, beside the image.
    for (const std::string& p : absolute) parentRef.paths.push_back(p.substr(p.find_last_of('/') + 1));
    if (!name.empty()) parentRef.paths.push_back(hostPath(name).substr(hostPath(name).find_last_of('/') + 1));
    // Hyper-V names its differencing disks .avhd.
    parentRef.searchExtensions = {".vhd", ".avhd"};
  }
  imageInfo.details.emplace_back("Block Size:", std::to_string(blockSize));
  imageInfo.details.emplace_back("Table Entries:", std::to_string(maxEntries));
  // The block size must be a whole number of sectors, from 512 bytes to 1 GiB.
  if (blockSize < kSectorSize || blockSize % kSectorSize != 0 || blockSize > (uint64_t{1} << 30))
    return fail("invalid VHD block size " + std::to_string(blockSize));
  // One bit per sector, padded to whole sectors.
  const uint64_t sectorsPerBlock = blockSize / kSectorSize;
  // For example 2 MiB blocks hold 4096 sectors, which need 512 bitmap bytes, already one whole
  // sector.
  bitmapBytes = ((sectorsPerBlock + 7) / 8 + kSectorSize - 1) / kSectorSize * kSectorSize;

  const uint64_t bytes = ceilDiv(size, kSectorSize) * kSectorSize;
  // Only entries covering the disk are read: a 10 GiB disk of 2 MiB blocks reads 5120 entries,
  // even if maxEntries is larger.
  const uint64_t count = std::min<uint64_t>(maxEntries, ceilDiv(bytes, blockSize));
  if (!readTable32(*file, tableOffset, count, true, "VHD block table", &blockTable)) return false;
  blockTableEntriesRead = count;
  // A file cut short (a copy that stopped) loses the blocks stored last.
  uint64_t neededEnd = 0;
  for (uint32_t e : blockTable)
    if (e != kBlockAbsent) neededEnd = std::max(neededEnd, uint64_t{e} * kSectorSize + bitmapBytes + blockSize);
  noteFileEnd(file->name(), neededEnd);
  diskBytes = bytes;
  return true;
}

readWriteInterface::Mapping FileReadSeekVHD::map(uint64_t diskOffset, uint64_t maxLength, bool) {
  Mapping m;
  if (fixed) {
    // For a fixed image a disk offset is the same as a file offset.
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
  // A run starts as the rest of the current block: with 2 MiB blocks, offset 3 MiB is block 1 and
  // leaves 1 MiB.
  uint64_t length = blockSize - inBlock;
  const uint32_t first = entry(block);
  if (first == kBlockAbsent) {
    // Missing blocks in a row answer at once; past the table, the rest does.
    uint64_t b = block + 1;
    while (length < maxLength && b < blockTable.size() && entry(b) == kBlockAbsent) {
      length += blockSize;
      ++b;
    }
    // Once the run reaches the end of the table, the whole request reads as zeros.
    if (b >= blockTable.size()) length = maxLength;
    m.status = BlockStatus::Zero;
    m.fromParent = differencing;
    m.length = std::min(length, maxLength);
    return m;
  }
  if (differencing) {
    // The block's sector bitmap (most significant bit first): a set bit is
    // a sector stored here, a clear one the parent's. One answer for the
    // run of sectors alike.
    if (bitmapBlock != block) {
      // The cache is marked empty before the read, so a failed read cannot leave a half-filled
      // bitmap under the old block number.
      bitmapBlock = ~uint64_t{0};
      bitmap.assign(static_cast<size_t>(bitmapBytes), 0);
      if (!file->readExact(uint64_t{first} * kSectorSize, bitmap.data(), bitmap.size())) {
        m.error = EIO;
        m.length = std::min(length, maxLength);
        return m;
      }
      bitmapBlock = block;
    }
    // The most significant bit comes first: sector 0 is bit 7 of byte 0.
    auto bit = [this](uint64_t s) { return (bitmap[static_cast<size_t>(s / 8)] >> (7 - s % 8)) & 1; };
    const uint64_t sector = inBlock / kSectorSize;
    const uint64_t sectors = blockSize / kSectorSize;
    const int here = bit(sector);
    uint64_t s = sector + 1;
    while (s < sectors && bit(s) == here && (s * kSectorSize - inBlock) < maxLength) ++s;
    // The run ends at the first sector whose bit differs; with inBlock 1000 and a change at sector
    // 4, the length is 4 × 512 − 1000 = 1048.
    length = std::min(length, s * kSectorSize - inBlock);
    if (!here) {
      m.status = BlockStatus::Zero;
      m.fromParent = true;
      m.length = std::min(length, maxLength);
      return m;
    }
  }
  m.status = BlockStatus::Data;
  m.source = file.get();
  // The data follows the bitmap: for entry 3, a 512-byte bitmap and inBlock 100, the file offset
  // is 1536 + 512 + 100 = 2148.
  m.fileOffset = uint64_t{first} * kSectorSize + bitmapBytes + inBlock;
  m.length = std::min(length, maxLength);
  return m;
}

}  // namespace qm
