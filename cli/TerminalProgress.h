// Progress of a long operation on stderr: a bar when stderr is a terminal,
// otherwise the operation's status texts, at most about one a second. In log
// mode every status text gets a line of its own (above the bar).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/Sinks.h"

namespace qm::cli {

class TerminalProgress final : public ProgressSink {
 public:
  explicit TerminalProgress(bool interactive, bool logEveryStatus = false);
  ~TerminalProgress() override;
  void progressRange(uint64_t minimum, uint64_t maximum) override;
  void progressPos(uint64_t position) override;
  void status(const std::string& text) override;
  // Ends the bar's line, or prints the last status text not yet printed
  // unless it is alreadyShown (a message that said the same).
  void finish(const std::string& alreadyShown = {});

 private:
  void draw();
  bool interactive;
  bool logEveryStatus;
  uint64_t minimum = 0, maximum = 0, position = 0;
  std::string lastText;
  bool lastPrinted = true;
  bool drawn = false;
  std::chrono::steady_clock::time_point lastPrint{};
};

}  // namespace qm::cli
