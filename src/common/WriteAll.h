// Writing a whole buffer to a host file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

// Writes the n bytes at p to fd, going on after short writes and
// interruptions; false on an error (errno tells which).
inline bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes n zero bytes to fd: a hole, when they come at the end of a regular
// file (the file is lengthened and the position moved to its end), else
// written out a piece at a time.
inline bool writeZeros(int fd, size_t n) {
  struct stat st {};
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == here &&
      ::ftruncate(fd, here + static_cast<off_t>(n)) == 0 && ::lseek(fd, 0, SEEK_END) >= 0)
    return true;
  const std::vector<uint8_t> zeros(n < (size_t{1} << 20) ? n : size_t{1} << 20, 0);
  while (n > 0) {
    const size_t k = n < zeros.size() ? n : zeros.size();
    if (!writeAll(fd, zeros.data(), k)) return false;
    n -= k;
  }
  return true;
}

}  // namespace qm
