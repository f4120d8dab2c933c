/*
 * Reads bytes from a host file or from a memory buffer behind the one ByteSource interface.
 * PosixFile::open checks the file's type before a PosixFile is built, so any PosixFile holds a
 * regular file or an allowed block device. All three readAt methods return fewer bytes than asked
 * at the end of the data. readExact is built on readAt and fails on any short read.
 */
#include "image/ByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qm {

bool ByteSource::readExact(uint64_t offset, void* buffer, uint64_t count) {
  int64_t got = readAt(offset, buffer, count);
  if (got < 0) return false;
  // A short read is not an I/O error, so errno is set to EIO here to give callers an error to
  // report.
  if (static_cast<uint64_t>(got) != count) {
    errno = EIO;
    return false;
  }
  return true;
}

std::unique_ptr<PosixFile> PosixFile::open(const std::string& path, std::string* error, bool allowDevices,
                                           bool followLinks) {
  // O_NONBLOCK keeps open() from waiting on a FIFO; the type check below
  // refuses it anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    int saved = errno;
    if (error && saved == ELOOP && !followLinks) *error = "'" + path + "' is a symbolic link";
    else if (error) *error = "cannot open '" + path + "': " + std::strerror(saved);
    errno = saved;
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int saved = errno;
    ::close(fd);
    if (error) *error = "cannot examine '" + path + "': " + std::strerror(saved);
    errno = saved;
    return nullptr;
  }
  uint64_t length = 0;
  if (S_ISREG(st.st_mode)) {
    length = static_cast<uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode) && allowDevices) {
    // A block device's length is found by seeking to its end; a failed seek gives a length of 0.
    off_t end = ::lseek(fd, 0, SEEK_END);
    length = end > 0 ? static_cast<uint64_t>(end) : 0;
  } else {
    ::close(fd);
    if (error) *error = "'" + path + "' is not a regular file";
    errno = EINVAL;
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Clears the O_NONBLOCK set for open(), so later preads on the descriptor do not return early;
  // if F_GETFL fails, the flag stays set.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<PosixFile>(new PosixFile(fd, length, path));
}

PosixFile::PosixFile(int fd_, uint64_t length_, std::string path_)
    : fd(fd_), length(length_), path(std::move(path_)) {}

PosixFile::~PosixFile() { ::close(fd); }

int64_t PosixFile::readAt(uint64_t offset, void* buffer, uint64_t count) {
  constexpr uint64_t maxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > maxOffset) return 0;
  // Clips count so that offset + done always fits in off_t; an offset past that limit reads
  // nothing.
  count = std::min<uint64_t>(count, maxOffset - offset);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  while (done < count) {
    // pread moves at most about 2 GiB per call; loop for the rest.
    size_t want = static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30));
    ssize_t n = ::pread(fd, out + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: returns the bytes read so far.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t MemorySource::readAt(uint64_t offset, void* buffer, uint64_t count) {
  // An offset at or past the end reads 0 bytes, not an error.
  if (count == 0 || offset >= bytes.size()) return 0;
  uint64_t n = std::min<uint64_t>(count, bytes.size() - offset);
  std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(n));
  return static_cast<int64_t>(n);
}

int64_t MemoryView::readAt(uint64_t offset, void* buffer, uint64_t count) {
  if (count == 0 || offset >= length) return 0;
  uint64_t n = std::min<uint64_t>(count, length - offset);
  std::memcpy(buffer, bytes + offset, static_cast<size_t>(n));
  return static_cast<int64_t>(n);
}

}  // namespace qm
