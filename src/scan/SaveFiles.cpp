#include "scan/SaveFiles.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstring>

#include "common/Text.h"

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
  std::string out;
  for (char c : name) out += (c == '/' || c == '\0') ? '_' : c;
  // White space at either end is not kept.
  const size_t first = out.find_first_not_of(" \t");
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(" \t") - first + 1);
  if (out.empty() || out == "." || out == "..") out = "_entry_" + std::to_string(index);
  // Long names are cut at a character boundary, leaving room for a number.
  if (out.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "_" + std::to_string(index);
  }
  return out;
}

std::string SaveFiles::freePath(const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int k = 2; exists(path) && k < 100000; ++k) path = folder + "/" + stem + " (" + std::to_string(k) + ")" + ext;
  return path;
}

bool SaveFiles::writeFile(int64_t file, const std::string& folder, SaveResult* result) {
  const std::string path = freePath(folder, safeName(tree.name(file), file));
  sink.status("saving File  " + path);
  if (detail) detail(formatText("File size: %" PRIu64 " kb", tree.size(file) / 1024));
  if (tree.skipOnSave(file)) {
    ++result->skipped;
  } else if (tree.saveEntry(file, path)) {
    ++result->saved;
    result->lastPath = path;
  } else {
    ++result->failed;
  }
  if (detail) detail("");
  return true;
}

void SaveFiles::walk(int64_t folder, const std::string& path, SaveResult* result, uint64_t* counter) {
  // Depth-first with an explicit stack, so a deep or looping tree cannot
  // exhaust the program's stack.
  struct Frame {
    int64_t folder;
    std::string path;
  };
  std::vector<Frame> pending = {{folder, path}};
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28)) {
    Frame f = std::move(pending.back());
    pending.pop_back();
    std::vector<Frame> subfolders;
    for (int64_t c : tree.children(f.folder)) {
      if (stopPressed) {
        result->stopped = true;
        return;
      }
      sink.progressPos(*counter);
      if (tree.isFolder(c)) {
        const std::string name = tree.name(c);
        if (name == ".") continue;
        std::string sub = f.path + "/" + safeName(name, c);
        // An existing folder is used as it is; a file or a link of that name
        // makes the folder take another name.
        if (!isRealFolder(sub)) {
          if (exists(sub)) sub = freePath(f.path, safeName(name, c));
          if (::mkdir(sub.c_str(), 0755) != 0 && !isRealFolder(sub)) {
            result->failed += countFiles(tree, c);
            continue;
          }
        }
        subfolders.push_back({c, sub});
      } else {
        ++*counter;
        writeFile(c, f.path, result);
      }
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(std::move(*it));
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
