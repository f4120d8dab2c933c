// Small helpers shared by the reader tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "image/readWriteInterface.h"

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

}  // namespace qm::test
