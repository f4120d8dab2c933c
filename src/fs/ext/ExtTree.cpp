/*
 * ExtTree presents a parsed ext volume (ext2Class) through the RecoveredTree interface, where each
 * index is a position in the parser's entries vector. Every query looks its entry up through at()
 * and returns an empty, zero or false result for an index out of range. Saving and small-file
 * reads first pass skipOnSave and dataInode, then stream the inode's data through the parser's
 * writeData or readData. entryFacts rereads the inode for its owner and creation time, except for
 * inodes another file now owns.
 */
#include "fs/ext/ExtTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

const ExtEntry* ExtTree::at(int64_t index) const {
  // A negative or past-the-end index yields null, which each caller turns into its neutral result.
  if (index < 0 || index >= static_cast<int64_t>(parser.entries.size())) return nullptr;
  return &parser.entries[static_cast<size_t>(index)];
}

bool ExtTree::isFolder(int64_t index) const {
  const ExtEntry* e = at(index);
  return e && e->isFolder();
}

bool ExtTree::isDeleted(int64_t index) const {
  const ExtEntry* e = at(index);
  // Placeholder entries (the root and the orphan folder) are never reported as deleted.
  return e && !e->placeholder && e->deleted;
}

bool ExtTree::isOrphan(int64_t index) const {
  const ExtEntry* e = at(index);
  return e && e->orphan;
}

std::string ExtTree::name(int64_t index) const {
  const ExtEntry* e = at(index);
  return e ? std::string(parser.nameOf(*e)) : std::string();
}

uint64_t ExtTree::size(int64_t index) {
  const ExtEntry* e = at(index);
  return e && !e->isFolder() ? e->size : 0;
}

std::vector<std::string> ExtTree::detailTexts(int64_t index) {
  const ExtEntry* e = at(index);
  // Four empty texts keep the same columns as extDetailTexts: ctime, atime, mtime and permissions.
  if (!e) return {"", "", "", ""};
  return extDetailTexts(*e);
}

void ExtTree::appendDetailTexts(int64_t index, std::string* line) {
  const ExtEntry* e = at(index);
  if (!e) {
    // Four tabs stand for the four empty columns, so the line's column count stays the same.
    line->append("\t\t\t\t");
    return;
  }
  appendExtDetailTexts(*e, line);
}

HostTimes ExtTree::hostTimes(int64_t index) {
  // The host keeps no creation time.
  HostTimes times;
  const ExtEntry* e = at(index);
  if (!e) return times;
  times.accessed = extHostTime(e->atime);
  times.modified = extHostTime(e->mtime);
  return times;
}

// The inode's number, type, mode bits and owner, and its four times (the
// creation time where large inodes keep one). A deleted name whose inode
// holds another file now shows only its number, marked as reallocated.
EntryFacts ExtTree::entryFacts(int64_t index) {
  EntryFacts f;
  const ExtEntry* e = at(index);
  // A placeholder shows as a folder with no inode facts.
  if (!e || e->placeholder) {
    f.type = 'd';
    return f;
  }
  switch (e->type()) {
    case kExtDirectory: f.type = 'd'; break;
    case kExtSymlink: f.type = 'l'; break;
    case kExtCharDevice: f.type = 'c'; break;
    case kExtBlockDevice: f.type = 'b'; break;
    case kExtFifo: f.type = 'p'; break;
    case kExtSocket: f.type = 's'; break;
    default: f.type = 'r'; break;
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  f.mode = e->mode & 07777;
  f.accessed = extHostTime(e->atime);
  f.modified = extHostTime(e->mtime);
  f.changed = extHostTime(e->ctime);
  f.reallocated = e->deleted && e->inodeReused;
  // Inode 0 comes from a deleted record whose inode was cleared, so there is no number to show.
  if (e->inode == 0) return f;
  f.address = std::to_string(e->inode);
  // Nothing of a reused inode is this name's: its mode bits and times were
  // cleared by the parse, and its owner is another file's.
  if (e->inodeReused) return f;
  ExtInode inode;
  if (!parser.readInode(e->inode, &inode)) return f;
  f.uid = inode.uid;
  f.gid = inode.gid;
  f.created = extHostTime(inode.crtime);
  return f;
}

bool ExtTree::skipOnSave(int64_t index) const {
  const ExtEntry* e = at(index);
  if (!e || e->isFolder()) return false;
  if (e->dataGone) return true;
  const uint16_t t = e->type();
  return t == kExtSymlink || t == kExtCharDevice || t == kExtBlockDevice || t == kExtFifo || t == kExtSocket;
}

bool ExtTree::dataInode(const ExtEntry& e, ExtInode* inode) {
  // Entries with no inode, a reused inode or zero size have no data to read.
  if (e.size == 0 || e.inode == 0 || e.inodeReused) return false;
  return parser.readInode(e.inode, inode);
}

bool ExtTree::saveEntry(int64_t index, const std::string& hostPath) {
  const ExtEntry* e = at(index);
  if (!e || e->isFolder() || skipOnSave(index)) return false;
  ExtInode inode;
  const bool hasData = dataInode(*e, &inode);
  // A nonempty file whose inode cannot be read is refused, so no empty file stands in for it.
  if (e->size > 0 && !hasData) return false;
  // O_EXCL and O_NOFOLLOW make the open fail if hostPath already exists or is a symlink.
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = !hasData || parser.writeData(inode, e->size, fd);
  // Times are set even when writing failed, and a failed close also fails the save.
  setHostTimes(fd, hostTimes(index));
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool ExtTree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const ExtEntry* e = at(index);
  // The size must be strictly below limit: with limit 4096, a file of 4096 bytes is refused.
  if (!e || e->isFolder() || skipOnSave(index) || e->size >= limit) return false;
  if (e->size == 0) return true;
  ExtInode inode;
  if (!dataInode(*e, &inode)) return false;
  const bool ok = parser.readData(inode, e->size, [&](const uint8_t* data, size_t n) {
    // Null data marks a hole, which reads as zeros.
    if (data) out->insert(out->end(), data, data + n);
    else out->resize(out->size() + n, 0);
    return true;
  });
  // Fails if the map was damaged or fewer bytes than the entry's size arrived.
  return ok && out->size() == e->size;
}

void ExtTree::rename(int64_t index, const std::string& name) {
  // Index 0, the root, is never renamed.
  if (index <= 0 || index >= static_cast<int64_t>(parser.entries.size())) return;
  parser.setName(parser.entries[static_cast<size_t>(index)], name);
}

}  // namespace qm
