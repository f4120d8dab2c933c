// The NTFS parser: every MFT record of a volume, live and deleted, as an
// entry with its name, parent and links, ready for the result tree.
//
// Standard mode finds the MFT through the boot sector, or, when the boot
// sector is damaged, by scanning the volume for the MFT's own record. Reads
// go through the image reader, whose baseOffset the caller has set to the
// volume's first byte; the parser never writes to the image.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Sinks.h"
#include "fs/ntfs/NtfsStructures.h"
#include "image/readWriteInterface.h"
#include "volume/VolumeEntry.h"

namespace qm {

struct NtfsEntry {
  char signature[4] = {};   // the record's first four bytes ("FILE" for a valid record)
  uint64_t position = 0;    // byte offset of the record in the volume
  std::u16string name;      // empty until a name is found
  bool hasName = false;
  int64_t parent = -1;      // MFT record number of the parent
  uint16_t parentSequence = 0;
  uint64_t allocatedSize = 0;
  uint16_t recordFlags = 0; // bit 0 clear: deleted
  char kind = 0;            // 'D' for a directory
  int64_t index = 0;        // own position in the vector
  // The MFT record number: its place in the MFT in Standard and Advanced
  // mode; in Deep mode as the record header gives it (NTFS 3.1), -1 when it
  // does not.
  int64_t recordNumber = -1;
  uint16_t sequence = 0;      // the record's sequence number (raised when the record is freed)
  int64_t extensionOf = -1;   // an extension record: the number of its base record
  bool orphan = false;      // the parent is unusable: listed under "ORPHAN_ENTRY"
  // Child links; -1 means none. (Record 0, the MFT itself, is a child of
  // the root like any other file, so 0 cannot mean "none".)
  int64_t firstChild = -1;
  int64_t nextSibling = -1;
  int64_t lastChild = -1;

  // Hard links: further names of the same record in other places (or with
  // other names). Each becomes an entry of its own when the tree is built.
  struct Link {
    std::u16string name;
    int64_t parent = -1;
    uint16_t parentSequence = 0;
  };
  std::vector<Link> links;
  int64_t linkOf = -1;  // for such an entry: the entry of the record

  // What the list shows, kept from the parse so that listing and searching
  // need not read the record again.
  nt::StandardInformation times;
  bool hasTimes = false;
  uint64_t dataSize = 0;       // the unnamed $DATA's size, when it is in this record
  bool dataSizeKnown = false;

  bool deleted() const { return (recordFlags & nt::kRecordInUse) == 0; }
  bool isDirectory() const { return kind == 'D'; }
};

class ntfs {
 public:
  // Set by the caller before parsing.
  readWriteInterface* reader = nullptr;
  VolumeEntry volume;
  ProgressSink* sink = nullptr;
  std::atomic<bool> stopRequested{false};

  // The entries, in MFT order; after parseMftEntries the root and the orphan
  // placeholder are linked. Records that were never used (no "FILE"
  // signature, or neither in use nor holding any attribute) are not entries,
  // so an entry's index is not its record number: see entryOfRecord.
  std::vector<NtfsEntry> entries;
  int mode = 1;
  int64_t rootIndex = -1;
  int64_t orphanIndex = -1;
  bool mftFound = false;
  uint64_t clusterSize = 4096;
  uint32_t recordSize = nt::kDefaultRecordSize;
  uint64_t volumeByteSize = 0;
  uint64_t mftOffset = 0;
  std::vector<nt::Run> mftRuns;
  uint64_t mftRecordCount = 0;  // from the $MFT's data size

  // Reads the boot sector; false when neither it nor the volume record gives a size.
  bool readBootSector();
  // Finds the MFT: through the boot sector, else by a scan for its record.
  void locateMft();
  // Reads every MFT record that was ever used into an entry. Parts of the
  // MFT the image does not store, sparse runs and runs that cover clusters
  // of earlier runs again hold no records and are passed in one step.
  void collectMftRecords();
  // Deep mode: every record on the volume, found by its signature; the tree
  // is rebuilt from the records' own numbers and their parents'.
  void deepScanMft();
  // Names, parents, links, the orphan placeholder. The root is record 5
  // whatever its name (in Deep mode the first record numbered 5, or the
  // first named "." when records keep no numbers); when there is none but
  // other entries, a root is added for them to hang from.
  void parseMftEntries();
  // The entry of MFT record number, or -1 when there is none.
  int64_t entryOfRecord(int64_t number) const;
  // Whether the parse found anything to list besides the placeholders.
  bool foundEntries() const;

  // Advanced mode: records of the MFT's own file ("$MFT") found anywhere on
  // the volume by their signature, for the user to choose from when the
  // boot sector cannot be trusted. A volume formatted again, or an MFT that
  // was moved, leaves several.
  struct MftCandidate {
    uint64_t position = 0;          // byte offset of the record on the volume
    std::vector<nt::Run> runs;      // the MFT's data runs, as the record gives them
    uint64_t realSize = 0;          // the MFT's size in bytes
    uint32_t recordSize = nt::kDefaultRecordSize;
    uint64_t clusterSize = 0;       // what the record's place implies; 0 when it does not
  };
  std::vector<MftCandidate> mftCandidates;
  // Searches until limit candidates are found (at least one; a limit of 0
  // or less means 3) or the volume ends; returns how many there are. A stop
  // ends the search and is then cleared, so that a parse can follow.
  int findMftCandidates(int limit);
  // Takes candidate index as the MFT; the caller then sets clusterSize to
  // the user's choice. False when there is no such candidate.
  bool useMftCandidate(size_t index);

  // Reads the record at position into record (recordSize bytes) and applies
  // its update sequence; false when it cannot be read.
  bool readRecord(uint64_t position, std::vector<uint8_t>* record);

  // The unnamed data stream of an entry: where its bytes are and how they
  // are stored. Pieces kept in extension records (attribute lists) are joined.
  struct DataStream {
    bool found = false;
    bool resident = false;
    std::vector<uint8_t> content;    // resident bytes
    std::vector<nt::Run> runs;       // non-resident clusters, in VCN order
    uint64_t realSize = 0;
    uint64_t initializedSize = 0;
    uint64_t allocatedSize = 0;      // runs never reach beyond it
    bool compressed = false;
    uint64_t compressionUnit = 0;    // clusters per compression unit
    bool encrypted = false;
  };
  bool dataOf(int64_t index, DataStream* out);
  // Streams the bytes of data to write, in order, up to its real size. Parts
  // that cannot be read come as zeros; false when anything could not be read
  // or write refused. Stretches known to be zeros (sparse runs, clusters the
  // image does not store, bytes past the initialized size) go to hole, when
  // given, in one call however long they are; without it they come to write
  // as zeros.
  using WriteBytes = std::function<bool(const uint8_t*, size_t)>;
  using WriteHole = std::function<bool(uint64_t)>;
  bool readData(const DataStream& data, const WriteBytes& write, const WriteHole& hole = nullptr);
  // The $STANDARD_INFORMATION of an entry.
  bool standardInformation(int64_t index, nt::StandardInformation* out);

  // Children of an entry, in order.
  std::vector<int64_t> children(int64_t index) const;
  // The entry's name as UTF-8.
  std::string nameOf(int64_t index) const;

 private:
  void status(const std::string& text);
  // Fills entry from a fixed-up record; false when the record was never used
  // (no "FILE" header, or neither in use nor holding an attribute).
  bool parseRecord(const std::vector<uint8_t>& record, NtfsEntry* entry);
  // The status of the volume's bytes from at on, up to length: how many of
  // them share it. A long stretch the image does not store is measured in
  // one query.
  BlockStatus statusAt(uint64_t at, uint64_t length, uint64_t* run);
  // Walks the stored parts of the volume in pieces of at most 10 MB: visit
  // gets the piece's offset, its bytes (available of them: the piece's span
  // and up to lookahead more, so that a record starting near its end can be
  // read whole) and its span. Stretches the image does not store are passed
  // in one step. visit returns false to end the walk; a stop ends it too.
  void scanVolume(uint64_t lookahead,
                  const std::function<bool(uint64_t at, const uint8_t* bytes, uint64_t available, uint64_t span)>& visit);
  // Completes mftRuns from the $MFT record's attribute list, when it has one.
  void joinMftRuns(const std::vector<uint8_t>& record, uint64_t* realSize);
  bool runsOfRecord(const std::vector<uint8_t>& record, uint32_t type, std::vector<nt::Run>* runs,
                    uint64_t* realSize);
  void appendChild(int64_t parent, int64_t child);
  bool readClusters(uint64_t lcn, uint64_t count, uint8_t* out);
  bool dataFromAttributeList(const std::vector<uint8_t>& record, const nt::RecordHeader& header, uint64_t self,
                             DataStream* out);
  // Reads MFT record number n through the MFT's runs, also when it spans two
  // of them, and applies its update sequence.
  bool readMftRecord(uint64_t n, std::vector<uint8_t>* record);
  // Record number n by whatever way this parse knows records.
  bool readRecordByNumber(uint64_t n, std::vector<uint8_t>* record);
  // Reads entry index's record and takes its header apart.
  bool readEntryRecord(int64_t index, std::vector<uint8_t>* record, nt::RecordHeader* header);
  // Where record number n lies; false when it is not known.
  bool positionOfRecord(uint64_t n, uint64_t* position) const;
  bool boot = false;
  int64_t candidateToJoin = -1;  // the MFT candidate taken, until its runs are complete
  nt::BootSector bootSector;
  // Deep mode: every record found, by its number (extension records too).
  std::unordered_map<int64_t, uint64_t> recordPositions;
  // Entries that stand for records (before the hard links and placeholders);
  // in Deep mode the entry of each record number, the first copy found.
  size_t recordEntries = 0;
  std::unordered_map<int64_t, int64_t> deepEntries;
  // Buffers kept for the parser's life, so that scans and reads do not take
  // fresh memory each time: at least n bytes, not cleared.
  uint8_t* scratch(std::vector<uint8_t>* buffer, size_t n);
  std::vector<uint8_t> pieceBuffer, packedBuffer, unpackedBuffer;
};

}  // namespace qm
