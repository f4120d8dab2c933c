/*
 * Supplies the shared reading logic of the image readers on top of each format's map(), which
 * translates a disk offset into a Mapping: a file range, memory, zeros or the parent's bytes.
 * checkedMap repairs bad answers and follows parent layers, and readBytes, seekTo and blockStatus
 * build on it. These work in disk offsets shifted by baseOffset and bounded by diskBytes.
 * openImage resets state, opens the layer's file, stacks its parents and publishes the sector
 * count. Failures are kept in errorNumber and errorText.
 */
#include "image/readWriteInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ByteOrder.h"
#include "common/Messages.h"

namespace qm {

const char* imageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Vdi: return "VDI";
    case ImageFormat::Vhd: return "VHD";
    case ImageFormat::Vmdk: return "VMDK";
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

readWriteInterface::~readWriteInterface() = default;

// After this repair every Mapping covers between 1 and maxLength bytes, which keeps the loops in
// readBytes and blockStatus advancing.
readWriteInterface::Mapping readWriteInterface::checkedMap(uint64_t diskOffset, uint64_t maxLength, bool forRead) {
  Mapping m = map(diskOffset, maxLength, forRead);
  // A reader that answers for no bytes or for more than asked would make the
  // callers loop forever or overrun; take it as a failed translation.
  if (m.length == 0 || m.length > maxLength) {
    m = Mapping{};
    m.length = maxLength;
    m.error = EIO;
  }
  // A stored range with neither a file nor memory behind it has nothing to read from, so it is an
  // error.
  if (m.status == BlockStatus::Data && m.source == nullptr && m.memory == nullptr && m.error == 0)
    m.error = EIO;
  // A range whose place cannot be told is taken as stored: reading it reports
  // the failure instead of passing it off as zeros.
  if (m.error != 0) m.status = BlockStatus::Data;
  // Example: with a 10 MiB parent disk, 4 MiB asked at 9 MiB goes to the parent as 1 MiB; the
  // caller loops for the rest, which lies beyond the parent and reads as zeros, as everything does
  // when there is no parent.
  if (m.fromParent && m.error == 0) {
    // The parent's bytes, as far as its disk reaches; beyond it, zeros.
    m.status = BlockStatus::Zero;
    m.fromParent = false;
    if (parentLayer && diskOffset < parentLayer->diskBytes)
      return parentLayer->checkedMap(diskOffset, std::min(m.length, parentLayer->diskBytes - diskOffset), forRead);
  }
  return m;
}

bool readWriteInterface::readBytes(void* buffer, uint64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t start = 0;
  bool ok = true;
  uint64_t done = 0;
  // An overflowing start becomes UINT64_MAX so the first pass fails as past the end.
  if (!addFits(baseOffset, position, &start)) start = UINT64_MAX;
  while (done < count) {
    uint64_t at = start + done;  // no overflow: start <= diskBytes below
    // Past the end the rest is zero-filled and reading stops with EINVAL.
    if (start > diskBytes || at >= diskBytes) {
      std::memset(out + done, 0, static_cast<size_t>(count - done));
      errorNumber = EINVAL;
      errorText = "read past the end of the virtual disk";
      ok = false;
      break;
    }
    Mapping m = checkedMap(at, std::min(count - done, diskBytes - at), true);
    uint8_t* dst = out + done;
    size_t len = static_cast<size_t>(m.length);
    // A failed translation zero-fills its range and records the error, but reading goes on with
    // the next range; the call then returns false.
    if (m.error != 0) {
      std::memset(dst, 0, len);
      errorNumber = m.error;
      errorText = "the image's tables cannot be read at byte " + std::to_string(at);
      ok = false;
    } else if (m.status == BlockStatus::Zero) {
      std::memset(dst, 0, len);
    } else if (m.memory != nullptr) {
      std::memcpy(dst, m.memory, len);
    } else {
      int64_t got = m.source->readAt(m.fileOffset, dst, m.length);
      if (got < 0 || static_cast<uint64_t>(got) < m.length) {
        // A short read zero-fills what is missing; errno is used when readAt failed, with EIO when
        // errno is 0 or the read merely stopped short.
        int err = got < 0 ? errno : EIO;
        uint64_t have = got < 0 ? 0 : static_cast<uint64_t>(got);
        std::memset(dst + have, 0, static_cast<size_t>(m.length - have));
        errorNumber = err != 0 ? err : EIO;
        // Named: in a chain of snapshots it may be any layer's file.
        const std::string file = "'" + m.source->name() + "'";
        errorText = got < 0 ? "cannot read the image file " + file + " at byte " + std::to_string(m.fileOffset)
                            : "the image file " + file + " ends before byte " + std::to_string(m.fileOffset + m.length);
        ok = false;
      }
    }
    done += m.length;
  }
  // The position advances by the full count even when part of the read failed.
  position += count;
  return ok;
}

bool readWriteInterface::seekTo(uint64_t newPosition, int origin) {
  position = newPosition;
  uint64_t at = 0;
  // Only origin 0 is accepted; the position is stored either way, and blockAllocated records
  // whether the byte at the new position is stored.
  if (origin != 0 || !addFits(baseOffset, newPosition, &at) || at >= diskBytes) {
    blockAllocated = false;
    return false;
  }
  Mapping m = checkedMap(at, 1, false);
  blockAllocated = m.status == BlockStatus::Data;
  return true;
}

BlockStatus readWriteInterface::walkStatus(uint64_t start, uint64_t length, uint64_t probe, uint64_t* runLength) {
  // A short probe of at most probe bytes (at least 1) is asked first. If it is not Data and covers
  // that probe, the whole length is asked and the longer answer kept when it has the same status.
  // A 4096-byte Zero probe followed by a 64 KiB Zero answer over 1 MiB yields 64 KiB.
  const uint64_t first = std::min(length, std::max<uint64_t>(probe, 1));
  uint64_t run = 0;
  const BlockStatus s = blockStatus(start, first, &run);
  if (s != BlockStatus::Data && run >= first && length > first) {
    uint64_t longer = 0;
    if (blockStatus(start, length, &longer) == s) run = std::max(run, longer);
  }
  *runLength = std::min(std::max<uint64_t>(run, 1), length);
  return s;
}

BlockStatus readWriteInterface::blockStatus(uint64_t start, uint64_t length, uint64_t* runLength) {
  uint64_t at = 0;
  // Outside the disk the whole length is Beyond.
  if (!addFits(baseOffset, start, &at) || at >= diskBytes) {
    if (runLength) *runLength = length;
    return BlockStatus::Beyond;
  }
  uint64_t inDisk = std::min(length, diskBytes - at);
  // Only a zero length lands here: Data with a run of 0, which storedBytes takes as the end of its
  // walk.
  if (inDisk == 0) {
    if (runLength) *runLength = 0;
    return BlockStatus::Data;
  }
  Mapping first = checkedMap(at, inDisk, false);
  const BlockStatus status = first.status;
  uint64_t run = first.length;
  // Join the following blocks while they answer the same.
  while (run < inDisk) {
    Mapping next = checkedMap(at + run, inDisk - run, false);
    if (next.status != status) break;
    run += next.length;
  }
  if (runLength) *runLength = run;
  return status;
}

std::unique_ptr<ByteSource> readWriteInterface::openFile(const std::string& path) {
  std::string why;
  std::unique_ptr<ByteSource> file = PosixFile::open(path, &why);
  if (!file) {
    errorNumber = errno;
    errorText = why;
    return nullptr;
  }
  // The file length is kept for noteFileEnd's check against needed offsets.
  imageFileLength = file->size();
  return file;
}

bool readWriteInterface::openImage(const std::string& path) {
  parentLayer.reset();
  if (!openLayer(path)) return false;
  // If the parents cannot be stacked, diskBytes 0 makes every later read fail as past the end;
  // sharedDiskSectors is written only on success.
  if (!stackParents(path)) {
    parentLayer.reset();
    diskBytes = 0;
    return false;
  }
  if (sharedDiskSectors) *sharedDiskSectors = diskSectors();
  return true;
}

bool readWriteInterface::openLayer(const std::string& path) {
  resetState();
  std::unique_ptr<ByteSource> file = openFile(path);
  if (!file) {
    if (reportsUnopenableFile()) messageBox("invalid handle ...");
    return false;
  }
  return openSource(std::move(file));
}

bool readWriteInterface::fail(const std::string& why) {
  errorText = why;
  diskBytes = 0;
  return false;
}

bool readWriteInterface::readTable32(ByteSource& file, uint64_t offset, uint64_t count, bool bigEndian,
                                     const std::string& what, std::vector<uint32_t>* table) {
  table->clear();
  if (count == 0) return true;
  // The size cap is checked before count * 4 is formed.
  if (count > kMaxTableEntries)
    return fail("the " + what + " of " + std::to_string(count) + " entries is too large");
  const uint64_t length = file.size();
  // Comparing against length - offset avoids overflowing offset + count * 4; with a 1000-byte
  // file, 3 entries at offset 990 need 12 bytes, and only 10 remain.
  if (offset > length || count * 4 > length - offset)
    return fail("the " + what + " (" + std::to_string(count) + " entries at " + std::to_string(offset) +
                ") lies beyond the end of the file");
  std::vector<uint8_t> raw(static_cast<size_t>(count * 4));
  if (!file.readExact(offset, raw.data(), raw.size())) return fail("cannot read the " + what);
  table->resize(static_cast<size_t>(count));
  for (size_t i = 0; i < table->size(); ++i)
    (*table)[i] = bigEndian ? be32(raw.data() + 4 * i) : le32(raw.data() + 4 * i);
  return true;
}

void readWriteInterface::noteFileEnd(const std::string& name, uint64_t neededEnd) {
  // Several short-file notes are joined into the warning with "; ".
  if (neededEnd <= imageFileLength) return;
  // Worded as a read that meets the end says it.
  fileEndText = "the image file '" + name + "' ends before byte " + std::to_string(neededEnd) +
                ": what lies past it reads as zeros";
  imageInfo.warning += (imageInfo.warning.empty() ? "" : "; ") + fileEndText;
}

void readWriteInterface::resetState() {
  blockTableEntriesRead = 0;
  blockTable.clear();
  // A freshly reset reader takes its current block as allocated until seekTo says otherwise.
  blockAllocated = true;
  position = 0;
  diskBytes = 0;
  imageInfo = ImageInfo{};
  errorText.clear();
  errorNumber = 0;
  fileEndText.clear();
  parentRef = ParentLink{};
  ownIdentity.clear();
  ownState.clear();
  ownUuidText.clear();
}

}  // namespace qm
