// Small helpers shared by the reader tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "image/ByteSource.h"
#include "image/ImageProbe.h"
#include "image/readWriteInterface.h"
#include "support/TempDir.h"

namespace qm::test {

// count bytes read at position at; *ok receives readBytes' answer. The
// buffer starts as 0xAA so that bytes a reader forgets to fill show.
inline std::vector<uint8_t> readAt(readWriteInterface& r, uint64_t at, size_t count, bool* ok = nullptr) {
  std::vector<uint8_t> out(count, 0xAA);
  r.seekTo(at);
  bool result = r.readBytes(out.data(), count);
  if (ok) *ok = result;
  return out;
}

// A test name made of a case's description.
inline std::string caseName(const char* what) {
  std::string name;
  for (const char* p = what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The whole virtual disk of a fixture image, to damage it byte by byte.
inline std::vector<uint8_t> fixtureDiskBytes(const std::string& image) {
  auto reader = openImageFile(fixture(image));
  std::vector<uint8_t> bytes(reader ? static_cast<size_t>(reader->diskSize()) : 0);
  if (reader) {
    reader->seekTo(0);
    reader->readBytes(bytes.data(), bytes.size());
  }
  return bytes;
}

// A raw disk held in memory; null when it cannot be opened.
inline std::unique_ptr<readWriteInterface> memoryReader(std::vector<uint8_t> bytes) {
  auto reader = createReader(ImageFormat::Raw);
  if (!reader->openSource(std::make_unique<MemorySource>(std::move(bytes)))) return nullptr;
  return reader;
}

}  // namespace qm::test
