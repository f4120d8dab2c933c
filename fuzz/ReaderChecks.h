// The checks every fuzz target makes on a reader: bounded reads and
// block-status walks over the opened disk, each answer checked against the
// reader interface's promises, and against an oracle of what the format's
// tables say the bytes are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/ByteSource.h"
#include "image/readWriteInterface.h"
#include "Require.h"

namespace qm::fuzz {

constexpr uint64_t kMaxRead = uint64_t{1} << 20;    // largest buffer of one read
constexpr uint64_t kMaxSpan = uint64_t{1} << 20;    // longest range given to blockStatus
constexpr uint64_t kZeroCheck = uint64_t{64} << 10;  // bytes of a Zero run read back
constexpr int kMaxRuns = 64;                         // blockStatus steps of one walk

// Numbers the fuzzer can steer, taken from the end of the input backwards:
// block data, grain data or footer padding in most images, rarely a field
// the reader looks at.
class Numbers {
 public:
  Numbers(const uint8_t* data, size_t size) : bytes(data), left(size) {}
  uint64_t take(int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 8) | (left > 0 ? bytes[--left] : 0u);
    return v;
  }

 private:
  const uint8_t* bytes;
  size_t left;
};

// Whether the n bytes at p are all zero (the first is, and each equals the next).
bool allZero(const uint8_t* p, uint64_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, static_cast<size_t>(n - 1)) == 0);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Format-specific knowledge of what a read or a status must give; either
// hook may be empty.
struct Oracle {
  // A read of count bytes at position that lies entirely inside the disk.
  std::function<void(uint64_t position, const uint8_t* got, uint64_t count, bool ok)> read;
  // blockStatus said status for [position, position + run).
  std::function<void(uint64_t position, uint64_t run, BlockStatus status)> run;
};

class Checker {
 public:
  Checker(readWriteInterface& reader_, Numbers& numbers_, Oracle oracle_)
      : r(reader_), n(numbers_), oracle(std::move(oracle_)), disk(reader_.diskSize()) {}

  void all() {
    QM_REQUIRE(disk > 0);
    QM_REQUIRE(r.diskSectors() == disk / kSectorSize);
    r.baseOffset = 0;

    // First and last sectors, the last byte, one sector running one byte past
    // the end and reads that start at or beyond the end.
    read(0, std::min<uint64_t>(kSectorSize, disk));
    if (disk >= kSectorSize) read(disk / kSectorSize * kSectorSize - kSectorSize, kSectorSize);
    read(disk - 1, 1);
    read(disk - std::min<uint64_t>(disk, kSectorSize - 1), kSectorSize);
    read(disk, 1);
    read(saturatingAdd(disk, kSectorSize), 3);

    for (int i = 0; i < 8; ++i) read(position(), length());
    for (int i = 0; i < 4; ++i) status(position(), length());
    walk(0);
    walk(position());
    walk(0, false);

    // Past the end, however far.
    uint64_t rest = 0;
    QM_REQUIRE(r.blockStatus(saturatingAdd(disk, 1), UINT64_MAX, &rest) == BlockStatus::Beyond);
    QM_REQUIRE(rest == UINT64_MAX);
    QM_REQUIRE(!r.seekTo(disk) && !r.blockAllocated);

    baseOffsets();
  }

 private:
  // A position in or just past the disk: anywhere, just in front of a block
  // boundary, near the end, or beyond it.
  uint64_t position() {
    const uint64_t v = n.take(4);
    const uint64_t pick = v >> 2;  // 30 bits
    switch (v & 3) {
      case 0: {
        const uint64_t frac = pick & 0xFFFFFF;  // disk * frac / 2^24, without overflow
        return ((disk >> 24) * frac + (((disk & 0xFFFFFF) * frac) >> 24) + (pick >> 24)) % disk;
      }
      case 1: {
        const unsigned shift = 9 + static_cast<unsigned>(pick % 17);  // 512 bytes .. 32 MiB blocks
        const uint64_t blocks = disk >> shift;
        const uint64_t at = ((pick >> 5) % (blocks + 1)) << shift;
        const uint64_t back = (pick >> 16) & 0x3FF;
        return at > back ? at - back : 0;
      }
      case 2: return disk - 1 - std::min(disk - 1, pick % 8192);
      default: return saturatingAdd(disk, pick % 4096);
    }
  }

  // A length: a few bytes, odd counts, whole sectors, or up to kMaxRead.
  uint64_t length() {
    const uint64_t v = n.take(3);
    const uint64_t pick = v >> 2;
    switch (v & 3) {
      case 0: return 1 + pick % 16;
      case 1: return 1 + pick % 4096;
      case 2: return kSectorSize * (1 + pick % 128);
      default: return 1 + pick % kMaxRead;
    }
  }

  bool readAt(uint64_t at, uint8_t* buffer, uint64_t count) {
    QM_REQUIRE(r.seekTo(at) == (at < disk));
    QM_REQUIRE(r.currentPosition() == at);
    const bool ok = r.readBytes(buffer, count);
    QM_REQUIRE(r.currentPosition() == at + count);
    return ok;
  }

  void read(uint64_t at, uint64_t count) {
    count = std::min(count, kMaxRead);
    std::vector<uint8_t>& whole = bufferA;
    std::memset(whole.data(), 0xA5, static_cast<size_t>(count));
    const bool ok = readAt(at, whole.data(), count);
    const uint64_t inDisk = at >= disk ? 0 : std::min(count, disk - at);
    if (inDisk < count) {
      // Part of it lies past the end: the read fails and that part is zeros.
      QM_REQUIRE(!ok);
      QM_REQUIRE(allZero(whole.data() + inDisk, count - inDisk));
    } else if (oracle.read) {
      oracle.read(at, whole.data(), count, ok);
    }
    if (inDisk < 2) return;
    // The same bytes again in two pieces, the second going on from where the
    // first stopped, split at a point that need not fall on a boundary.
    const uint64_t cut = 1 + n.take(3) % (inDisk - 1);
    std::vector<uint8_t>& pieces = bufferB;
    std::memset(pieces.data(), 0x5A, static_cast<size_t>(inDisk));
    const bool first = readAt(at, pieces.data(), cut);
    const bool second = r.readBytes(pieces.data() + cut, inDisk - cut);
    QM_REQUIRE(std::memcmp(pieces.data(), whole.data(), static_cast<size_t>(inDisk)) == 0);
    if (inDisk == count) QM_REQUIRE(ok == (first && second));
  }

  // Checks one blockStatus answer; returns the run length. A span is cut to
  // kMaxSpan unless bounded is false: a run of any length must then be
  // answered without work that grows with it.
  uint64_t status(uint64_t at, uint64_t span, bool bounded = true) {
    if (bounded) span = std::min(span, kMaxSpan);
    uint64_t run = 0;
    const BlockStatus s = r.blockStatus(at, span, &run);
    if (at >= disk) {
      QM_REQUIRE(s == BlockStatus::Beyond && run == span);
      return run;
    }
    QM_REQUIRE(s != BlockStatus::Beyond);
    QM_REQUIRE(run >= 1 && run <= std::min(span, disk - at));

    // Every byte of the run has that status, and so has the rest of the run
    // from any byte in it.
    const uint64_t inside = at + n.take(3) % run;
    uint64_t one = 0;
    QM_REQUIRE(r.blockStatus(inside, 1, &one) == s && one == 1);
    uint64_t tail = 0;
    QM_REQUIRE(r.blockStatus(inside, at + run - inside, &tail) == s && tail == at + run - inside);

    QM_REQUIRE(r.seekTo(at));
    if (s == BlockStatus::Zero) QM_REQUIRE(!r.blockAllocated);
    if (r.blockAllocated) QM_REQUIRE(s == BlockStatus::Data);

    if (s == BlockStatus::Zero) {
      // A Zero range reads back as zeros, without an error, at its start and end.
      const uint64_t head = std::min(run, kZeroCheck);
      std::vector<uint8_t>& bytes = bufferA;
      std::memset(bytes.data(), 0xA5, static_cast<size_t>(head));
      QM_REQUIRE(readAt(at, bytes.data(), head));
      QM_REQUIRE(allZero(bytes.data(), head));
      const uint64_t end = std::min<uint64_t>(run, 4096);
      std::memset(bytes.data(), 0xA5, static_cast<size_t>(end));
      QM_REQUIRE(readAt(at + run - end, bytes.data(), end));
      QM_REQUIRE(allZero(bytes.data(), end));
    }
    if (oracle.run) oracle.run(at, run, s);
    return run;
  }

  // Steps through the disk run by run from start, for at most kMaxRuns runs
  // (of at most kMaxSpan bytes each when bounded).
  void walk(uint64_t start, bool bounded = true) {
    uint64_t at = start;
    for (int i = 0; i < kMaxRuns && at < disk; ++i) at += status(at, disk - at, bounded);
    status(at, 1 + n.take(1));
  }

  // Positions are relative to baseOffset, and one that overflows is past the end.
  void baseOffsets() {
    if (disk >= 2) {
      const uint64_t base = 1 + n.take(4) % (disk - 1);
      const uint64_t at = n.take(4) % (disk - base);
      const uint64_t count = std::min<uint64_t>(1 + n.take(1), disk - base - at);
      uint8_t shifted[256] = {};
      uint8_t direct[256] = {};
      uint64_t runShifted = 0, runDirect = 0;
      r.baseOffset = base;
      const BlockStatus s = r.blockStatus(at, count, &runShifted);
      const bool okShifted = readAt(at, shifted, count);
      r.baseOffset = 0;
      QM_REQUIRE(s == r.blockStatus(base + at, count, &runDirect) && runShifted == runDirect);
      QM_REQUIRE(okShifted == readAt(base + at, direct, count));
      QM_REQUIRE(std::memcmp(shifted, direct, sizeof shifted) == 0);
    }
    r.baseOffset = UINT64_MAX - 5;
    uint64_t run = 0;
    QM_REQUIRE(!r.seekTo(10) && !r.blockAllocated);
    QM_REQUIRE(r.blockStatus(10, 7, &run) == BlockStatus::Beyond && run == 7);
    uint8_t bytes[3] = {1, 2, 3};
    QM_REQUIRE(!r.readBytes(bytes, sizeof bytes) && allZero(bytes, sizeof bytes));
    r.baseOffset = 0;
  }

  readWriteInterface& r;
  Numbers& n;
  Oracle oracle;
  const uint64_t disk;
  // Read buffers, allocated once for all runs: a fresh megabyte each time
  // would cost more than the reads it checks.
  static inline std::vector<uint8_t> bufferA = std::vector<uint8_t>(kMaxRead);
  static inline std::vector<uint8_t> bufferB = std::vector<uint8_t>(kMaxRead);
};

// Opens the input with open(reader); when it opens, runs the checks (with the
// oracle that makeOracle gives for the open reader, if any), then opens the
// same bytes again in the same reader, which must give the same disk.
template <typename OpenFn>
void exercise(readWriteInterface& reader, const uint8_t* data, size_t size, OpenFn open,
              const std::function<Oracle()>& makeOracle = {}) {
  Numbers numbers(data, size);
  const bool opened = open(reader);
  if (!opened) {
    QM_REQUIRE(!reader.lastError().empty());
    QM_REQUIRE(reader.diskSize() == 0);
    uint8_t byte = 1;
    QM_REQUIRE(!reader.readBytes(&byte, 1) && byte == 0);
    return;
  }
  const uint64_t disk = reader.diskSize();
  uint8_t first[kSectorSize] = {};
  const uint64_t firstBytes = std::min<uint64_t>(sizeof first, disk);
  reader.seekTo(0);
  const bool firstOk = reader.readBytes(first, firstBytes);

  Checker(reader, numbers, makeOracle ? makeOracle() : Oracle{}).all();

  QM_REQUIRE(open(reader));
  QM_REQUIRE(reader.diskSize() == disk);
  uint8_t again[kSectorSize] = {};
  reader.seekTo(0);
  QM_REQUIRE(reader.readBytes(again, firstBytes) == firstOk);
  QM_REQUIRE(std::memcmp(first, again, sizeof first) == 0);
}

}  // namespace qm::fuzz
