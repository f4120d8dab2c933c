// NTFS on-disk structures: the boot sector, MFT records and their update
// sequence, attributes, run lists, $STANDARD_INFORMATION, $FILE_NAME, and
// LZNT1-compressed data.
//
// Every function takes a buffer and its length and never reads outside it;
// every size, offset and count taken from the volume is checked first. All
// fields are little-endian. Cluster numbers and run lengths are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::nt {

// ---- Boot sector ----
struct BootSector {
  uint32_t bytesPerSector = 0;     ///< 0x0B
  uint64_t sectorsPerCluster = 0;  ///< 0x0D (values above 0x80 are 2^(256 - value))
  uint64_t clusterSize = 0;        ///< bytes per cluster
  uint64_t totalSectors = 0;       ///< 0x28, the volume less its backup boot sector
  uint64_t mftCluster = 0;         ///< 0x30
  uint64_t mftMirrorCluster = 0;   ///< 0x38
  uint32_t recordSize = 0;         ///< from 0x40: clusters per record, or 2^-value bytes when negative
  uint32_t indexRecordSize = 0;    ///< from 0x44, the same encoding
};
// sector: the volume's first 512 bytes. False when it is not a usable NTFS
// boot sector.
bool parseBootSector(const uint8_t* sector, BootSector* out);

// ---- MFT records ----
constexpr uint32_t kDefaultRecordSize = 1024;
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordIsDirectory = 0x0002;

enum class Fixup {
  Applied,     // every sector end restored
  Mismatch,    // restored, but a sector end did not hold the check value: the record was torn
  NotApplied,  // the update sequence does not fit the record; nothing changed
};
// Restores the last two bytes of each sectorSize-byte sector of the record
// from its update sequence array. Only sectors inside size are touched.
Fixup applyFixup(uint8_t* record, size_t size, size_t sectorSize = 512);

struct RecordHeader {
  uint16_t updateSequenceOffset = 0;  ///< 0x04
  uint16_t updateSequenceCount = 0;   ///< 0x06, check value included
  uint16_t sequenceNumber = 0;        ///< 0x10
  uint16_t linkCount = 0;             ///< 0x12
  uint16_t firstAttribute = 0;        ///< 0x14
  uint16_t flags = 0;                 ///< 0x16: in use, directory
  uint32_t usedSize = 0;              ///< 0x18
  uint32_t allocatedSize = 0;         ///< 0x1C
  uint64_t baseRecord = 0;            ///< 0x20, low 48 bits: the base record of an extension record
};
// False when the record does not start with "FILE" or its header does not fit.
bool parseRecordHeader(const uint8_t* record, size_t size, RecordHeader* out);

// ---- Attributes ----
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kEndOfAttributes = 0xFFFFFFFF;
constexpr uint16_t kAttributeCompressed = 0x0001;
constexpr uint16_t kAttributeEncrypted = 0x4000;
constexpr uint16_t kAttributeSparse = 0x8000;

struct Attribute {
  uint32_t type = 0;             ///< 0x00
  uint32_t length = 0;           ///< 0x04, header and content
  bool nonResident = false;      ///< 0x08
  uint16_t flags = 0;            ///< 0x0C: compressed, encrypted, sparse
  uint16_t id = 0;               ///< 0x0E
  std::u16string name;           ///< from 0x09 (length) and 0x0A (offset): named streams
  // Resident: the content, inside the record.
  const uint8_t* content = nullptr;  ///< 0x14 offset
  uint32_t contentLength = 0;        ///< 0x10
  // Non-resident.
  uint64_t firstVcn = 0;            ///< 0x10
  uint64_t lastVcn = 0;             ///< 0x18
  const uint8_t* runList = nullptr; ///< 0x20 offset
  size_t runListLength = 0;
  uint16_t compressionUnit = 0;     ///< 0x22: 2^this clusters
  uint64_t allocatedSize = 0;       ///< 0x28
  uint64_t realSize = 0;            ///< 0x30
  uint64_t initializedSize = 0;     ///< 0x38
};

// Walks the attributes of a fixed-up record. Stops at the end marker, at an
// attribute that does not fit the record's used size, or after maxAttributes.
class AttributeIterator {
 public:
  AttributeIterator(const uint8_t* record, size_t size, const RecordHeader& header);
  // The next attribute, or false at the end.
  bool next(Attribute* out);

 private:
  const uint8_t* record;
  size_t end;
  size_t offset;
  int left = 512;
};

// ---- Run lists ----
struct Run {
  uint64_t lcn = 0;     // first cluster on the volume (0 for a sparse run)
  uint64_t length = 0;  // clusters
  bool sparse = false;
};
// Decodes a run list. False when it is damaged: a field wider than 8 bytes,
// a list that runs past its buffer, a cluster number that leaves the range
// 0..clusterLimit, or more than maxClusters clusters in all. runs holds the
// runs decoded before the damage.
bool decodeRunList(const uint8_t* list, size_t length, uint64_t clusterLimit, uint64_t maxClusters,
                   std::vector<Run>* runs);

// ---- Attribute contents ----
struct StandardInformation {
  uint64_t created = 0;      ///< 0x00 FILETIME
  uint64_t modified = 0;     ///< 0x08
  uint64_t mftChanged = 0;   ///< 0x10
  uint64_t accessed = 0;     ///< 0x18
  uint32_t attributes = 0;   ///< 0x20 file attribute flags
};
bool parseStandardInformation(const uint8_t* content, size_t length, StandardInformation* out);

constexpr uint32_t kFileNameDirectoryFlag = 0x10000000;
constexpr uint8_t kNamespacePosix = 0, kNamespaceWin32 = 1, kNamespaceDos = 2, kNamespaceWin32AndDos = 3;

struct FileName {
  uint64_t parentRecord = 0;     ///< 0x00, low 48 bits
  uint16_t parentSequence = 0;   ///< 0x06
  uint64_t created = 0, modified = 0, mftChanged = 0, accessed = 0;  ///< 0x08..0x20
  uint64_t allocatedSize = 0;    ///< 0x28
  uint64_t realSize = 0;         ///< 0x30
  uint32_t flags = 0;            ///< 0x38
  uint8_t nameSpace = 0;         ///< 0x41
  std::u16string name;           ///< 0x42, length at 0x40
};
bool parseFileName(const uint8_t* content, size_t length, FileName* out);

// ---- Compression ----
// Decompresses LZNT1 data (a compression unit's chunks) into out, at most
// outCapacity bytes. Returns the bytes produced; damage ends the output
// there. A chunk that decompresses to less than 4096 bytes is padded with
// zeros when another chunk follows.
size_t lznt1Decompress(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity);

}  // namespace qm::nt
