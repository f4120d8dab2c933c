/*
 * Passes the arguments after the program name to runCli; a standard exception escaping it becomes
 * a stderr message and the failed exit status.
 */
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return qm::cli::runCli(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "quillmarsh-cli: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmarsh-cli: %s\n", e.what());
  }
  return qm::cli::kExitFailed;
}
