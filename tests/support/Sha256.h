// SHA-256, to compare what is read back with the fixtures' manifests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::test {

class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t length);
  // The digest as lowercase hex; the object is spent afterwards.
  std::string hex();

 private:
  void block(const uint8_t* p);
  uint32_t h[8];
  uint8_t buffer[64];
  size_t buffered = 0;
  uint64_t total = 0;
};

// The digest of bytes, as lowercase hex.
inline std::string sha256Of(const std::string& bytes) {
  Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return h.hex();
}

}  // namespace qm::test
