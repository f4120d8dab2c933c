// One parse of one volume, as a result page runs it on its worker and the
// command-line tool runs it in place. Each file system brings its own job;
// the page, the CLI, saving and searching only see this interface and the
// parsed tree it leaves.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "common/Sinks.h"
#include "scan/RecoveredTree.h"
#include "scan/RecycleBin.h"

namespace qm {

class VolumeJob {
 public:
  virtual ~VolumeJob() = default;
  // The status text the page shows when the worker starts ("" for none).
  virtual std::string startText() const { return std::string(); }
  // The page's status line after a successful parse, and a message box
  // before the page's own closing one ("" for none).
  virtual std::string finishText() const { return std::string(); }
  virtual std::string doneMessage() const { return std::string(); }
  // What a successful parse could not read, for the user ("" when nothing).
  virtual std::string warning() const { return std::string(); }
  // Parses the volume, reporting through sink. False when the volume is not
  // what the job reads; failure() then says so. A stop ends the parse early
  // and leaves what was found.
  virtual bool run(ProgressSink& sink) = 0;
  virtual std::string failure() const { return failure_; }
  // The parsed volume; valid after run.
  virtual RecoveredTree& tree() = 0;
  // Asks the running parse to stop at its next check; clearStop takes that back.
  virtual void requestStop() = 0;
  virtual void clearStop() = 0;
  virtual bool stopped() const = 0;
  // The flag requestStop sets, for a stop from a signal handler.
  virtual std::atomic<bool>& stopFlag() = 0;
  // Where this file system's recycle bin keeps its companions, if it has one.
  virtual std::optional<RecycleLayout> recycleLayout() const { return std::nullopt; }
  virtual bool trimsNames() const { return false; }

 protected:
  std::string failure_;
};

}  // namespace qm
