#include "image/FileReadSeekFlat.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"

namespace qm {

bool FileReadSeekFlat::openSource(std::unique_ptr<ByteSource> source) {
  resetState();
  file = std::move(source);
  imageFileLength = file->size();
  imageInfo.format = ImageFormat::Raw;
  imageInfo.variant = "flat";
  imageInfo.diskSize = imageFileLength;
  if (imageFileLength == 0) return fail("the image file is empty");
  // The disk is read in whole sectors; a partial last sector is padded with zeros.
  diskBytes = ceilDiv(imageFileLength, kSectorSize) * kSectorSize;
  noteFileEnd(file->name(), tablesEnd());
  return true;
}

uint64_t FileReadSeekFlat::tablesEnd() {
  // A raw disk holds no size of its own; its partition tables tell how long
  // the disk was: a GPT header names its last sector (where its copy lies),
  // an MBR where each partition ends.
  uint8_t s[2 * kSectorSize] = {};
  if (imageFileLength < sizeof s || !file->readExact(0, s, sizeof s)) return 0;
  uint64_t end = 0;
  if (std::memcmp(s + kSectorSize, "EFI PART", 8) == 0) {
    const uint64_t last = le64(s + kSectorSize + 32);
    if (last < kMaxDiskBytes / kSectorSize) end = (last + 1) * kSectorSize;
  }
  // An MBR, not a volume's boot sector (those start with a jump).
  const bool mbr = s[510] == 0x55 && s[511] == 0xAA && s[0] != 0xEB && s[0] != 0xE9;
  for (int k = 0; mbr && k < 4; ++k) {
    const uint8_t* e = s + 446 + 16 * k;
    if (e[0] != 0x00 && e[0] != 0x80) return end;  // not a partition table
  }
  for (int k = 0; mbr && k < 4; ++k) {
    const uint8_t* e = s + 446 + 16 * k;
    // The protective entry of a GPT covers the largest disk it can name.
    if (e[4] == 0x00 || e[4] == 0xEE) continue;
    end = std::max(end, (uint64_t{le32(e + 8)} + le32(e + 12)) * kSectorSize);
  }
  return end;
}

readWriteInterface::Mapping FileReadSeekFlat::map(uint64_t diskOffset, uint64_t maxLength, bool) {
  Mapping m;
  if (diskOffset >= imageFileLength) {
    m.status = BlockStatus::Zero;
    m.length = maxLength;
    return m;
  }
  m.status = BlockStatus::Data;
  m.source = file.get();
  m.fileOffset = diskOffset;
  m.length = std::min(maxLength, imageFileLength - diskOffset);
  return m;
}

}  // namespace qm
