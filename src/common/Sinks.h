// The small interfaces through which long operations talk to whoever drives
// them: a wizard page, the command-line tool or a test.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// Progress and status of one long operation. Calls come from the thread that
// runs the operation; an implementation that updates a window hops onto the
// window's thread itself.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // WM_PROGRESS_RANGE: the bar runs from minimum to maximum.
  virtual void progressRange(uint64_t minimum, uint64_t maximum) = 0;
  // WM_PROGRESS_POS: the bar's new position.
  virtual void progressPos(uint64_t position) = 0;
  // The text of the page's status line.
  virtual void status(const std::string& text) = 0;
};

// A sink that drops everything, for callers that want no reports.
class NullProgressSink final : public ProgressSink {
 public:
  void progressRange(uint64_t, uint64_t) override {}
  void progressPos(uint64_t) override {}
  void status(const std::string&) override {}
};

}  // namespace qm
