#include "fs/ntfs/ntfs.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Text.h"
#include "common/Unicode.h"

namespace qm {
namespace {

constexpr uint64_t kScanChunk = 10485760;         // the MFT scan reads 10 MB at a time
constexpr uint64_t kReadChunk = 1 << 20;          // records are read 1 MiB at a time
constexpr uint64_t kMaxRecords = uint64_t{1} << 26;  // entries held in memory at most

// How good a name is for showing: a long name beats the DOS 8.3 alias.
int nameRank(uint8_t nameSpace) {
  switch (nameSpace) {
    case nt::kNamespaceWin32:
    case nt::kNamespaceWin32AndDos: return 3;
    case nt::kNamespacePosix: return 2;
    default: return 1;  // DOS
  }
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
    uint64_t mb = 0;
    for (char c : volume.sizeMbText) {
      if (c == ' ') continue;
      if (c < '0' || c > '9') break;
      mb = mb * 10 + static_cast<uint64_t>(c - '0');
      if (mb > (uint64_t{1} << 40)) break;
    }
    volumeByteSize = mb * 1048576;
  }
  // Never beyond what the disk holds after the volume's start.
  const uint64_t available = reader->diskSize() > reader->baseOffset ? reader->diskSize() - reader->baseOffset : 0;
  volumeByteSize = std::min(volumeByteSize, available);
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
    for (uint64_t k = 0; k + recordSize <= n; k += 512) {
      if (std::memcmp(chunk.data() + k, "FILE", 4) != 0) continue;
      record.assign(chunk.data() + k, chunk.data() + k + recordSize);
      nt::applyFixup(record.data(), record.size());
      NtfsEntry probe;
      parseRecord(record, &probe);
      if (!probe.hasName || probe.name != u"$MFT") continue;
      status("found mft entry.getting its run ...");
      uint64_t realSize = 0;
      if (!runsOfRecord(record, nt::kData, &mftRuns, &realSize)) continue;
      // The record lies in the MFT's first cluster: that gives the cluster size.
      const uint64_t position = at + k;
      for (uint64_t size = 512; size <= 65536; size *= 2)
        if (mftRuns[0].lcn != 0 && mftRuns[0].lcn * size == position) clusterSize = size;
      mftOffset = position;
      mftRecordCount = realSize / recordSize;
      mftFound = true;
      status("got run ...");
      return;
    }
    if (sink) sink->progressPos(at / kScanChunk);
  }
}

void ntfs::parseRecord(const std::vector<uint8_t>& record, NtfsEntry* e) {
  std::memcpy(e->signature, record.data(), 4);
  nt::RecordHeader header;
  if (!nt::parseRecordHeader(record.data(), record.size(), &header)) return;
  // An extension record carries attributes of another record, not a file.
  if (header.baseRecord != 0) return;
  e->recordFlags = header.flags;
  if (header.flags & nt::kRecordIsDirectory) e->kind = 'D';
  nt::AttributeIterator it(record.data(), record.size(), header);
  nt::Attribute a;
  int best = 0;
  while (it.next(&a)) {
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
  }
}

void ntfs::collectMftRecords() {
  if (!mftFound || stopRequested) return;
  entries.clear();
  uint64_t clusters = 0;
  for (const nt::Run& r : mftRuns) clusters += r.length;
  uint64_t count = std::min(mftRecordCount, clusters * clusterSize / recordSize);
  if (count == 0) count = clusters * clusterSize / recordSize;
  count = std::min(count, kMaxRecords);
  entries.reserve(static_cast<size_t>(count) + 1);
  if (sink) sink->progressRange(0, count);
  std::vector<uint8_t> chunk(static_cast<size_t>(kReadChunk));
  std::vector<uint8_t> record;
  for (const nt::Run& run : mftRuns) {
    if (entries.size() >= count || stopRequested) break;
    status(formatText("parsing %" PRIu64 " cluster of MFT run.", run.lcn));
    const uint64_t bytes = run.length * clusterSize;
    for (uint64_t done = 0; done < bytes && entries.size() < count && !stopRequested; done += kReadChunk) {
      const uint64_t n = std::min(kReadChunk, bytes - done);
      if (run.sparse) {
        std::memset(chunk.data(), 0, static_cast<size_t>(n));
      } else {
        reader->seekTo(run.lcn * clusterSize + done);
        reader->readBytes(chunk.data(), n);
      }
      for (uint64_t k = 0; k + recordSize <= n && entries.size() < count; k += recordSize) {
        NtfsEntry e;
        e.position = run.sparse ? 0 : run.lcn * clusterSize + done + k;
        e.index = static_cast<int64_t>(entries.size());
        record.assign(chunk.data() + k, chunk.data() + k + recordSize);
        nt::applyFixup(record.data(), record.size());
        parseRecord(record, &e);
        entries.push_back(std::move(e));
      }
      if (sink) sink->progressPos(entries.size());
    }
  }
}

void ntfs::appendChild(int64_t parent, int64_t child) {
  NtfsEntry& p = entries[static_cast<size_t>(parent)];
  entries[static_cast<size_t>(child)].nextSibling = -1;
  if (p.firstChild < 0) p.firstChild = child;
  else entries[static_cast<size_t>(p.lastChild)].nextSibling = child;
  p.lastChild = child;
}

void ntfs::parseMftEntries() {
  const int64_t count = static_cast<int64_t>(entries.size());
  rootIndex = -1;
  if (count > 5 && entries[5].name == u".") rootIndex = 5;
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

  // Which entries hang from the root through their parents: a parent that
  // is missing, not a folder or part of a loop makes an orphan.
  enum : uint8_t { Unknown, Visiting, Rooted, Lost };
  std::vector<uint8_t> state(static_cast<size_t>(count), Unknown);
  auto usableParent = [&](int64_t i) {
    const NtfsEntry& e = entries[static_cast<size_t>(i)];
    return e.parent >= 0 && e.parent < count && e.parent != i && entries[static_cast<size_t>(e.parent)].hasName &&
           entries[static_cast<size_t>(e.parent)].isDirectory();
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
      at = entries[static_cast<size_t>(at)].parent;
    }
  }
  if (sink) sink->progressRange(0, static_cast<uint64_t>(count));
  std::vector<int64_t> orphans;
  for (int64_t i = 0; i < count && !stopRequested; ++i) {
    NtfsEntry& e = entries[static_cast<size_t>(i)];
    if (!e.hasName || i == rootIndex) continue;
    if (state[static_cast<size_t>(i)] == Rooted) {
      appendChild(e.parent, i);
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
