// VMware VMDK images.
//
// Two kinds of file are opened:
// - a hosted sparse extent ("KDMV" header, little-endian), monolithicSparse or
//   streamOptimized, which carries its text descriptor inside. Its grain
//   directory (GD) lists the file sectors of the grain tables (GT); a GT entry
//   is the file sector of a grain of grainSize sectors, 0 for a grain not
//   stored, 1 for a grain of zeros. Stream-optimized grains are deflated, each
//   behind a 12-byte marker (LBA, compressed size).
// - a text descriptor ("# Disk DescriptorFile") whose extent lines name the
//   files that hold the disk: FLAT and VMFS extents (raw data at an offset),
//   SPARSE extents (hosted sparse files as above) and ZERO extents.
//
// Cost: the GD of each sparse extent stays in memory (4 bytes per GT, 4 KiB
// for a 16 GiB disk of 64 KiB grains); GTs are read on demand and a few are
// cached; a stream-optimized image keeps its last inflated grain.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image/readWriteInterface.h"

namespace qm {

class FileReadSeekVmdk final : public readWriteInterface {
 public:
  // Sparse extent header fields.
  static constexpr size_t kMagicOffset = 0;            ///< "KDMV"
  static constexpr size_t kVersionOffset = 4;          ///< 1, 2 or 3
  static constexpr size_t kFlagsOffset = 8;            ///< bit 1 redundant GD, bit 16 compressed, bit 17 markers
  static constexpr size_t kCapacityOffset = 12;        ///< disk size in sectors (64 bits)
  static constexpr size_t kGrainSizeOffset = 20;       ///< sectors per grain (64 bits)
  static constexpr size_t kDescriptorOffset = 28;      ///< embedded descriptor: first sector
  static constexpr size_t kDescriptorSizeOffset = 36;  ///< embedded descriptor: sectors
  static constexpr size_t kGtEntriesOffset = 44;       ///< entries per grain table (32 bits)
  static constexpr size_t kRedundantGdOffset = 48;     ///< sector of the redundant GD
  static constexpr size_t kGdOffset = 56;              ///< sector of the GD; all ones: see the footer
  static constexpr size_t kCompressAlgorithmOffset = 77;  ///< 16 bits, 1 = deflate
  static constexpr uint32_t kFlagCompressed = 1u << 16;
  static constexpr uint64_t kGdAtEnd = ~uint64_t{0};
  static constexpr uint64_t kMaxDescriptorBytes = 1 << 20;
  static constexpr size_t kMaxExtents = 4096;
  static constexpr uint64_t kMaxDirectoryEntries = uint64_t{1} << 26;

  struct Extent {
    uint64_t extentSectors = 0;  // size in sectors
    std::string extentType;      // "SPARSE", "FLAT", "ZERO", "VMFS", ...
    std::string extentFile;      // the file name between the quotes
    uint64_t offsetSectors = 0;  // FLAT: where the data starts in the file
  };

  // Descriptor values as text.
  std::string vmdkVersion, contentId, parentContentId, createType, parentFileNameHint, imageUuid;
  std::string cylinders, heads, sectorsPerTrack;
  std::vector<Extent> extents;
  std::string lastExtentType;

  // Opens the files that a descriptor names; the default opens them next to
  // the descriptor. Tests and fuzz targets replace it.
  std::function<std::unique_ptr<ByteSource>(const std::string& name, std::string* error)> openExtentFile;

  FileReadSeekVmdk();
  ~FileReadSeekVmdk() override;

  // How sure we are (0 to 100) that an image starting with head is a VMDK.
  static int probe(const uint8_t* head, size_t headSize, uint64_t fileSize);

  bool openLayer(const std::string& path) override;
  bool openSource(std::unique_ptr<ByteSource> source) override;

 protected:
  Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) override;

 private:
  struct Sparse;
  struct Segment {
    uint64_t start = 0;   // first byte of the virtual disk
    uint64_t length = 0;  // bytes
    enum Kind { Flat, SparseFile, Zero } kind = Zero;
    ByteSource* file = nullptr;
    uint64_t fileOffset = 0;  // Flat
    Sparse* sparse = nullptr;
  };

  bool parseDescriptor(std::string_view text, bool embedded);
  bool openSparse(ByteSource* file, std::unique_ptr<Sparse>* out, std::string* descriptor);
  bool addSegment(Segment segment);
  Mapping mapSparse(Sparse& s, uint64_t offset, uint64_t maxLength, bool forRead);

  std::string directory;          // the descriptor's folder as given, with its '/'
  std::string resolvedDirectory;  // the folder of the descriptor file, links resolved, without a '/'
  std::vector<std::unique_ptr<ByteSource>> files;
  std::vector<std::unique_ptr<Sparse>> sparseExtents;
  std::vector<Segment> segments;
  uint64_t directoryEntries = 0;  // grain directory entries held, all extents together
};

}  // namespace qm
