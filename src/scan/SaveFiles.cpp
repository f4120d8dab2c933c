#include "scan/SaveFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/Text.h"
#include "common/WriteAll.h"
#include "image/readWriteInterface.h"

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

// Whether the open file fd holds a byte that is not zero: the zeros a save
// writes where the image could not be read are not data. Holes are passed
// without reading them.
bool holdsData(int fd, uint64_t size) {
  std::vector<uint8_t> chunk(1 << 16);
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno != ENXIO;  // ENXIO: only a hole is left; else unknown, kept
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < data) hole = static_cast<off_t>(size);
    for (at = data; at < hole;) {
      const ssize_t got = ::pread(fd, chunk.data(), std::min<uint64_t>(chunk.size(), static_cast<uint64_t>(hole - at)), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return true;  // cannot tell: kept
      if (std::any_of(chunk.begin(), chunk.begin() + got, [](uint8_t b) { return b != 0; })) return true;
      at += got;
    }
  }
  return false;
}

// A file that could not be written in full must not pass for a recovered
// one: when nothing of its data was written (it is empty, or holds only the
// zeros put where the image could not be read) it goes; with part of its
// data it stays (that part may be worth having) but carries the time of the
// save, not the volume's. True when the file was removed.
bool disownFailedFile(const std::string& path, uint64_t expectedSize) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (expectedSize > 0 && !holdsData(fd, static_cast<uint64_t>(st.st_size))) {
      removed = ::unlink(path.c_str()) == 0;
    } else {
      const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
      ::futimens(fd, now);
    }
  }
  ::close(fd);
  return removed;
}

// Why saveEntry failed: what the image reader met, else the host's error;
// empty when neither tells.
std::string saveFailureText(readWriteInterface* reader, int err) {
  if (reader && !reader->lastError().empty()) return reader->lastError();
  if (err != 0) return std::strerror(err);
  return std::string();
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

namespace {

// Calls file for each file below folder (every level), as the save walks
// them; a looping tree ends after 2^28 folders.
template <typename F>
void forEachFileBelow(RecoveredTree& tree, int64_t folder, F&& file) {
  std::vector<int64_t> pending = {folder};
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28)) {
    const int64_t at = pending.back();
    pending.pop_back();
    for (int64_t c : tree.children(at)) {
      if (tree.isFolder(c)) pending.push_back(c);
      else file(c);
    }
  }
}

}  // namespace

uint64_t countFiles(RecoveredTree& tree, int64_t folder) {
  uint64_t count = 0;
  forEachFileBelow(tree, folder, [&](int64_t) { ++count; });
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

namespace {

// The parent of each entry the root reaches, looked for until every wanted
// entry is found; the root's parent is -1. Each entry is taken once, so a
// looping tree ends.
std::unordered_map<int64_t, int64_t> parentsOf(RecoveredTree& tree, const std::vector<int64_t>& wanted) {
  std::unordered_map<int64_t, int64_t> parent;
  const int64_t root = tree.root();
  if (root < 0) return parent;
  std::unordered_set<int64_t> missing(wanted.begin(), wanted.end());
  missing.erase(root);
  parent[root] = -1;
  std::vector<int64_t> pending = {root};
  size_t visits = 0;
  while (!pending.empty() && !missing.empty() && visits++ < (size_t{1} << 28)) {
    const int64_t at = pending.back();
    pending.pop_back();
    for (int64_t c : tree.children(at)) {
      if (!parent.emplace(c, at).second) continue;
      missing.erase(c);
      if (tree.isFolder(c)) pending.push_back(c);
    }
  }
  return parent;
}

uint64_t addSaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Adds what saving entry writes to the plan's totals: the file, or the
// files below the folder, as countFiles counts them.
void addTotals(RecoveredTree& tree, int64_t entry, bool folder, SavePlan* plan) {
  const auto addFile = [&](int64_t file) {
    ++plan->files;
    if (!tree.skipOnSave(file)) plan->bytes = addSaturated(plan->bytes, tree.size(file));
  };
  if (folder) forEachFileBelow(tree, entry, addFile);
  else addFile(entry);
}

// The plan for the chosen entries, each in its folders below the root when
// keepFolders is set, else right in the output folder.
SavePlan makePlan(RecoveredTree& tree, const std::vector<int64_t>& chosen, bool keepFolders) {
  SavePlan plan;
  const int64_t root = tree.root();
  std::vector<int64_t> entries;
  std::unordered_set<int64_t> seen;
  for (int64_t e : chosen)
    if (e >= 0 && seen.insert(e).second) entries.push_back(e);
  const std::unordered_map<int64_t, int64_t> parent = parentsOf(tree, entries);
  std::vector<SavePlan::Target> live, deleted;
  for (int64_t e : entries) {
    SavePlan::Target t;
    t.entry = e;
    bool below = false;
    bool anyDeleted = tree.isDeleted(e);
    // The folders from the entry's parent up to the root (not included);
    // an entry whose folders the root does not reach has none.
    auto up = parent.find(e);
    for (size_t steps = 0; up != parent.end() && up->second >= 0 && up->second != root && steps <= parent.size();
         ++steps) {
      const int64_t p = up->second;
      if (seen.count(p) != 0) {
        below = true;
        break;
      }
      t.folders.push_back(p);
      anyDeleted = anyDeleted || tree.isDeleted(p);
      up = parent.find(p);
    }
    // The root goes with nothing else: everything lies below it.
    if (below || (e != root && seen.count(root) != 0)) continue;
    std::reverse(t.folders.begin(), t.folders.end());
    if (!keepFolders) t.folders.clear();
    addTotals(tree, e, e == root || tree.isFolder(e), &plan);
    // Live entries first: a deleted entry never takes the name of a live
    // one; it gets a numbered name of its own.
    (anyDeleted ? deleted : live).push_back(std::move(t));
  }
  plan.targets = std::move(live);
  for (SavePlan::Target& t : deleted) plan.targets.push_back(std::move(t));
  return plan;
}

}  // namespace

SavePlan planChosen(RecoveredTree& tree, const std::vector<int64_t>& chosen) { return makePlan(tree, chosen, false); }

SavePlan planTicked(RecoveredTree& tree, const std::vector<int64_t>& ticked) { return makePlan(tree, ticked, true); }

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
    if (result->failedWhy.size() < kMaxNamedFailures) result->failedWhy.emplace_back(known, why);
  } else {
    readWriteInterface* reader = tree.imageReader();
    if (reader) reader->clearError();
    errno = 0;
    if (tree.saveEntry(file, path)) {
      ++result->saved;
      result->lastPath = known;
    } else {
      std::string why = saveFailureText(reader, errno);
      ++result->failed;
      const bool removed = disownFailedFile(path, bytes);
      if (why.empty())
        why = removed ? "none of its data could be read" : "its data could not be read from the volume";
      if (removed) why += "; no file was left";
      else if (bytes > 0 && exists(path)) why += "; what could be read was kept";
      if (result->failedPaths.size() < kMaxNamedFailures) {
        result->failedPaths.push_back(known);
        result->failedWhy.emplace_back(known, why);
      }
      sink.status(why + ": " + known);
    }
  }
  if (detail) detail("");
  return true;
}

// An open folder that stands for its path when the path grows too long for
// the host (4096 bytes): "/proc/self/fd/N" reaches it in every call.
struct SaveFiles::Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

struct SaveFiles::Frame {
  int64_t folder = -1;
  std::string path;  // as the user knows it
  std::string host;  // as the calls reach it
  std::shared_ptr<Handle> handle;
  bool ownHandle = false;  // host is handle's own path
  bool finish = false;     // everything below the folder is written: set its times
};

bool SaveFiles::enterFolder(const Frame& f, int64_t c, SaveResult* result, Frame* made) {
  const std::string name = tree.name(c);
  const std::string given = safeName(name, c);
  std::string sub = f.host + "/" + given;
  // An existing folder is used as it is, unless this one is deleted (it
  // is not the same folder); a file or a link of that name makes the
  // folder take another name.
  if (tree.isDeleted(c) && exists(sub)) sub = freePath(f.host, given);
  if (!isRealFolder(sub)) {
    if (exists(sub)) sub = freePath(f.host, given);
    if (::mkdir(sub.c_str(), 0755) != 0 && !isRealFolder(sub)) {
      made->path = f.path + sub.substr(f.host.size()) + "/";
      return false;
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
  *made = std::move(next);
  return true;
}

void SaveFiles::noteLost(uint64_t files, const std::string& folder, SaveResult* result) {
  result->failed += files;
  if (files > 0 && result->failedPaths.size() < kMaxNamedFailures) {
    result->failedPaths.push_back(folder);
    result->failedWhy.emplace_back(folder, "the folder cannot be made");
  }
}

void SaveFiles::setFolderTimes(const Frame& f) {
  const HostTimes times = tree.hostTimes(f.folder);
  if (!times.accessed.valid && !times.modified.valid) return;
  if (f.ownHandle) {
    setHostTimes(f.handle->fd, times);
    return;
  }
  const int fd = ::open(f.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    setHostTimes(fd, times);
    ::close(fd);
  }
}

void SaveFiles::walk(const Frame& start, SaveResult* result, uint64_t* counter) {
  // Depth-first with an explicit stack, so a deep or looping tree cannot
  // exhaust the program's stack.
  std::vector<Frame> pending = {start};
  pending.back().finish = false;
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28)) {
    Frame f = std::move(pending.back());
    pending.pop_back();
    if (f.finish) {
      // Set last: writing the folder's entries changed its times.
      setFolderTimes(f);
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
        if (tree.name(c) == ".") continue;
        Frame next;
        if (!enterFolder(f, c, result, &next)) {
          noteLost(countFiles(tree, c), next.path, result);
          continue;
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
  Frame top;
  top.folder = folder;
  top.path = top.host = outputFolder;
  walk(top, &result, &counter);
  // A stopped save shows how far it came.
  sink.progressPos(result.stopped ? counter : count);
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

SaveResult SaveFiles::save(const SavePlan& plan, const std::string& outputFolder) {
  SaveResult result;
  sink.progressRange(0, plan.files);
  if (!isOutputFolder(outputFolder)) {
    result.failed = plan.files;
    return result;
  }
  uint64_t counter = 0;
  Frame top;
  top.folder = tree.root();
  top.path = top.host = outputFolder;
  std::map<int64_t, Frame> made;  // the plan's folders on the host, by entry
  std::set<std::string> taken;    // their host paths: two entries never share one
  std::vector<Frame> timed;       // folders whose times are set at the end
  // The host folder of the folder entry inside parent, made for this save.
  const auto enter = [&](const Frame& parent, int64_t folder, Frame* next) {
    if (!enterFolder(parent, folder, &result, next)) return false;
    if (!taken.insert(next->host).second) {
      // Another entry of this save has that folder: this one gets its own.
      const std::string name = safeName(tree.name(folder), folder);
      const std::string sub = freePath(parent.host, name);
      if (::mkdir(sub.c_str(), 0755) != 0) {
        next->path = parent.path + sub.substr(parent.host.size()) + "/";
        return false;
      }
      *next = Frame{folder, parent.path + sub.substr(parent.host.size()), sub, parent.handle};
      noteRenamed(tree.name(folder), next->path + "/", &result);
      taken.insert(sub);
    }
    timed.push_back(*next);
    return true;
  };
  for (const SavePlan::Target& t : plan.targets) {
    if (stopPressed) {
      result.stopped = true;
      break;
    }
    const bool folder = t.entry == tree.root() || tree.isFolder(t.entry);
    const auto lost = [&] { return folder ? countFiles(tree, t.entry) : uint64_t{1}; };
    Frame at = top;
    bool reached = true;
    for (int64_t f : t.folders) {
      auto it = made.find(f);
      if (it == made.end()) {
        Frame next;
        if (!enter(at, f, &next)) {
          noteLost(lost(), next.path, &result);
          reached = false;
          break;
        }
        it = made.emplace(f, std::move(next)).first;
      }
      at = it->second;
    }
    if (!reached) continue;
    if (!folder) {
      sink.progressPos(counter);
      ++counter;
      writeFile(t.entry, at.host, &result, at.path);
      continue;
    }
    if (t.entry != tree.root()) {
      Frame next;
      if (!enter(at, t.entry, &next)) {
        noteLost(lost(), next.path, &result);
        continue;
      }
      at = std::move(next);
    }
    at.folder = t.entry;
    walk(at, &result, &counter);
    if (result.stopped) break;
  }
  // The folders made here get their times once everything is written,
  // the innermost first.
  for (auto it = timed.rbegin(); it != timed.rend(); ++it) setFolderTimes(*it);
  sink.progressPos(result.stopped ? counter : plan.files);
  return result;
}

}  // namespace qm
