// What an image's header says, for the image selection page and `info`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {

enum class ImageFormat { Unknown, Vdi, Vhd, Vmdk, Raw };

const char* imageFormatName(ImageFormat format);

struct ImageInfo {
  ImageFormat format = ImageFormat::Unknown;
  std::string variant;                     // "dynamic", "fixed", "monolithicSparse", ...
  std::optional<uint32_t> formatVersion;   // "File Format Version:"
  std::optional<uint32_t> cylinders;       // "Cylinder:"
  std::optional<uint32_t> heads;           // "Head:"
  std::optional<uint32_t> sectorsPerTrack; // "Sector per track:"
  uint64_t diskSize = 0;                   // virtual disk size in bytes
  // Set when the image cannot give the whole disk (a differencing image read
  // without its parent): what the user should know before trusting it.
  std::string warning;
  // A differencing image read with its parents: their file names, the base
  // first, this image last.
  std::vector<std::string> chain;
  // The layer whose parent was not found (0: this image's own parent), or -1.
  int missingParentDepth = -1;
  // Then the parent as the layer records it ("base.vmdk (d1899ed0)") and
  // the layer's file name.
  std::string missingParent, missingParentOf;
  // Further header facts as caption and value, in the order to show them.
  std::vector<std::pair<std::string, std::string>> details;
};

}  // namespace qm
