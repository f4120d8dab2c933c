// The file systems Quillmarsh reads, in one table. For each: the names a
// volume's file-system text may carry (the volume list's, the custom
// volume's "Treat file system as:" choice, the command line's --custom), the
// recovery modes it has, the parse a mode runs, and the candidate search of
// its Advanced mode. The wizard pages and the command-line tool choose
// through this table only; adding a file system is adding a row to it (see
// docs/ARCHITECTURE.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Sinks.h"
#include "image/readWriteInterface.h"
#include "scan/VolumeJob.h"
#include "volume/VolumeEntry.h"

namespace qm {

// One structure found by an Advanced-mode search (a copy of the NTFS MFT, of
// a FAT, the start of an exFAT cluster heap).
struct Candidate {
  std::string label;   // as the lists show it: "MFT_ENTRY:0"
  uint64_t offset = 0;  // byte offset in the volume
  // More about it for a terminal line ("" for nothing), and the same as
  // numbers for JSON.
  std::string detail;
  std::vector<std::pair<std::string, uint64_t>> numbers;
  // The cluster choice (an index into CandidateList::clusterChoices) this
  // candidate implies, -1 when it implies none.
  int clusterChoice = -1;
};

// What a search found and how the advanced options page and the command
// line offer it.
struct CandidateList {
  std::vector<Candidate> candidates;
  std::vector<Candidate> heaps;          // exFAT's cluster-heap starts; empty for the others
  std::vector<uint32_t> clusterChoices;  // in the order offered: sectors per cluster, or exFAT's shifts
  // Said after the cluster choices on the command line ("" for nothing).
  std::string clusterNote;
  // The page's status line at the end ("" leaves it), and its message box.
  std::string doneStatus;
  std::string doneMessage;
  // The command line's failure when the search found no candidate.
  std::string noneFound;
};

// What the user chose on the advanced options page (or on the command line).
struct AdvancedChoice {
  int candidate = 0;
  int heap = 0;
  uint32_t cluster = 0;  // the chosen cluster value as offered; 0: none chosen
  bool clusterChosen = false;
};

// The Advanced-mode search of one volume. The parse that follows runs on the
// parser the search ran on, with the user's choices.
class CandidateSearch {
 public:
  virtual ~CandidateSearch() = default;
  // The caption of the candidate list ("" keeps the page's own), whether the
  // page shows the heap list, and the status as the search starts.
  virtual std::string candidateCaption() const { return std::string(); }
  virtual bool hasHeaps() const { return false; }
  virtual std::string startText() const { return std::string(); }
  // Searches (on a worker) for at most limit candidates of each kind. False
  // when the volume cannot be searched; failure() says why.
  virtual bool run(ProgressSink& sink, int limit) = 0;
  virtual std::string failure() const { return failure_; }
  virtual CandidateList result() const = 0;
  virtual std::atomic<bool>& stopFlag() = 0;
  // Whether the parse can go on without any candidate found: the page's
  // Next, and the command line.
  virtual bool pageGoesOnWithout() const { return false; }
  virtual bool goesOnWithout() const { return false; }
  // The Advanced parse with the user's choices.
  virtual std::unique_ptr<VolumeJob> makeJob(const AdvancedChoice& choice) = 0;

 protected:
  std::string failure_;
};

// Recovery modes: 1 Standard, 2 Advanced, 3 Deep.
struct FileSystemKind {
  const char* name;  // "NTFS", "FAT32", "FAT16", "FAT64", "extX", "HFS+"
  // Lower-case names the volume's file-system text may have (blanks ignored).
  std::vector<std::string> names;
  bool standard = true;
  bool advanced = false;
  bool deep = false;
  // The command line's --mode deep runs the Advanced search and parse (for
  // a file system whose deep road starts from found structures).
  bool deepIsAdvanced = false;
  // The volume scan page's status when the volume is chosen ("" for none).
  std::string selectedText;
  // The command line's word when a mode is not there.
  std::string modesText;
  // The Standard (mode 1) or Deep (mode 3) parse.
  std::unique_ptr<VolumeJob> (*makeJob)(readWriteInterface& reader, const VolumeEntry& volume, int mode,
                                        bool formatted) = nullptr;
  // The Advanced search, on the volume the reader holds; null without one.
  std::unique_ptr<CandidateSearch> (*makeSearch)(readWriteInterface& reader, const VolumeEntry& volume,
                                                 bool formatted) = nullptr;

  bool hasMode(int mode) const { return mode == 1 ? standard : mode == 2 ? advanced : mode == 3 && deep; }
};

// The file system a volume's file-system text names, or null when none we read.
const FileSystemKind* fileSystemOf(const std::string& fileSystem);
// All of them, in table order.
const std::vector<FileSystemKind>& fileSystems();

// Each file system's row, from its own folder.
FileSystemKind ntfsKind();
FileSystemKind fat32Kind();
FileSystemKind fat16Kind();
FileSystemKind exfatKind();
FileSystemKind extKind();
FileSystemKind hfsKind();

}  // namespace qm
