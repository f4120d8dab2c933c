// FAT12/16 and FAT32 in the table of file systems: Standard, and Advanced
// (a found copy of the FAT and a cluster size).
#include <memory>

#include "common/Text.h"
#include "fs/ClusterChoices.h"
#include "fs/FileSystems.h"
#include "fs/fat/FatJob.h"

namespace qm {
namespace {

// The copies of the FAT found on the volume by their first entries.
class FatSearch final : public CandidateSearch {
 public:
  FatSearch(readWriteInterface& reader, const VolumeEntry& volume, bool fat32, bool formatted)
      : reader_(reader), volume_(volume), fat32_(fat32), formatted_(formatted), parser_(FatJob::makeParser(fat32)) {
    parser_->reader = &reader;
    parser_->volume = volume;
    parser_->driveFormatted = formatted;
  }
  std::string candidateCaption() const override { return fat32_ ? std::string() : "Total fat16 Entries Found:"; }
  std::string startText() const override { return "Finding Fat entries...."; }
  bool run(ProgressSink& sink, int limit) override {
    FatVolume& p = *parser_;
    p.sink = &sink;
    p.attachVolume();
    boot_ = p.readBootSector();
    p.findFatCandidates(limit);
    // Without a boot sector the folders tell the cluster size.
    if (!boot_) p.findFolderClusterSectors();
    p.sink = nullptr;
    return true;
  }
  CandidateList result() const override {
    const FatVolume& p = *parser_;
    CandidateList list;
    const size_t n = p.fatCandidates.size();
    for (size_t i = 0; i < n; ++i) {
      Candidate c;
      c.label = formatText(fat32_ ? "FAT32_ENTRY:%zu" : "FAT_ENTRY:%zu", i);
      c.offset = p.fatCandidates[i];
      list.candidates.push_back(std::move(c));
    }
    // The boot sector's cluster size first, when it has a sound one; without
    // a boot sector, the one the volume's folders agree on. Each size is
    // offered once.
    std::vector<uint32_t> told;
    if (boot_ && p.sectorsPerCluster > 1) told.push_back(p.sectorsPerCluster);
    else if (!boot_) told.push_back(p.folderSectorsPerCluster);
    list.clusterChoices = clusterChoices(told, fat32_ ? kFat32ClusterChoices : kFat16ClusterChoices);
    list.clusterNote = " (0: what the folders tell)";
    list.noneFound = fat32_ ? "NO FAT  FAT32-ENTRY found .." : "no FAT copy found on the volume";
    if (fat32_ && n == 0) {
      list.doneMessage = "NO FAT  FAT32-ENTRY found ..";
      return list;
    }
    list.doneStatus = "Parsing done.Click Next to continue.";
    list.doneMessage = formatText(fat32_ ? "Number of FAT32-ENTRY found = %zu . Please select the choice from combo "
                                           "box and click Next button to proceed."
                                         : "Number of FAT-ENTRY found = %zu . Please select the choice from combo box "
                                           "and click Next button to proceed.",
                                  n);
    return list;
  }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  // FAT32 goes on without a FAT copy (files from consecutive clusters).
  bool pageGoesOnWithout() const override { return fat32_; }
  bool goesOnWithout() const override { return true; }
  std::unique_ptr<VolumeJob> makeJob(const AdvancedChoice& choice) override {
    return std::make_unique<FatJob>(reader_, volume_, fat32_, formatted_, 2, parser_, choice.candidate, choice.cluster);
  }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  bool fat32_;
  bool formatted_;
  std::shared_ptr<FatVolume> parser_;
  bool boot_ = false;
};

FileSystemKind fatKind(bool fat32) {
  FileSystemKind k;
  k.name = fat32 ? "FAT32" : "FAT16";
  k.names = fat32 ? std::vector<std::string>{"fat32"} : std::vector<std::string>{"fat16", "fat12", "fat"};
  k.advanced = true;
  k.modesText = "FAT volumes are read in standard or advanced mode";
  if (fat32) {
    k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int, bool formatted)
        -> std::unique_ptr<VolumeJob> { return std::make_unique<FatJob>(reader, volume, true, formatted); };
    k.makeSearch = [](readWriteInterface& reader, const VolumeEntry& volume, bool formatted)
        -> std::unique_ptr<CandidateSearch> { return std::make_unique<FatSearch>(reader, volume, true, formatted); };
  } else {
    k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int, bool formatted)
        -> std::unique_ptr<VolumeJob> { return std::make_unique<FatJob>(reader, volume, false, formatted); };
    k.makeSearch = [](readWriteInterface& reader, const VolumeEntry& volume, bool formatted)
        -> std::unique_ptr<CandidateSearch> { return std::make_unique<FatSearch>(reader, volume, false, formatted); };
  }
  return k;
}

}  // namespace

FileSystemKind fat32Kind() { return fatKind(true); }
FileSystemKind fat16Kind() { return fatKind(false); }

}  // namespace qm
