/*
 * Exports the current reader's whole virtual disk to a flat raw file, leaving holes wherever the
 * image stores nothing or the bytes are all zero. run() installs or reuses the wizard state's
 * reader and opens it. It then makes a trial file at exportPath, sets its length to the disk size,
 * reserves the stored bytes, and closes and unlinks it, so lack of space shows up before any
 * copying. After that it recreates the file, and copy() walks the disk chunk by chunk, reading
 * stored ranges and writing them through writeSparse. stopExport is checked after the trial and
 * after each chunk, and bytesDone/bytesTotal expose progress.
 */
#include "image/ImageExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/Messages.h"
#include "common/Text.h"
#include "common/WriteAll.h"
#include "image/ImageProbe.h"

namespace qm {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGranule = 4096;  // zero runs at least this long become holes

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// If the first byte is zero and each byte equals the one after it, every byte is zero; for {0,0,1}
// the shifted compare of {0,0} with {0,1} fails.
bool isAllZero(const uint8_t* p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Writes all of buffer at offset; 0 or the errno of the failure.
int writeAll(int fd, const uint8_t* buffer, size_t length, uint64_t offset) {
  // pwrite may write less than asked, so the loop advances by what was written; EINTR is retried,
  // and a zero-byte write is reported as EIO rather than looping forever.
  while (length > 0) {
    ssize_t n = ::pwrite(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    buffer += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return 0;
}

// Writes the parts of buffer that are not zero, in granules aligned to the
// file, and leaves holes for the rest. 0 or the errno of the failure.
int writeSparse(int fd, const uint8_t* buffer, size_t length, uint64_t offset) {
  size_t pos = 0;
  size_t runStart = 0;
  bool inRun = false;
  while (pos < length) {
    // Granules end on 4096-byte file boundaries; with offset+pos at 5000 the first granule is 3192
    // bytes, so the next starts at 8192. The first and last granule may be partial.
    size_t granule = static_cast<size_t>(kGranule - (offset + pos) % kGranule);
    if (granule > length - pos) granule = length - pos;
    bool zero = isAllZero(buffer + pos, granule);
    // Consecutive non-zero granules are gathered into one run and written with a single writeAll
    // when a zero granule ends it, so only the zero granules become holes.
    if (!zero && !inRun) {
      runStart = pos;
      inRun = true;
    } else if (zero && inRun) {
      if (int err = writeAll(fd, buffer + runStart, pos - runStart, offset + runStart)) return err;
      inRun = false;
    }
    pos += granule;
  }
  // A run still open at the end reaches the end of the buffer.
  if (inRun) return writeAll(fd, buffer + runStart, length - runStart, offset + runStart);
  return 0;
}

// Bytes of the virtual disk that the image stores; stops early when stop is set.
uint64_t storedBytes(readWriteInterface& reader, uint64_t diskBytes, const std::atomic<bool>& stop) {
  uint64_t stored = 0;
  for (uint64_t at = 0; at < diskBytes && !stop;) {
    uint64_t run = 0;
    BlockStatus status = reader.blockStatus(at, diskBytes - at, &run);
    if (run == 0) break;
    if (status == BlockStatus::Data) stored += run;
    at += run;
  }
  return stored;
}

}  // namespace

const char* const kExportDoneText = "Image Saved,Choose any one of the mode and click next.";

// Example: folder "/out" and imagePath "/vm/disk.vdi" give "/out/disk.vdi.img", then
// "/out/1disk.vdi.img", "/out/2disk.vdi.img" while taken. An empty folder becomes "/", and lstat
// makes even a dangling link count as taken.
std::string exportTargetPath(const std::string& folder, const std::string& imagePath) {
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir += '/';
  size_t slash = imagePath.find_last_of('/');
  std::string name = slash == std::string::npos ? std::string("Recovered_diskimg.img")
                                                : imagePath.substr(slash + 1) + ".img";
  std::string target = dir + name;
  for (uint64_t k = 1; fileExists(target); ++k) target = dir + std::to_string(k) + name;
  return target;
}

// MB values are integer-divided and GB values are doubles; 5 MiB of 1 GiB reads "5 MB of 1024 MB
// or 0.004883 GB of 1.000000 GB Saved".
std::string exportProgressText(uint64_t doneBytes, uint64_t totalBytes) {
  return formatText("%" PRIu64 " MB of %" PRIu64 " MB or %f GB of %f GB Saved", doneBytes / kMiB,
                totalBytes / kMiB, static_cast<double>(doneBytes) / (1024.0 * kMiB),
                static_cast<double>(totalBytes) / (1024.0 * kMiB));
}

std::string exportStoppedText(uint64_t doneBytes, uint64_t totalBytes) {
  return formatText("Image export stopped: %" PRIu64 " MB of %" PRIu64 " MB Saved", doneBytes / kMiB,
                totalBytes / kMiB);
}

ImageExport::ImageExport(WizardState& state_, ProgressSink& sink_) : state(state_), sink(sink_) {
  // The default reader is picked by the file's content; the member can be replaced before run().
  makeReader = [](const std::string& path, std::string* why) { return createReaderForFile(path, why); };
}

void ImageExport::finish() {
  state.dropReader();
  state.virtualDiskSectors = 0;
}

ExportOutcome ImageExport::run() {
  // The counters are reset first so bytesDone/bytesTotal read 0 until the disk size is known.
  done = 0;
  total = 0;
  // Only when imageChosen equals kImageSelectionTemplateId is a fresh reader built for imagePath
  // and installed; otherwise the reader already in state is used.
  if (state.imageChosen == kImageSelectionTemplateId) {
    std::string why;
    std::unique_ptr<readWriteInterface> reader = makeReader ? makeReader(imagePath, &why) : nullptr;
    if (!reader) {
      finish();
      // An empty reason falls back to the generic text.
      messageBox(why.empty() ? "Information lost, please click Back button and parse again" : why);
      return ExportOutcome::OpenFailed;
    }
    state.installReader(std::move(reader));
  }
  if (!state.currentReader) {
    messageBox("Information lost, please click Back button and parse again");
    return ExportOutcome::NoReader;
  }
  readWriteInterface& reader = *state.currentReader;
  failureDetail.clear();
  // On an open failure the reader's text goes both to failureDetail and to the status line.
  if (!state.openCurrentReader(imagePath)) {
    failureDetail = reader.lastError();
    sink.status(reader.lastError());
    finish();
    return ExportOutcome::OpenFailed;
  }
  // baseOffset 0 makes reader offsets address the virtual disk from its first byte.
  reader.baseOffset = 0;
  const uint64_t bytes = reader.diskSize();
  total = bytes;

  // Check the target once: a location that cannot hold the image says so
  // now, not after hours of copying. The file must be able to reach the full
  // size, and the space the sparse output needs (the part of the disk the
  // image stores) is reserved.
  int fd = ::open(exportPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // O_EXCL makes an existing exportPath fail here as CannotCreate.
  if (fd < 0) {
    const int err = errno;
    sink.status(std::string("File cannot be Created (") + std::strerror(err) + ")");
    messageBox("File cannot be Created");
    finish();
    return ExportOutcome::CannotCreate;
  }
  // The stored total is what fallocate reserves below; a stop request may cut the walk short, and
  // it is acted on after the trial file is removed.
  const uint64_t stored = storedBytes(reader, bytes, stopExport);
  int reserve = setFileLength(fd, bytes);
  // Any length failure other than ENOSPC/EDQUOT is read as the file system being unable to hold
  // the size (EFBIG). A fallocate error keeps its own errno, and only ENOSPC, EDQUOT and EFBIG end
  // the export below.
  if (reserve != 0 && reserve != ENOSPC && reserve != EDQUOT) reserve = EFBIG;
  else if (reserve == 0 && stored > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(stored)) != 0)
    reserve = errno;
  ::close(fd);
  ::unlink(exportPath.c_str());
  // exchange(false) reads and clears the flag in one step, so the next run starts unstopped;
  // nothing has been written yet, so 0 bytes are reported.
  if (stopExport.exchange(false)) {
    sink.status(exportStoppedText(0, bytes));
    finish();
    return ExportOutcome::Stopped;
  }
  if (reserve == ENOSPC || reserve == EDQUOT) {
    sink.status("Insufficient Disk Space in saving Location");
    messageBox("Insufficient Disk Space in saving Location");
    finish();
    return ExportOutcome::DiskFull;
  }
  if (reserve == EFBIG) {
    const std::string text = cannotHoldText(bytes);
    sink.status(text);
    messageBox(text);
    finish();
    return ExportOutcome::WriteError;
  }
  // Other answers (a file system that cannot reserve space) leave the check
  // to the writes.

  fd = ::open(exportPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // The trial file was unlinked, so O_EXCL fails only if something created exportPath in between.
  if (fd < 0) {
    sink.status("Disk Image file cannot be created");
    messageBox("Disk Image file cannot be created");
    finish();
    return ExportOutcome::CannotCreate;
  }
  ExportOutcome outcome = copy(reader, fd);
  // A close error is reported only after a successful copy, so it does not replace the message of
  // an earlier failure; errno comes from close.
  if (::close(fd) != 0 && outcome == ExportOutcome::Saved) {
    std::string text = formatText("Error %d while writing in File", errno);
    sink.status(text);
    messageBox(text);
    outcome = ExportOutcome::WriteError;
  }
  if (outcome == ExportOutcome::Saved) sink.status(kExportDoneText);
  finish();
  return outcome;
}

ExportOutcome ImageExport::copy(readWriteInterface& reader, int fd) {
  const uint64_t bytes = total;
  // Sectors are rounded up, so a final partial sector counts as one.
  const uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
  // One chunk's buffer is enough because each read is at most the rest of the current chunk.
  std::vector<uint8_t> buffer(static_cast<size_t>(kChunkBytes));
  sink.progressRange(0, sectors);
  sink.progressPos(0);

  // Shared error path for writes and ftruncate: space errors become DiskFull, and any other error
  // becomes WriteError with its number.
  auto writeFailed = [&](int err) {
    std::string text = err == ENOSPC || err == EDQUOT ? std::string("Insufficient Disk Space in saving Location")
                                                      : formatText("Error %d while writing in File", err);
    sink.status(text);
    messageBox(text);
    return err == ENOSPC || err == EDQUOT ? ExportOutcome::DiskFull : ExportOutcome::WriteError;
  };

  uint64_t p = 0;
  while (p < bytes) {
    uint64_t chunk = std::min(kChunkBytes, bytes - p);
    // Whole chunks that the image does not store are passed in one step:
    // they stay a hole in the output.
    uint64_t zeroRun = 0;
    // When a zero run covers at least this chunk, the step grows to the run rounded down to whole
    // chunks, or to the entire rest when the run reaches the end. With 5 MiB chunks, a 23 MiB run
    // that stops before the end gives a 20 MiB step, and the next pass handles the remaining 3
    // MiB.
    if (reader.blockStatus(p, bytes - p, &zeroRun) == BlockStatus::Zero && zeroRun >= chunk)
      chunk = zeroRun == bytes - p ? zeroRun : zeroRun / kChunkBytes * kChunkBytes;
    uint64_t offset = 0;
    while (offset < chunk) {
      uint64_t run = 0;
      BlockStatus status = reader.blockStatus(p + offset, chunk - offset, &run);
      // A zero or oversized answer is taken as the rest of the chunk so the inner loop always
      // advances; Zero and Beyond runs write nothing.
      if (run == 0 || run > chunk - offset) run = chunk - offset;
      if (status == BlockStatus::Data) {
        // readBytes reads from the position set here.
        reader.seekTo(p + offset);
        if (!reader.readBytes(buffer.data(), run)) {
          failureDetail = reader.lastError();
          sink.status(formatText("Exit with error number %d", reader.lastErrno()));
          return ExportOutcome::ReadError;
        }
        if (int err = writeSparse(fd, buffer.data(), static_cast<size_t>(run), p + offset))
          return writeFailed(err);
      }
      offset += run;
    }
    // Holes at the end of a chunk still count towards the file's length.
    if (::ftruncate(fd, static_cast<off_t>(p + chunk)) != 0) return writeFailed(errno);
    p += chunk;
    // done is published after every chunk, before the stop check, so a stopped export reports the
    // bytes already written.
    done = p;
    if (stopExport.exchange(false)) {
      sink.status(exportStoppedText(p, bytes));
      return ExportOutcome::Stopped;
    }
    // The bar moves on 10 MiB multiples and at the end. A skipped hole longer than a chunk can
    // jump over a multiple (5 MiB + 20 MiB lands on 25 MiB), so such steps update it too.
    if (p % kProgressStep == 0 || p == bytes || chunk > kChunkBytes)
      sink.progressPos((p + kSectorSize - 1) / kSectorSize);
    sink.status(exportProgressText(p, bytes));
  }
  return ExportOutcome::Saved;
}

}  // namespace qm
