// A hash for numbers read from an image (inode numbers, catalog IDs, block
// numbers), mixed with a multiplier drawn for each table: a hostile image
// cannot choose numbers that all fall into one bucket of a hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace qm {

struct SeededHash {
  uint64_t multiplier;
  SeededHash() {
    std::random_device entropy;
    multiplier = ((uint64_t{entropy()} << 32) | entropy()) | 1;
  }
  size_t operator()(uint64_t v) const {
    const uint64_t x = (v + 0x9E3779B97F4A7C15ull) * multiplier;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

}  // namespace qm
