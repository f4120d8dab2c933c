// NTFS in the table of file systems: Standard, Advanced (a found MFT) and Deep.
#include <memory>

#include "common/Text.h"
#include "fs/ClusterChoices.h"
#include "fs/EntryTexts.h"
#include "fs/FileSystems.h"
#include "fs/ntfs/NtfsJob.h"
#include "fs/ntfs/ntfs.h"

namespace qm {
namespace {

// The copies of the MFT found on the volume by their records.
class NtfsSearch final : public CandidateSearch {
 public:
  // The shared parser is given the reader and volume here so that this search and the job that
  // makeJob later builds work on one state, with the found candidates still in it.
  NtfsSearch(readWriteInterface& reader, const VolumeEntry& volume) : reader_(reader), volume_(volume) {
    parser_->reader = &reader;
    parser_->volume = volume;
  }
  std::string startText() const override { return "ntfs partition selected...."; }
  // The candidate search still runs after a bad boot sector. The false return only reports it,
  // through failure_.
  bool run(ProgressSink& sink, int limit) override {
    ntfs& p = *parser_;
    p.sink = &sink;
    // Reads at 0 then address the volume's first byte; sectors are counted as 512 bytes.
    p.reader->baseOffset = volume_.startSector * 512;
    const bool boot = p.readBootSector();
    if (!boot) failure_ = "not a valid drive.";
    p.findMftCandidates(limit);
    p.sink = nullptr;
    return boot;
  }
  CandidateList result() const override {
    const ntfs& p = *parser_;
    CandidateList list;
    // The usual sizes, then any other that a candidate's place implies (one
    // sector per cluster, say), so that it can be chosen.
    std::vector<uint32_t> implied;
    // Each candidate contributes its implied sectors per cluster; a clusterSize of 4096 gives 8.
    for (const ntfs::MftCandidate& c : p.mftCandidates) implied.push_back(static_cast<uint32_t>(c.clusterSize / 512));
    list.clusterChoices = clusterChoices(kNtfsClusterChoices, implied);
    for (size_t i = 0; i < p.mftCandidates.size(); ++i) {
      const ntfs::MftCandidate& c = p.mftCandidates[i];
      const uint64_t sectors = c.clusterSize / 512;
      Candidate out;
      out.label = formatText("MFT_ENTRY:%zu", i);
      out.offset = c.position;
      out.detail = formatText("MFT %s\t%zu run(s)\tsectors per cluster %s", entrySizeText(c.realSize).c_str(),
                              c.runs.size(), sectors ? std::to_string(sectors).c_str() : "unknown");
      out.numbers = {{"mftBytes", c.realSize},
                     {"recordSize", static_cast<uint64_t>(c.recordSize)},
                     {"runs", static_cast<uint64_t>(c.runs.size())},
                     {"sectorsPerCluster", sectors}};
      // The preselected choice is the last index whose value equals the candidate's sectors. With
      // sectors 0 (unknown), nothing matches and clusterChoice keeps its default.
      for (size_t k = 0; k < list.clusterChoices.size(); ++k)
        if (sectors && list.clusterChoices[k] == sectors) out.clusterChoice = static_cast<int>(k);
      list.candidates.push_back(std::move(out));
    }
    list.doneStatus = "Parsing done.Click next to continue.";
    list.doneMessage = formatText(
        "Number of MFT-ENTRY found = %zu . Please select the choice from combo box and click Next button to proceed.",
        p.mftCandidates.size());
    list.noneFound = "no MFT candidate found on the volume";
    return list;
  }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  // The job runs in mode 2 on this same parser, so useMftCandidate finds the candidates searched
  // here. choice.cluster is taken as sectors per cluster, where 0 means the candidate's own size.
  std::unique_ptr<VolumeJob> makeJob(const AdvancedChoice& choice) override {
    return std::make_unique<NtfsJob>(reader_, volume_, 2, parser_, choice.candidate,
                                     choice.cluster);
  }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  std::shared_ptr<ntfs> parser_ = std::make_shared<ntfs>();
};

}  // namespace

FileSystemKind ntfsKind() {
  FileSystemKind k;
  k.name = "NTFS";
  k.names = {"ntfs"};
  k.advanced = k.deep = true;
  k.selectedText = "ntfs partition selected....";
  // Every mode other than 3 becomes Standard (1); Advanced is reached through makeSearch instead.
  // The bool argument is ignored.
  k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int mode, bool) -> std::unique_ptr<VolumeJob> {
    return std::make_unique<NtfsJob>(reader, volume, mode == 3 ? 3 : 1);
  };
  k.makeSearch = [](readWriteInterface& reader, const VolumeEntry& volume, bool) -> std::unique_ptr<CandidateSearch> {
    return std::make_unique<NtfsSearch>(reader, volume);
  };
  return k;
}

}  // namespace qm
