// The image reader interface.
//
// Every byte taken from a virtual disk goes through a readWriteInterface. It
// hides the container format (VDI, VHD, VMDK, flat) and presents the virtual
// disk as a flat run of bytes in 512-byte sectors, addressed by 64-bit
// positions relative to baseOffset. Despite its name it only reads.
//
// A concrete reader opens its container and answers one question, map(): for
// a byte of the virtual disk, where are its bytes (a file offset, memory, or
// nowhere because the image does not store them) and for how many bytes does
// that answer hold. Reading, seeking and the block-status query are built on
// that here, once: a read translates once per run of bytes in the same block
// and reads the run with one call.
//
// A differencing image (a snapshot) stores only what changed since its
// parent: its reader answers "in the parent" for the rest, and openImage
// stacks the parent's reader under it, down to the base (ImageChain.cpp),
// so that the stack reads as the disk's newest state.
//
// A reader is not thread-safe: it keeps one current position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/ByteSource.h"
#include "image/ImageInfo.h"

namespace qm {

constexpr uint64_t kSectorSize = 512;
// No virtual disk is larger (4 EiB); a header that says otherwise is damaged.
// Byte positions and sector numbers of a disk then never overflow.
constexpr uint64_t kMaxDiskBytes = uint64_t{1} << 62;

// What a range of the virtual disk holds.
enum class BlockStatus {
  Data,    // stored in the image (or unreadable: reading it reports the error)
  Zero,    // not stored, or marked as zeros: reads as zeros
  Beyond,  // past the end of the virtual disk
};

// What a differencing image says of its parent.
struct ParentLink {
  bool differencing = false;
  // The parent's identity as the image records it (a VDI or VHD UUID, a
  // VMDK content id), compared with the parent's own; empty when unknown.
  std::string parentId;
  // What the parent's state was when the image was made (VDI: the parent's
  // modification UUID; VHD: the parent's time stamp); empty when unknown.
  std::string parentStateId;
  // Where the image says the parent is (VHD locators, VMDK hint), in the
  // order to try them; relative paths are taken from the image's folder,
  // and only followed within it and the folder above: any other path stands
  // for its file name in those two folders.
  std::vector<std::string> paths;
  // The parent is looked for among the images with these extensions in the
  // image's folder and the folder above (VirtualBox keeps snapshots in a
  // folder below the base image's).
  std::vector<std::string> searchExtensions;
};

class readWriteInterface {
 public:
  // Counter used while a reader loads a block table (VHD).
  uint64_t blockTableEntriesRead = 0;
  // The block table of readers whose format keeps one (VHD).
  std::vector<uint32_t> blockTable;
  // Added to every position given to seekTo and blockStatus: the first byte of
  // the volume a caller works on.
  uint64_t baseOffset = 0;
  // Length in bytes of the image file, set by openImage.
  uint64_t imageFileLength = 0;
  // Whether the block under the current position is stored in the image.
  bool blockAllocated = true;
  // Where a successful openImage puts the disk's size in sectors: the shared
  // virtualDiskSectors of the wizard, when the reader is installed there.
  uint64_t* sharedDiskSectors = nullptr;

  readWriteInterface() = default;
  readWriteInterface(const readWriteInterface&) = delete;
  readWriteInterface& operator=(const readWriteInterface&) = delete;
  virtual ~readWriteInterface();

  // Opens the image at path and reads its headers and tables; a differencing
  // image gets its parents stacked under it. False when the image cannot be
  // used; lastError() says why.
  bool openImage(const std::string& path);
  // Opens this one image, without looking for a parent.
  virtual bool openLayer(const std::string& path);
  // Parents the user chose, in any order, tried first for every layer:
  // each serves the layer whose parent it is by id, else stands in for the
  // first parent not found. Set before openImage.
  std::vector<std::string> chosenParents;
  // The same for an image whose bytes come from source (tests, fuzzing).
  virtual bool openSource(std::unique_ptr<ByteSource> source) = 0;

  // Reads count bytes at the current position into buffer and advances the
  // position by count. Bytes the image does not store read as zeros. Returns
  // false, with the bytes that could not be read set to zero, when part of the
  // range lies past the end of the virtual disk or the image file cannot be
  // read there. A read that ends exactly at the end of the disk succeeds.
  virtual bool readBytes(void* buffer, uint64_t count);

  // Sets the current position (relative to baseOffset). Only origin 0 (from
  // the start) is supported. False for a position at or past the end of the
  // virtual disk.
  virtual bool seekTo(uint64_t position, int origin = 0);

  // The status of the range that starts at position (relative to baseOffset):
  // *runLength receives how many of the length bytes share that status
  // (at least 1 when length is not 0).
  BlockStatus blockStatus(uint64_t position, uint64_t length, uint64_t* runLength);
  // The status as a walk over a long range wants it: a stored stretch is
  // measured no further than probe bytes (the walk reads it piece by piece
  // and asks again, so measuring it to its end each time would cost the
  // square of its length), a stretch that is not stored is measured to its
  // end within length, so that the walk passes it in one step. *runLength
  // is at least 1 and at most length.
  BlockStatus walkStatus(uint64_t start, uint64_t length, uint64_t probe, uint64_t* runLength);

  // Size of the virtual disk in bytes and in whole sectors.
  uint64_t diskSize() const { return diskBytes; }
  // The bytes of the disk from baseOffset on.
  uint64_t bytesAfterBase() const { return diskBytes > baseOffset ? diskBytes - baseOffset : 0; }
  uint64_t diskSectors() const { return diskBytes / kSectorSize; }
  // The current position, relative to baseOffset.
  uint64_t currentPosition() const { return position; }
  // What the header says; filled by openImage as far as it got.
  const ImageInfo& info() const { return imageInfo; }
  // What this image says of its parent, and its own identity (what a child
  // names it by).
  const ParentLink& parentLink() const { return parentRef; }
  const std::string& ownId() const { return ownIdentity; }
  const std::string& ownStateId() const { return ownState; }
  // A second identity some formats carry for other formats' children (the
  // UUID VirtualBox gives a VMDK, which its VDI snapshots name).
  const std::string& ownUuid() const { return ownUuidText; }
  // The image stacked under this one (null for a base image).
  readWriteInterface* parentImage() const { return parentLayer.get(); }
  // Why the last openImage or read failed, in words.
  const std::string& lastError() const { return errorText; }
  // The system error number of the last failed read (EIO for a short read).
  int lastErrno() const { return errorNumber; }
  // Forgets the last failure, so that what a task's reads meet can be told.
  void clearError() {
    errorText.clear();
    errorNumber = 0;
  }

 protected:
  // Where the bytes at diskOffset are. Called with diskOffset < diskSize() and
  // 1 <= maxLength <= diskSize() - diskOffset. forRead is false when only the
  // status is wanted: a reader may then skip work such as inflating a grain.
  struct Mapping {
    BlockStatus status = BlockStatus::Zero;  // Data or Zero
    ByteSource* source = nullptr;            // Data: the file holding the bytes...
    uint64_t fileOffset = 0;                 // ...and where in it
    const uint8_t* memory = nullptr;         // Data: or the bytes themselves (valid until the next map)
    uint64_t length = 0;                     // bytes for which this answer holds, 1..maxLength
    int error = 0;                           // translation failed: the range reads as zeros, the read fails
    // Not stored in this image but in its parent (a differencing image);
    // with status Zero. Without a parent the range reads as zeros.
    bool fromParent = false;
  };
  virtual Mapping map(uint64_t diskOffset, uint64_t maxLength, bool forRead) = 0;

  // Opens path read-only for a reader; on failure sets the error and returns null.
  std::unique_ptr<ByteSource> openFile(const std::string& path);
  // Whether a file that cannot be opened is also reported in a message box.
  virtual bool reportsUnopenableFile() const { return false; }
  // Records why opening failed; returns false.
  bool fail(const std::string& why);
  // Reads a table of count 32-bit entries at offset of file (a block map, a
  // grain directory), after checking that it lies inside the file and is not
  // absurdly large. False, with the reason naming the table as what, when it
  // does not.
  static constexpr uint64_t kMaxTableEntries = uint64_t{1} << 28;
  bool readTable32(ByteSource& file, uint64_t offset, uint64_t count, bool bigEndian, const std::string& what,
                   std::vector<uint32_t>* table);
  // Puts the reader back into its unopened state before an open.
  void resetState();
  // Says, in the image's warning, when the file named name is shorter than
  // its tables need (they place data up to byte neededEnd).
  void noteFileEnd(const std::string& name, uint64_t neededEnd);

  // What noteFileEnd said of this layer's file; a chain says it of each.
  std::string fileEndText;
  ParentLink parentRef;      // set by a differencing image's openSource
  std::string ownIdentity;   // set by openSource where the format has one
  std::string ownState;      // the image's state as a child records it
  std::string ownUuidText;

  uint64_t position = 0;   // current position, relative to baseOffset
  uint64_t diskBytes = 0;  // virtual disk size, set by a successful open
  ImageInfo imageInfo;
  std::string errorText;
  int errorNumber = 0;

 private:
  Mapping checkedMap(uint64_t diskOffset, uint64_t maxLength, bool forRead);
  // Finds, opens and stacks the parents of the image opened from path.
  bool stackParents(const std::string& path);
  std::unique_ptr<readWriteInterface> parentLayer;
};

}  // namespace qm
