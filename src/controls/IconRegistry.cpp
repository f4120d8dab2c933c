/*
 * Numbers file icons by lower-case extension. fileIcon gives each new extension the next number
 * under the mutex, and extensionOf maps a number back through the same vector, so a number never
 * changes once handed out.
 */
#include "controls/IconRegistry.h"

#include <utility>

namespace qm {

// Two empty strings fill slots 0 and 1, so the first extension gets number 2 and extensionOf
// returns empty for the generic and folder icons.
IconRegistry::IconRegistry() : extensions_(2) {}

std::string IconRegistry::extensionOfName(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t start = name.find_first_not_of('.');
  if (start == std::string_view::npos) return {};
  name.remove_prefix(start);
  const size_t dot = name.find_last_of('.');
  // A trailing dot, as in "notes.", leaves no extension; "dir/B.TXT" gives "txt".
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

int IconRegistry::fileIcon(std::string_view name) {
  std::string extension = extensionOfName(name);
  if (extension.empty()) return kGenericFileIcon;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = byExtension_.find(extension);
  if (found != byExtension_.end()) return found->second;
  // The new number is the vector's size before the push, so it indexes the string pushed next.
  const int index = static_cast<int>(extensions_.size());
  extensions_.push_back(extension);
  byExtension_.emplace(std::move(extension), index);
  return index;
}

std::string IconRegistry::extensionOf(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0 || static_cast<size_t>(index) >= extensions_.size()) return {};
  return extensions_[index];
}

int IconRegistry::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(extensions_.size());
}

}  // namespace qm
