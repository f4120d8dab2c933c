#include "fs/fat/FatTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace qm {

const FatEntry* FatTree::at(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(parser.workEntries.size())) return nullptr;
  return &parser.workEntries[static_cast<size_t>(index)];
}

bool FatTree::isFolder(int64_t index) const {
  const FatEntry* e = at(index);
  return e && (index == 0 || e->isDirectory());
}

bool FatTree::isDeleted(int64_t index) const {
  const FatEntry* e = at(index);
  return e && index != 0 && e->deleted;
}

bool FatTree::isOrphan(int64_t index) const {
  const FatEntry* e = at(index);
  return e && e->orphan;
}

std::string FatTree::name(int64_t index) const {
  const FatEntry* e = at(index);
  return e ? e->name : std::string();
}

uint64_t FatTree::size(int64_t index) {
  const FatEntry* e = at(index);
  return e && !e->isDirectory() ? e->size : 0;
}

std::vector<std::string> FatTree::detailTexts(int64_t index) {
  const FatEntry* e = at(index);
  if (!e || index == 0) return {"", "", "", ""};
  return fatDetailTexts(*e);
}

bool FatTree::saveEntry(int64_t index, const std::string& hostPath) {
  const FatEntry* e = at(index);
  if (!e || isFolder(index)) return false;
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = parser.writeData(*e, fd);
  setHostTimes(fd, hostTimes(index));
  if (::close(fd) != 0) ok = false;
  return ok;
}

HostTimes FatTree::hostTimes(int64_t index) {
  // The host keeps no creation time; FAT keeps only a date for the last
  // access. The placeholders (the root, "ORPHAN ENTRY") have no times.
  HostTimes times;
  const FatEntry* e = at(index);
  if (!e || index == 0) return times;
  times.accessed = fatHostTime(e->accessDate, 0);
  times.modified = fatHostTime(e->modifyDate, e->modifyTime);
  return times;
}

// The directory entry's slot (its byte offset over 32: unique on the
// volume), the read-only attribute as missing write letters, and the
// three times FAT keeps (no change time).
EntryFacts FatTree::entryFacts(int64_t index) {
  EntryFacts f;
  f.type = isFolder(index) ? 'd' : 'r';
  const FatEntry* e = at(index);
  if (!e || index == 0) return f;
  if (e->position != 0) f.address = std::to_string(e->position / 32);
  if (e->attributes & 0x01) f.mode = 0555;
  const HostTimes t = hostTimes(index);
  f.accessed = t.accessed;
  f.modified = t.modified;
  f.created = fatHostTime(e->createDate, e->createTime);
  // Tenths hold 0-199 hundredths of a second beyond the two-second step.
  if (f.created.valid && e->createTenths < 200) {
    f.created.seconds += e->createTenths / 100;
    f.created.nanos = (e->createTenths % 100) * 10000000;
  }
  return f;
}

bool FatTree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const FatEntry* e = at(index);
  if (!e || isFolder(index) || e->size >= limit) return false;
  // Through a pipe-free route: the clusters, cut to the size.
  for (uint32_t c : parser.clustersOf(*e)) {
    uint64_t position = 0;
    if (!parser.clusterPosition(c, &position)) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e->size - out->size(), parser.clusterSize));
    const size_t from = out->size();
    out->resize(from + n);
    if (!parser.reader->seekTo(position) || !parser.reader->readBytes(out->data() + from, n)) return false;
  }
  return out->size() == e->size;
}

void FatTree::rename(int64_t index, const std::string& name) {
  if (index <= 0 || index >= static_cast<int64_t>(parser.workEntries.size())) return;
  parser.workEntries[static_cast<size_t>(index)].name = name;
}

}  // namespace qm
