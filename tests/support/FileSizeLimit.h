// A host whose files cannot grow past a length, as on a file system with a
// small largest file: the process's RLIMIT_FSIZE is lowered for the guard's
// life, and SIGXFSZ ignored, so that lengthening a file past the limit fails
// with EFBIG. What a save writes before such a failure stays below the
// limit, so a test that a save writes nothing large ends quickly even when
// it fails.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace qm::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old);
    previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = old;
    lower.rlim_cur = old.rlim_max == RLIM_INFINITY || bytes < old.rlim_max ? bytes : old.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old {};
  void (*previous)(int) = SIG_DFL;
};

// The bytes the host file at path takes on its disk (holes take none); 0
// when there is no such file.
inline uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace qm::test
