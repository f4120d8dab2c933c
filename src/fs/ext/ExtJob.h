// The parse of an ext2/3/4 volume.
#pragma once

#include <memory>

#include "fs/ext/ExtTree.h"
#include "fs/ext/ext2Class.h"
#include "scan/VolumeJob.h"

namespace qm {

// Owns its parser outright, unlike the exFAT job. The tree refers to that parser, so it must not
// outlive the job.
class ExtJob final : public VolumeJob {
 public:
  ExtJob(readWriteInterface& reader, const VolumeEntry& volume);

  bool run(ProgressSink& sink) override;
  std::string warning() const override;
  RecoveredTree& tree() override { return *tree_; }
  // Every stop control acts on the parser's flag, which the parse itself reads.
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }

  ext2Class& parser() { return *parser_; }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  std::unique_ptr<ext2Class> parser_;
  std::unique_ptr<ExtTree> tree_;
};

}  // namespace qm
