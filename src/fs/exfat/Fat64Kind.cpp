// exFAT ("FAT64") in the table of file systems: Standard, and the deep road
// from found structures (a FAT, a cluster-heap start, a cluster size),
// which the wizard's Advanced mode and the command line's advanced or deep
// mode run.
#include <algorithm>
#include <memory>

#include "common/Text.h"
#include "fs/FileSystems.h"
#include "fs/exfat/Fat64Job.h"

namespace qm {
namespace {

// The cluster shifts offered: the boot sector's and the one the volume's
// structures imply first, then the usual large ones, then every other an
// exFAT volume of 512-byte sectors can have. Each once.
std::vector<uint32_t> shiftChoices(int bootShift, int inferredShift) {
  std::vector<uint32_t> out;
  auto add = [&out](int shift) {
    if (shift < 0 || shift > 16) return;
    const auto s = static_cast<uint32_t>(shift);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  add(bootShift);
  add(inferredShift);
  for (int s : {8, 9, 10, 11}) add(s);
  for (int s = 0; s <= 16; ++s) add(s);
  return out;
}

class Fat64Search final : public CandidateSearch {
 public:
  Fat64Search(readWriteInterface& reader, const VolumeEntry& volume, bool formatted)
      : reader_(reader), volume_(volume), formatted_(formatted), parser_(Fat64Job::makeParser()) {
    parser_->reader = &reader;
    parser_->volume = volume;
    parser_->driveFormatted = formatted;
  }
  std::string candidateCaption() const override { return "Total fat64 Entries Found:"; }
  bool hasHeaps() const override { return true; }
  bool run(ProgressSink& sink, int limit) override {
    Fat64Class& p = *parser_;
    p.sink = &sink;
    p.attachVolume();
    const bool boot = p.readBootSector();
    sink.status("Finding Fat64 entries....");
    p.findFatCandidates(limit);
    p.findHeapCandidates(limit);
    if (!p.stopRequested) p.inferDeepGeometry();
    // A sound boot sector's heap comes first, else the one the volume's
    // structures imply; at most limit of them all the same.
    std::vector<uint64_t>& heaps = p.heapCandidates;
    if (boot && p.bootHeapOffset > 0) {
      heaps.erase(std::remove(heaps.begin(), heaps.end(), p.bootHeapOffset), heaps.end());
      heaps.insert(heaps.begin(), p.bootHeapOffset);
    }
    if (limit > 0 && heaps.size() > static_cast<size_t>(limit)) heaps.resize(static_cast<size_t>(limit));
    p.sink = nullptr;
    return true;
  }
  CandidateList result() const override {
    const Fat64Class& p = *parser_;
    CandidateList list;
    for (size_t i = 0; i < p.fatCandidates.size(); ++i) {
      Candidate c;
      c.label = formatText("FAT64_ENTRY:%zu", i);
      c.offset = p.fatCandidates[i];
      list.candidates.push_back(std::move(c));
    }
    for (size_t i = 0; i < p.heapCandidates.size(); ++i) {
      Candidate c;
      c.label = formatText("HEAP_OFFSET_ENTRY:%zu", i);
      c.offset = p.heapCandidates[i];
      list.heaps.push_back(std::move(c));
    }
    list.clusterChoices = shiftChoices(p.bootShift, p.inferredShift);
    list.clusterNote = " (clusters of 2^shift sectors)";
    list.noneFound = "no cluster heap start found on the volume";
    list.doneStatus = "Parsing done.Click Next to continue.";
    list.doneMessage = formatText(
        "Number of FAT64-ENTRY found = %zu and Number of HeapOffset-ENTRY found =  %zu  . Please select the choice "
        "from ( Entry and Heap ) Combobox and click Next button to proceed.",
        p.fatCandidates.size(), p.heapCandidates.size());
    return list;
  }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  // Without a FAT, files are read from consecutive clusters; a heap start
  // is needed.
  bool pageGoesOnWithout() const override { return true; }
  bool goesOnWithout() const override { return true; }
  std::unique_ptr<VolumeJob> makeJob(const AdvancedChoice& choice) override {
    return std::make_unique<Fat64Job>(reader_, volume_, formatted_, 2, parser_, choice.candidate, choice.heap,
                                      choice.clusterChosen ? static_cast<int>(choice.cluster) : -1);
  }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  bool formatted_;
  std::shared_ptr<Fat64Class> parser_;
};

}  // namespace

FileSystemKind exfatKind() {
  FileSystemKind k;
  k.name = "FAT64";
  k.names = {"fat64", "exfat"};
  k.advanced = true;
  k.deepIsAdvanced = true;
  k.modesText = "exFAT volumes are read in standard or advanced (deep) mode";
  k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int, bool formatted)
      -> std::unique_ptr<VolumeJob> { return std::make_unique<Fat64Job>(reader, volume, formatted); };
  k.makeSearch = [](readWriteInterface& reader, const VolumeEntry& volume, bool formatted)
      -> std::unique_ptr<CandidateSearch> { return std::make_unique<Fat64Search>(reader, volume, formatted); };
  return k;
}

}  // namespace qm
