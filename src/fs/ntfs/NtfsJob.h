// The parse of an NTFS volume in Standard, Advanced or Deep mode.
#pragma once

#include <memory>

#include "fs/ntfs/NtfsTree.h"
#include "fs/ntfs/ntfs.h"
#include "scan/VolumeJob.h"

namespace qm {

class NtfsJob final : public VolumeJob {
 public:
  // mode: 1 Standard, 2 Advanced, 3 Deep. Advanced continues on parser, on
  // which the candidates were searched, with candidate and sectors per
  // cluster (0: the size the candidate implies).
  NtfsJob(readWriteInterface& reader, const VolumeEntry& volume, int mode, std::shared_ptr<ntfs> parser = nullptr,
          int candidate = 0, uint64_t clusterSectors = 0);

  std::string startText() const override;
  std::string finishText() const override { return mode_ == 2 ? std::string() : "Processing done..."; }
  bool run(ProgressSink& sink) override;
  RecoveredTree& tree() override { return *tree_; }
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  std::optional<RecycleLayout> recycleLayout() const override { return RecycleLayout::UserFolders; }

  ntfs& parser() { return *parser_; }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  int mode_;
  std::shared_ptr<ntfs> parser_;
  int candidate_;
  uint64_t clusterSectors_;
  std::unique_ptr<NtfsTree> tree_;
};

}  // namespace qm
