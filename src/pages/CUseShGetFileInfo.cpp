/*
 * Turns registry icon numbers into pictures and keeps each one, by number, in a hash made on first
 * use. The folder number gets the file icon provider's folder icon, and the generic file number
 * gets its file icon. Any other number looks up its extension in the registry and asks the MIME
 * database for the theme icon of that type, falling back to the generic file icon.
 */
#include "pages/CUseShGetFileInfo.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>

namespace qm::gui {

namespace {

// Icons by number. They hold pixmaps, so they go when the application
// does, not at exit.
QHash<int, QIcon>* iconCache = nullptr;

void dropIconCache() {
  delete iconCache;
  iconCache = nullptr;
}

QHash<int, QIcon>& cache() {
  if (iconCache == nullptr) {
    iconCache = new QHash<int, QIcon>;
    // The hash is deleted when QCoreApplication is destroyed, while the GUI that owns the pixmaps
    // still exists.
    qAddPostRoutine(dropIconCache);
  }
  return *iconCache;
}

QIcon providerIcon(QAbstractFileIconProvider::IconType type) {
  const QFileIconProvider provider;
  return provider.icon(type);
}

QIcon extensionIcon(const std::string& extension, const QIcon& fileIcon) {
  static const QMimeDatabase database;
  // A made-up name "x.<extension>" with MatchExtension makes the lookup go by the extension alone.
  const QMimeType mime = database.mimeTypeForFile(QStringLiteral("x.") + QString::fromStdString(extension),
                                                  QMimeDatabase::MatchExtension);
  // The lookup tries the type's own icon name, then its generic icon name, then the file icon.
  QIcon found = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName(), fileIcon));
  return found.isNull() ? fileIcon : found;
}

}  // namespace

IconRegistry& CUseShGetFileInfo::registry() {
  static IconRegistry shared;
  return shared;
}

int CUseShGetFileInfo::shellFolderIcon() { return registry().folderIcon(); }

int CUseShGetFileInfo::shellFileIcon(const std::string& name) { return registry().fileIcon(name); }

QIcon CUseShGetFileInfo::icon(int index) {
  if (index < 0) return {};
  QHash<int, QIcon>& icons = cache();
  const auto found = icons.constFind(index);
  if (found != icons.constEnd()) return *found;

  QIcon made;
  if (index == IconRegistry::kFolderIcon) {
    made = providerIcon(QAbstractFileIconProvider::Folder);
  } else {
    const QIcon fileIcon = index == IconRegistry::kGenericFileIcon ? providerIcon(QAbstractFileIconProvider::File)
                                                                    : icon(IconRegistry::kGenericFileIcon);
    const std::string extension = registry().extensionOf(index);
    made = extension.empty() ? fileIcon : extensionIcon(extension, fileIcon);
  }
  icons.insert(index, made);
  return made;
}

}  // namespace qm::gui
