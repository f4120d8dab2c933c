// Pictures for the trees and lists of recovered entries. Parsers number
// icons through the process-wide registry from any thread; the views turn a
// number into a picture on the UI thread: the style's folder and file icons,
// and for an extension the icon of its MIME type from the desktop theme.
#pragma once

#include <QIcon>

#include <string>

#include "controls/IconRegistry.h"

namespace qm::gui {

class CUseShGetFileInfo {
 public:
  // The one registry of the process. Safe from any thread.
  static IconRegistry& registry();
  // Registry numbers of the folder icon and of the icon for a file name
  // (by its extension alone). Safe from any thread.
  static int shellFolderIcon();
  static int shellFileIcon(const std::string& name);

  // The picture for a registry number; never null for a number the registry
  // handed out (it falls back to the style's file icon), null for a negative
  // number. Cached; UI thread only.
  static QIcon icon(int index);
};

}  // namespace qm::gui
