// The parse of an HFS+ volume, Standard (the catalog's nodes) or Deep (a
// scan of the whole volume for catalog leaves).
#pragma once

#include <memory>

#include "fs/hfsplus/HFSP.h"
#include "fs/hfsplus/HfsTree.h"
#include "scan/VolumeJob.h"

namespace qm {

class HfsJob final : public VolumeJob {
 public:
  HfsJob(readWriteInterface& reader, const VolumeEntry& volume, int mode);

  bool run(ProgressSink& sink) override;
  std::string warning() const override;
  RecoveredTree& tree() override { return *tree_; }
  void requestStop() override { parser_->stopRequested = true; }
  void clearStop() override { parser_->stopRequested = false; }
  bool stopped() const override { return parser_->stopRequested; }
  std::atomic<bool>& stopFlag() override { return parser_->stopRequested; }

  HFSP& parser() { return *parser_; }

 private:
  readWriteInterface& reader_;
  VolumeEntry volume_;
  int mode_;
  std::unique_ptr<HFSP> parser_;
  std::unique_ptr<HfsTree> tree_;
};

}  // namespace qm
