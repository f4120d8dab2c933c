/*
 * Keeps the one table of file-system kinds, built on first use, and looks a kind up by a volume's
 * file-system text. Blanks are dropped and letters lower-cased first, so "Fat 32" is looked up as
 * "fat32".
 */
#include "fs/FileSystems.h"

#include <cctype>

namespace qm {

const std::vector<FileSystemKind>& fileSystems() {
  static const std::vector<FileSystemKind> table = {ntfsKind(), fat32Kind(), fat16Kind(), exfatKind(), extKind(), hfsKind()};
  return table;
}

const FileSystemKind* fileSystemOf(const std::string& fileSystem) {
  std::string name;
  for (char c : fileSystem)
    if (c != ' ') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const FileSystemKind& kind : fileSystems())
    for (const std::string& n : kind.names)
      if (n == name) return &kind;
  return nullptr;
}

}  // namespace qm
