/*
 * Runs the parse of one FAT volume: the constructor takes the given parser or makes one, and wraps
 * it in a tree, and run drives that parser down one of two paths. Standard mode reads the boot
 * sector, walks the folders from the root and links the entries. Mode 2 scans the whole volume for
 * folders, using a FAT copy found by an earlier search. The parser holds the reader, volume and
 * sink only during run.
 */
#include "fs/fat/FatJob.h"

#include "fs/fat/Fat16Class.h"
#include "fs/fat/Fat32Class.h"

namespace qm {

std::shared_ptr<FatVolume> FatJob::makeParser(bool fat32) {
  if (fat32) return std::make_shared<Fat32Class>();
  return std::make_shared<Fat16Class>();
}

FatJob::FatJob(readWriteInterface& reader, const VolumeEntry& volume, bool fat32, bool formatted, int mode,
               std::shared_ptr<FatVolume> parser, int candidate, uint32_t clusterSectors)
    : reader_(reader),
      volume_(volume),
      fat32_(fat32),
      mode_(mode),
      candidate_(candidate),
      clusterSectors_(clusterSectors),
      parser_(parser ? std::move(parser) : makeParser(fat32)) {
  parser_->driveFormatted = formatted;
  tree_ = std::make_unique<FatTree>(*parser_);
}

bool FatJob::run(ProgressSink& sink) {
  FatVolume& p = *parser_;
  p.reader = &reader_;
  p.volume = volume_;
  p.sink = &sink;
  p.attachVolume();
  if (mode_ == 2) {
    // The FAT copy chosen, the folders found anywhere on the volume.
    p.stopRequested = false;
    // A candidate outside the list becomes -1, so the parse goes on with no FAT copy.
    const bool known = candidate_ >= 0 && static_cast<size_t>(candidate_) < p.fatCandidates.size();
    p.useFatCandidate(known ? static_cast<int64_t>(p.fatCandidates[static_cast<size_t>(candidate_)]) : -1,
                      clusterSectors_);
    p.scanDirectoryEntries();
    sink.status(fat32_ ? "Maintaining TreeStructure for Tree Control" : "Maintaining Tree Structure for Tree Control");
    p.linkEntries();
    // Cleared on each exit so the parser keeps no pointer to the sink after run returns.
    p.sink = nullptr;
    return true;
  }
  if (!p.readBootSector()) {
    failure_ = fat32_ ? "Selected Drive is not in Fat32 Format" : "Selected Drive is not in Fat16 Format";
    p.sink = nullptr;
    return false;
  }
  sink.status(fat32_ ? "Finding Fat32 File And Directory entries recursively...."
                     : "Finding Fat16 File And Directory entries recursively....");
  p.collectEntries();
  sink.status("maintaining tree Structure in vector...");
  p.linkEntries();
  sink.status("Creating Tree Structure....");
  p.sink = nullptr;
  return true;
}

}  // namespace qm
