// A fixture's NTFS volume parsed in Standard mode, with the reader it reads.
#pragma once

#include <memory>
#include <string>

#include "fs/ntfs/ntfs.h"
#include "image/ImageProbe.h"
#include "support/TempDir.h"

namespace qm::test {

class ParsedNtfs {
 public:
  explicit ParsedNtfs(const std::string& image, uint64_t startSector = 2048) {
    reader = openImageFile(fixture(image));
    if (!reader) return;
    reader->baseOffset = startSector * 512;
    parser.reader = reader.get();
    if (!parser.readBootSector()) return;
    parser.locateMft();
    parser.collectMftRecords();
    parser.parseMftEntries();
    ok = parser.mftFound;
  }
  std::unique_ptr<readWriteInterface> reader;
  ntfs parser;
  bool ok = false;  // the boot sector was read and the MFT found
};

}  // namespace qm::test
