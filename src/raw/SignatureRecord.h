// The signature settings file: what raw recovery looks for. One packed,
// little-endian record of 173 bytes per file type, no file header: the
// extension, the start signature (and where in its sector it lies), an
// optional end signature, where the file's size may be read in its header,
// how far to skip after a hit, an approximate (largest) size, and the
// category its hits are listed under. The editor appends records; the
// loader turns a file into the carving engine's two tables.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

constexpr size_t kSignatureRecordSize = 173;
constexpr size_t kMaxSignatureBytes = 10;
// The engine's entry ids are one byte and its tables hold at most this many.
constexpr size_t kMaxSignatureEntries = 128;

struct SignatureRecord {
  std::u16string extension;     // stored: its first 4 characters
  uint16_t startOffset = 0;     // of the start signature in its 512-byte sector
  uint8_t extensionLength = 0;  // as typed (may exceed the 4 stored)
  std::vector<uint8_t> start;   // 1 to 10 bytes; 0x2A matches any byte
  std::vector<uint8_t> end;     // 0 to 10 bytes
  uint8_t recordIndex = 0xFF;   // the record's place in its file, modulo 256
  int32_t sizeFieldOffset = -1;  // -1: no size field
  int32_t sizeFieldWidth = 0;
  int32_t headerSize = 0;
  uint8_t sizeIncludesHeader = 0;
  int64_t approximateSize = 0;  // also the largest length carved
  int64_t skipSize = 0;
  std::u16string category;      // at most 49 characters
  // Bytes that follow the end signature and still belong to the file (a
  // ZIP's end record after its signature). Kept in bytes 169-172, which the
  // first version of the format left zero, so older files read as 0.
  uint32_t bytesAfterEnd = 0;
  // How a file of this kind ends (kSignatureNested ...), in bytes 49-52,
  // which the first version of the format also left zero.
  uint32_t options = 0;

  std::array<uint8_t, kSignatureRecordSize> pack() const;
  static SignatureRecord unpack(const uint8_t* bytes);
};

// Options of a record.
// Files of the kind hold starts of their own kind (an archive's members): a
// later start does not end the file.
constexpr uint32_t kSignatureNested = 1;
// A line end (CR, LF or CR LF) right after the end signature is the file's.
constexpr uint32_t kSignatureLineEnd = 2;
// The file ends at the last end signature before the next file starts (a
// PDF's later revisions each end in one).
constexpr uint32_t kSignatureLastEnd = 4;
// Starts met inside the file pair with ends (a JPEG's thumbnail): the file
// ends at the end that closes its own start.
constexpr uint32_t kSignaturePairedEnds = 8;
// The end signature begins a ZIP end-of-central-directory record: the
// record counts as the file's end only where the central directory it
// points back to ends at it (a record that points back less far belongs to
// an archive stored inside the file), and the comment its last field sizes
// follows it.
constexpr uint32_t kSignatureZipEnd = 16;

// The editor's fields as typed.
struct SignatureFields {
  std::string extension, start, startOffset, end, sizeFieldOffset, sizeFieldWidth, headerSize, skipSize,
      approximateSize, category, bytesAfterEnd;
  bool sizeIncludesHeader = false;
  uint32_t options = 0;
};

// "0x89,0x50,0x4E,0x47" or "89,50,4e,47": pieces split at ",", each read as
// a hexadecimal number (0 without any digit), its low 8 bits a byte.
std::vector<uint8_t> parseSignatureText(const std::string& text);
// "nested,lineend,lastend,paired" (any of them, "-" or empty for none) as
// options; false for a word that is none of them.
bool parseSignatureOptions(const std::string& text, uint32_t* options);
std::string signatureOptionsText(uint32_t options);
// Leading decimal digits as a 32-bit number (0 without any).
uint32_t leadingNumber(const std::string& text);

// Builds a record from the fields: an empty message on success, else the
// message that says why nothing is written ("extention length is zero..",
// "signature length is zero..", or a field out of range).
std::string makeSignatureRecord(const SignatureFields& fields, uint8_t index, SignatureRecord* out);
// Appends a record to the settings file at path (created when missing).
// The message: "everything initialized well....." on success, else why
// nothing was written.
std::string appendSignatureRecord(const std::string& path, const SignatureFields& fields);

// Every record of a settings file; false with why when the file cannot be
// read or is no settings file ("Cannot open the selected file", "Please
// select a valid file..").
bool readSignatureFile(const std::string& path, std::vector<SignatureRecord>* records, std::string* why);
// The same for a settings file's bytes.
bool parseSignatureFile(const uint8_t* bytes, size_t length, std::vector<SignatureRecord>* records, std::string* why);

}  // namespace qm
