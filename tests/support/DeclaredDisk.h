// A disk that stores the bytes given at its start and declares far more,
// which reads as zeros and which the image does not store (block status
// Zero). It counts the bytes read, and past a budget asks the parse to stop,
// so that a walk over what is not stored ends as a failed check.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/readWriteInterface.h"

namespace qm::test {

class DeclaredDisk : public readWriteInterface {
 public:
  DeclaredDisk(std::vector<uint8_t> stored, uint64_t declared) : bytes(std::move(stored)) {
    diskBytes = std::max<uint64_t>(declared, (bytes.size() + kSectorSize - 1) / kSectorSize * kSectorSize);
    imageInfo.diskSize = diskBytes;
    imageFileLength = bytes.size();
  }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }
  uint64_t read = 0;
  uint64_t budget = ~uint64_t{0};
  std::atomic<bool>* stop = nullptr;
  bool overBudget() const { return read > budget; }

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) override {
    Mapping m;
    if (diskOffset >= bytes.size()) {
      m.status = BlockStatus::Zero;
      m.length = maxLength;
    } else {
      m.status = BlockStatus::Data;
      m.memory = bytes.data() + diskOffset;
      m.length = std::min<uint64_t>(maxLength, bytes.size() - diskOffset);
    }
    if (forRead) {
      read += m.length;
      if (read > budget && stop) *stop = true;
    }
    return m;
  }

 private:
  std::vector<uint8_t> bytes;
};

}  // namespace qm::test
