// The sectors-per-cluster choices that the advanced mode offers, in the
// order the pages list them: each size once, only sound sizes (a power of
// two up to 256).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qm {

// The usual choices of each parser, in the order the pages offer them.
inline const std::vector<uint32_t> kNtfsClusterChoices = {8, 4, 2, 16, 32, 64};
inline const std::vector<uint32_t> kFat16ClusterChoices = {4, 8, 16, 2, 32, 64, 128};
inline const std::vector<uint32_t> kFat32ClusterChoices = {2, 4, 16, 32, 64, 8};

// first, then then, without repeats and without sizes no volume has.
inline std::vector<uint32_t> clusterChoices(const std::vector<uint32_t>& first, const std::vector<uint32_t>& then) {
  std::vector<uint32_t> out;
  for (const std::vector<uint32_t>* list : {&first, &then})
    for (uint32_t v : *list)
      if (v > 0 && v <= 256 && (v & (v - 1)) == 0 && std::find(out.begin(), out.end(), v) == out.end())
        out.push_back(v);
  return out;
}

}  // namespace qm
