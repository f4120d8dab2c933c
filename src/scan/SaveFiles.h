// Saving recovered files: a folder with everything below it, or one file,
// written below an output folder of the host.
//
// Names come from the image and are kept as stored, blanks at either end
// included; only what the host cannot hold is replaced ("/", NUL, ".", ".."
// and empty names, names over 255 bytes), and that is reported. Two entries of one
// folder with the same name get distinct names, and nothing is ever written
// outside the output folder or through a link found there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/Sinks.h"
#include "scan/RecoveredTree.h"

namespace qm {

struct SaveResult {
  uint64_t saved = 0;
  uint64_t failed = 0;   // files that could not be written in full
  uint64_t skipped = 0;  // files left out on purpose
  bool stopped = false;
  std::string lastPath;  // the host path of the last file written
  // The files that could not be written (the first 100,000). Such a file is
  // not left to pass for a recovered one: an empty one is removed, a partial
  // one keeps what was written but not the volume's times.
  std::vector<std::string> failedPaths;
  // Why some of them failed, where it is known (the first 100): the path as
  // in failedPaths and the text, as "The saving location cannot hold a file
  // of N bytes".
  std::vector<std::pair<std::string, std::string>> failedWhy;
  // Names the host cannot hold as stored ("/" or NUL in them, "." or "..",
  // empty, longer than 255 bytes): how many, and the first of them as the
  // stored name and the path the entry was saved at.
  uint64_t renamed = 0;
  std::vector<std::pair<std::string, std::string>> renamedPaths;
};

// Files below folder (every level), as the save counts them.
uint64_t countFiles(RecoveredTree& tree, int64_t folder);

// A host-safe file name for name; index makes empty and dot names distinct.
std::string safeName(const std::string& name, int64_t index);

class SaveFiles {
 public:
  SaveFiles(RecoveredTree& entries, ProgressSink& progress) : tree(entries), sink(progress) {}

  // Set by Stop; the walk ends at the next entry. Cleared by every save.
  std::atomic<bool> stopPressed{false};
  // The second status line: "File size: N kb" while a file is written.
  std::function<void(const std::string&)> detail;

  // Writes the folder's files and subfolders below outputFolder.
  SaveResult saveFolder(int64_t folder, const std::string& outputFolder);
  // Writes one file into outputFolder.
  SaveResult saveFile(int64_t file, const std::string& outputFolder);

 private:
  void walk(int64_t folder, const std::string& path, SaveResult* result, uint64_t* counter);
  // shown: the folder as the user knows it, when folder is a handle's path.
  bool writeFile(int64_t file, const std::string& folder, SaveResult* result, const std::string& shown = "");
  void noteRenamed(const std::string& stored, const std::string& known, SaveResult* result);
  // A name in folder that no existing file or link has: name, "name (2)", ...
  static std::string freePath(const std::string& folder, const std::string& name);

  RecoveredTree& tree;
  ProgressSink& sink;
};

}  // namespace qm
