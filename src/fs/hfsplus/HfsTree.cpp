#include "fs/hfsplus/HfsTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/WriteAll.h"

namespace qm {

const HfsCatalogEntry* HfsTree::at(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(parser.entries.size())) return nullptr;
  return &parser.entries[static_cast<size_t>(index)];
}

bool HfsTree::isFolder(int64_t index) const {
  const HfsCatalogEntry* e = at(index);
  return e && e->isFolder();
}

bool HfsTree::isDeleted(int64_t index) const {
  const HfsCatalogEntry* e = at(index);
  return e && !e->placeholder && e->deleted;
}

bool HfsTree::isOrphan(int64_t index) const {
  const HfsCatalogEntry* e = at(index);
  return e && e->orphan;
}

std::string HfsTree::name(int64_t index) const {
  const HfsCatalogEntry* e = at(index);
  return e ? e->name : std::string();
}

uint64_t HfsTree::size(int64_t index) {
  const HfsCatalogEntry* e = at(index);
  return e && !e->isFolder() ? e->size : 0;
}

// A hard link shows its inode file's times and permissions, as the host
// would.
std::vector<std::string> HfsTree::detailTexts(int64_t index) {
  const HfsCatalogEntry* e = parser.contentEntry(index);
  if (!e) return {"", "", "", ""};
  return hfsDetailTexts(*e);
}

HostTimes HfsTree::hostTimes(int64_t index) {
  const HfsCatalogEntry* e = parser.contentEntry(index);
  return e ? hfsHostTimes(*e) : HostTimes{};
}

// The CNID, the BSD mode and owner (a hard link shows its inode file's, as
// the host would), and the four times; a record without BSD information
// is open to all, as the host treats it.
EntryFacts HfsTree::entryFacts(int64_t index) {
  EntryFacts f;
  const HfsCatalogEntry* own = at(index);
  f.type = isFolder(index) ? 'd' : 'r';
  if (!own || own->placeholder) return f;
  f.address = std::to_string(own->cnid);
  const HfsCatalogEntry* e = parser.contentEntry(index);
  if (!e) return f;
  switch (e->fileMode & 0xF000) {
    case 0xA000: f.type = 'l'; break;
    case 0x2000: f.type = 'c'; break;
    case 0x6000: f.type = 'b'; break;
    case 0x1000: f.type = 'p'; break;
    case 0xC000: f.type = 's'; break;
    default: break;
  }
  if (own->isSymlink()) f.type = 'l';
  if ((e->fileMode & 0xF000) != 0) f.mode = e->fileMode & 07777;
  f.uid = e->ownerID;
  f.gid = e->groupID;
  f.accessed = hfsHostTime(e->accessDate);
  f.modified = hfsHostTime(e->contentModDate);
  f.changed = hfsHostTime(e->attributeModDate);
  f.created = hfsHostTime(e->createDate);
  return f;
}

bool HfsTree::skipOnSave(int64_t index) const {
  const HfsCatalogEntry* e = at(index);
  return e && !e->isFolder() && e->isSymlink();
}

bool HfsTree::saveEntry(int64_t index, const std::string& hostPath) {
  const HfsCatalogEntry* e = at(index);
  if (!e || e->isFolder() || skipOnSave(index)) return false;
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A file of size 0 is saved as an empty file. Runs of zeros (a
  // decompressed chunk of zeros among them) stay holes.
  bool ok = parser.readContent(index, [fd](const uint8_t* data, size_t n) { return writeDataOrHole(fd, data, n); });
  setHostTimes(fd, hostTimes(index));
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool HfsTree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const HfsCatalogEntry* e = at(index);
  if (!e || e->isFolder() || skipOnSave(index) || e->size >= limit) return false;
  const bool ok = parser.readContent(index, [&](const uint8_t* data, size_t n) {
    if (data) out->insert(out->end(), data, data + n);
    else out->resize(out->size() + n, 0);
    return out->size() < limit;
  });
  return ok && out->size() == e->size;
}

void HfsTree::rename(int64_t index, const std::string& name) {
  if (index <= 0 || index >= static_cast<int64_t>(parser.entries.size())) return;
  parser.entries[static_cast<size_t>(index)].name = name;
}

}  // namespace qm
