// Exporting the whole virtual disk as a flat raw image file.
//
// The copy moves 5 MiB per step and writes holes, not zeros, where the image
// stores nothing or the data is all zeros, so the output is a sparse file with
// exactly the virtual disk's bytes. It runs on whatever thread calls run() and
// reports through a ProgressSink and messageBox(); stopExport stops it after
// the current chunk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/WizardState.h"
#include "common/Sinks.h"
#include "image/readWriteInterface.h"

namespace qm {

enum class ExportOutcome {
  Saved,        // every byte written
  Stopped,      // stopped by the user; the file holds the chunks done so far
  NoReader,     // no image to read
  OpenFailed,   // the image could not be opened
  CannotCreate, // the target could not be created
  DiskFull,     // not enough space for the target
  ReadError,    // reading the image failed; the file holds what came before
  WriteError,   // writing the target failed
};

// The target for exporting imagePath into folder: folder + the image's file
// name + ".img", or "Recovered_diskimg.img" when imagePath names no folder;
// while that name is taken, the same with 1, 2, 3 ... in front.
std::string exportTargetPath(const std::string& folder, const std::string& imagePath);

// Status texts.
std::string exportProgressText(uint64_t doneBytes, uint64_t totalBytes);
std::string exportStoppedText(uint64_t doneBytes, uint64_t totalBytes);
extern const char* const kExportDoneText;

class ImageExport {
 public:
  static constexpr uint64_t kChunkBytes = 0x500000;     // 5 MiB per read and write
  static constexpr uint64_t kProgressStep = 0xA00000;   // the bar moves every 10 MiB

  ImageExport(WizardState& state, ProgressSink& sink);

  std::string imagePath;   // the image to export
  std::string exportPath;  // the file to write; must not exist yet
  std::atomic<bool> stopExport{false};
  // Builds the reader for imagePath when an image was taken (imageChosen);
  // by default the reader that fits the file's content.
  std::function<std::unique_ptr<readWriteInterface>(const std::string& path, std::string* why)> makeReader;

  // Runs the export. Afterwards no reader is installed and virtualDiskSectors is 0.
  ExportOutcome run();

  // Why the image could not be opened or read, in words, after such an end.
  std::string failureDetail;

  // Bytes of the virtual disk copied so far.
  uint64_t bytesDone() const { return done.load(); }
  uint64_t bytesTotal() const { return total.load(); }

 private:
  ExportOutcome copy(readWriteInterface& reader, int fd);
  void finish();

  WizardState& state;
  ProgressSink& sink;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
};

}  // namespace qm
