#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <unordered_map>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"

namespace qm {
namespace {

constexpr uint64_t kScanChunk = 10485760;         // the MFT scan reads 10 MB at a time
constexpr uint64_t kReadChunk = 1 << 20;          // records are read 1 MiB at a time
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
  std::vector<uint8_t> chunk(static_cast<size_t>(kScanChunk));
  for (uint64_t at = 0; at < volumeByteSize && !stopRequested; at += kScanChunk) {
    const uint64_t n = std::min(kScanChunk, volumeByteSize - at);
    reader->seekTo(at);
    reader->readBytes(chunk.data(), n);
    for (uint64_t k = 0; k + nt::kDefaultRecordSize <= n; k += 512) {
      if (std::memcmp(chunk.data() + k, "FILE", 4) != 0) continue;
      const uint32_t size = recordSizeAt(chunk.data() + k, n - k);
      record.assign(chunk.data() + k, chunk.data() + k + size);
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
      return;
    }
    if (sink) sink->progressPos(at / kScanChunk);
  }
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

void ntfs::parseRecord(const std::vector<uint8_t>& record, NtfsEntry* e) {
  std::memcpy(e->signature, record.data(), 4);
  nt::RecordHeader header;
  if (!nt::parseRecordHeader(record.data(), record.size(), &header)) return;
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
  for (const nt::Run& r : mftRuns) clusters += r.length;
  uint64_t count = std::min(mftRecordCount, clusters * clusterSize / recordSize);
  if (count == 0) count = clusters * clusterSize / recordSize;
  count = std::min(count, kMaxRecords);
  entries.reserve(static_cast<size_t>(count) + 1);
  if (sink) sink->progressRange(0, count);
  // The MFT is one stream of records across its runs: a record may begin in
  // one run and end in the next (512-byte clusters), so what is left of a
  // chunk is carried over.
  std::vector<uint8_t> stream;
  std::vector<uint8_t> record;
  for (const nt::Run& run : mftRuns) {
    // The MFT is never sparse: a hole in its runs is damage, and nothing
    // after it can be placed.
    if (entries.size() >= count || stopRequested || run.sparse) break;
    status(formatText("parsing %" PRIu64 " cluster of MFT run.", run.lcn));
    const uint64_t bytes = run.length * clusterSize;
    for (uint64_t done = 0; done < bytes && entries.size() < count && !stopRequested; done += kReadChunk) {
      const uint64_t n = std::min(kReadChunk, bytes - done);
      const size_t carried = stream.size();
      stream.resize(carried + static_cast<size_t>(n), 0);
      if (!run.sparse) {
        reader->seekTo(run.lcn * clusterSize + done);
        reader->readBytes(stream.data() + carried, n);
      }
      size_t k = 0;
      for (; k + recordSize <= stream.size() && entries.size() < count; k += recordSize) {
        NtfsEntry e;
        // Where the record starts on the volume (for a record carried over
        // from the previous run, where its second part starts).
        e.position = run.sparse ? 0 : run.lcn * clusterSize + done + (k >= carried ? k - carried : 0);
        e.index = static_cast<int64_t>(entries.size());
        record.assign(stream.data() + k, stream.data() + k + recordSize);
        nt::applyFixup(record.data(), record.size());
        parseRecord(record, &e);
        entries.push_back(std::move(e));
      }
      stream.erase(stream.begin(), stream.begin() + static_cast<long>(k));
      status(formatText("parsing MFT entry %zu...", entries.size()));
      if (sink) sink->progressPos(entries.size());
    }
  }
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
  if (n >= entries.size()) return false;
  *position = entries[static_cast<size_t>(n)].position;
  return true;
}

void ntfs::deepScanMft() {
  mode = 3;
  if (!boot) clusterSize = 4096;
  mftFound = false;
  entries.clear();
  if (sink) sink->progressRange(0, volumeByteSize / kScanChunk + 1);
  constexpr uint64_t kLongestRecord = 4096;
  std::vector<uint8_t> chunk(static_cast<size_t>(kScanChunk + kLongestRecord));
  std::vector<uint8_t> record;
  std::unordered_map<int64_t, bool> seen;  // record numbers found: the MFT mirror repeats the first four
  // Names kept in extension records, by the number of their base record.
  std::vector<NtfsEntry> extensionNames;
  recordPositions.clear();
  bool sizeKnown = boot;
  for (uint64_t at = 0; at < volumeByteSize && !stopRequested; at += kScanChunk) {
    // A record that starts near the end of a chunk is read whole.
    const uint64_t n = std::min<uint64_t>(kScanChunk + kLongestRecord, volumeByteSize - at);
    reader->seekTo(at);
    reader->readBytes(chunk.data(), n);
    for (uint64_t k = 0; k < kScanChunk && k + nt::kDefaultRecordSize <= n; k += 512) {
      const uint8_t* p = chunk.data() + k;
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
      parseRecord(record, &e);
      if (e.recordNumber >= 0 && recordPositions.size() < kMaxRecords) recordPositions.emplace(e.recordNumber, e.position);
      if (e.extensionOf >= 0 && !e.name.empty() && extensionNames.size() < kMaxRecords) {
        extensionNames.push_back(std::move(e));
        k += size - 512;
        continue;
      }
      if (!e.hasName) continue;
      if (e.recordNumber >= 0 && !seen.emplace(e.recordNumber, true).second) continue;
      // Without a boot sector, the MFT's own record tells the cluster size.
      if (!boot && e.recordNumber == 0 && e.name == u"$MFT") {
        std::vector<nt::Run> runs;
        if (runsOfRecord(record, nt::kData, &runs, nullptr))
          for (uint64_t bytes = 512; bytes <= 65536; bytes *= 2)
            if (runs[0].lcn != 0 && runs[0].lcn * bytes == e.position) clusterSize = bytes;
      }
      entries.push_back(std::move(e));
      if (entries.size() >= kMaxRecords) break;
      k += size - 512;
    }
    status(formatText("MFT ENTRY %zu Found.Parsing it ..", entries.size()));
    if (sink) sink->progressPos(at / kScanChunk);
    if (entries.size() >= kMaxRecords) break;
  }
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
  for (const NtfsEntry& e : entries)
    if (e.recordNumber == 5 && e.name == u".") {
      rootIndex = e.index;
      break;
    }
}

int ntfs::findMftCandidates(int limit) {
  if (limit <= 0) limit = 3;
  mode = 2;
  mftCandidates.clear();
  entries.clear();
  const uint64_t savedCluster = clusterSize;
  if (sink) sink->progressRange(0, volumeByteSize / kScanChunk + 1);
  const uint64_t longest = 4096;  // the largest record a volume uses
  std::vector<uint8_t> chunk(static_cast<size_t>(kScanChunk + longest));
  std::vector<uint8_t> record;
  size_t records = 0;  // records of any file seen so far
  for (uint64_t at = 0; at < volumeByteSize; at += kScanChunk) {
    if (stopRequested) {
      stopRequested = false;
      break;
    }
    if (!mftCandidates.empty() && mftCandidates.size() >= static_cast<size_t>(limit)) break;
    const uint64_t n = std::min<uint64_t>(kScanChunk + longest, volumeByteSize - at);
    reader->seekTo(at);
    reader->readBytes(chunk.data(), n);
    for (uint64_t k = 0; k < kScanChunk && k + nt::kDefaultRecordSize <= n; k += 512) {
      const uint8_t* p = chunk.data() + k;
      if (!looksLikeRecord(p)) continue;
      const uint32_t size = recordSizeAt(p, n - k);
      record.assign(p, p + size);
      nt::applyFixup(record.data(), record.size());
      NtfsEntry e;
      parseRecord(record, &e);
      ++records;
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
    if (sink) sink->progressPos(at / kScanChunk + 1);
  }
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
  if (mode != 3) {
    for (NtfsEntry& x : entries) {
      if (x.extensionOf < 0 || x.name.empty() || x.extensionOf >= static_cast<int64_t>(entries.size())) continue;
      NtfsEntry& base = entries[static_cast<size_t>(x.extensionOf)];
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
  const int64_t count = static_cast<int64_t>(entries.size());
  if (mode != 3) {
    rootIndex = -1;
    if (count > 5 && entries[5].name == u".") rootIndex = 5;
  }
  for (int64_t i = 0; i < count && rootIndex < 0; ++i)
    if (entries[static_cast<size_t>(i)].name == u".") rootIndex = i;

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

  // Where each entry's parent is in the vector: in MFT order the record
  // number is the index; after a deep scan it is looked up.
  std::vector<int64_t> parentIndex(static_cast<size_t>(count), -1);
  if (mode == 3) {
    std::unordered_map<int64_t, int64_t> byNumber;
    for (int64_t i = 0; i < count; ++i) {
      const NtfsEntry& e = entries[static_cast<size_t>(i)];
      if (e.hasName && e.recordNumber >= 0) byNumber.emplace(e.recordNumber, i);  // the first copy found wins
    }
    for (int64_t i = 0; i < count; ++i) {
      auto it = byNumber.find(entries[static_cast<size_t>(i)].parent);
      if (it != byNumber.end()) parentIndex[static_cast<size_t>(i)] = it->second;
    }
  } else {
    for (int64_t i = 0; i < count; ++i) parentIndex[static_cast<size_t>(i)] = entries[static_cast<size_t>(i)].parent;
  }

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
  if (std::memcmp(e.signature, "FILE", 4) != 0) return false;
  // In MFT order an entry's record is found through the MFT's runs (the
  // first entry of a hard link's record stands for it).
  const bool read = mode != 3 && !mftRuns.empty()
                        ? readMftRecord(static_cast<uint64_t>(e.linkOf >= 0 ? e.linkOf : e.index), record)
                        : readRecord(e.position, record);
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
      for (const nt::Run& r : runs) {
        if (r.length * clusterSize > kMaxListBytes - list.size()) break;
        std::vector<uint8_t> piece(static_cast<size_t>(r.length * clusterSize), 0);
        if (!r.sparse) readClusters(r.lcn, r.length, piece.data());
        list.insert(list.end(), piece.begin(), piece.end());
      }
      list.resize(static_cast<size_t>(std::min<uint64_t>(list.size(), a.realSize)));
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
  for (const Piece& piece : pieces) {
    // Pieces follow each other; one that repeats or goes back is damage.
    if (piece.vcn < nextVcn || out->runs.size() >= kMaxRuns) continue;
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
        out->compressed = (d.flags & nt::kAttributeCompressed) != 0;
        out->encrypted = (d.flags & nt::kAttributeEncrypted) != 0;
        out->compressionUnit = d.compressionUnit < 16 ? uint64_t{1} << d.compressionUnit : 0;
      }
      const uint64_t clusters = volumeByteSize / clusterSize;
      // A gap between pieces reads as zeros rather than shifting what follows.
      if (piece.vcn > nextVcn) out->runs.push_back({0, piece.vcn - nextVcn, true});
      std::vector<nt::Run> runs;
      nt::decodeRunList(d.runList, d.runListLength, std::max<uint64_t>(clusters, 1), clusters + 1, &runs);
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
  const uint64_t self = static_cast<uint64_t>(mode == 3 ? e.recordNumber : e.linkOf >= 0 ? e.linkOf : e.index);
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  bool hasList = false;
  // The file's content is its unnamed $DATA; named streams are not it,
  // whatever their order in the record.
  while (it.next(&a)) {
    if (a.type == nt::kAttributeList) hasList = true;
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
    out->compressionUnit = a.compressionUnit < 16 ? uint64_t{1} << a.compressionUnit : 0;
    const uint64_t clusters = volumeByteSize / clusterSize;
    nt::decodeRunList(a.runList, a.runListLength, std::max<uint64_t>(clusters, 1), clusters + 1, &out->runs);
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

bool ntfs::readData(const DataStream& data, const std::function<bool(const uint8_t*, size_t)>& write) {
  if (!data.found) return true;
  if (data.resident) return data.content.empty() || write(data.content.data(), data.content.size());
  bool ok = true;
  // A size beyond what the runs cover is damage: write what they hold.
  uint64_t covered = 0;
  for (const nt::Run& r : data.runs) covered += r.length;
  uint64_t left = data.realSize;
  if (covered <= (~uint64_t{0}) / clusterSize && left > covered * clusterSize) {
    left = covered * clusterSize;
    ok = false;
  }
  uint64_t produced = 0;
  // Bytes past the initialized size read as zeros whatever the clusters hold.
  auto emit = [&](uint8_t* bytes, uint64_t n) {
    n = std::min(n, left);
    if (n == 0) return true;
    if (produced + n > data.initializedSize) {
      const uint64_t from = data.initializedSize > produced ? data.initializedSize - produced : 0;
      std::memset(bytes + from, 0, static_cast<size_t>(n - from));
    }
    left -= n;
    produced += n;
    return write(bytes, static_cast<size_t>(n));
  };
  // A compression unit larger than any volume uses is damage: read as stored.
  if (!data.compressed || data.compressionUnit == 0 || data.compressionUnit * clusterSize > kMaxUnitBytes) {
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(clusterSize, kReadChunk)));
    const uint64_t perRead = buffer.size() / clusterSize;
    for (const nt::Run& r : data.runs) {
      for (uint64_t done = 0; done < r.length && left > 0; done += perRead) {
        const uint64_t n = std::min(perRead, r.length - done);
        if (r.sparse) std::memset(buffer.data(), 0, static_cast<size_t>(n * clusterSize));
        else if (!readClusters(r.lcn + done, n, buffer.data())) ok = false;
        if (!emit(buffer.data(), n * clusterSize)) return false;
      }
    }
  } else {
    // Compression units: all holes read as zeros; no hole means stored as
    // is; otherwise the clusters before the holes hold LZNT1 data.
    const uint64_t unitBytes = data.compressionUnit * clusterSize;
    std::vector<uint8_t> packed(static_cast<size_t>(unitBytes)), unit(static_cast<size_t>(unitBytes));
    size_t runIndex = 0;
    uint64_t inRun = 0;  // clusters of the current run already used
    while (left > 0) {
      uint64_t stored = 0;
      bool hole = false;
      for (uint64_t c = 0; c < data.compressionUnit; ++c) {
        if (runIndex >= data.runs.size()) {
          hole = true;
          break;
        }
        const nt::Run& r = data.runs[runIndex];
        if (r.sparse) {
          hole = true;
        } else if (!hole) {
          if (!readClusters(r.lcn + inRun, 1, packed.data() + stored * clusterSize)) ok = false;
          ++stored;
        }
        if (++inRun == r.length) {
          ++runIndex;
          inRun = 0;
        }
      }
      if (stored == 0) {
        std::memset(unit.data(), 0, unit.size());
      } else if (!hole) {
        std::memcpy(unit.data(), packed.data(), unit.size());
      } else {
        std::memset(unit.data(), 0, unit.size());
        nt::lznt1Decompress(packed.data(), static_cast<size_t>(stored * clusterSize), unit.data(), unit.size());
      }
      if (!emit(unit.data(), unitBytes)) return false;
      if (runIndex >= data.runs.size()) break;
    }
  }
  return ok && left == 0;
}

}  // namespace qm
