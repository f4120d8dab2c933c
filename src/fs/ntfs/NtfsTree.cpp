/*
 * Presents the ntfs parser's entries to tree views and to saving. An index is a position in
 * parser.entries and is checked through at before use. Sizes and times come from what parseRecord
 * stored on the entry, and otherwise from reading the record again through the parser; the orphan
 * folder has neither. Saving and small reads get the unnamed data stream with dataOf and stream it
 * through readData.
 */
#include "fs/ntfs/NtfsTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/Unicode.h"
#include "common/WriteAll.h"
#include "fs/EntryTexts.h"

namespace qm {

const NtfsEntry* NtfsTree::at(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(parser.entries.size())) return nullptr;
  return &parser.entries[static_cast<size_t>(index)];
}

bool NtfsTree::isFolder(int64_t index) const {
  const NtfsEntry* e = at(index);
  return e && e->isDirectory();
}

bool NtfsTree::isDeleted(int64_t index) const {
  const NtfsEntry* e = at(index);
  return e && e->deleted();
}

bool NtfsTree::isOrphan(int64_t index) const {
  const NtfsEntry* e = at(index);
  return e && e->orphan;
}

uint64_t NtfsTree::size(int64_t index) {
  // The orphan folder is an entry made by the parser with no record behind it, so it has no size.
  if (!at(index) || isFolder(index) || index == parser.orphanIndex) return 0;
  // dataSize is the one parseRecord took from the first unnamed $DATA starting at VCN 0. Without
  // it, the record is read again.
  if (at(index)->dataSizeKnown) return at(index)->dataSize;
  ntfs::DataStream data;
  return parser.dataOf(index, &data) ? data.realSize : 0;
}

std::vector<std::string> NtfsTree::detailTexts(int64_t index) {
  nt::StandardInformation si;
  if (index == parser.orphanIndex || !at(index)) return {"", "", "", ""};
  if (at(index)->hasTimes) si = at(index)->times;
  else if (!parser.standardInformation(index, &si)) return {"", "", "", ""};
  return {fileTimeText(si.created), fileTimeText(si.accessed), fileTimeText(si.modified),
          ntfsAttributeText(si.attributes)};
}

HostTimes NtfsTree::hostTimes(int64_t index) {
  HostTimes times;
  const NtfsEntry* e = at(index);
  if (!e || index == parser.orphanIndex) return times;
  nt::StandardInformation si;
  if (e->hasTimes) si = e->times;
  else if (!parser.standardInformation(index, &si)) return times;
  times.accessed.valid = fileTimeToUnix(si.accessed, &times.accessed.seconds, &times.accessed.nanos);
  times.modified.valid = fileTimeToUnix(si.modified, &times.modified.seconds, &times.modified.nanos);
  return times;
}

// The MFT record's number (a hard link's is its record's), the read-only
// attribute as missing write letters, and all four $STANDARD_INFORMATION
// times (the record's change time as the change time).
EntryFacts NtfsTree::entryFacts(int64_t index) {
  EntryFacts f;
  const NtfsEntry* e = at(index);
  if (!e || index == parser.orphanIndex) {
    f.type = 'd';
    return f;
  }
  // A hard-link entry is a copy whose linkOf names its record's entry, so the address shown is
  // that record's number.
  const NtfsEntry* record = e->linkOf >= 0 && at(e->linkOf) ? at(e->linkOf) : e;
  if (record->recordNumber >= 0) f.address = std::to_string(record->recordNumber);
  f.type = isFolder(index) ? 'd' : 'r';
  nt::StandardInformation si;
  if (e->hasTimes) si = e->times;
  else if (!parser.standardInformation(index, &si)) return f;
  // Bit 0x01 is the read-only attribute. Without it, mode keeps EntryFacts' default.
  if (si.attributes & 0x01) f.mode = 0555;
  auto time = [](uint64_t fileTime, HostTime* t) { t->valid = fileTimeToUnix(fileTime, &t->seconds, &t->nanos); };
  time(si.accessed, &f.accessed);
  time(si.modified, &f.modified);
  time(si.mftChanged, &f.changed);
  time(si.created, &f.created);
  return f;
}

bool NtfsTree::saveEntry(int64_t index, const std::string& hostPath) {
  if (!at(index) || isFolder(index)) return false;
  // O_EXCL and O_NOFOLLOW make the save fail on an existing file or a symbolic link at hostPath,
  // rather than write through it.
  const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ntfs::DataStream data;
  bool ok = true;
  // When dataOf finds no stream, the file is still created empty and given its times, and the save
  // reports success.
  if (parser.dataOf(index, &data)) {
    // Runs of zeros (holes of sparse files, unwritten tails) stay holes in
    // the saved file; its length is set at the end.
    uint64_t length = 0;
    auto skip = [fd, &length](uint64_t n) {
      // The guard keeps length within off_t before it is used as a seek target.
      if (n > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - length) return false;
      length += n;
      return ::lseek(fd, static_cast<off_t>(length), SEEK_SET) >= 0;
    };
    ok = parser.readData(
        data,
        [fd, &length, &skip](const uint8_t* p, size_t n) {
          // Comparing p with p + 1 checks that every byte equals p[0], which is 0. Pieces under
          // 4096 bytes are written even when they are all zeros.
          if (n >= 4096 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0) return skip(n);
          if (n > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - length) return false;
          length += n;
          return writeAll(fd, p, n);
        },
        skip);
    // ftruncate gives the file its full length, including a trailing hole, which lseek alone does
    // not extend.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) ok = false;
  }
  // The file's times as $STANDARD_INFORMATION gives them (a missing or
  // unusable time is left as the host set it); the host keeps no creation
  // time.
  setHostTimes(fd, hostTimes(index));
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool NtfsTree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  if (!at(index) || isFolder(index)) return false;
  ntfs::DataStream data;
  // With no stream the result is an empty file, accepted only when limit > 0.
  if (!parser.dataOf(index, &data)) return limit > 0;  // no data: an empty file
  // A file must be strictly smaller than limit; realSize equal to limit is refused.
  if (data.realSize >= limit) return false;
  return parser.readData(data, [out](const uint8_t* p, size_t n) {
    out->insert(out->end(), p, p + n);
    return true;
  });
}

void NtfsTree::rename(int64_t index, const std::string& name) {
  if (!at(index)) return;
  NtfsEntry& e = parser.entries[static_cast<size_t>(index)];
  // Only the in-memory name changes; nothing is written to the image.
  e.name = utf16FromUtf8(name);
  e.hasName = true;
}

}  // namespace qm
