// Flat images: the virtual disk byte for byte, as in a raw .img, the data file
// of a monolithic-flat VMDK, or any disk dump.
#pragma once

#include <memory>

#include "image/readWriteInterface.h"

namespace qm {

class FileReadSeekFlat final : public readWriteInterface {
 public:
  bool openSource(std::unique_ptr<ByteSource> source) override;

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) override;

 private:
  // Where the disk's partition tables say it ends (0 when they say nothing).
  uint64_t tablesEnd();
  std::unique_ptr<ByteSource> file;
};

}  // namespace qm
