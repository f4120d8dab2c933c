#include "scan/SaveFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <cinttypes>
#include <cstring>

#include "common/Text.h"
#include "common/WriteAll.h"

namespace qm {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isRealFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The output folder the user chose may be reached through a link; what is
// created below it never is.
bool isOutputFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr size_t kMaxNameBytes = 255;
// Failed files named in a result; more are only counted.
constexpr size_t kMaxNamedFailures = 100000;

// A file that could not be written in full must not pass for a recovered
// one: left empty it goes; with part of its data it stays (that part may be
// worth having) but carries the time of the save, not the volume's.
void disownFailedFile(const std::string& path, uint64_t expectedSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (st.st_size == 0 && expectedSize > 0) {
      ::unlink(path.c_str());
    } else {
      const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ::futimens(fd, now);
    }
  }
  ::close(fd);
}

// Whether the host can make a file of bytes at path, which is free: a file
// below 4 GiB always fits; a longer one is tried on a file made there (as
// a hole: nothing is written) and removed. A file system or an off_t that
// cannot hold it is found before anything of the file is written.
bool hostHolds(const std::string& path, uint64_t bytes) {
  if (bytes < (uint64_t{1} << 32)) return true;
  if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // the save itself fails then, and is counted
  const int err = setFileLength(fd, bytes);
  ::close(fd);
  ::unlink(path.c_str());
  return err != EFBIG;
}

// The first bytes of a UTF-8 name, at most limit, not splitting a character.
std::string cutName(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace

uint64_t countFiles(RecoveredTree& tree, int64_t folder) {
  uint64_t count = 0;
  std::vector<int64_t> pending = {folder};
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28)) {
    const int64_t at = pending.back();
    pending.pop_back();
    for (int64_t c : tree.children(at)) {
      if (tree.isFolder(c)) pending.push_back(c);
      else ++count;
    }
  }
  return count;
}

std::string safeName(const std::string& name, int64_t index) {
  // The name as stored, blanks at either end included; only what the host
  // cannot hold in a name is replaced.
  std::string out;
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.empty() || out == "." || out == "..") out = "_entry_" + std::to_string(index);
  // A name longer than the host allows (255 bytes) is cut at a character
  // boundary, with the entry's number to keep it apart from others.
  if (out.size() > kMaxNameBytes) out = cutName(out, kMaxNameBytes - 16) + "_" + std::to_string(index);
  return out;
}

std::string SaveFiles::freePath(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int k = 2; exists(path) && k < 100000; ++k) {
    const std::string number = " (" + std::to_string(k) + ")";
    // The number goes in even when the name is as long as the host allows.
    const size_t room = kMaxNameBytes > number.size() + ext.size() ? kMaxNameBytes - number.size() - ext.size() : 1;
    path = folder + "/" + cutName(stem, room) + number + cutName(ext, kMaxNameBytes - 1 - number.size());
  }
  return path;
}

void SaveFiles::noteRenamed(const std::string& stored, const std::string& known, SaveResult* result) {
  ++result->renamed;
  if (result->renamedPaths.size() < 100) result->renamedPaths.emplace_back(stored, known);
}

bool SaveFiles::writeFile(int64_t file, const std::string& folder, SaveResult* result, const std::string& shown) {
  const std::string stored = tree.name(file);
  const std::string given = safeName(stored, file);
  const std::string path = freePath(folder, given);
  // The path the user knows: the folder as shown and the name given.
  const std::string known = shown.empty() ? path : shown + path.substr(folder.size());
  if (given != stored) {
    noteRenamed(stored, known, result);
    sink.status("saving File  " + known + "  (the name \"" + printableText(stored) +
                "\" cannot be used on this system)");
  } else if (path != folder + "/" + given) {
    // Two entries of one name (a deleted file beside a live one, files of
    // lost folders), or a file already in the output folder.
    noteRenamed(stored, known, result);
    sink.status("saving File  " + known + "  (\"" + printableText(stored) + "\" is there already)");
  } else {
    sink.status("saving File  " + known);
  }
  if (detail) detail(formatText("File size: %" PRIu64 " kb", tree.size(file) / 1024));
  const uint64_t bytes = tree.size(file);
  if (tree.skipOnSave(file)) {
    ++result->skipped;
  } else if (!hostHolds(path, bytes)) {
    // Refused before anything is written, and said with the file's name.
    const std::string why = cannotHoldText(bytes);
    sink.status(why + ": " + known);
    ++result->failed;
    if (result->failedPaths.size() < kMaxNamedFailures) result->failedPaths.push_back(known);
    if (result->failedWhy.size() < 100) result->failedWhy.emplace_back(known, why);
  } else if (tree.saveEntry(file, path)) {
    ++result->saved;
    result->lastPath = known;
  } else {
    ++result->failed;
    if (result->failedPaths.size() < kMaxNamedFailures) result->failedPaths.push_back(known);
    disownFailedFile(path, bytes);
  }
  if (detail) detail("");
  return true;
}

void SaveFiles::walk(int64_t folder, const std::string& path, SaveResult* result, uint64_t* counter) {
  // Depth-first with an explicit stack, so a deep or looping tree cannot
  // exhaust the program's stack. A folder whose path grows too long for the
  // host (4096 bytes) is reached through an open handle of its own:
  // "/proc/self/fd/N" stands for it in every call.
  struct Handle {
    int fd = -1;
    ~Handle() {
      if (fd >= 0) ::close(fd);
    }
  };
  struct Frame {
    int64_t folder;
    std::string path;   // as the user knows it
    std::string host;   // as the calls reach it
    std::shared_ptr<Handle> handle;
    bool ownHandle = false;  // host is handle's own path
    bool finish = false;     // everything below the folder is written: set its times
  };
  std::vector<Frame> pending = {{folder, path, path, nullptr}};
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28)) {
    Frame f = std::move(pending.back());
    pending.pop_back();
    if (f.finish) {
      // Set last: writing the folder's entries changed its times.
      const HostTimes times = tree.hostTimes(f.folder);
      if (!times.accessed.valid && !times.modified.valid) continue;
      if (f.ownHandle) {
        setHostTimes(f.handle->fd, times);
      } else {
        const int fd = ::open(f.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          setHostTimes(fd, times);
          ::close(fd);
        }
      }
      continue;
    }
    std::vector<Frame> subfolders;
    // Live entries first: a deleted entry of the same name never takes the
    // name from a live one; it gets a numbered name of its own.
    std::vector<int64_t> children = tree.children(f.folder);
    std::stable_partition(children.begin(), children.end(), [&](int64_t c) { return !tree.isDeleted(c); });
    for (int64_t c : children) {
      if (stopPressed) {
        result->stopped = true;
        return;
      }
      sink.progressPos(*counter);
      if (tree.isFolder(c)) {
        const std::string name = tree.name(c);
        if (name == ".") continue;
        const std::string given = safeName(name, c);
        std::string sub = f.host + "/" + given;
        // An existing folder is used as it is, unless this one is deleted (it
        // is not the same folder); a file or a link of that name makes the
        // folder take another name.
        if (tree.isDeleted(c) && exists(sub)) sub = freePath(f.host, given);
        if (!isRealFolder(sub)) {
          if (exists(sub)) sub = freePath(f.host, given);
          if (::mkdir(sub.c_str(), 0755) != 0 && !isRealFolder(sub)) {
            const uint64_t lost = countFiles(tree, c);
            result->failed += lost;
            if (lost > 0 && result->failedPaths.size() < kMaxNamedFailures) result->failedPaths.push_back(f.path + sub.substr(f.host.size()) + "/");
            continue;
          }
        }
        // The folder is reached through its parent's handle, if it has one.
        Frame next{c, f.path + sub.substr(f.host.size()), sub, f.handle};
        if (given != name || sub != f.host + "/" + given) noteRenamed(name, next.path + "/", result);
        if (sub.size() > 3000) {
          auto handle = std::make_shared<Handle>();
          handle->fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (handle->fd >= 0) {
            next.host = "/proc/self/fd/" + std::to_string(handle->fd);
            next.handle = std::move(handle);
            next.ownHandle = true;
          }
        }
        subfolders.push_back(std::move(next));
      } else {
        ++*counter;
        writeFile(c, f.host, result, f.path);
      }
    }
    // Each subfolder's times are set once everything below it is written:
    // its finishing frame lies under its own frame on the stack.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      Frame done = *it;
      done.finish = true;
      pending.push_back(std::move(done));
      pending.push_back(std::move(*it));
    }
  }
}

SaveResult SaveFiles::saveFolder(int64_t folder, const std::string& outputFolder) {
  stopPressed = false;
  SaveResult result;
  const uint64_t count = countFiles(tree, folder);
  sink.progressRange(0, count);
  uint64_t counter = 0;
  if (!isOutputFolder(outputFolder)) {
    result.failed = count;
    return result;
  }
  walk(folder, outputFolder, &result, &counter);
  sink.progressPos(count);
  return result;
}

SaveResult SaveFiles::saveFile(int64_t file, const std::string& outputFolder) {
  stopPressed = false;
  SaveResult result;
  if (!isOutputFolder(outputFolder)) {
    result.failed = 1;
    return result;
  }
  writeFile(file, outputFolder, &result);
  return result;
}

}  // namespace qm
