#include "image/FileReadSeekFlat.h"

namespace qm {

bool FileReadSeekFlat::openSource(std::unique_ptr<ByteSource> source) {
  resetState();
  file = std::move(source);
  imageFileLength = file->size();
  imageInfo.format = ImageFormat::Raw;
  imageInfo.variant = "flat";
  imageInfo.diskSize = imageFileLength;
  if (imageFileLength == 0) return fail("the image file is empty");
  diskBytes = imageFileLength;
  return true;
}

readWriteInterface::Mapping FileReadSeekFlat::map(uint64_t diskOffset, uint64_t maxLength) {
  Mapping m;
  m.status = BlockStatus::Data;
  m.source = file.get();
  m.fileOffset = diskOffset;
  m.length = maxLength;
  return m;
}

}  // namespace qm
