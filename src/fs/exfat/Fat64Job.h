// The parse of an exFAT ("FAT64") volume.
#pragma once

#include <memory>

#include "fs/exfat/Fat64Class.h"
#include "fs/exfat/Fat64Tree.h"
#include "scan/VolumeJob.h"

namespace qm {

class Fat64Job final : public VolumeJob {
 public:
  // formatted: the drive was formatted (files are read from consecutive
  // clusters). mode 1 (standard) reads the boot sector and walks from the
  // root; mode 2 (deep) goes on with parser, on which the candidate search
  // ran, with FAT candidate fatCandidate, heap candidate heapCandidate and
  // clusters of 512 << shift bytes (shift -1: the inferred one).
  Fat64Job(readWriteInterface& reader, const VolumeEntry& volume, bool formatted, int mode = 1,
           std::shared_ptr<Fat64Class> parser = nullptr, int fatCandidate = 0, int heapCandidate = 0, int shift = -1);

  // A parser for the advanced options page's search.
  static std::shared_ptr<Fat64Class> makeParser();

  bool run(ProgressSink& sink) override;
  // The standard parse tells its end in a box of its own.
  std::string doneMessage() const override { return mode_ == 2 ? std::string() : "done..."; }
  std::string warning() const override;
  // The deep parse ends telling the geometry it read with.
  std::string finishText() const override { return geometry_; }
  RecoveredTree& tree() override { return *tree_; }
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }
  // Companions in the bin itself, or in a folder per user inside it as
  // newer systems make them.
  std::optional<RecycleLayout> recycleLayout() const override { return RecycleLayout::BinAndUserFolders; }
  bool trimsNames() const override { return true; }

  Fat64Class& parser() { return *parser_; }

 private:
  bool runDeep(ProgressSink& sink);

  readWriteInterface& reader_;
  VolumeEntry volume_;
  int mode_;
  int fatCandidate_;
  int heapCandidate_;
  int shift_;
  std::string geometry_;
  std::shared_ptr<Fat64Class> parser_;
  std::unique_ptr<Fat64Tree> tree_;
};

}  // namespace qm
