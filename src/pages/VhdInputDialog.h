// The first page: the kind of disk, the image file, and for a VirtualBox
// dynamic disk the header's version, size and geometry.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "image/ImageInfo.h"
#include "image/readWriteInterface.h"

#include "pages/WizardPage.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qm::gui {

// Image kinds as later pages read them from this page.
enum ImageKind { kImageNone = 0, kImageVhd = 1, kImageVdi = 2, kImageVmdk = 3, kImageFlat = 4 };

// A new reader for an image of kind; null for kImageNone.
std::unique_ptr<readWriteInterface> readerForKind(int kind);
// The kind of the image whose reader reads format.
int kindOfFormat(ImageFormat format);

class VhdInputDialog : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 142;
  enum Id {
    DynamicDisk = 1270, FixedDisk = 1271, PathEdit = 1276, Browse = 1106, FileInformation = 1111,
    VersionCaption = 1113, VersionValue = 1118, SizeCaption = 1112, SizeValue = 1119,
    SectorsCaption = 1114, SectorsValue = 1120, HeadsCaption = 1116, HeadsValue = 1121,
    CylindersCaption = 1117, CylindersValue = 1122, Next = 1053, Help = 1326,
    // Beyond the page's template: the snapshot chain of a differencing image.
    Chain = 1901,
  };

  explicit VhdInputDialog(WizardState& state, QWidget* parent = nullptr);

  // The file-open dialog; tests replace it. Gets the name filter, returns the
  // chosen path or an empty string.
  std::function<QString(QWidget* parent, const QString& filter)> chooseFile;

  QString imagePath;  // the path taken by the last successful browse
  int imageKind = kImageNone;

  void dynamicDisk();
  void fixedDisk();
  void browse();
  void next();

 private:
  // Reads the image at path as the chosen kind of disk and shows its
  // header; Next is enabled only when the image could be read.
  void takeImage(const QString& path);
  // The path typed into the edit, on Enter (again: also when it was tried
  // before) or when the edit is left.
  void takeTypedPath(bool again);
  // No image: the path edit emptied, the information hidden, Next disabled.
  void forgetImage();
  QString triedPath;  // the path last taken, read or not
  enum class Kind { None, Dynamic, Fixed };
  Kind kindShown = Kind::None;

  // Shows the header of the image at path in the information statics.
  bool showHeaderInformation(const QString& path);
  void showInformation(bool visible);

  // The kind of the image at path by its content; kImageNone, with a message
  // shown, when it cannot be read.
  int detectKind(const QString& path, std::unique_ptr<readWriteInterface>* opened);
  // Opens the image at path with the parents chosen so far; where a parent
  // is not found, offers to choose it and opens again. Shows the chain.
  std::unique_ptr<readWriteInterface> openWithParents(const QString& path);
  void showChain(const ImageInfo& info);
  QLabel* chainLabel;

  QRadioButton* dynamicRadio;
  QRadioButton* fixedRadio;
  QLineEdit* pathEdit;
  QPushButton* browseButton;
};

}  // namespace qm::gui
