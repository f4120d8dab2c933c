/*
 * Picks an image's format from its first 4096 and last 512 bytes and builds the matching reader.
 * Magic numbers of known unsupported formats are rejected first. Each supported reader's probe
 * then scores the bytes, the highest positive score wins, and any non-empty file no probe claims
 * is read as raw. createReaderForFile and openImageFile chain detection, construction and opening,
 * passing the reason for a failure through why.
 */
#include "image/ImageProbe.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/FileReadSeekFlat.h"
#include "image/FileReadSeekVHD.h"
#include "image/FileReadSeekVdi.h"
#include "image/FileReadSeekVmdk.h"

namespace qm {
namespace {

// Magic bytes are compared with memcmp over an explicit length, so they need no terminator.
struct Foreign {
  const char* magic;
  size_t length;
  const char* name;
};

// Formats we recognise but do not read; better said plainly than read as a
// raw disk full of garbage.
const Foreign kForeign[] = {
    {"QFI\xfb", 4, "QCOW"},
    {"vhdxfile", 8, "VHDX"},
    {"COWD", 4, "VMware ESX sparse (COWD)"},
};

}  // namespace

ImageFormat detectImageFormat(ByteSource& source, std::string* why) {
  // On the stack: a chain search probes every image of a folder.
  uint8_t headBytes[4096] = {};
  // A short read is allowed: headSize is what was read, and the unread part stays zero.
  int64_t got = source.readAt(0, headBytes, sizeof headBytes);
  if (got < 0) {
    if (why) *why = "cannot read '" + source.name() + "'";
    return ImageFormat::Unknown;
  }
  const uint8_t* const head = headBytes;
  const size_t headSize = std::min<size_t>(static_cast<size_t>(got), sizeof headBytes);
  uint8_t tail[512] = {};
  size_t tailSize = 0;
  // The tail is used only when the file holds at least 512 bytes and they read fully; otherwise
  // the VHD probe gets tailSize 0.
  if (source.size() >= sizeof tail && source.readExact(source.size() - sizeof tail, tail, sizeof tail))
    tailSize = sizeof tail;

  for (const Foreign& f : kForeign) {
    if (headSize >= f.length && std::memcmp(head, f.magic, f.length) == 0) {
      if (why) *why = std::string(f.name) + " images are not supported";
      return ImageFormat::Unknown;
    }
  }
  struct Candidate {
    ImageFormat format;
    int score;
  } candidates[] = {
      {ImageFormat::Vdi, FileReadSeekVdi::probe(head, headSize)},
      {ImageFormat::Vhd, FileReadSeekVHD::probe(head, headSize, tail, tailSize)},
      {ImageFormat::Vmdk, FileReadSeekVmdk::probe(head, headSize, source.size())},
  };
  // max_element returns the first of equal scores, so a tie goes to the earlier entry: VDI, then
  // VHD, then VMDK.
  const Candidate* best = std::max_element(std::begin(candidates), std::end(candidates),
                                           [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
  if (best->score > 0) return best->format;
  // An empty file that no probe claimed is refused instead of being read as a zero-length raw
  // disk.
  if (source.size() == 0) {
    if (why) *why = "'" + source.name() + "' is empty";
    return ImageFormat::Unknown;
  }
  return ImageFormat::Raw;
}

std::unique_ptr<readWriteInterface> createReader(ImageFormat format) {
  switch (format) {
    case ImageFormat::Vdi: return std::make_unique<FileReadSeekVdi>();
    case ImageFormat::Vhd: return std::make_unique<FileReadSeekVHD>();
    case ImageFormat::Vmdk: return std::make_unique<FileReadSeekVmdk>();
    case ImageFormat::Raw: return std::make_unique<FileReadSeekFlat>();
    case ImageFormat::Unknown: break;
  }
  return nullptr;
}

std::unique_ptr<readWriteInterface> createReaderForFile(const std::string& path, std::string* why) {
  std::unique_ptr<PosixFile> file = PosixFile::open(path, why);
  if (!file) return nullptr;
  // The probing file object is released on return; the reader comes back unopened.
  return createReader(detectImageFormat(*file, why));
}

std::unique_ptr<readWriteInterface> openImageFile(const std::string& path, std::string* why,
                                                  const std::vector<std::string>& parents) {
  std::unique_ptr<readWriteInterface> reader = createReaderForFile(path, why);
  if (!reader) return nullptr;
  // The chosen parents are set before openImage so the open sees them.
  reader->chosenParents = parents;
  if (!reader->openImage(path)) {
    if (why) *why = reader->lastError();
    return nullptr;
  }
  return reader;
}

}  // namespace qm
