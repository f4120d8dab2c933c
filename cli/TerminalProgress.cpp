/*
 * Shows progress on stderr in one of three modes fixed at construction: a bar redrawn in place, a
 * log mode that prints each status on its own line above the bar, and a plain mode that prints
 * statuses at most once a second. lastPrinted records whether the latest status reached the
 * terminal, so that finish(), which the destructor also runs, can print it once.
 */
#include "TerminalProgress.h"

#include <cstdio>

#include "common/Text.h"

namespace qm::cli {

TerminalProgress::TerminalProgress(bool interactive_, bool logEveryStatus_)
    : interactive(interactive_), logEveryStatus(logEveryStatus_), lastPrint(std::chrono::steady_clock::now()) {}

TerminalProgress::~TerminalProgress() { finish(); }

void TerminalProgress::progressRange(uint64_t min, uint64_t max) {
  minimum = min;
  maximum = max;
  position = min;
}

void TerminalProgress::progressPos(uint64_t pos) {
  position = pos;
  if (interactive) draw();
}

void TerminalProgress::status(const std::string& shown) {
  // Status texts carry names from the image: no control character reaches
  // the terminal.
  const std::string text = printableText(shown);
  lastText = text;
  lastPrinted = false;
  auto now = std::chrono::steady_clock::now();
  if (logEveryStatus) {
    // \r\033[K returns to column 0 and clears the bar's line, so the status replaces the bar and
    // the bar is redrawn below it.
    std::fprintf(stderr, "%s%s\n", drawn ? "\r\033[K" : "", text.c_str());
    lastPrinted = true;
    if (drawn) draw();
  } else if (interactive) {
    draw();
  } else if (now - lastPrint >= std::chrono::seconds(1)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    lastPrinted = true;
    lastPrint = now;
  }
}

void TerminalProgress::draw() {
  constexpr int width = 30;
  // The fraction is clamped to 0..1; a range of 0..200 at position 50 gives 0.25, which is 7 of 30
  // marks and 25%.
  double fraction = maximum > minimum ? static_cast<double>(position - minimum) / static_cast<double>(maximum - minimum) : 0.0;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  std::fprintf(stderr, "\r[%s] %3d%%  %-70.70s", bar.c_str(), static_cast<int>(fraction * 100),
               logEveryStatus ? "" : lastText.c_str());
  std::fflush(stderr);
  drawn = true;
  lastPrinted = true;
}

void TerminalProgress::finish(const std::string& alreadyShown) {
  if (interactive) {
    if (drawn) std::fprintf(stderr, "\n");
    drawn = false;
  } else if (!lastPrinted && !lastText.empty() && lastText != alreadyShown) {
    std::fprintf(stderr, "%s\n", lastText.c_str());
  }
  lastPrinted = true;
}

}  // namespace qm::cli
