// The advanced options page: for a volume whose boot structures cannot be
// trusted, the parser searches the volume for candidate structures (NTFS:
// "$MFT" records), and the user picks a candidate and a cluster size for the
// volume scan page, which goes on with this page's parser.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "fs/FileSystems.h"
#include "pages/PageWidgets.h"
#include "pages/WizardPage.h"
#include "volume/VolumeEntry.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace qm::gui {

class ParceModeNtfsDlg;

class advanceOptions : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 153;
  enum Id {
    InputGroup = 1070, CandidateCaption = 1062, Candidates = 1063, ClusterCaption = 1068, Clusters = 1069,
    HeapCaption = 1076, Heaps = 1077, Progress = 1055, Pause = 1060, Resume = 1061, Stop = 1059, Status = 1033,
    Back = 1051, Next = 1067, Help = 1326,
  };

  advanceOptions(WizardState& state, ParceModeNtfsDlg* modePage);
  ~advanceOptions() override;

  ParceModeNtfsDlg* modePage;
  VolumeEntry volume;
  int maxCandidates = 3;
  // The search of the volume's file system; the volume scan page goes on
  // with the parser it ran on, and what it found.
  std::unique_ptr<CandidateSearch> search;
  CandidateList found;
  bool leaving = false;

  void pause();
  void resume();
  void stop();
  void next();
  void back();
  bool searching() const { return worker.joinable(); }

  QComboBox* candidateList() const { return candidates; }
  QComboBox* clusterList() const { return clusters; }
  QComboBox* heapList() const { return heaps; }

 protected:
  void beforeClosing() override;

 private:
  void startSearch();
  void searchFinished();
  void requestStop();
  void waitForWorker();
  void showSearchControls(bool on);

  QComboBox* candidates;
  QComboBox* clusters;
  QComboBox* heaps;
  QProgressBar* progress;
  QPushButton* pauseButton;
  QPushButton* resumeButton;
  QPushButton* stopButton;
  std::unique_ptr<PageProgress> reports;
  std::unique_ptr<PausableProgress> sink;
  std::thread worker;
  std::atomic<bool> workerDone{true};
};

}  // namespace qm::gui
