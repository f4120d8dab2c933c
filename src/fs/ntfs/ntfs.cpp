#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"

namespace qm {
namespace {

constexpr uint64_t kScanChunk = 10485760;         // scans report progress, and measure stored stretches, 10 MB at a time
constexpr uint64_t kLongestRecord = 4096;         // the largest record the scans read
// Scans and reads of data go through one small buffer, refilled: a piece of
// 64 KiB at a time costs no more per byte than larger ones, and a small
// volume needs no large buffer.
constexpr uint64_t kPiece = 65536;
constexpr uint64_t kMaxRecords = uint64_t{1} << 23;  // entries held in memory at most
constexpr size_t kMaxPieces = 4096;                     // attribute-list pieces of one stream
constexpr size_t kMaxRuns = 1 << 16;                    // runs of one stream
constexpr uint64_t kMaxUnitBytes = uint64_t{1} << 20;     // a compression unit is 64 KiB on real volumes
constexpr uint64_t kMaxListBytes = uint64_t{16} << 20;    // attribute lists are far smaller

// How good a name is for showing: a long name beats the DOS 8.3 alias.
int nameRank(uint8_t nameSpace) {
  switch (nameSpace) {
    case nt::kNamespaceWin32:
    case nt::kNamespaceWin32AndDos: return 3;
    case nt::kNamespacePosix: return 2;
    default: return 1;  // DOS
  }
}

// The size of the record that starts at p (its header says 1024 or 4096),
// when that much of it is at hand.
uint32_t recordSizeAt(const uint8_t* p, uint64_t available) {
  return le32(p + 0x1C) == 4096 && available >= 4096 ? 4096 : nt::kDefaultRecordSize;
}

// Whether p starts what may be an MFT record: the signature, and the update
// sequence and first attribute inside the first sector.
bool looksLikeRecord(const uint8_t* p) {
  return std::memcmp(p, "FILE", 4) == 0 && le16(p + 4) < 512 && le16(p + 6) < 512 && le16(p + 0x14) < 512;
}

// Drops the runs from the first one that reaches beyond limit clusters.
void keepRunsWithin(std::vector<nt::Run>* runs, uint64_t limit) {
  uint64_t covered = 0;
  for (size_t i = 0; i < runs->size(); ++i) {
    const uint64_t length = (*runs)[i].length;
    if (length > limit - std::min(covered, limit)) {
      runs->resize(i);
      return;
    }
    covered += length;
  }
}

// The MFT's own record: named "$MFT", or, where the record keeps its number
// (NTFS 3.1), record 0 itself, whose name a very fragmented MFT may have
// moved to an extension record.
bool isMftRecord(const NtfsEntry& e) {
  return (e.hasName && e.name == u"$MFT") || (e.recordNumber == 0 && e.extensionOf < 0);
}

}  // namespace

void ntfs::status(const std::string& text) {
  if (sink) sink->status(text);
}

uint8_t* ntfs::scratch(std::vector<uint8_t>* buffer, size_t n) {
  if (buffer->size() < n) buffer->resize(n);
  return buffer->data();
}

BlockStatus ntfs::statusAt(uint64_t at, uint64_t length, uint64_t* run) {
  return reader->walkStatus(at, length, kScanChunk, run);
}

void ntfs::scanVolume(uint64_t lookahead,
                      const std::function<bool(uint64_t, const uint8_t*, uint64_t, uint64_t)>& visit) {
  // One buffer for the whole walk, no larger than a piece and the lookahead
  // nor than the volume, and not cleared: only the bytes read are looked at.
  uint8_t* buffer = scratch(&pieceBuffer, static_cast<size_t>(std::min(kPiece + lookahead, volumeByteSize)));
  uint64_t at = 0;
  uint64_t reported = 0;  // progress goes by scan chunks
  while (at < volumeByteSize && !stopRequested) {
    uint64_t run = 0;
    const BlockStatus s = statusAt(at, volumeByteSize - at, &run);
    if (s == BlockStatus::Beyond) break;
    uint64_t span = std::min(kPiece, volumeByteSize - at);
    if (s == BlockStatus::Zero && run >= 512) {
      // Zeros hold no record: pass them in whole sectors.
      span = run / 512 * 512;
    } else {
      if (s == BlockStatus::Data) span = std::min(span, std::max<uint64_t>((run + 511) / 512 * 512, 512));
      const uint64_t n = std::min(span + lookahead, volumeByteSize - at);
      reader->seekTo(at);
      reader->readBytes(buffer, n);
      if (!visit(at, buffer, n, span)) break;
    }
    at += span;
    if (sink && at / kScanChunk != reported) {
      reported = at / kScanChunk;
      sink->progressPos(reported);
    }
  }
}

bool ntfs::readRecord(uint64_t position, std::vector<uint8_t>* record) {
  record->assign(recordSize, 0);
  if (!reader->seekTo(position) || !reader->readBytes(record->data(), recordSize)) return false;
  nt::applyFixup(record->data(), record->size());
  return true;
}

bool ntfs::readBootSector() {
  uint8_t s[512] = {};
  if (reader->seekTo(0)) reader->readBytes(s, sizeof s);
  boot = nt::parseBootSector(s, &bootSector);
  uint64_t size = 0;
  if (boot && mulFits(bootSector.totalSectors, bootSector.bytesPerSector, &size)) {
    volumeByteSize = size;
    clusterSize = bootSector.clusterSize;
    recordSize = bootSector.recordSize;
  } else {
    boot = false;
    volumeByteSize = volume.sizeMb() * 1048576;
  }
  // Never beyond what the disk holds after the volume's start.
  volumeByteSize = std::min(volumeByteSize, reader->bytesAfterBase());
  return volumeByteSize != 0;
}

bool ntfs::runsOfRecord(const std::vector<uint8_t>& record, uint32_t type, std::vector<nt::Run>* runs,
                        uint64_t* realSize) {
  nt::RecordHeader header;
  if (!nt::parseRecordHeader(record.data(), record.size(), &header)) return false;
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  const uint64_t clusters = volumeByteSize / std::max<uint64_t>(clusterSize, 1);
  while (it.next(&a)) {
    if (a.type != type || !a.nonResident || !a.name.empty()) continue;
    runs->clear();
    nt::decodeRunList(a.runList, a.runListLength, std::max<uint64_t>(clusters, 1), clusters + 1, runs);
    if (realSize) *realSize = a.realSize;
    return !runs->empty();
  }
  return false;
}

void ntfs::locateMft() {
  if (!boot) clusterSize = 4096;
  std::vector<uint8_t> record;
  if (boot) {
    mftFound = true;
    status("boot sector is fine.Getting run of mft entry...");
    uint64_t realSize = 0;
    // The MFT's own record, or its copy in the mirror.
    for (uint64_t cluster : {bootSector.mftCluster, bootSector.mftMirrorCluster}) {
      uint64_t at = 0;
      if (!mulFits(cluster, clusterSize, &at) || at >= volumeByteSize) continue;
      if (readRecord(at, &record) && runsOfRecord(record, nt::kData, &mftRuns, &realSize)) {
        mftOffset = at;
        joinMftRuns(record, &realSize);
        mftRecordCount = realSize / recordSize;
        status("Got run...");
        return;
      }
    }
    mftFound = false;
  }
  status("boot sector corrupt.Scanning for first mft entry...");
  if (sink) sink->progressRange(0, volumeByteSize / kScanChunk + 1);
  scanVolume(kLongestRecord, [&](uint64_t at, const uint8_t* chunk, uint64_t n, uint64_t span) {
    for (uint64_t k = 0; k < span && k + nt::kDefaultRecordSize <= n; k += 512) {
      if (std::memcmp(chunk + k, "FILE", 4) != 0) continue;
      const uint32_t size = recordSizeAt(chunk + k, n - k);
      record.assign(chunk + k, chunk + k + size);
      nt::applyFixup(record.data(), record.size());
      NtfsEntry probe;
      parseRecord(record, &probe);
      if (!isMftRecord(probe)) continue;
      recordSize = size;
      status("found mft entry.getting its run ...");
      uint64_t realSize = 0;
      if (!runsOfRecord(record, nt::kData, &mftRuns, &realSize)) continue;
      joinMftRuns(record, &realSize);
      // The record lies in the MFT's first cluster: that gives the cluster size.
      const uint64_t position = at + k;
      for (uint64_t bytes = 512; bytes <= 65536; bytes *= 2)
        if (mftRuns[0].lcn != 0 && mftRuns[0].lcn * bytes == position) clusterSize = bytes;
      mftOffset = position;
      mftRecordCount = realSize / recordSize;
      mftFound = true;
      status("got run ...");
      return false;
    }
    return true;
  });
}

void ntfs::joinMftRuns(const std::vector<uint8_t>& record, uint64_t* realSize) {
  // A much fragmented MFT keeps the rest of its runs in extension records,
  // named by an attribute list in record 0; those records lie in the part
  // of the MFT that the first runs already reach.
  nt::RecordHeader header;
  if (!nt::parseRecordHeader(record.data(), record.size(), &header)) return;
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  bool hasList = false;
  while (it.next(&a)) hasList = hasList || a.type == nt::kAttributeList;
  if (!hasList) return;
  DataStream joined;
  const int savedMode = mode;
  mode = 1;
  const bool found = dataFromAttributeList(record, header, 0, &joined);
  mode = savedMode;
  uint64_t before = 0, after = 0;
  for (const nt::Run& r : mftRuns) before += r.length;
  for (const nt::Run& r : joined.runs) after += r.length;
  if (!found || after <= before) return;
  mftRuns = std::move(joined.runs);
  if (joined.realSize != 0) *realSize = joined.realSize;
}

bool ntfs::parseRecord(const std::vector<uint8_t>& record, NtfsEntry* e) {
  std::memcpy(e->signature, record.data(), 4);
  nt::RecordHeader header;
  if (!nt::parseRecordHeader(record.data(), record.size(), &header)) return false;
  bool used = (header.flags & nt::kRecordInUse) != 0;
  // NTFS 3.1 keeps the record's own number after the header's fixed part.
  if (header.updateSequenceOffset >= 0x30) e->recordNumber = le32(record.data() + 0x2C);
  e->sequence = header.sequenceNumber;
  e->recordFlags = header.flags;
  if (header.flags & nt::kRecordIsDirectory) e->kind = 'D';
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  int best = 0;
  std::vector<nt::FileName> longNames;
  while (it.next(&a)) {
    used = true;  // a record freed after use keeps its attributes
    if (a.type == nt::kStandardInformation && !a.nonResident && !e->hasTimes) {
      e->hasTimes = nt::parseStandardInformation(a.content, a.contentLength, &e->times);
      continue;
    }
    if (a.type == nt::kData && a.name.empty() && !e->dataSizeKnown && (!a.nonResident || a.firstVcn == 0)) {
      e->dataSize = a.nonResident ? a.realSize : a.contentLength;
      e->dataSizeKnown = true;
      continue;
    }
    if (a.type != nt::kFileName || a.nonResident) continue;
    nt::FileName fn;
    if (!nt::parseFileName(a.content, a.contentLength, &fn)) continue;
    if (fn.flags & nt::kFileNameDirectoryFlag) e->kind = 'D';
    // Name and parent come from the same $FILE_NAME: the long name when
    // there is one, else the DOS name.
    const int rank = nameRank(fn.nameSpace);
    if (rank > best) {
      best = rank;
      e->name = fn.name;
      e->hasName = true;
      e->parent = static_cast<int64_t>(fn.parentRecord);
      e->parentSequence = fn.parentSequence;
      e->allocatedSize = fn.allocatedSize;
    }
    if (rank > 1 && longNames.size() < 64) longNames.push_back(std::move(fn));
  }
  // Every other long name is a hard link of the file.
  for (const nt::FileName& fn : longNames) {
    if (fn.name == e->name && static_cast<int64_t>(fn.parentRecord) == e->parent) continue;
    e->links.push_back({fn.name, static_cast<int64_t>(fn.parentRecord), fn.parentSequence});
  }
  // An extension record carries attributes of another record, not a file:
  // a name found here belongs to its base record.
  if (header.baseRecord != 0) {
    e->extensionOf = static_cast<int64_t>(header.baseRecord);
    e->hasName = false;
    e->links.clear();
  }
  return used;
}

void ntfs::collectMftRecords() {
  if (!mftFound || stopRequested) return;
  entries.clear();
  if (candidateToJoin >= 0 && static_cast<size_t>(candidateToJoin) < mftCandidates.size()) {
    std::vector<uint8_t> record;
    uint64_t realSize = mftCandidates[static_cast<size_t>(candidateToJoin)].realSize;
    if (readRecord(mftCandidates[static_cast<size_t>(candidateToJoin)].position, &record)) {
      joinMftRuns(record, &realSize);
      mftRecordCount = realSize / recordSize;
    }
    candidateToJoin = -1;
  }
  uint64_t clusters = 0;
  for (const nt::Run& r : mftRuns) clusters = r.length > ~uint64_t{0} - clusters ? ~uint64_t{0} : clusters + r.length;
  uint64_t mftBytes = 0;
  if (!mulFits(clusters, clusterSize, &mftBytes)) mftBytes = ~uint64_t{0};
  uint64_t count = std::min(mftRecordCount, mftBytes / recordSize);
  if (count == 0) count = mftBytes / recordSize;
  if (sink) sink->progressRange(0, count);
  // The MFT is one stream of records across its runs: a record may begin in
  // one run and end in the next (512-byte clusters), so what is left of a
  // chunk is carried over. number is the record that the carried bytes (or
  // the next bytes) begin.
  uint64_t number = 0;
  std::vector<uint8_t> carried;
  uint64_t carriedAt = 0;  // where the carried record starts on the volume
  std::vector<uint8_t> record;
  auto complete = [&](const uint8_t* p, uint64_t position) {
    if (number < count && entries.size() < kMaxRecords && std::memcmp(p, "FILE", 4) == 0) {
      NtfsEntry e;
      e.position = position;
      record.assign(p, p + recordSize);
      nt::applyFixup(record.data(), record.size());
      if (parseRecord(record, &e)) {
        e.recordNumber = static_cast<int64_t>(number);
        e.index = static_cast<int64_t>(entries.size());
        entries.push_back(std::move(e));
      }
    }
    ++number;
  };
  // Bytes of the MFT as stored.
  auto feed = [&](const uint8_t* p, uint64_t n, uint64_t position) {
    if (!carried.empty()) {
      const uint64_t take = std::min<uint64_t>(n, recordSize - carried.size());
      carried.insert(carried.end(), p, p + take);
      p += take;
      n -= take;
      position += take;
      if (carried.size() == recordSize) {
        complete(carried.data(), carriedAt);
        carried.clear();
      }
    }
    for (; n >= recordSize; p += recordSize, n -= recordSize, position += recordSize) complete(p, position);
    if (n > 0) {
      carried.assign(p, p + n);
      carriedAt = position;
    }
  };
  // A stretch of the MFT that holds zeros (or nothing usable): whole
  // records in it are passed at once.
  auto feedZeros = [&](uint64_t n) {
    if (!carried.empty()) {
      const uint64_t take = std::min<uint64_t>(n, recordSize - carried.size());
      carried.resize(carried.size() + static_cast<size_t>(take), 0);
      n -= take;
      if (carried.size() == recordSize) {
        complete(carried.data(), carriedAt);
        carried.clear();
      }
    }
    number = n / recordSize >= count - std::min(number, count) ? count : number + n / recordSize;
    if (n % recordSize != 0) {
      carried.assign(static_cast<size_t>(n % recordSize), 0);
      carriedAt = 0;
    }
  };
  // Clusters taken by earlier runs: a run that covers them again is damage
  // and would list the same records twice.
  std::map<uint64_t, uint64_t> taken;  // first cluster -> one past the last
  auto overlaps = [&](uint64_t first, uint64_t length) {
    const uint64_t end = first + length;
    auto it = taken.lower_bound(end);
    if (it != taken.begin() && std::prev(it)->second > first) return true;
    taken.emplace(first, end);
    return false;
  };
  uint8_t* chunk = nullptr;
  for (const nt::Run& run : mftRuns) {
    if (number >= count || stopRequested || entries.size() >= kMaxRecords) break;
    uint64_t bytes = 0, start = 0;
    if (!mulFits(run.length, clusterSize, &bytes)) bytes = ~uint64_t{0};
    if (run.sparse || !mulFits(run.lcn, clusterSize, &start) || start >= volumeByteSize ||
        overlaps(run.lcn, run.length)) {
      feedZeros(bytes);
      continue;
    }
    status(formatText("parsing %" PRIu64 " cluster of MFT run.", run.lcn));
    bytes = std::min(bytes, volumeByteSize - start);
    for (uint64_t done = 0; done < bytes && number < count && !stopRequested && entries.size() < kMaxRecords;) {
      uint64_t stored = 0;
      if (statusAt(start + done, bytes - done, &stored) != BlockStatus::Data) {
        feedZeros(stored);
        done += stored;
        continue;
      }
      // No more than the records still wanted.
      const uint64_t wanted = (count - number) * recordSize - carried.size();
      const uint64_t n = std::min({kPiece, stored, wanted});
      if (!chunk) chunk = scratch(&pieceBuffer, static_cast<size_t>(kPiece));
      reader->seekTo(start + done);
      reader->readBytes(chunk, n);
      feed(chunk, n, start + done);
      done += n;
      if ((done / kPiece) % 16 == 0) {
        status(formatText("parsing MFT entry %zu...", entries.size()));
        if (sink) sink->progressPos(number);
      }
    }
  }
  recordEntries = entries.size();
}

bool ntfs::readMftRecord(uint64_t n, std::vector<uint8_t>* record) {
  uint64_t offset = 0;
  if (!mulFits(n, recordSize, &offset)) return false;
  record->assign(recordSize, 0);
  uint64_t runStart = 0;  // MFT bytes before the current run
  size_t filled = 0;
  for (const nt::Run& run : mftRuns) {
    const uint64_t runBytes = run.length * clusterSize;
    const uint64_t at = offset + filled;
    if (at < runStart + runBytes) {
      const uint64_t inRun = at - runStart;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(recordSize - filled, runBytes - inRun));
      if (!run.sparse && (!reader->seekTo(run.lcn * clusterSize + inRun) ||
                          !reader->readBytes(record->data() + filled, take)))
        return false;
      filled += take;
      if (filled == recordSize) break;
    }
    runStart += runBytes;
  }
  if (filled < recordSize) return false;
  nt::applyFixup(record->data(), record->size());
  return true;
}

bool ntfs::readRecordByNumber(uint64_t n, std::vector<uint8_t>* record) {
  if (mode != 3 && !mftRuns.empty()) return readMftRecord(n, record);
  uint64_t position = 0;
  return positionOfRecord(n, &position) && readRecord(position, record);
}

bool ntfs::positionOfRecord(uint64_t n, uint64_t* position) const {
  if (mode == 3) {
    auto it = recordPositions.find(static_cast<int64_t>(n));
    if (it == recordPositions.end()) return false;
    *position = it->second;
    return true;
  }
  const int64_t i = entryOfRecord(static_cast<int64_t>(n));
  if (i < 0) return false;
  *position = entries[static_cast<size_t>(i)].position;
  return true;
}

int64_t ntfs::entryOfRecord(int64_t number) const {
  if (number < 0) return -1;
  if (mode == 3) {
    auto it = deepEntries.find(number);
    return it == deepEntries.end() ? -1 : it->second;
  }
  // In MFT order: the record entries are sorted by their number.
  const size_t n = std::min(recordEntries, entries.size());
  auto it = std::lower_bound(entries.begin(), entries.begin() + static_cast<long>(n), number,
                             [](const NtfsEntry& e, int64_t x) { return e.recordNumber < x; });
  if (it == entries.begin() + static_cast<long>(n) || it->recordNumber != number) return -1;
  return it - entries.begin();
}

bool ntfs::foundEntries() const {
  for (const NtfsEntry& e : entries)
    if (e.hasName && e.index != orphanIndex && e.index != rootIndex) return true;
  return rootIndex >= 0 && std::memcmp(entries[static_cast<size_t>(rootIndex)].signature, "FILE", 4) == 0;
}

void ntfs::deepScanMft() {
  mode = 3;
  if (!boot) clusterSize = 4096;
  mftFound = false;
  entries.clear();
  if (sink) sink->progressRange(0, volumeByteSize / kScanChunk + 1);
  std::vector<uint8_t> record;
  std::unordered_map<int64_t, bool> seen;  // record numbers found: the MFT mirror repeats the first four
  // Names kept in extension records, by the number of their base record.
  std::vector<NtfsEntry> extensionNames;
  recordPositions.clear();
  bool sizeKnown = boot;
  scanVolume(kLongestRecord, [&](uint64_t at, const uint8_t* chunk, uint64_t n, uint64_t span) {
    for (uint64_t k = 0; k < span && k + nt::kDefaultRecordSize <= n; k += 512) {
      const uint8_t* p = chunk + k;
      if (!looksLikeRecord(p)) continue;
      const uint32_t size = recordSizeAt(p, n - k);
      if (!sizeKnown) {
        recordSize = size;  // what the first record says, for reading records again later
        sizeKnown = true;
      }
      record.assign(p, p + size);
      nt::applyFixup(record.data(), record.size());
      NtfsEntry e;
      e.position = at + k;
      e.index = static_cast<int64_t>(entries.size());
      if (!parseRecord(record, &e)) continue;  // never used
      if (e.recordNumber >= 0 && recordPositions.size() < kMaxRecords) recordPositions.emplace(e.recordNumber, e.position);
      if (e.extensionOf >= 0 && !e.name.empty() && extensionNames.size() < kMaxRecords) {
        extensionNames.push_back(std::move(e));
        k += size - 512;
        continue;
      }
      // The root's record is kept whatever became of its name.
      const bool root = e.recordNumber == 5 && e.extensionOf < 0 && !e.deleted();
      if (!e.hasName && !root) continue;
      if (e.recordNumber >= 0 && !seen.emplace(e.recordNumber, true).second) continue;
      // Without a boot sector, the MFT's own record tells the cluster size.
      if (!boot && e.recordNumber == 0 && e.name == u"$MFT") {
        std::vector<nt::Run> runs;
        if (runsOfRecord(record, nt::kData, &runs, nullptr))
          for (uint64_t bytes = 512; bytes <= 65536; bytes *= 2)
            if (runs[0].lcn != 0 && runs[0].lcn * bytes == e.position) clusterSize = bytes;
      }
      entries.push_back(std::move(e));
      if (entries.size() >= kMaxRecords) return false;
      k += size - 512;
    }
    if ((at + span) / kScanChunk != at / kScanChunk) status(formatText("MFT ENTRY %zu Found.Parsing it ..", entries.size()));
    return true;
  });
  // A record whose name lives in an extension record (a file with many
  // attributes) is listed under that name.
  for (NtfsEntry& x : extensionNames) {
    if (entries.size() >= kMaxRecords || stopRequested) break;
    if (!seen.emplace(x.extensionOf, true).second) continue;  // found with a name of its own
    auto at = recordPositions.find(x.extensionOf);
    if (at == recordPositions.end() || !readRecord(at->second, &record)) continue;
    NtfsEntry e;
    e.position = at->second;
    e.index = static_cast<int64_t>(entries.size());
    parseRecord(record, &e);
    if (std::memcmp(e.signature, "FILE", 4) != 0 || e.extensionOf >= 0 || e.hasName) continue;
    e.name = std::move(x.name);
    e.parent = x.parent;
    e.parentSequence = x.parentSequence;
    if (x.kind == 'D') e.kind = 'D';
    e.hasName = true;
    entries.push_back(std::move(e));
  }
  recordEntries = entries.size();
}

int ntfs::findMftCandidates(int limit) {
  if (limit <= 0) limit = 3;
  mode = 2;
  mftCandidates.clear();
  entries.clear();
  const uint64_t savedCluster = clusterSize;
  if (sink) sink->progressRange(0, volumeByteSize / kScanChunk + 1);
  std::vector<uint8_t> record;
  size_t records = 0;  // records of any file seen so far
  scanVolume(kLongestRecord, [&](uint64_t at, const uint8_t* chunk, uint64_t n, uint64_t span) {
    if (!mftCandidates.empty() && mftCandidates.size() >= static_cast<size_t>(limit)) return false;
    for (uint64_t k = 0; k < span && k + nt::kDefaultRecordSize <= n; k += 512) {
      const uint8_t* p = chunk + k;
      if (!looksLikeRecord(p)) continue;
      ++records;
      // A record that gives its own number (NTFS 3.1) and is not record 0
      // is not the MFT's: no need to take it apart. (The number lies in the
      // first sector, which the update sequence does not touch there.)
      if (le16(p + 4) >= 0x30 && le32(p + 0x2C) != 0) continue;
      const uint32_t size = recordSizeAt(p, n - k);
      record.assign(p, p + size);
      nt::applyFixup(record.data(), record.size());
      NtfsEntry e;
      parseRecord(record, &e);
      if (!isMftRecord(e) || e.recordNumber > 0) continue;
      MftCandidate c;
      c.position = at + k;
      c.recordSize = size;
      // Cluster numbers are bounded by the smallest cluster size until the
      // user has chosen one.
      clusterSize = 512;
      const bool runs = runsOfRecord(record, nt::kData, &c.runs, &c.realSize);
      clusterSize = savedCluster;
      if (!runs || c.runs[0].sparse) continue;
      for (uint64_t s = 512; s <= 65536; s *= 2)
        if (c.runs[0].lcn != 0 && c.runs[0].lcn * s == c.position) c.clusterSize = s;
      // The MFT mirror holds a copy of the same record: one candidate per MFT.
      const bool known = std::any_of(mftCandidates.begin(), mftCandidates.end(), [&](const MftCandidate& o) {
        return o.realSize == c.realSize && o.runs.size() == c.runs.size() &&
               std::equal(o.runs.begin(), o.runs.end(), c.runs.begin(), [](const nt::Run& x, const nt::Run& y) {
                 return x.lcn == y.lcn && x.length == y.length && x.sparse == y.sparse;
               });
      });
      if (known) continue;
      mftCandidates.push_back(std::move(c));
      status(formatText("MFT ENTRY %zu Found.Parsing it ...", records));
      k += size - 512;
    }
    return true;
  });
  // A stop ends the search and is cleared, so that a parse can follow.
  stopRequested = false;
  return static_cast<int>(mftCandidates.size());
}

bool ntfs::useMftCandidate(size_t index) {
  if (index >= mftCandidates.size()) return false;
  const MftCandidate& c = mftCandidates[index];
  mode = 2;
  mftRuns = c.runs;
  // The candidate's runs may go on in extension records: they are joined
  // when the records are collected, with the cluster size chosen by then.
  candidateToJoin = static_cast<int64_t>(index);
  recordSize = c.recordSize;
  mftOffset = c.position;
  mftRecordCount = c.realSize / recordSize;
  if (c.clusterSize != 0) clusterSize = c.clusterSize;
  entries.clear();
  mftFound = !mftRuns.empty();
  return mftFound;
}

void ntfs::appendChild(int64_t parent, int64_t child) {
  NtfsEntry& p = entries[static_cast<size_t>(parent)];
  entries[static_cast<size_t>(child)].nextSibling = -1;
  if (p.firstChild < 0) p.firstChild = child;
  else entries[static_cast<size_t>(p.lastChild)].nextSibling = child;
  p.lastChild = child;
}

void ntfs::parseMftEntries() {
  // A name kept in an extension record (a file with many attributes) names
  // its base record.
  recordEntries = std::min(recordEntries, entries.size());
  if (mode != 3) {
    for (NtfsEntry& x : entries) {
      if (x.extensionOf < 0 || x.name.empty()) continue;
      const int64_t b = entryOfRecord(x.extensionOf);
      if (b < 0) continue;
      NtfsEntry& base = entries[static_cast<size_t>(b)];
      if (base.hasName || std::memcmp(base.signature, "FILE", 4) != 0) continue;
      base.name = x.name;
      base.parent = x.parent;
      base.parentSequence = x.parentSequence;
      base.hasName = true;
    }
  }
  // Hard links become entries of their own, each with its name and parent.
  const size_t records = entries.size();
  for (size_t i = 0; i < records && entries.size() < kMaxRecords; ++i) {
    for (const NtfsEntry::Link& link : entries[i].links) {
      NtfsEntry e = entries[i];
      e.links.clear();
      e.name = link.name;
      e.parent = link.parent;
      e.parentSequence = link.parentSequence;
      e.linkOf = static_cast<int64_t>(i);
      e.index = static_cast<int64_t>(entries.size());
      entries.push_back(std::move(e));
    }
  }
  // The entry of each record number in Deep mode: the first copy found
  // (with a name, or the root's record).
  deepEntries.clear();
  if (mode == 3)
    for (size_t i = 0; i < recordEntries; ++i) {
      const NtfsEntry& e = entries[i];
      if (e.recordNumber >= 0 && e.extensionOf < 0 && (e.hasName || e.recordNumber == 5))
        deepEntries.emplace(e.recordNumber, static_cast<int64_t>(i));
    }
  // The root: record 5, whatever its name says (a damaged name must not
  // hide the volume). In Deep mode the copy named "." is preferred; where
  // records keep no numbers the one named "." is it.
  rootIndex = -1;
  if (mode == 3) {
    for (size_t i = 0; i < recordEntries && rootIndex < 0; ++i)
      if (entries[i].recordNumber == 5 && entries[i].name == u"." && entries[i].extensionOf < 0)
        rootIndex = static_cast<int64_t>(i);
  }
  if (rootIndex < 0) rootIndex = entryOfRecord(5);
  for (size_t i = 0; i < recordEntries && rootIndex < 0; ++i)
    if (entries[i].name == u"." && entries[i].recordNumber < 0) rootIndex = static_cast<int64_t>(i);
  if (rootIndex >= 0) {
    NtfsEntry& root = entries[static_cast<size_t>(rootIndex)];
    root.name = u".";
    root.hasName = true;
    root.kind = 'D';
    if (mode == 3 && root.recordNumber >= 0) deepEntries[root.recordNumber] = rootIndex;
  } else if (std::any_of(entries.begin(), entries.end(), [](const NtfsEntry& e) { return e.hasName; })) {
    // No root record, but files: a root of its own for them to be listed
    // under (all of them as orphans).
    NtfsEntry root;
    root.name = u".";
    root.hasName = true;
    root.kind = 'D';
    root.recordFlags = nt::kRecordInUse;
    root.index = static_cast<int64_t>(entries.size());
    rootIndex = root.index;
    entries.push_back(std::move(root));
  }
  const int64_t count = static_cast<int64_t>(entries.size());

  NtfsEntry orphanEntry;
  std::memcpy(orphanEntry.signature, "FILE", 4);
  orphanEntry.name = u"ORPHAN_ENTRY";
  orphanEntry.hasName = true;
  orphanEntry.kind = 'D';
  orphanEntry.recordFlags = nt::kRecordInUse;
  orphanEntry.index = count;
  orphanEntry.parent = rootIndex;
  orphanIndex = count;
  entries.push_back(orphanEntry);

  // Where each entry's parent is in the vector.
  std::vector<int64_t> parentIndex(static_cast<size_t>(count), -1);
  for (int64_t i = 0; i < count; ++i)
    if (i != rootIndex && i != orphanIndex)
      parentIndex[static_cast<size_t>(i)] = entryOfRecord(entries[static_cast<size_t>(i)].parent);

  // Which entries hang from the root through their parents: a parent that
  // is missing, not a folder or part of a loop makes an orphan.
  enum : uint8_t { Unknown, Visiting, Rooted, Lost };
  std::vector<uint8_t> state(static_cast<size_t>(count), Unknown);
  auto usableParent = [&](int64_t i) {
    const int64_t p = parentIndex[static_cast<size_t>(i)];
    if (p < 0 || p >= count || p == i) return false;
    const NtfsEntry& parent = entries[static_cast<size_t>(p)];
    if (!parent.hasName || !parent.isDirectory()) return false;
    // A parent record used again since (its sequence number moved on, more
    // than the one step of being freed) is another folder now.
    const uint16_t want = entries[static_cast<size_t>(i)].parentSequence;
    return want == 0 || parent.sequence == 0 || parent.sequence == want ||
           (parent.deleted() && parent.sequence == static_cast<uint16_t>(want + 1));
  };
  if (rootIndex >= 0) state[static_cast<size_t>(rootIndex)] = Rooted;
  // Rooted: linked under its parent. Lost: the top of a branch whose parent
  // is unusable (or that closes a loop), shown under "ORPHAN_ENTRY".
  std::vector<int64_t> path;
  auto settle = [&](uint8_t value) {
    for (int64_t k : path) state[static_cast<size_t>(k)] = value;
  };
  for (int64_t i = 0; i < count; ++i) {
    if (!entries[static_cast<size_t>(i)].hasName || state[static_cast<size_t>(i)] != Unknown) continue;
    path.clear();
    int64_t at = i;
    while (true) {
      const uint8_t s = state[static_cast<size_t>(at)];
      if (s == Rooted || s == Lost) {  // hangs from something decided
        settle(Rooted);
        break;
      }
      if (s == Visiting) {  // a loop: cut it at the last entry walked
        settle(Rooted);
        state[static_cast<size_t>(path.back())] = Lost;
        break;
      }
      if (!usableParent(at)) {
        settle(Rooted);
        state[static_cast<size_t>(at)] = Lost;
        break;
      }
      state[static_cast<size_t>(at)] = Visiting;
      path.push_back(at);
      at = parentIndex[static_cast<size_t>(at)];
    }
  }
  if (sink) sink->progressRange(0, static_cast<uint64_t>(count));
  std::vector<int64_t> orphans;
  // Linking is quick and runs also after a stop, so that what was found
  // before it shows.
  for (int64_t i = 0; i < count; ++i) {
    NtfsEntry& e = entries[static_cast<size_t>(i)];
    if (!e.hasName || i == rootIndex) continue;
    if (state[static_cast<size_t>(i)] == Rooted) {
      appendChild(parentIndex[static_cast<size_t>(i)], i);
    } else {
      e.orphan = true;
      orphans.push_back(i);
    }
  }
  if (rootIndex >= 0) appendChild(rootIndex, orphanIndex);
  for (int64_t i : orphans) appendChild(orphanIndex, i);
  if (sink) sink->progressPos(static_cast<uint64_t>(count));
}

std::vector<int64_t> ntfs::children(int64_t index) const {
  std::vector<int64_t> out;
  if (index < 0 || index >= static_cast<int64_t>(entries.size())) return out;
  int64_t c = entries[static_cast<size_t>(index)].firstChild;
  while (c >= 0 && c < static_cast<int64_t>(entries.size()) && out.size() < entries.size()) {
    out.push_back(c);
    c = entries[static_cast<size_t>(c)].nextSibling;
  }
  return out;
}

std::string ntfs::nameOf(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(entries.size())) return std::string();
  return utf8FromUtf16(entries[static_cast<size_t>(index)].name);
}

}  // namespace qm

namespace qm {

bool ntfs::readEntryRecord(int64_t index, std::vector<uint8_t>* record, nt::RecordHeader* header) {
  if (index < 0 || index >= static_cast<int64_t>(entries.size())) return false;
  const NtfsEntry& e = entries[static_cast<size_t>(index)];
  if (std::memcmp(e.signature, "FILE", 4) != 0 || index == orphanIndex) return false;
  // In MFT order an entry's record is found through the MFT's runs by its
  // number (a hard link's entry carries its record's).
  bool read = false;
  if (mode != 3 && !mftRuns.empty()) read = e.recordNumber >= 0 && readMftRecord(static_cast<uint64_t>(e.recordNumber), record);
  else read = readRecord(e.position, record);
  return read && nt::parseRecordHeader(record->data(), record->size(), header);
}

bool ntfs::standardInformation(int64_t index, nt::StandardInformation* out) {
  std::vector<uint8_t> record;
  nt::RecordHeader header;
  if (!readEntryRecord(index, &record, &header)) return false;
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  while (it.next(&a))
    if (a.type == nt::kStandardInformation && !a.nonResident)
      return nt::parseStandardInformation(a.content, a.contentLength, out);
  return false;
}

bool ntfs::readClusters(uint64_t lcn, uint64_t count, uint8_t* out) {
  uint64_t at = 0, bytes = 0;
  if (!mulFits(lcn, clusterSize, &at) || !mulFits(count, clusterSize, &bytes)) return false;
  if (!reader->seekTo(at)) {
    std::memset(out, 0, static_cast<size_t>(bytes));
    return false;
  }
  return reader->readBytes(out, bytes);
}

bool ntfs::dataFromAttributeList(const std::vector<uint8_t>& record, const nt::RecordHeader& header, uint64_t self,
                                 DataStream* out) {
  // The attribute list: resident, or in clusters of its own.
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  std::vector<uint8_t> list;
  while (it.next(&a)) {
    if (a.type != nt::kAttributeList) continue;
    if (!a.nonResident) {
      list.assign(a.content, a.content + a.contentLength);
    } else {
      std::vector<nt::Run> runs;
      const uint64_t clusters = volumeByteSize / clusterSize;
      nt::decodeRunList(a.runList, a.runListLength, std::max<uint64_t>(clusters, 1), 4096, &runs);
      // No more than the list's size says, and only what the image stores:
      // zeros would end the list anyway.
      const uint64_t want = std::min(a.realSize, kMaxListBytes);
      bool stored = true;
      for (const nt::Run& r : runs) {
        if (list.size() >= want || r.sparse || !stored) break;
        uint64_t at = 0, bytes = 0;
        if (!mulFits(r.lcn, clusterSize, &at) || !mulFits(r.length, clusterSize, &bytes)) break;
        bytes = std::min(bytes, want - list.size());
        for (uint64_t done = 0; done < bytes;) {
          uint64_t run = 0;
          if (statusAt(at + done, bytes - done, &run) != BlockStatus::Data) {
            stored = false;  // the rest is not stored
            break;
          }
          const size_t from = list.size();
          list.resize(from + static_cast<size_t>(run), 0);
          if (reader->seekTo(at + done)) reader->readBytes(list.data() + from, run);
          done += run;
        }
      }
    }
    break;
  }
  if (list.empty()) return false;
  // Each entry: type, length, name length, starting VCN, the record holding it.
  struct Piece {
    uint64_t vcn;
    uint64_t record;
  };
  std::vector<Piece> pieces;
  for (size_t at = 0; at + 0x1A <= list.size();) {
    const uint8_t* p = list.data() + at;
    const uint32_t type = le32(p);
    const uint16_t length = le16(p + 4);
    if (length < 0x1A || length > list.size() - at) break;
    if (type == nt::kData && p[6] == 0) pieces.push_back({le64(p + 8), le64(p + 0x10) & 0xFFFFFFFFFFFFULL});
    at += length;
  }
  if (pieces.size() > kMaxPieces) pieces.resize(kMaxPieces);
  std::sort(pieces.begin(), pieces.end(), [](const Piece& x, const Piece& y) { return x.vcn < y.vcn; });
  std::vector<uint8_t> other;
  uint64_t nextVcn = 0;
  // Clusters the stream has room for, as its first piece gives its
  // allocated size: a piece or run beyond them is refused.
  uint64_t allocatedClusters = 0;
  for (const Piece& piece : pieces) {
    // Pieces follow each other; one that repeats or goes back is damage.
    if (piece.vcn < nextVcn || out->runs.size() >= kMaxRuns) continue;
    if (piece.vcn != 0 && piece.vcn >= allocatedClusters) continue;
    if (!readRecordByNumber(piece.record, &other)) continue;
    nt::RecordHeader h;
    if (!nt::parseRecordHeader(other.data(), other.size(), &h)) continue;
    // The piece must be this file's: its own record, or an extension of it.
    if (piece.record != self && h.baseRecord != self) continue;
    nt::AttributeIterator oi(other.data(), other.size(), h);
    nt::Attribute d;
    while (oi.next(&d)) {
      if (d.type != nt::kData || !d.name.empty() || !d.nonResident || d.firstVcn != piece.vcn) continue;
      if (d.firstVcn == 0) {
        out->realSize = d.realSize;
        out->initializedSize = d.initializedSize;
        out->allocatedSize = d.allocatedSize;
        allocatedClusters = d.allocatedSize / clusterSize + (d.allocatedSize % clusterSize != 0);
        out->compressed = (d.flags & nt::kAttributeCompressed) != 0;
        out->encrypted = (d.flags & nt::kAttributeEncrypted) != 0;
        out->compressionUnit = d.compressionUnit < 16 ? uint64_t{1} << d.compressionUnit : 0;
      }
      const uint64_t clusters = volumeByteSize / clusterSize;
      // A gap between pieces reads as zeros rather than shifting what follows.
      if (piece.vcn > nextVcn) out->runs.push_back({0, piece.vcn - nextVcn, true});
      std::vector<nt::Run> runs;
      nt::decodeRunList(d.runList, d.runListLength, std::max<uint64_t>(clusters, 1), clusters + 1, &runs);
      keepRunsWithin(&runs, allocatedClusters - piece.vcn);
      uint64_t covered = 0;
      for (const nt::Run& r : runs) covered += r.length;
      nextVcn = piece.vcn + covered;
      out->runs.insert(out->runs.end(), runs.begin(), runs.end());
      out->found = true;
      break;
    }
  }
  return out->found;
}

bool ntfs::dataOf(int64_t index, DataStream* out) {
  *out = DataStream{};
  std::vector<uint8_t> record;
  nt::RecordHeader header;
  if (!readEntryRecord(index, &record, &header)) return false;
  const NtfsEntry& e = entries[static_cast<size_t>(index)];
  const uint64_t self = static_cast<uint64_t>(e.recordNumber);
  nt::Attribute a;
  bool hasList = false;
  for (nt::AttributeIterator lists(record.data(), record.size(), header); lists.next(&a);)
    hasList = hasList || a.type == nt::kAttributeList;
  nt::AttributeIterator it(record.data(), record.size(), header);
  // The file's content is its unnamed $DATA; named streams are not it,
  // whatever their order in the record.
  while (it.next(&a)) {
    if (a.type != nt::kData || !a.name.empty()) continue;
    out->found = true;
    out->compressed = (a.flags & nt::kAttributeCompressed) != 0;
    out->encrypted = (a.flags & nt::kAttributeEncrypted) != 0;
    if (!a.nonResident) {
      out->resident = true;
      out->content.assign(a.content, a.content + a.contentLength);
      out->realSize = out->initializedSize = a.contentLength;
      return true;
    }
    out->realSize = a.realSize;
    out->initializedSize = a.initializedSize;
    out->allocatedSize = a.allocatedSize;
    out->compressionUnit = a.compressionUnit < 16 ? uint64_t{1} << a.compressionUnit : 0;
    const uint64_t clusters = volumeByteSize / clusterSize;
    nt::decodeRunList(a.runList, a.runListLength, std::max<uint64_t>(clusters, 1), clusters + 1, &out->runs);
    if (a.firstVcn == 0)
      keepRunsWithin(&out->runs, a.allocatedSize / clusterSize + (a.allocatedSize % clusterSize != 0));
    // A $DATA whose runs go on in extension records: join them all.
    if (hasList || a.lastVcn + 1 > [&] {
          uint64_t n = 0;
          for (const nt::Run& r : out->runs) n += r.length;
          return n;
        }()) {
      DataStream joined;
      if (dataFromAttributeList(record, header, self, &joined)) *out = std::move(joined);
    }
    return true;
  }
  if (hasList) return dataFromAttributeList(record, header, self, out);
  return false;
}

bool ntfs::readData(const DataStream& data, const WriteBytes& write, const WriteHole& hole) {
  if (!data.found) return true;
  if (data.resident) return data.content.empty() || write(data.content.data(), data.content.size());
  bool ok = true;
  // A size beyond what the runs cover is damage: write what they hold.
  uint64_t covered = 0;
  for (const nt::Run& r : data.runs) covered = r.length > ~uint64_t{0} - covered ? ~uint64_t{0} : covered + r.length;
  uint64_t left = data.realSize;
  uint64_t coveredBytes = 0;
  if (mulFits(covered, clusterSize, &coveredBytes) && left > coveredBytes) {
    left = coveredBytes;
    ok = false;
  }
  uint64_t produced = 0;
  // Zeros: to hole in one call, or else to write a piece at a time.
  std::vector<uint8_t> zeros;
  auto emitHole = [&](uint64_t n) {
    n = std::min(n, left);
    if (n == 0) return true;
    left -= n;
    produced += n;
    if (hole) return hole(n);
    if (zeros.size() < std::min(n, kPiece)) zeros.assign(static_cast<size_t>(std::min(n, kPiece)), 0);
    while (n > 0) {
      const uint64_t k = std::min<uint64_t>(n, zeros.size());
      if (!write(zeros.data(), static_cast<size_t>(k))) return false;
      n -= k;
    }
    return true;
  };
  // Bytes past the initialized size are zeros whatever the clusters hold.
  auto emit = [&](const uint8_t* bytes, uint64_t n) {
    n = std::min(n, left);
    const uint64_t keep = data.initializedSize > produced ? std::min(n, data.initializedSize - produced) : 0;
    if (keep > 0) {
      left -= keep;
      produced += keep;
      if (!write(bytes, static_cast<size_t>(keep))) return false;
    }
    return emitHole(n - keep);
  };
  auto clustersToBytes = [&](uint64_t clusters) {
    uint64_t bytes = 0;
    return mulFits(clusters, clusterSize, &bytes) ? bytes : ~uint64_t{0};
  };
  // A compression unit larger than any volume uses is damage: read as stored.
  if (!data.compressed || data.compressionUnit == 0 || data.compressionUnit * clusterSize > kMaxUnitBytes) {
    // One buffer, no larger than a read or the data.
    const uint64_t perRead =
        std::max<uint64_t>(1, std::min(kPiece / clusterSize, left / clusterSize + (left % clusterSize != 0)));
    uint8_t* buffer = nullptr;
    for (const nt::Run& r : data.runs) {
      for (uint64_t done = 0; done < r.length && left > 0;) {
        // Past the initialized size nothing needs reading.
        if (produced >= data.initializedSize) return emitHole(left) && ok;
        const uint64_t rest = r.length - done;
        uint64_t at = 0;
        if (r.sparse || !mulFits(r.lcn + done, clusterSize, &at)) {
          if (!emitHole(clustersToBytes(rest))) return false;
          done = r.length;
          continue;
        }
        // Clusters the image does not store are zeros too.
        uint64_t run = 0;
        const BlockStatus status = statusAt(at, clustersToBytes(rest), &run);
        if (status != BlockStatus::Data && run >= clusterSize) {
          if (status == BlockStatus::Beyond) ok = false;
          const uint64_t clusters = std::min(rest, run / clusterSize);
          if (!emitHole(clusters * clusterSize)) return false;
          done += clusters;
          continue;
        }
        const uint64_t n = std::min({perRead, rest, std::max<uint64_t>(1, run / clusterSize)});
        if (!buffer) buffer = scratch(&pieceBuffer, static_cast<size_t>(perRead * clusterSize));
        if (!readClusters(r.lcn + done, n, buffer)) ok = false;
        if (!emit(buffer, n * clusterSize)) return false;
        done += n;
      }
    }
  } else {
    // Compression units: all holes read as zeros; no hole means stored as
    // is; otherwise the clusters before the holes hold LZNT1 data.
    const uint64_t unit = data.compressionUnit;
    const uint64_t unitBytes = unit * clusterSize;
    uint8_t* packed = scratch(&packedBuffer, static_cast<size_t>(unitBytes));
    uint8_t* unpacked = scratch(&unpackedBuffer, static_cast<size_t>(unitBytes));
    size_t runIndex = 0;
    uint64_t inRun = 0;  // clusters of the current run already used
    // Clusters from the current one on that are sparse or not stored, up
    // to the first stored one (or a little beyond what is left to write).
    auto zeroClustersAhead = [&]() {
      const uint64_t enough = left / clusterSize + 2 * unit;
      uint64_t zero = 0;
      uint64_t from = inRun;
      for (size_t i = runIndex; i < data.runs.size() && zero < enough; ++i, from = 0) {
        const nt::Run& r = data.runs[i];
        const uint64_t rest = r.length - from;
        uint64_t at = 0, run = 0;
        if (r.sparse) {
          zero += std::min(rest, enough);
          continue;
        }
        if (!mulFits(r.lcn + from, clusterSize, &at) ||
            statusAt(at, clustersToBytes(rest), &run) == BlockStatus::Data)
          break;
        const uint64_t clusters = std::min(rest, run / clusterSize);
        zero += clusters;
        if (clusters < rest) break;
      }
      return zero;
    };
    auto skipClusters = [&](uint64_t n) {
      while (n > 0 && runIndex < data.runs.size()) {
        const uint64_t step = std::min(n, data.runs[runIndex].length - inRun);
        inRun += step;
        n -= step;
        if (inRun == data.runs[runIndex].length) {
          ++runIndex;
          inRun = 0;
        }
      }
    };
    while (left > 0 && runIndex < data.runs.size()) {
      if (produced >= data.initializedSize) return emitHole(left) && ok;
      // Whole units of zeros pass at once.
      const uint64_t units = zeroClustersAhead() / unit;
      if (units > 0) {
        skipClusters(units * unit);
        if (!emitHole(clustersToBytes(units * unit))) return false;
        continue;
      }
      uint64_t stored = 0;
      bool holeSeen = false;
      for (uint64_t c = 0; c < unit; ++c) {
        if (runIndex >= data.runs.size()) {
          holeSeen = true;
          break;
        }
        const nt::Run& r = data.runs[runIndex];
        if (r.sparse) {
          holeSeen = true;
        } else if (!holeSeen) {
          if (!readClusters(r.lcn + inRun, 1, packed + stored * clusterSize)) ok = false;
          ++stored;
        }
        if (++inRun == r.length) {
          ++runIndex;
          inRun = 0;
        }
      }
      if (stored == 0) {
        std::memset(unpacked, 0, static_cast<size_t>(unitBytes));
      } else if (!holeSeen) {
        std::memcpy(unpacked, packed, static_cast<size_t>(unitBytes));
      } else {
        std::memset(unpacked, 0, static_cast<size_t>(unitBytes));
        nt::lznt1Decompress(packed, static_cast<size_t>(stored * clusterSize), unpacked,
                            static_cast<size_t>(unitBytes));
      }
      if (!emit(unpacked, unitBytes)) return false;
    }
  }
  return ok && left == 0;
}

}  // namespace qm
