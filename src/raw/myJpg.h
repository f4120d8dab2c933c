// The raw recovery engine: finds files by their signatures, not through a
// file system. Every 512-byte sector of the volume is tested against the
// start signatures of the loaded entries (a 0x2A byte in a signature
// matches any byte). A start of two or three bytes that begins a header of
// a known structure (an ID3 tag, a JPEG, a gzip member) counts only when
// that header holds together. A hit becomes a carved file of one of three
// kinds:
//   - with an end signature: up to the end of the first end signature found
//     after the start (anywhere, not only at a sector's start), plus the
//     bytes the entry says follow it; starts of other kinds met before it
//     do not end the file (a picture stored in an archive), nor do starts
//     of its own kind where the kind holds them (an archive's members, a
//     JPEG's thumbnail);
//   - with a size field: the length read in the header (with the header
//     size unless it includes it), bounded by the approximate size;
//   - else up to the next file found, at most the approximate size; the
//     entry's skip size passes over no file found inside it.
// A file whose end signature never comes is cut where the next file found
// begins (or at its approximate size, or the volume's end). So the carved
// files never overlap: after a file whose end was seen, or whose size
// field gave its length, the scan goes on at the sector after it; after
// any other, at the next file found. What is carved stays within the
// volume's size, however many starts it holds. Stretches the image does not
// store are passed over, not scanned as zeros. Each file is listed under its
// entry's category.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Sinks.h"
#include "image/readWriteInterface.h"
#include "raw/SignatureRecord.h"

namespace qm {

// The known header a short start signature begins, whose structure
// confirms a hit.
enum class HeaderCheck : uint8_t { None, Id3, Jpeg, Gzip };

struct SignaturePattern {
  std::string extension;  // UTF-8, as stored (at most 4 characters)
  std::vector<uint8_t> start, end;
  uint8_t id = 0;
  uint32_t startOffset = 0;
  HeaderCheck check = HeaderCheck::None;
};

struct CarveSettings {
  std::string extension;
  int64_t sizeFieldOffset = -1;
  uint32_t sizeFieldWidth = 0;
  uint32_t headerSize = 0;
  bool sizeIncludesHeader = false;
  uint64_t approximateSize = 0;
  uint64_t skipSize = 0;
  uint32_t bytesAfterEnd = 0;
  uint32_t options = 0;  // kSignatureNested ...
  std::string category;
  size_t categoryIndex = 0;
};

struct CarveCategory {
  std::string name;
  uint64_t count = 0;
  // "%s (%lld)" once it holds files, else the name.
  std::string text() const;
};

struct CarveResult {
  uint64_t start = 0;   // byte offset in the volume
  uint64_t length = 0;
  uint32_t entry = 0;
  std::string name;     // "%lld ." and the extension: "1048576 .jpg"
  // Whether the file's end was seen: its end signature, or the whole length
  // its header gives. A fixed-length file counts as complete.
  bool complete = true;
};

class myJpg {
 public:
  static constexpr const char* kRootText = "RAW RECOVERY ";
  static constexpr uint64_t kChunk = uint64_t{1} << 20;
  static constexpr uint64_t kSector = 512;

  // Set by the caller.
  readWriteInterface* reader = nullptr;  // its baseOffset at the volume's start
  uint64_t volumeSize = 0;               // bytes
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};
  // Told of every file carved (its index in results), as it is found.
  std::function<void(size_t)> onCarved;

  std::vector<SignaturePattern> patterns;
  std::vector<CarveSettings> settings;
  std::vector<CarveCategory> categories;
  std::vector<CarveResult> results;
  // Where the scan got to (bytes into the volume) and whether it was stopped.
  uint64_t scannedTo = 0;
  bool stopped = false;

  // Appends the records as entries. Entries past 128, and records whose
  // numbers cannot be used (a size field without an offset, wider than 8
  // bytes or beyond 64 KiB, a start signature reaching past its sector),
  // are left out: the text says which, empty when all were taken.
  std::string addRecords(const std::vector<SignatureRecord>& records);
  // The entry whose start signature the sector (512 bytes) holds, lower ids
  // first; -1 for none. Signatures of one byte never match; one of two or
  // three bytes at the sector's start that begins an ID3 tag, a JPEG or a
  // gzip member matches only where the rest of that header holds together.
  int matchStart(const uint8_t* sector) const;
  // The whole scan; ends with the status "done.." (with how far it got when
  // stopped).
  void carveVolume();
  // Writes a carved file to a new file at hostPath; false when it could not
  // be created or written in full.
  bool saveResult(size_t index, const std::string& hostPath);

 private:
  // Where an earlier search for an entry's end found none: [from, to).
  struct NoEnd {
    uint64_t from = 0, to = 0;
  };
  std::vector<NoEnd> noEnd;  // per entry, for kinds whose end is their first
  std::vector<uint8_t> chunkBuffer, pieceBuffer, lookBuffer;

  bool readAt(uint64_t at, uint8_t* out, size_t n);
  // Whether the ZIP end record at eocd closes an archive that starts at
  // start; the length of the comment after a record that ends at recordEnd.
  bool closesZipFrom(uint64_t start, uint64_t eocd);
  uint64_t zipCommentLength(uint64_t recordEnd);
  // The first sector after at (a sector's start) and before to where a file
  // starts; 0 for none.
  uint64_t nextStart(uint64_t at, uint64_t to);
  // The length of the file that starts at at; *found tells whether its end
  // signature was seen, *resume where the scan goes on.
  uint64_t carveWithEnd(uint64_t at, const SignaturePattern& p, const CarveSettings& s, uint64_t limit, bool* found,
                        uint64_t* resume);
  void addResult(uint64_t start, uint64_t length, uint32_t entry, bool complete = true);
  void status(const std::string& text);
};

// Loads a settings file into the engine. Default mode (additional false)
// puts a new engine in *engine; additional mode adds to the one there (or
// a new one). The text is empty on success, else the message to show:
// "Cannot open the selected file" (additional mode only: a default file
// that is missing loads nothing), "Please select a valid file..", or which
// records were left out.
std::string loadSignatureFile(const std::string& path, bool additional, std::unique_ptr<myJpg>* engine);

}  // namespace qm
