/*
 * Presents the exFAT parser's workEntries as a RecoveredTree, where each index is a position in
 * that vector and 0 is the root. at() checks bounds, so a query on an out-of-range index gets an
 * empty answer. Placeholders (the root and the deep build's "ORPHAN ENTRY" folder with no
 * position) have no details or times. File data comes through the parser's writeData and readData.
 */
#include "fs/exfat/Fat64Tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

const Fat64Entry* Fat64Tree::at(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(parser.workEntries.size())) return nullptr;
  return &parser.workEntries[static_cast<size_t>(index)];
}

bool Fat64Tree::placeholder(int64_t index) const {
  const Fat64Entry* e = at(index);
  // A real entry named "ORPHAN ENTRY" has a nonzero position, so it is not taken for the
  // placeholder.
  return e && (index == 0 || (e->orphan && e->name == "ORPHAN ENTRY" && e->position == 0));
}

bool Fat64Tree::isFolder(int64_t index) const {
  const Fat64Entry* e = at(index);
  return e && (index == 0 || e->isDirectory());
}

// Placeholders are never shown as deleted, even when they are flagged so.
bool Fat64Tree::isDeleted(int64_t index) const {
  const Fat64Entry* e = at(index);
  return e && !placeholder(index) && e->isDeleted();
}

bool Fat64Tree::isOrphan(int64_t index) const {
  const Fat64Entry* e = at(index);
  return e && e->orphan;
}

std::string Fat64Tree::name(int64_t index) const {
  const Fat64Entry* e = at(index);
  return e ? e->name : std::string();
}

uint64_t Fat64Tree::size(int64_t index) {
  const Fat64Entry* e = at(index);
  return e && !e->isDirectory() ? e->dataLength : 0;
}

std::vector<std::string> Fat64Tree::detailTexts(int64_t index) {
  const Fat64Entry* e = at(index);
  if (!e || placeholder(index)) return {"", "", "", ""};
  return fat64DetailTexts(*e);
}

HostTimes Fat64Tree::hostTimes(int64_t index) {
  // The host keeps no creation time.
  HostTimes times;
  const Fat64Entry* e = at(index);
  if (!e || placeholder(index)) return times;
  times.accessed = fat64HostTime(e->accessTime, 0, e->accessUtcOffset);
  times.modified = fat64HostTime(e->modifyTime, e->modify10ms, e->modifyUtcOffset);
  return times;
}

// The File entry's slot (its byte offset over 32), the read-only attribute
// as missing write letters, and the three times exFAT keeps.
EntryFacts Fat64Tree::entryFacts(int64_t index) {
  EntryFacts f;
  f.type = isFolder(index) ? 'd' : 'r';
  const Fat64Entry* e = at(index);
  if (!e || placeholder(index)) return f;
  // Position 0 means no place on the volume. Otherwise the slot number is given, so position 65536
  // becomes 2048.
  if (e->position != 0) f.address = std::to_string(e->position / 32);
  if (e->attributes & 0x01) f.mode = 0555;
  const HostTimes t = hostTimes(index);
  f.accessed = t.accessed;
  f.modified = t.modified;
  f.created = fat64HostTime(e->createTime, e->create10ms, e->createUtcOffset);
  return f;
}

bool Fat64Tree::saveEntry(int64_t index, const std::string& hostPath) {
  const Fat64Entry* e = at(index);
  if (!e || isFolder(index)) return false;
  // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link at the path, so nothing on the
  // host is overwritten.
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = parser.writeData(*e, fd);
  // The times are set even when the data could not all be written.
  setHostTimes(fd, hostTimes(index));
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool Fat64Tree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const Fat64Entry* e = at(index);
  // The limit is exclusive: a file of exactly limit bytes is refused.
  if (!e || isFolder(index) || e->dataLength >= limit) return false;
  const bool ok = parser.readData(*e, [&](const uint8_t* data, size_t n) {
    if (data) out->insert(out->end(), data, data + n);
    else out->resize(out->size() + n, 0);
    return true;
  });
  // A short read or a callback that stopped early leaves the size short, and the read then counts
  // as failed.
  return ok && out->size() == e->dataLength;
}

void Fat64Tree::rename(int64_t index, const std::string& name) {
  // Index 0, the root, keeps its name.
  if (index <= 0 || index >= static_cast<int64_t>(parser.workEntries.size())) return;
  parser.workEntries[static_cast<size_t>(index)].name = name;
}

}  // namespace qm
