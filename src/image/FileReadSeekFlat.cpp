#include "image/FileReadSeekFlat.h"

#include <algorithm>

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
  return true;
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
