// Writing a whole buffer to a host file, and the longest file the host can
// make.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/Text.h"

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

// Sets the length of the regular file fd to bytes (a longer file gets a
// hole at its end). 0, or the errno of the failure: EFBIG when the length is
// beyond what an off_t or the file's file system holds; the length is
// checked before it is handed to the host.
inline int setFileLength(int fd, uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EFBIG;
  // The file system's own limit, where it tells one: a size of that many
  // bits (taken as unsigned: FAT, said to have 32, holds 4 GiB less a byte).
  const long bits = ::fpathconf(fd, _PC_FILESIZEBITS);
  if (bits > 0 && bits < 64 && bytes >> bits != 0) return EFBIG;
  while (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (errno == EINTR) continue;
    // A length the file system refuses as too large.
    return errno == EINVAL ? EFBIG : errno;
  }
  return 0;
}

// What is said of a file the saving location cannot hold.
inline std::string cannotHoldText(uint64_t bytes) {
  return formatText("The saving location cannot hold a file of %" PRIu64 " bytes", bytes);
}

// Passes n zero bytes in the regular file fd: a hole, never written out.
// The position moves past them and the file is lengthened to reach it.
// False (errno set) when the file cannot be that long: the length is
// checked before any arithmetic and nothing is written then.
inline bool writeZeros(int fd, size_t n) {
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (here < 0 || ::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return false;
  }
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<off_t>::max() - here)) {
    errno = EFBIG;
    return false;
  }
  const off_t end = here + static_cast<off_t>(n);
  // Bytes already in the file at the position are overwritten with zeros;
  // there are never more of them than the file holds.
  if (st.st_size > here) {
    static const uint8_t kZeros[4096] = {};
    for (off_t at = here; at < std::min<off_t>(end, st.st_size);) {
      const size_t k = static_cast<size_t>(std::min<off_t>(std::min<off_t>(end, st.st_size) - at, sizeof kZeros));
      if (!writeAll(fd, kZeros, k)) return false;
      at += static_cast<off_t>(k);
    }
  }
  if (end > st.st_size) {
    if (const int err = setFileLength(fd, static_cast<uint64_t>(end))) {
      errno = err;
      return false;
    }
  }
  return ::lseek(fd, end, SEEK_SET) == end;
}

// Writes a piece of a file's data: data null, or a piece of at least 4 KiB
// that is all zeros, becomes a hole.
inline bool writeDataOrHole(int fd, const uint8_t* data, size_t n) {
  if (!data || (n >= 4096 && data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0)) return writeZeros(fd, n);
  return writeAll(fd, data, n);
}

}  // namespace qm
