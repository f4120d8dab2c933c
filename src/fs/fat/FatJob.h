// The parse of a FAT12, FAT16 or FAT32 volume.
#pragma once

#include <memory>

#include "fs/fat/FatTree.h"
#include "fs/fat/FatVolume.h"
#include "scan/VolumeJob.h"

namespace qm {

class FatJob final : public VolumeJob {
 public:
  // fat32: the FAT32 parser, else the FAT12/16 one. formatted: the drive
  // was formatted (files are read from consecutive clusters). mode 2
  // (Advanced) goes on with parser, on which the FAT copies were searched,
  // with candidate and sectors per cluster (0: what the folders tell).
  FatJob(readWriteInterface& reader, const VolumeEntry& volume, bool fat32, bool formatted = false, int mode = 1,
         std::shared_ptr<FatVolume> parser = nullptr, int candidate = 0, uint32_t clusterSectors = 0);

  // A parser of the kind for the advanced options page's search.
  static std::shared_ptr<FatVolume> makeParser(bool fat32);

  bool run(ProgressSink& sink) override;
  RecoveredTree& tree() override { return *tree_; }
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  std::optional<RecycleLayout> recycleLayout() const override {
    if (fat32_) return RecycleLayout::BinItself;
    return std::nullopt;
  }
  bool trimsNames() const override { return true; }

  FatVolume& parser() { return *parser_; }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  bool fat32_;
  int mode_;
  int candidate_;
  uint32_t clusterSectors_;
  std::shared_ptr<FatVolume> parser_;
  std::unique_ptr<FatTree> tree_;
};

}  // namespace qm
