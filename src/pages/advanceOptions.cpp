#include "pages/advanceOptions.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include "common/Messages.h"
#include "common/Text.h"
#include "fs/fat/FatJob.h"
#include "fs/ClusterChoices.h"
#include "fs/ntfs/ntfs.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/VolumeScanDlg.h"

namespace qm::gui {

advanceOptions::advanceOptions(WizardState& state_, ParceModeNtfsDlg* mode)
    : WizardPage(state_, mode), modePage(mode), volume(mode->volume) {
  auto* group = named(new QGroupBox(QStringLiteral("Advanced Input:"), this), InputGroup);
  auto* grid = new QGridLayout(group);
  candidates = named(new QComboBox(group), Candidates);
  clusters = named(new QComboBox(group), Clusters);
  heaps = named(new QComboBox(group), Heaps);
  for (QComboBox* c : {candidates, clusters, heaps}) c->setMinimumWidth(220);
  grid->addWidget(named(new QLabel(QStringLiteral("TFS :"), group), CandidateCaption), 0, 0);
  grid->addWidget(candidates, 0, 1);
  grid->addWidget(named(new QLabel(QStringLiteral("Sector Per Cluster :"), group), ClusterCaption), 1, 0);
  grid->addWidget(clusters, 1, 1);
  grid->addWidget(named(new QLabel(QStringLiteral("Heap Offset :"), group), HeapCaption), 2, 0);
  grid->addWidget(heaps, 2, 1);
  grid->setColumnStretch(2, 1);
  contentLayout()->addWidget(group);
  contentLayout()->addStretch(1);
  auto* row = new QHBoxLayout();
  progress = named(new QProgressBar(this), Progress);
  pauseButton = named(new QPushButton(QStringLiteral("Pause"), this), Pause);
  resumeButton = named(new QPushButton(QStringLiteral("Resume"), this), Resume);
  stopButton = named(new QPushButton(QStringLiteral("Stop"), this), Stop);
  pauseButton->setToolTip(QStringLiteral("Pause"));
  resumeButton->setToolTip(QStringLiteral("Resume"));
  stopButton->setToolTip(QStringLiteral("Stop"));
  row->addWidget(progress, 1);
  for (QPushButton* b : {pauseButton, resumeButton, stopButton}) {
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  contentLayout()->addLayout(row);
  addNavigation(Help, Back, Next, Status);
  setTabChain({candidates, clusters, heaps, pauseButton, resumeButton, stopButton, backButton, nextButton, helpButton});
  connect(pauseButton, &QPushButton::clicked, this, [this] { pause(); });
  connect(resumeButton, &QPushButton::clicked, this, [this] { resume(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });

  nextButton->setEnabled(false);
  backButton->setEnabled(false);
  for (int id : {ClusterCaption, Clusters, HeapCaption, Heaps}) control<QWidget>(id)->hide();
  reports = std::make_unique<PageProgress>(this, progress, statusLine);
  sink = std::make_unique<PausableProgress>(*reports);
  bool ok = false;
  const int typed = mode->control<QLineEdit>(ParceModeNtfsDlg::CountEdit)->text().toInt(&ok);
  maxCandidates = ok ? typed : 0;

  const QString fs = QString::fromStdString(volume.fileSystem).trimmed();
  if (fs.compare(QStringLiteral("ntfs"), Qt::CaseInsensitive) == 0 && mode->recoveryMode == 2) {
    if (!state.currentReader) {
      messageBox("Please Restart the program to re begin necessary initialization...");
      showSearchControls(false);
      backButton->setEnabled(true);
      return;
    }
    statusLine->setText(QStringLiteral("ntfs partition selected...."));
    for (int id : {ClusterCaption, Clusters}) control<QWidget>(id)->show();
    startNtfs();
    return;
  }
  bool isFat32 = false;
  if (isFatVolume(volume.fileSystem, &isFat32)) {
    fat32 = isFat32;
    for (int id : {ClusterCaption, Clusters}) control<QWidget>(id)->show();
    if (!state.currentReader) {
      messageBox("Please Restart the program to re begin necessary initialization...");
      showSearchControls(false);
      backButton->setEnabled(true);
      return;
    }
    if (!fat32) control<QLabel>(CandidateCaption)->setText(QStringLiteral("Total fat16 Entries Found:"));
    startFat();
    return;
  }
  // The advanced mode of exFAT comes with its parser.
  showSearchControls(false);
  backButton->setEnabled(true);
  statusLine->setText(QStringLiteral("not a valid drive."));
}

advanceOptions::~advanceOptions() {
  // The search never waits for this thread, so it is joined without
  // handling events, which would run work posted for a page half gone.
  leaving = true;
  if (ntfsParser) ntfsParser->stopRequested = true;
  if (fatParser) fatParser->stopRequested = true;
  if (sink) sink->resume();
  if (worker.joinable()) worker.join();
}

void advanceOptions::showSearchControls(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{progress, pauseButton, resumeButton, stopButton}) w->setVisible(on);
}

void advanceOptions::startNtfs() {
  ntfsParser = std::make_shared<ntfs>();
  ntfs& parser = *ntfsParser;
  parser.reader = state.currentReader.get();
  parser.volume = volume;
  parser.sink = sink.get();
  const int limit = maxCandidates > 0 ? maxCandidates : 3;
  workerDone = false;
  worker = std::thread([this, limit] {
    ntfs& p = *ntfsParser;
    p.reader->baseOffset = volume.startSector * 512;
    p.readBootSector();
    p.findMftCandidates(limit);
    workerDone = true;
    postTo(this, [this] { ntfsFinished(); });
  });
}

void advanceOptions::ntfsFinished() {
  if (worker.joinable()) worker.join();
  if (leaving) return;
  ntfs& parser = *ntfsParser;
  parser.sink = nullptr;
  const size_t n = parser.mftCandidates.size();
  for (size_t i = 0; i < n; ++i) candidates->addItem(QString::fromStdString(formatText("MFT_ENTRY:%zu", i)));
  // The usual sizes, then any other that a candidate's place implies (one
  // sector per cluster, say), so that it can be chosen.
  std::vector<uint32_t> impliedSizes;
  for (const ntfs::MftCandidate& c : parser.mftCandidates)
    impliedSizes.push_back(static_cast<uint32_t>(c.clusterSize / 512));
  for (uint32_t c : clusterChoices(kNtfsClusterChoices, impliedSizes)) clusters->addItem(QString::number(c));
  candidates->setCurrentIndex(n ? 0 : -1);
  clusters->setCurrentIndex(0);
  // The cluster size the chosen MFT's place implies, when it tells one.
  auto followCandidate = [this](int index) {
    if (!ntfsParser || index < 0 || static_cast<size_t>(index) >= ntfsParser->mftCandidates.size()) return;
    const uint64_t implied = ntfsParser->mftCandidates[static_cast<size_t>(index)].clusterSize / 512;
    const int at = implied ? clusters->findText(QString::number(implied)) : -1;
    if (at >= 0) clusters->setCurrentIndex(at);
  };
  followCandidate(candidates->currentIndex());
  connect(candidates, &QComboBox::currentIndexChanged, this, followCandidate);
  backButton->setEnabled(true);
  nextButton->setEnabled(true);
  // The page shows the end before the box tells it.
  progress->setValue(progress->maximum());
  statusLine->setText(QStringLiteral("Parsing done.Click next to continue."));
  messageBox(formatText("Number of MFT-ENTRY found = %zu . Please select the choice from combo box and click Next "
                        "button to proceed.",
                        n));
  showSearchControls(false);
}

void advanceOptions::startFat() {
  fatParser = FatJob::makeParser(fat32);
  FatVolume& parser = *fatParser;
  parser.reader = state.currentReader.get();
  parser.volume = volume;
  parser.sink = sink.get();
  parser.driveFormatted = state.driveFormatted;
  const int limit = maxCandidates > 0 ? maxCandidates : 3;
  statusLine->setText(QStringLiteral("Finding Fat entries...."));
  workerDone = false;
  worker = std::thread([this, limit] {
    FatVolume& p = *fatParser;
    p.attachVolume();
    const bool boot = p.readBootSector();
    p.findFatCandidates(limit);
    // Without a boot sector the folders tell the cluster size.
    if (!boot) p.findFolderClusterSectors();
    workerDone = true;
    postTo(this, [this, boot] { fatFinished(boot); });
  });
}

void advanceOptions::fatFinished(bool boot) {
  if (worker.joinable()) worker.join();
  if (leaving) return;
  FatVolume& parser = *fatParser;
  parser.sink = nullptr;
  const size_t n = parser.fatCandidates.size();
  for (size_t i = 0; i < n; ++i)
    candidates->addItem(QString::fromStdString(formatText(fat32 ? "FAT32_ENTRY:%zu" : "FAT_ENTRY:%zu", i)));
  // The boot sector's cluster size first, when it has a sound one; without
  // a boot sector, the one the volume's folders agree on.
  // Each size is offered once.
  std::vector<uint32_t> told;
  if (boot && parser.sectorsPerCluster > 1 && parser.sectorsPerCluster % 2 == 0)
    told.push_back(parser.sectorsPerCluster);
  else if (!boot && parser.folderSectorsPerCluster > 0)
    told.push_back(parser.folderSectorsPerCluster);
  for (uint32_t c : clusterChoices(told, fat32 ? kFat32ClusterChoices : kFat16ClusterChoices))
    clusters->addItem(QString::number(c));
  candidates->setCurrentIndex(n ? 0 : -1);
  clusters->setCurrentIndex(0);
  backButton->setEnabled(true);
  nextButton->setEnabled(true);
  showSearchControls(false);
  // The page shows the end before the box tells it.
  progress->setValue(progress->maximum());
  if (fat32 && n == 0) {
    messageBox("NO FAT  FAT32-ENTRY found ..");
    return;
  }
  statusLine->setText(QStringLiteral("Parsing done.Click Next to continue."));
  messageBox(formatText(fat32 ? "Number of FAT32-ENTRY found = %zu . Please select the choice from combo box and click "
                                "Next button to proceed."
                              : "Number of FAT-ENTRY found = %zu . Please select the choice from combo box and click "
                                "Next button to proceed.",
                        n));
}

void advanceOptions::pause() {
  if (!searching()) return;
  sink->pause();
  statusLine->setText(QStringLiteral("Pause button pressed"));
}

void advanceOptions::resume() {
  if (!searching()) return;
  sink->resume();
  statusLine->setText(QStringLiteral("Resume button pressed"));
}

void advanceOptions::stop() {
  if (!ntfsParser && !fatParser) return;
  if (ntfsParser) ntfsParser->stopRequested = true;
  if (fatParser) fatParser->stopRequested = true;
  statusLine->setText(QStringLiteral("stop button pressed"));
  backButton->setEnabled(true);
  nextButton->setEnabled(true);
}

void advanceOptions::next() {
  // FAT32 goes on without a FAT copy (files from consecutive clusters).
  if ((candidates->currentIndex() < 0 && !(fatParser && fat32)) || clusters->currentIndex() < 0 || searching()) return;
  auto* page = new VolumeScanDlg(state, this, volume, 2, this);
  switchPage(this, page);
  page->start();
}

void advanceOptions::back() {
  leaving = true;
  if (ntfsParser) ntfsParser->stopRequested = true;
  if (fatParser) fatParser->stopRequested = true;
  waitForWorker();
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

void advanceOptions::waitForWorker() {
  if (!worker.joinable()) return;
  if (ntfsParser) ntfsParser->stopRequested = true;
  if (fatParser) fatParser->stopRequested = true;
  if (sink) sink->resume();
  while (!workerDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (worker.joinable()) worker.join();
}

void advanceOptions::beforeClosing() {
  leaving = true;
  if (ntfsParser || fatParser) {
    if (ntfsParser) ntfsParser->stopRequested = true;
    if (fatParser) fatParser->stopRequested = true;
    statusLine->setText(QStringLiteral("All thread Stopped"));
  }
  waitForWorker();
}

}  // namespace qm::gui
