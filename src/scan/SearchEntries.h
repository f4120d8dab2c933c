// Searching a parsed volume by name: an ECMAScript regular expression,
// matched anywhere in a name, without regard to case.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/RecoveredTree.h"

namespace qm {

struct SearchHit {
  int64_t index = 0;
  std::string path;  // from "ROOT", "/" between names
};

// Calls hit for every file below the root (the orphans included) whose name
// matches pattern; folders are searched through, not listed. False, with
// *error set, when the pattern is not a valid expression.
bool searchEntries(RecoveredTree& tree, const std::string& pattern, const std::atomic<bool>& stop,
                   const std::function<void(const SearchHit&)>& hit, std::string* error);

// A name as one component of a path: a "/" inside it becomes U+2215.
std::string pathComponent(const std::string& name);

// Every entry below the root with its path, depth first, in child order.
// A stop ends the walk.
void walkEntries(RecoveredTree& tree, const std::function<void(const SearchHit&)>& visit,
                 const std::atomic<bool>* stop = nullptr);

}  // namespace qm
