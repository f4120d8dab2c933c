#include "image/FileReadSeekVdi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ByteOrder.h"

namespace qm {

std::string FileReadSeekVdi::uuidText(const uint8_t* raw) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", le32(raw), le16(raw + 4),
                le16(raw + 6), raw[8], raw[9], raw[10], raw[11], raw[12], raw[13], raw[14], raw[15]);
  return text;
}

int FileReadSeekVdi::probe(const uint8_t* head, size_t headSize) {
  if (headSize < kVersionOffset + 4) return 0;
  if (le32(head + kSignatureOffset) == kSignature) return 100;
  static const char banner[] = "Disk Image >>>";
  if (std::search(head, head + 64, banner, banner + sizeof banner - 1) != head + 64) return 60;
  return 0;
}

bool FileReadSeekVdi::openSource(std::unique_ptr<ByteSource> source) {
  resetState();
  blockMap.clear();
  blockMapEntriesRead = 0;
  blockMapCount = 0;
  sectorsPerBlock = 0;
  file = std::move(source);
  imageFileLength = file->size();

  header.fill(0);
  if (!file->readExact(0, header.data(), kHeaderBytes))
    return fail("the file is too short for a VDI header");
  const uint8_t* h = header.data();
  const uint32_t version = le32(h + kVersionOffset);
  const uint32_t headerSize = le32(h + kHeaderSizeOffset);
  const uint32_t imageType = le32(h + kImageTypeOffset);
  const uint32_t mapOffset = le32(h + kBlockMapOffset);
  dataOffset = le32(h + kDataOffset);
  const uint64_t size = le64(h + kDiskSizeOffset);
  blockSize = le32(h + kBlockSizeOffset);
  const uint32_t blockExtra = le32(h + kBlockExtraOffset);
  const uint32_t blocks = le32(h + kBlockCountOffset);
  const uint32_t allocated = le32(h + kAllocatedOffset);

  imageInfo.format = ImageFormat::Vdi;
  imageInfo.variant = imageType == 2 ? "fixed" : imageType == 1 ? "dynamic"
                    : imageType == 3 ? "undo" : imageType == 4 ? "differencing" : "unknown";
  imageInfo.formatVersion = version;
  imageInfo.cylinders = le32(h + kCylindersOffset);
  imageInfo.heads = le32(h + kHeadsOffset);
  imageInfo.sectorsPerTrack = le32(h + kSectorsOffset);
  imageInfo.diskSize = size;
  imageInfo.details = {{"Image Type:", imageInfo.variant},
                       {"Block Size:", std::to_string(blockSize)},
                       {"Blocks:", std::to_string(blocks)},
                       {"Allocated Blocks:", std::to_string(allocated)},
                       {"UUID:", uuidText(h + kUuidOffset)}};
  ownIdentity = uuidText(h + kUuidOffset);
  ownState = uuidText(h + kModifyUuidOffset);
  if (imageType == 3 || imageType == 4) {
    parentRef.differencing = true;
    parentRef.parentId = uuidText(h + kParentUuidOffset);
    // A child made by a tool that does not record it leaves it zero.
    const std::string parentState = uuidText(h + kParentModifyUuidOffset);
    if (parentState != "00000000-0000-0000-0000-000000000000") parentRef.parentStateId = parentState;
    // A VirtualBox snapshot of a VMDK or VHD disk is a VDI naming it.
    parentRef.searchExtensions = {".vdi", ".vmdk", ".vhd"};
    imageInfo.details.emplace_back("Parent UUID:", parentRef.parentId);
    imageInfo.warning = imageInfo.variant + " image: what its parent image holds reads as zeros";
  }

  // Version 0 images have another layout; other versions are read as 1.x,
  // whose layout every later VDI keeps.
  if ((version >> 16) == 0)
    return fail("unsupported VDI format version " + std::to_string(version >> 16) + "." +
                std::to_string(version & 0xFFFF));
  // A freshly created dynamic image stores no blocks yet; it is valid and
  // reads as zeros, so the count of allocated blocks is not checked.
  if (size == 0 || headerSize == 0 || blockSize == 0)
    return fail("the VDI header is damaged (disk size " + std::to_string(size) + ", header size " +
                std::to_string(headerSize) + ", block size " + std::to_string(blockSize) + ")");
  if (size > kMaxDiskBytes) return fail("impossible VDI disk size " + std::to_string(size));
  if (blockSize % kSectorSize != 0 || blockSize > (uint64_t{1} << 30))
    return fail("invalid VDI block size " + std::to_string(blockSize));
  if (blockExtra != 0)
    return fail("VDI images with " + std::to_string(blockExtra) +
                " extra bytes per block are not supported");
  sectorsPerBlock = static_cast<uint32_t>(blockSize / kSectorSize);

  // Only the entries that cover the disk matter; missing ones read as zeros.
  // The disk is read in whole sectors.
  const uint64_t bytes = ceilDiv(size, kSectorSize) * kSectorSize;
  const uint64_t count = std::min<uint64_t>(blocks, ceilDiv(bytes, blockSize));
  if (!readTable32(*file, mapOffset, count, false, "VDI block map", &blockMap)) return false;
  blockMapEntriesRead = count;
  blockMapCount = count;
  // A file cut short (a copy that stopped) loses the blocks stored last.
  uint64_t neededEnd = 0;
  for (uint32_t e : blockMap)
    if (e != kBlockFree && e != kBlockZero) neededEnd = std::max(neededEnd, dataOffset + (uint64_t{e} + 1) * blockSize);
  noteFileEnd(file->name(), neededEnd);

  diskBytes = bytes;
  return true;
}

readWriteInterface::Mapping FileReadSeekVdi::map(uint64_t diskOffset, uint64_t maxLength, bool) {
  Mapping m;
  const uint64_t block = diskOffset / blockSize;
  const uint64_t inBlock = diskOffset % blockSize;
  auto entry = [this](uint64_t b) { return b < blockMapCount ? blockMap[static_cast<size_t>(b)] : kBlockFree; };
  auto stored = [](uint32_t e) { return e != kBlockFree && e != kBlockZero; };
  const uint32_t first = entry(block);
  // One answer for a whole run of blocks: missing ones in a row, or stored
  // ones that follow each other in the data area (a fixed image is one run).
  uint64_t length = blockSize - inBlock;
  uint64_t b = block + 1;
  if (!stored(first)) {
    // A run of blocks not stored alike. In a differencing image a block
    // never written is the parent's and a zero block reads as zeros;
    // elsewhere both read as zeros. Past the map, blocks count as never
    // written.
    auto same = [&](uint32_t e) { return !stored(e) && (!parentRef.differencing || e == first); };
    while (length < maxLength && b < blockMapCount && same(entry(b))) {
      length += blockSize;
      ++b;
    }
    if (b >= blockMapCount && same(kBlockFree)) length = maxLength;
    m.status = BlockStatus::Zero;
    m.fromParent = parentRef.differencing && first == kBlockFree;
    m.length = std::min(length, maxLength);
    return m;
  }
  for (uint64_t next = uint64_t{first} + 1; length < maxLength && entry(b) == next && stored(entry(b)); ++b, ++next)
    length += blockSize;
  // entry * blockSize fits easily: 32 bits times at most 2^30.
  m.status = BlockStatus::Data;
  m.source = file.get();
  m.fileOffset = dataOffset + uint64_t{first} * blockSize + inBlock;
  m.length = std::min(length, maxLength);
  return m;
}

}  // namespace qm
