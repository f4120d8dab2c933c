/*
 * Parses NTFS on-disk structures from raw buffers: boot sector geometry, the update sequence of a
 * record, the record header, attribute headers, run lists, $STANDARD_INFORMATION and $FILE_NAME
 * contents, and LZNT1 chunks. The functions share no state. A caller reads a record, runs
 * applyFixup before parseRecordHeader, walks the attributes with AttributeIterator, and hands
 * their run lists and contents to the decoders. parseBootSector and parseRecordHeader write to out
 * only when they succeed; the content parsers write only after their length check.
 */
#include "fs/ntfs/NtfsStructures.h"

#include <algorithm>
#include <cstring>

#include "common/ByteOrder.h"

namespace qm::nt {
namespace {

// Zero is excluded explicitly because 0 & (0 - 1) is 0 and would otherwise pass.
bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The record and index-record size encoding: a positive byte counts
// clusters, a negative one is the base-2 logarithm of the size in bytes.
uint64_t sizeFromClustersByte(uint8_t raw, uint64_t clusterSize) {
  // Worked values: raw 0xF6 is -10, giving 1024 bytes; raw 2 with 4096-byte clusters gives 8192.
  // Zero and anything below -31 return 0, which callers reject as too small.
  const int8_t v = static_cast<int8_t>(raw);
  if (v > 0) return static_cast<uint64_t>(v) * clusterSize;
  if (v < 0 && v >= -31) return uint64_t{1} << (-v);
  return 0;
}

// units counts 16-bit code units read little-endian, so p must hold 2 * units bytes; each caller
// checks that first.
std::u16string utf16(const uint8_t* p, size_t units) {
  std::u16string s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(le16(p + 2 * i));
  return s;
}

}  // namespace

bool parseBootSector(const uint8_t* s, BootSector* out) {
  BootSector b;
  if (std::memcmp(s + 3, "NTFS    ", 8) != 0) return false;
  b.bytesPerSector = le16(s + 0x0B);
  const uint8_t spc = s[0x0D];
  // A byte above 0x80 is an exponent of 256 - spc, so 0xF4 means 2^12 sectors. Exponents above 16
  // are rejected before the shift. 0x80 itself is taken as 128 literally.
  if (spc > 0x80 && 256 - spc > 16) return false;
  b.sectorsPerCluster = spc <= 0x80 ? spc : uint64_t{1} << (256 - spc);
  if (b.bytesPerSector < 256 || b.bytesPerSector > 4096 || !isPowerOfTwo(b.bytesPerSector)) return false;
  if (!isPowerOfTwo(b.sectorsPerCluster) || b.sectorsPerCluster > (uint64_t{1} << 16)) return false;
  b.clusterSize = b.bytesPerSector * b.sectorsPerCluster;
  if (b.clusterSize > (uint64_t{1} << 21)) return false;  // 2 MiB, the largest NTFS allows
  b.totalSectors = le64(s + 0x28);
  b.mftCluster = le64(s + 0x30);
  b.mftMirrorCluster = le64(s + 0x38);
  const uint64_t record = sizeFromClustersByte(s[0x40], b.clusterSize);
  const uint64_t index = sizeFromClustersByte(s[0x44], b.clusterSize);
  if (record < 256 || record > 65536 || !isPowerOfTwo(record)) return false;
  b.recordSize = static_cast<uint32_t>(record);
  // An index record size that is out of range does not reject the sector; 4096 is used instead. A
  // bad record size, by contrast, does reject it.
  b.indexRecordSize = index >= 256 && index <= 65536 && isPowerOfTwo(index) ? static_cast<uint32_t>(index) : 4096;
  if (b.totalSectors == 0) return false;
  if (out) *out = b;
  return true;
}

Fixup applyFixup(uint8_t* record, size_t size, size_t sectorSize) {
  // The array at offset holds count words. The first is the check value that every sector's last
  // two bytes should hold; the rest are the real bytes. A 1024-byte record has count 3, covering
  // sector ends at 512 and 1024.
  if (size < 8 || sectorSize < 2) return Fixup::NotApplied;
  const uint16_t offset = le16(record + 4);
  const uint16_t count = le16(record + 6);
  // The array holds the check value and one word per sector.
  if (count < 2 || offset < 8 || offset % 2 != 0 || offset + size_t{2} * count > size) return Fixup::NotApplied;
  const uint8_t check0 = record[offset], check1 = record[offset + 1];
  bool torn = false;
  for (size_t k = 1; k < count; ++k) {
    const size_t end = k * sectorSize;
    // A count larger than the number of sectors in size stops at the buffer's end, so a short read
    // is patched only as far as it reaches.
    if (end > size) break;
    uint8_t* tail = record + end - 2;
    // A mismatch does not stop the restore: every sector still gets its saved bytes, and only the
    // result reports Mismatch.
    if (tail[0] != check0 || tail[1] != check1) torn = true;
    tail[0] = record[offset + 2 * k];
    tail[1] = record[offset + 2 * k + 1];
  }
  return torn ? Fixup::Mismatch : Fixup::Applied;
}

bool parseRecordHeader(const uint8_t* r, size_t size, RecordHeader* out) {
  if (size < 0x30 || std::memcmp(r, "FILE", 4) != 0) return false;
  RecordHeader h;
  h.updateSequenceOffset = le16(r + 0x04);
  h.updateSequenceCount = le16(r + 0x06);
  h.sequenceNumber = le16(r + 0x10);
  h.linkCount = le16(r + 0x12);
  h.firstAttribute = le16(r + 0x14);
  h.flags = le16(r + 0x16);
  h.usedSize = le32(r + 0x18);
  h.allocatedSize = le32(r + 0x1C);
  // Only the low 48 bits are the record number; the top 16 bits hold its sequence number.
  h.baseRecord = le64(r + 0x20) & 0xFFFFFFFFFFFFULL;
  // A firstAttribute below 0x18 would overlap the header, and one at or past size leaves no
  // attribute to read.
  if (h.firstAttribute < 0x18 || h.firstAttribute >= size) return false;
  if (out) *out = h;
  return true;
}

AttributeIterator::AttributeIterator(const uint8_t* record_, size_t size, const RecordHeader& header)
    : record(record_),
      // A used size that is missing or too large is not trusted beyond the record.
      end(header.usedSize >= header.firstAttribute && header.usedSize <= size ? header.usedSize : size),
      offset(header.firstAttribute) {}

bool AttributeIterator::next(Attribute* a) {
  // left caps one iterator at 512 attributes. The + 8 ensures that type and length can be read.
  if (left-- <= 0 || offset + 8 > end) return false;
  const uint8_t* p = record + offset;
  const uint32_t type = le32(p);
  if (type == kEndOfAttributes) return false;
  const uint32_t length = le32(p + 4);
  // end - offset cannot underflow because offset + 8 <= end. The 0x18 minimum keeps offset moving
  // forward, so a zero length cannot loop forever.
  if (length < 0x18 || length % 8 != 0 || length > end - offset) return false;
  Attribute at;
  at.type = type;
  at.length = length;
  at.nonResident = p[8] != 0;
  const uint8_t nameLength = p[9];
  const uint16_t nameOffset = le16(p + 0x0A);
  at.flags = le16(p + 0x0C);
  at.id = le16(p + 0x0E);
  if (nameLength != 0) {
    if (nameOffset + size_t{2} * nameLength > length) return false;
    at.name = utf16(p + nameOffset, nameLength);
  }
  if (!at.nonResident) {
    at.contentLength = le32(p + 0x10);
    const uint16_t contentOffset = le16(p + 0x14);
    // Both checks are ordered so the subtraction cannot wrap: contentOffset is known to be <=
    // length before length - contentOffset is taken.
    if (contentOffset > length || at.contentLength > length - contentOffset) return false;
    at.content = p + contentOffset;
  } else {
    // A non-resident header runs through initializedSize at 0x38, so 0x40 bytes are needed.
    if (length < 0x40) return false;
    at.firstVcn = le64(p + 0x10);
    at.lastVcn = le64(p + 0x18);
    const uint16_t runOffset = le16(p + 0x20);
    at.compressionUnit = le16(p + 0x22);
    at.allocatedSize = le64(p + 0x28);
    at.realSize = le64(p + 0x30);
    at.initializedSize = le64(p + 0x38);
    if (runOffset < 0x40 || runOffset > length) return false;
    at.runList = p + runOffset;
    at.runListLength = length - runOffset;
  }
  // offset advances only on success, so after a false return every later call stops at the same
  // place.
  offset += length;
  *a = std::move(at);
  return true;
}

// Each run starts with a header byte whose low nibble is the width of the length field and high
// nibble the width of the offset field. For header 0x21 followed by 0x18 0x34 0x56, the run is
// 0x18 clusters at offset 0x5634 from the previous run.
bool decodeRunList(const uint8_t* p, size_t n, uint64_t clusterLimit, uint64_t maxClusters, std::vector<Run>* runs) {
  int64_t lcn = 0;
  uint64_t total = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t header = p[i++];
    if (header == 0) return true;
    const unsigned lengthBytes = header & 0x0F;
    const unsigned offsetBytes = header >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || i + lengthBytes + offsetBytes > n) return false;
    uint64_t length = 0;
    for (unsigned k = 0; k < lengthBytes; ++k) length |= uint64_t{p[i + k]} << (8 * k);
    i += lengthBytes;
    // total never exceeds maxClusters, so maxClusters - total cannot wrap.
    if (length == 0 || length > maxClusters - total) return false;
    total += length;
    Run run;
    run.length = length;
    if (offsetBytes == 0) {
      run.sparse = true;
    } else {
      // A signed offset from the previous run's first cluster.
      uint64_t raw = 0;
      for (unsigned k = 0; k < offsetBytes; ++k) raw |= uint64_t{p[i + k]} << (8 * k);
      // Sign extension: a one-byte offset of 0xFF is -1, so the run starts one cluster before the
      // previous run's start.
      if (offsetBytes < 8 && (p[i + offsetBytes - 1] & 0x80)) raw |= ~uint64_t{0} << (8 * offsetBytes);
      i += offsetBytes;
      const int64_t delta = static_cast<int64_t>(raw);
      int64_t next = 0;
      // The overflow-checked add plus the limit tests keep every run inside [0, clusterLimit),
      // including its last cluster.
      if (__builtin_add_overflow(lcn, delta, &next) || next < 0 || static_cast<uint64_t>(next) >= clusterLimit ||
          length > clusterLimit - static_cast<uint64_t>(next))
        return false;
      lcn = next;
      run.lcn = static_cast<uint64_t>(lcn);
    }
    // A sparse run leaves lcn unchanged, so the next offset still counts from the last non-sparse
    // run.
    runs->push_back(run);
  }
  return false;  // no end marker inside the buffer
}

bool parseStandardInformation(const uint8_t* c, size_t n, StandardInformation* out) {
  if (n < 0x24) return false;
  out->created = le64(c);
  out->modified = le64(c + 0x08);
  out->mftChanged = le64(c + 0x10);
  out->accessed = le64(c + 0x18);
  out->attributes = le32(c + 0x20);
  return true;
}

bool parseFileName(const uint8_t* c, size_t n, FileName* out) {
  if (n < 0x42) return false;
  const uint8_t units = c[0x40];
  if (0x42 + size_t{2} * units > n) return false;
  out->parentRecord = le64(c) & 0xFFFFFFFFFFFFULL;
  out->parentSequence = le16(c + 6);
  out->created = le64(c + 0x08);
  out->modified = le64(c + 0x10);
  out->mftChanged = le64(c + 0x18);
  out->accessed = le64(c + 0x20);
  out->allocatedSize = le64(c + 0x28);
  out->realSize = le64(c + 0x30);
  out->flags = le32(c + 0x38);
  out->nameSpace = c[0x41];
  out->name = utf16(c + 0x42, units);
  return true;
}

size_t lznt1Decompress(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity) {
  constexpr size_t kChunk = 4096;
  size_t ip = 0, op = 0;
  while (ip + 2 <= inLength && op < outCapacity) {
    const uint16_t header = le16(in + ip);
    if (header == 0) break;
    // Worked example: header 0xB005 is a compressed chunk of 6 bytes following the header.
    const size_t chunkLength = (header & 0x0FFF) + 1;
    const bool compressed = (header & 0x8000) != 0;
    ip += 2;
    if (chunkLength > inLength - ip) break;  // a chunk cut off: stop here
    const uint8_t* chunk = in + ip;
    const size_t chunkStart = op;
    const size_t chunkEnd = std::min(outCapacity, chunkStart + kChunk);
    if (!compressed) {
      const size_t n = std::min(chunkLength, chunkEnd - op);
      std::memcpy(out + op, chunk, n);
      op += n;
    } else {
      size_t cp = 0;
      bool damaged = false;
      while (cp < chunkLength && op < chunkEnd && !damaged) {
        // Each flag byte governs up to eight items: a clear bit means one literal byte, a set bit
        // means a two-byte back-reference.
        const uint8_t flags = chunk[cp++];
        for (int bit = 0; bit < 8 && cp < chunkLength && op < chunkEnd; ++bit) {
          if (!(flags & (1 << bit))) {
            out[op++] = chunk[cp++];
            continue;
          }
          if (cp + 2 > chunkLength) {
            damaged = true;
            break;
          }
          const uint16_t token = le16(chunk + cp);
          cp += 2;
          // The split between offset and length bits depends on how far
          // into the chunk the output is.
          const size_t position = op - chunkStart;
          unsigned offsetBits = 4;
          // Offset bits grow with the position in the chunk. Up to position 16 they are 4; at
          // position 17 they are 5; at position 100, k goes 99, 49, 24, giving 7 offset bits and 9
          // length bits. Position 0 keeps 4.
          for (size_t k = position - 1; k >= 0x10 && position > 0; k >>= 1) ++offsetBits;
          const unsigned lengthBits = 16 - offsetBits;
          const size_t back = (token >> lengthBits) + size_t{1};
          size_t length = (token & ((1u << lengthBits) - 1)) + size_t{3};
          if (position == 0 || back > position) {
            damaged = true;
            break;
          }
          length = std::min(length, chunkEnd - op);
          // The copy goes byte by byte so that an overlapping reference repeats recent output:
          // back 1 with length 5 writes the previous byte five times.
          for (size_t k = 0; k < length; ++k, ++op) out[op] = out[op - back];
        }
      }
      if (damaged) break;
    }
    ip += chunkLength;
    // A chunk stands for 4096 bytes of output; a short one is padded with
    // zeros when more chunks follow.
    if (ip + 2 <= inLength && le16(in + ip) != 0 && op < chunkEnd) {
      std::memset(out + op, 0, chunkEnd - op);
      op = chunkEnd;
    }
  }
  return op;
}

}  // namespace qm::nt
