// quillmarsh-cli: the recovery road without a window.
#pragma once

#include <string>
#include <vector>

namespace qm::cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Runs the command line args (without the program name); returns the exit status.
int runCli(const std::vector<std::string>& args);

}  // namespace qm::cli
