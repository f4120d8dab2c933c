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
  // was formatted (files are read from consecutive clusters).
  FatJob(readWriteInterface& reader, const VolumeEntry& volume, bool fat32, bool formatted = false);

  bool run(ProgressSink& sink) override;
  RecoveredTree& tree() override { return *tree_; }
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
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
  std::unique_ptr<FatVolume> parser_;
  std::unique_ptr<FatTree> tree_;
};

// Whether a volume's file-system name is read by the FAT parsers, and by which.
bool isFatVolume(const std::string& fileSystem, bool* fat32);

}  // namespace qm
