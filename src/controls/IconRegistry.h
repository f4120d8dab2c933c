// Icon numbers for the trees and lists of recovered entries, without any
// toolkit: a folder icon, a generic file icon, and one icon per file-name
// extension, numbered as extensions turn up. The Qt view maps a number back
// to its extension and picks the picture from the platform's icon theme or
// MIME database. Parsers ask for numbers from their worker threads, so every
// call is safe to make concurrently.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

class IconRegistry {
 public:
  static constexpr int kGenericFileIcon = 0;
  static constexpr int kFolderIcon = 1;

  IconRegistry();

  int folderIcon() const { return kFolderIcon; }
  // The icon for a file of this name, from its extension alone (the file
  // need not exist). Names without an extension get the generic file icon.
  int fileIcon(std::string_view name);
  // The extension an icon stands for; empty for the generic file icon, the
  // folder icon and numbers not handed out.
  std::string extensionOf(int index) const;
  // Icons handed out so far, the generic file and folder icons included.
  int count() const;

  // The lower-case extension of a file name: what follows the last dot of
  // its last path component, not counting dots it starts with. Empty when
  // there is none, as for "README", "notes." or ".profile".
  static std::string extensionOfName(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> byExtension_;
  std::vector<std::string> extensions_;  // by icon number
};

}  // namespace qm
