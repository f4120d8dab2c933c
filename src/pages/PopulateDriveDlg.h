// The volume list page: opens the image, runs the Standard or the Advanced
// volume scan, lists the volumes, lets the user correct or add one, and hands
// the chosen volume on.
#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pages/PageWidgets.h"
#include "pages/WizardPage.h"
#include "volume/Partition.h"
#include "volume/VolumeEntry.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace qm::gui {

class PopulateDriveDlg : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 134;
  enum Id {
    VolumeList = 1031, FilterEntries = 1229, AddCustomVolume = 1160, CustomGroup = 1133, CustomSettings = 1131,
    SelectedCaption = 1142, SelectedValue = 1143, StartCaption = 1147, StartEdit = 1146, StartUpDown = 1145,
    EndCaption = 1148, EndEdit = 1149, EndUpDown = 1151, TreatCaption = 1134, TreatAs = 1152, Progress = 1254,
    Status = 1316, Stop = 1034, Help = 1326, Back = 1036, Next = 1046,
  };

  PopulateDriveDlg(WizardState& state, QWidget* parent);
  ~PopulateDriveDlg() override;

  // Set by the drive parsing modes page before start().
  QString imagePath;
  int imageKind = 0;
  int scanMode = 1;  // 1 Standard, 2 Advanced
  bool gptMode = false;
  bool doNotSkipVolumeSize = false;
  uint64_t customStartSector = 0;
  uint64_t customEndSector = 0;

  std::vector<VolumeEntry> volumes;
  VolumeEntry selectedEntry;
  bool customEdited = false;

  // Opens the image and runs the scan chosen.
  void start();
  void filterEntries();
  void addCustomVolume();
  void stop();
  void next();
  void back();
  bool scanning() const { return worker.joinable(); }

 protected:
  void beforeClosing() override;

 private:
  class Row;
  enum class ReaderState { Missing, NotOpened, Open };
  // Builds the reader for the image's kind (when an image was taken) and opens it.
  ReaderState installReader();
  void standardScan();
  void advancedScan();
  void advancedFinished();
  void insertRow(const VolumeEntry& entry, bool atTop);
  void rowChosen();
  void enableCustom(bool on);
  void step(QLineEdit* edit, int delta);
  void waitForWorker();

  QTreeWidget* list;
  QPushButton* filterButton;
  QPushButton* addButton;
  QCheckBox* customCheck;
  QLineEdit* startEdit;
  QLineEdit* endEdit;
  QComboBox* treatAs;
  QProgressBar* progress;
  QPushButton* stopButton;
  std::unique_ptr<PageProgress> sink;
  std::unique_ptr<Partition> scanner;
  std::thread worker;
  std::atomic<bool> workerDone{true};
  bool leaving = false;  // Back or closing: the scan's end shows nothing
};

}  // namespace qm::gui
