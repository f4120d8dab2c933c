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
  // not left to pass for a recovered one: one that holds nothing of its data
  // (empty, or only the zeros put where the image could not be read) is
  // removed, a partial one keeps what was written but not the volume's times.
  std::vector<std::string> failedPaths;
  // Why they failed, as far as they are named: the path as in failedPaths
  // and the text, as "The saving location cannot hold a file of N bytes".
  std::vector<std::pair<std::string, std::string>> failedWhy;
  // Names the host cannot hold as stored ("/" or NUL in them, "." or "..",
  // empty, longer than 255 bytes): how many, and the first of them as the
  // stored name and the path the entry was saved at.
  uint64_t renamed = 0;
  std::vector<std::pair<std::string, std::string>> renamedPaths;
};

// Files below folder (every level), as the save counts them.
uint64_t countFiles(RecoveredTree& tree, int64_t folder);

// What a save writes and where, below the output folder: each target is a
// file, or a folder with everything below it, written inside the host
// folders of `folders` (entries, outermost first, each created under its
// own name). A folder target is created under its own name too, except the
// volume's root, whose entries go straight into the output folder: "ROOT"
// is the program's name for the volume, not a folder on it.
struct SavePlan {
  struct Target {
    int64_t entry = -1;
    std::vector<int64_t> folders;
  };
  std::vector<Target> targets;
  uint64_t files = 0;  // files to write, as countFiles counts them
  uint64_t bytes = 0;  // their sizes together (files the save leaves out not counted)
};

// The entries the user chose, each by itself: a folder under its own name,
// a file by its name, both right in the output folder; the root as its
// contents. An entry that lies below another chosen one goes with it.
SavePlan planChosen(RecoveredTree& tree, const std::vector<int64_t>& chosen);
// The ticked entries: each kept in the folders it lies in below the root
// (Docs/report1.txt, Music/a.bin), a ticked folder with everything below
// it. An entry below a ticked folder goes with that folder; an entry the
// root does not reach goes right in the output folder.
SavePlan planTicked(RecoveredTree& tree, const std::vector<int64_t>& ticked);

// A host-safe file name for name; index makes empty and dot names distinct.
std::string safeName(const std::string& name, int64_t index);

class SaveFiles {
 public:
  SaveFiles(RecoveredTree& entries, ProgressSink& progress) : tree(entries), sink(progress) {}

  // Set by Stop; the walk ends at the next entry. Cleared by saveFolder and
  // saveFile; save keeps a stop that came before it started.
  std::atomic<bool> stopPressed{false};
  // The second status line: "File size: N kb" while a file is written.
  std::function<void(const std::string&)> detail;

  // Writes the folder's files and subfolders below outputFolder.
  SaveResult saveFolder(int64_t folder, const std::string& outputFolder);
  // Writes one file into outputFolder.
  SaveResult saveFile(int64_t file, const std::string& outputFolder);
  // Writes what the plan holds below outputFolder; the progress runs over
  // its files and stays where a stop leaves it.
  SaveResult save(const SavePlan& plan, const std::string& outputFolder);

 private:
  struct Handle;
  struct Frame;
  void walk(const Frame& start, SaveResult* result, uint64_t* counter);
  // The host folder for the folder entry child inside parent: made, or
  // used as it is. False when it cannot be made; made's path then names it.
  bool enterFolder(const Frame& parent, int64_t child, SaveResult* result, Frame* made);
  // Files that a folder which could not be made takes with it.
  static void noteLost(uint64_t files, const std::string& folder, SaveResult* result);
  void setFolderTimes(const Frame& folder);
  // shown: the folder as the user knows it, when folder is a handle's path.
  bool writeFile(int64_t file, const std::string& folder, SaveResult* result, const std::string& shown = "");
  void noteRenamed(const std::string& stored, const std::string& known, SaveResult* result);
  // A name in folder that no existing file or link has: name, "name (2)", ...
  static std::string freePath(const std::string& folder, const std::string& name);

  RecoveredTree& tree;
  ProgressSink& sink;
};

}  // namespace qm
