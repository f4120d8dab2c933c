// What the result pages, saving and searching need of a parsed volume,
// whatever its file system: a tree of entries by index, their names, sizes,
// times and attributes, and a way to write one file out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

class readWriteInterface;

// A time for the host: seconds and nanoseconds since 1970 (UTC). valid is
// false when the image holds no usable time (zero, or out of range): the
// saved file's time is then left as the host sets it.
struct HostTime {
  bool valid = false;
  int64_t seconds = 0;
  int32_t nanos = 0;
};
struct HostTimes {
  HostTime accessed;
  HostTime modified;
};

// What a timeline tells of an entry beyond its name and size: its number
// on the volume, its kind and mode bits, its owner and all four times.
// A time the file system does not keep (FAT's change time) stays invalid.
struct EntryFacts {
  std::string address = "0";  // inode, MFT record, CNID or directory slot; "0" for none
  char type = 'r';             // 'r' file, 'd' folder, 'l' link, 'c', 'b', 'p', 's'
  uint16_t mode = 0777;        // the twelve permission bits (setuid, setgid, sticky, rwx)
  uint32_t uid = 0;
  uint32_t gid = 0;
  HostTime accessed, modified, changed, created;
  // A deleted name whose record now holds another file.
  bool reallocated = false;
};

// Sets the access and modification times of the open file or folder fd;
// an invalid time is left alone. False when the host refused.
bool setHostTimes(int fd, const HostTimes& times);

class RecoveredTree {
 public:
  virtual ~RecoveredTree() = default;
  // The volume's root folder, or -1 when the parse found none.
  virtual int64_t root() const = 0;
  // The entry's children, in order.
  virtual std::vector<int64_t> children(int64_t index) const = 0;
  virtual bool isFolder(int64_t index) const = 0;
  virtual bool isDeleted(int64_t index) const = 0;
  virtual bool isOrphan(int64_t index) const = 0;
  // The entry's name as UTF-8, as stored (it may hold any character).
  virtual std::string name(int64_t index) const = 0;
  // Size of the file's data in bytes.
  virtual uint64_t size(int64_t index) = 0;
  // Created, accessed and modified texts, and the attribute text.
  virtual std::vector<std::string> detailTexts(int64_t index) = 0;
  // The same four texts appended to line, each after a tab (a list row
  // puts them together this way, without a vector of strings per row).
  virtual void appendDetailTexts(int64_t index, std::string* line) {
    std::vector<std::string> texts = detailTexts(index);
    texts.resize(4);
    for (const std::string& text : texts) {
      *line += '\t';
      *line += text;
    }
  }
  // The entry's access and modification times for the host (files and
  // folders); saving sets them with setHostTimes.
  virtual HostTimes hostTimes(int64_t) { return {}; }
  // Number, mode, owner and times for a timeline; by default a file or
  // folder open to all with the host times.
  virtual EntryFacts entryFacts(int64_t index) {
    EntryFacts facts;
    facts.type = isFolder(index) ? 'd' : 'r';
    const HostTimes t = hostTimes(index);
    facts.accessed = t.accessed;
    facts.modified = t.modified;
    return facts;
  }
  // Whether saving skips this file (as with NTFS's $BadClus).
  virtual bool skipOnSave(int64_t) const { return false; }
  // Writes the file's data to hostPath, a new file, and sets its times.
  // False when the file could not be created or written in full.
  virtual bool saveEntry(int64_t index, const std::string& hostPath) = 0;
  // The image reader saveEntry reads through (its lastError tells why a
  // read failed); null when unknown.
  virtual readWriteInterface* imageReader() const { return nullptr; }
  // The data of a small file: false when it is limit bytes or longer or
  // cannot be read.
  virtual bool readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) = 0;
  // Gives the entry another name (UTF-8), as the recycle bin's records tell it.
  virtual void rename(int64_t index, const std::string& name) = 0;
};

}  // namespace qm
