/*
 * Drives one exFAT parse through a Fat64Class parser, which may be shared with a candidate search
 * that ran first, so its candidate lists and inferred geometry carry over. run binds the reader,
 * volume and sink to the parser. Standard mode then reads the boot sector, checks the root cluster
 * and walks the tree from the root. Mode 2 instead takes the deep road from a chosen FAT and heap.
 * Both end with linkEntries, and the sink is cleared afterwards. warning joins the damage counts
 * the parse left into one text separated by semicolons.
 */
#include "fs/exfat/Fat64Job.h"

#include "common/Text.h"

namespace qm {

std::shared_ptr<Fat64Class> Fat64Job::makeParser() { return std::make_shared<Fat64Class>(); }

// The tree is built over *parser_, so the parser is taken from the caller or made new before the
// tree.
Fat64Job::Fat64Job(readWriteInterface& reader, const VolumeEntry& volume, bool formatted, int mode,
                   std::shared_ptr<Fat64Class> parser, int fatCandidate, int heapCandidate, int shift)
    : reader_(reader),
      volume_(volume),
      mode_(mode),
      fatCandidate_(fatCandidate),
      heapCandidate_(heapCandidate),
      shift_(shift),
      parser_(parser ? std::move(parser) : makeParser()) {
  // Set before run; in deep mode runDeep may also turn it on when no FAT was found.
  parser_->driveFormatted = formatted;
  tree_ = std::make_unique<Fat64Tree>(*parser_);
}

bool Fat64Job::run(ProgressSink& sink) {
  Fat64Class& p = *parser_;
  p.reader = &reader_;
  p.volume = volume_;
  p.sink = &sink;
  // Failures return from the lambda or runDeep rather than from run, so the sink is cleared on
  // every path.
  const bool ok = mode_ == 2 ? runDeep(sink) : [&] {
    p.attachVolume();
    if (!p.readBootSector()) {
      failure_ = "Selected Drive is not in exFat Format";
      return false;
    }
    if (!p.loadRootCluster()) {
      failure_ = "error...";
      return false;
    }
    sink.status("processing file and directory entries...");
    sink.status("Finding Fat64 File And Directory entries recursively....");
    p.parseRootDirectory();
    p.linkEntries();
    sink.status("creating tree Structure...");
    return true;
  }();
  p.sink = nullptr;
  return ok;
}

std::string Fat64Job::warning() const {
  const Fat64Class& p = *parser_;
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (mode_ != 2 && p.usedBackupBootSector) add("the boot sector is damaged: its backup copy was used");
  // Short folders and bad checksums come only from the standard walk; in deep mode they are
  // counted as 0. With n = 1 the text reads "1 folder ended before its length or was overwritten".
  const uint64_t n = mode_ == 2 ? 0 : p.shortDirectories;
  if (n > 0)
    add(formatText("%llu folder%s ended before %s length or %s overwritten (a damaged FAT or image): entries may "
                   "be missing; the Advanced (deep) mode finds entry sets wherever they are",
                   static_cast<unsigned long long>(n), n == 1 ? "" : "s", n == 1 ? "its" : "their",
                   n == 1 ? "was" : "were"));
  const uint64_t bad = mode_ == 2 ? 0 : p.badChecksums;
  if (bad > 0)
    add(formatText("%llu entr%s fail%s %s checksum: %s name, size or times may be damaged",
                   static_cast<unsigned long long>(bad), bad == 1 ? "y" : "ies", bad == 1 ? "s" : "",
                   bad == 1 ? "its" : "their", bad == 1 ? "its" : "their"));
  // Sets whose valid data length runs past their data length are listed
  // and read to their data length.
  uint64_t past = 0;
  // Counted in both modes, since each decoded set records it.
  for (const Fat64Entry& e : p.workEntries)
    if (e.validPastLength) ++past;
  if (past > 0)
    add(formatText("%llu entr%s a valid data length past %s data length: %s size or data may be damaged",
                   static_cast<unsigned long long>(past), past == 1 ? "y has" : "ies have", past == 1 ? "its" : "their",
                   past == 1 ? "its" : "their"));
  return text;
}

bool Fat64Job::runDeep(ProgressSink& sink) {
  Fat64Class& p = *parser_;
  // Clears a stop left over from the candidate search on the same parser.
  p.stopRequested = false;
  p.attachVolume();
  // Without a shift chosen and none inferred yet, the volume tells it.
  if (shift_ < 0 && p.inferredShift < 0 && p.bootShift < 0) p.inferDeepGeometry();
  p.setDeepGeometry(shift_);
  p.scanEntrySets();
  // Without any FAT found, chains cannot be followed: files and folders are
  // read from consecutive clusters, as on a formatted drive.
  const bool noFat = p.fatCandidates.empty();
  if (noFat) p.driveFormatted = true;
  // The FAT index is checked only when FATs were found; without one the FAT offset stays 0. A heap
  // is needed in every case.
  if (!noFat && (fatCandidate_ < 0 || static_cast<size_t>(fatCandidate_) >= p.fatCandidates.size())) {
    failure_ = "No FAT was found at the chosen place on this volume.";
    return false;
  }
  if (heapCandidate_ < 0 || static_cast<size_t>(heapCandidate_) >= p.heapCandidates.size()) {
    failure_ = "No cluster heap was found at the chosen place on this volume.";
    return false;
  }
  const uint64_t fat = noFat ? 0 : p.fatCandidates[static_cast<size_t>(fatCandidate_)];
  const uint64_t heap = p.heapCandidates[static_cast<size_t>(heapCandidate_)];
  // A heap at byte 1048576 is reported as sector 2048.
  geometry_ = formatText("read with the cluster heap at sector %llu and clusters of %llu bytes",
                         static_cast<unsigned long long>(heap / 512), static_cast<unsigned long long>(p.clusterSize));
  sink.status(geometry_);
  sink.status("Maintaining TreeStructure for Tree Control");
  p.buildFromEntrySets(heap, fat);
  p.linkEntries();
  return true;
}

}  // namespace qm
