#include "fs/ntfs/NtfsJob.h"

namespace qm {

NtfsJob::NtfsJob(readWriteInterface& reader, const VolumeEntry& volume, int mode, std::shared_ptr<ntfs> parser,
                 int candidate, uint64_t clusterSectors)
    : reader_(reader),
      volume_(volume),
      mode_(mode),
      parser_(parser ? std::move(parser) : std::make_shared<ntfs>()),
      candidate_(candidate),
      clusterSectors_(clusterSectors) {
  tree_ = std::make_unique<NtfsTree>(*parser_);
}

std::string NtfsJob::startText() const {
  if (mode_ == 3) return " scanning for mft entries in deep mode ....";
  if (mode_ == 1) return " ParsingBasedOnMFT is going on....";
  return std::string();
}

bool NtfsJob::run(ProgressSink& sink) {
  ntfs& p = *parser_;
  p.sink = &sink;
  p.reader = &reader_;
  reader_.baseOffset = volume_.startSector * 512;
  if (mode_ == 2) {
    // The candidates were searched on this parser; a stop given there is
    // not this parse's.
    p.stopRequested = false;
    if (!p.useMftCandidate(static_cast<size_t>(candidate_ < 0 ? 0 : candidate_))) {
      failure_ = "no MFT candidate to parse";
      p.sink = nullptr;
      return false;
    }
    if (clusterSectors_ > 0) p.clusterSize = clusterSectors_ * 512;
    p.collectMftRecords();
  } else {
    p.volume = volume_;
    if (!p.readBootSector()) {
      failure_ = "not a valid drive.";
      p.sink = nullptr;
      return false;
    }
    p.mode = mode_;
    if (mode_ == 3) {
      p.deepScanMft();
    } else {
      p.locateMft();
      p.collectMftRecords();
    }
  }
  p.parseMftEntries();
  p.sink = nullptr;
  if (mode_ != 3 && !p.mftFound && !p.stopRequested) {
    failure_ = "no MFT found on the volume";
    return false;
  }
  // A parse that ran to its end and found no file or folder at all has
  // nothing to show: that is a failure, not an empty volume.
  if (!p.foundEntries() && !p.stopRequested) {
    failure_ = mode_ == 3 ? "no MFT record found on the volume" : "no file or folder found in the MFT";
    return false;
  }
  return true;
}

}  // namespace qm
