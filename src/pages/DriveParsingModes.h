// The second page: the chosen image, the export of the whole virtual disk
// ("Save Disk Image"), and the options of the volume scan.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "pages/PageWidgets.h"
#include "pages/WizardPage.h"

class QCheckBox;
class QLineEdit;
class QProgressBar;
class QRadioButton;

namespace qm {
class ImageExport;
}

namespace qm::gui {

class DriveParsingModes : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 152;
  enum Id {
    SaveDiskImage = 1255, ExportName = 1328, SaveImage = 1329, DriveCaption = 1028, DriveValue = 1263,
    StandardScan = 1322, AdvanceScan = 1323, GptFormat = 1253, DoNotSkip = 1144, CustomSetting = 1153,
    StartCaption = 1155, StartEdit = 1157, EndCaption = 1156, EndEdit = 1158, Progress = 1027, Stop = 1327,
    Status = 1074, Back = 1051, Next = 1229, Help = 1326,
  };

  // imageKind: the image selection page's kind of image.
  DriveParsingModes(WizardState& state, QWidget* parent, const QString& imagePath, int imageKind);
  ~DriveParsingModes() override;

  // The folder browser ("Please choose a folder."); tests replace it.
  std::function<QString(QWidget* parent)> chooseFolder;

  QString imagePath;
  int imageKind;
  QString exportPath;

  void standardScan();
  void advanceScan();
  void customSetting();
  void saveImage();
  void stop();
  void next();
  void back();
  // Whether an export is running.
  bool exporting() const { return worker.joinable(); }

 protected:
  void beforeClosing() override;

 private:
  void exportFinished();
  void waitForWorker();

  QCheckBox* saveDiskImage;
  QLineEdit* exportName;
  QPushButton* saveImageButton;
  QRadioButton* standardRadio;
  QRadioButton* advanceRadio;
  QCheckBox* gptFormat;
  QCheckBox* doNotSkip;
  QCheckBox* customCheck;
  QLineEdit* startEdit;
  QLineEdit* endEdit;
  QProgressBar* progress;
  QPushButton* stopButton;
  std::unique_ptr<PageProgress> sink;
  std::unique_ptr<ImageExport> job;
  std::thread worker;
};

}  // namespace qm::gui
