// The volume scan page: parses the chosen volume on a worker (Pause, Resume,
// Stop), shows the result as a check-box tree of folders and files and a
// file list, searches names, and saves folders and files to a host folder.
// The parse itself is a VolumeJob of the volume's file system, so another
// file system plugs in with its job and nothing else here changes.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "controls/CheckTreeModel.h"
#include "pages/PageWidgets.h"
#include "pages/WizardPage.h"
#include "scan/VolumeJob.h"
#include "volume/VolumeEntry.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace qm {
class ResultTree;
class SaveFiles;
struct SavePlan;
}  // namespace qm

namespace qm::gui {

class CXHtmlTree;
class CCheckListCtrl;
class advanceOptions;

class VolumeScanDlg : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 139;
  enum Id {
    VolumeCaption = 1056, VolumeName = 1324, SearchEdit = 1319, SearchButton = 1318, Tree = 1042, List = 1268,
    Progress = 1055, Pause = 1060, Resume = 1061, Stop = 1059, Status = 1033, FileSize = 1119, Back = 1057,
    Save = 1269, Help = 1326, OutputFolder = 1107, OutputCaption = 1109, ChooseFolder = 1108,
    CandidateCaption = 1062, Candidates = 1063, ClusterCaption = 1068, Clusters = 1069, InputGroup = 1070,
    HeapCaption = 1076, Heaps = 1077,
  };

  // recoveryMode 1 Standard, 2 Advanced (advanced is then the options page
  // whose parser and choices are used), 3 Deep.
  VolumeScanDlg(WizardState& state, QWidget* parent, const VolumeEntry& volume, int recoveryMode,
                advanceOptions* advanced = nullptr);
  ~VolumeScanDlg() override;

  // Chooses the parse for the volume's file system and starts its worker.
  void start();

  VolumeEntry volume;
  int scanMode = -1;
  bool busy = true;
  bool stopPressed = false;
  bool listShowsSearchResults = false;

  void pause();
  void resume();
  void stop();
  void back();
  void save();
  void search();
  void chooseOutputFolder();
  // A tree item's folder or file in the list (a click on its label).
  void showItemInList(Item item);
  // The entries whose boxes are ticked: a ticked folder stands for
  // everything below it, a partly ticked one only for its ticked entries;
  // ticked search results too while the list shows them.
  std::vector<int64_t> tickedEntries() const;
  bool working() const { return worker.joinable(); }

  // Asks for the output folder; tests replace it.
  static std::function<QString(QWidget*, const QString&)>& folderChooser();

  CXHtmlTree* tree() const { return treeCtrl; }
  CCheckListCtrl* list() const { return listCtrl; }
  VolumeJob* job() const { return parse.get(); }

 protected:
  void beforeClosing() override;

 private:
  void scanFinished(bool ok);
  void finishScan();
  void populate(Item folder);
  // What a save was asked for: the selected folder or file (Save), the
  // ticked entries (Save), a file double-clicked in the tree or the list.
  enum class SaveKind { Folder, File, Ticked, DoubleClicked };
  void saveFile(int64_t entry);
  // No other work runs and an output folder is chosen (asking for one when
  // none is); says why not otherwise.
  bool readyToSave();
  bool outputChosen();
  void runSave(const SavePlan& plan, SaveKind kind);
  void searchFinished(const QString& error);
  void listCheckClicked(int row, bool checkedBefore);
  void showScanControls(bool on);
  void setSearching(bool on);
  void waitForWorker();
  void appendRow(int64_t entry, const QString& first, int64_t rowData);
  void markRowDeleted(int row);
  QString outputPath() const;

  advanceOptions* advancedPage;
  CXHtmlTree* treeCtrl;
  CCheckListCtrl* listCtrl;
  QLineEdit* volumeName;
  QLineEdit* searchEdit;
  QPushButton* searchButton;
  QLineEdit* outputFolder;
  QPushButton* chooseButton;
  QProgressBar* progress;
  QPushButton* pauseButton;
  QPushButton* resumeButton;
  QPushButton* stopButton;
  QPushButton* saveButton;
  QLabel* fileSizeLine;

  std::unique_ptr<VolumeJob> parse;
  std::unique_ptr<ResultTree> result;
  std::unique_ptr<PageProgress> reports;
  std::unique_ptr<PausableProgress> sink;
  std::unique_ptr<SaveFiles> saver;
  std::atomic<bool> searchStop{false};
  std::thread worker;  // the parse, a save or a search: one at a time
  std::atomic<bool> workerDone{true};
  bool leaving = false;
  bool searching = false;
  bool saving = false;
};

}  // namespace qm::gui
