// The raw recovery page: loads the signature settings (the default file
// beside the program, and a file of the user's), carves the chosen volume
// on a worker with Pause, Resume and Stop, shows the carved files in a
// check-box tree under "RAW RECOVERY ", a folder per category, with the
// files of a clicked folder in the "File(s) List", and saves the checked
// files to a folder the user chooses, never over a file already there.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "controls/CheckTreeModel.h"
#include "pages/PageWidgets.h"
#include "pages/WizardPage.h"
#include "raw/CarveTree.h"
#include "raw/myJpg.h"
#include "volume/VolumeEntry.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace qm {
class ResultTree;
}

namespace qm::gui {

class CXHtmlTree;

class RawRecoveryDialog : public WizardPage {
  Q_OBJECT

 public:
  enum Id {
    FileGroup = 1400, PathEdit = 1401, ChooseFile = 1402, LoadDefault = 1403, Setting = 1404, SettingCaption = 1405,
    Parse = 1406, Tree = 1407, List = 1408, Progress = 1409, Pause = 1410, Resume = 1411, Stop = 1412,
    Status = 1413, Back = 1414, Save = 1415, Help = 1416,
  };

  RawRecoveryDialog(WizardState& state, QWidget* parent, const VolumeEntry& volume);
  ~RawRecoveryDialog() override;

  void parse();
  void chooseFile();
  void pause();
  void resume();
  void stop();
  void save();
  void back();
  // The carved files of a folder item in the list (a click on its label).
  void showItemInList(Item item);
  bool working() const { return worker.joinable(); }
  bool busy() const { return scanning; }

  // Asks for a settings file and for the output folder; tests replace them.
  static std::function<QString(QWidget*)>& fileChooser();
  static std::function<QString(QWidget*)>& folderChooser();

  CXHtmlTree* tree() const { return treeCtrl; }
  QListWidget* list() const { return listCtrl; }
  myJpg* engine() const { return carver.get(); }
  // Where the default settings file is looked for.
  QString defaultSettingsPath;

 protected:
  void beforeClosing() override;

 private:
  void scanFinished();
  // The tree as the scan starts: "RAW RECOVERY " and a folder per category.
  void setUpTree();
  // A carved file in the tree as it is found (called on the page's thread).
  void fileCarved(size_t index, const std::string& name, size_t category, bool complete);
  void showScanControls(bool on);
  void populate(Item folder);

  VolumeEntry volume;
  QLineEdit* pathEdit;
  QPushButton* chooseButton;
  QCheckBox* loadDefault;
  QPushButton* settingButton;
  QPushButton* parseButton;
  CXHtmlTree* treeCtrl;
  QListWidget* listCtrl;
  QProgressBar* progress;
  QPushButton* pauseButton;
  QPushButton* resumeButton;
  QPushButton* stopButton;
  QPushButton* saveButton;

  std::unique_ptr<myJpg> carver;
  std::unique_ptr<CarveTree> carved;
  std::unique_ptr<ResultTree> result;
  std::unique_ptr<PageProgress> reports;
  std::unique_ptr<PausableProgress> sink;
  std::vector<Item> categoryItems;
  std::vector<uint64_t> categoryCounts;
  std::thread worker;
  bool scanning = false;
  bool leaving = false;
};

}  // namespace qm::gui
