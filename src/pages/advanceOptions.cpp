/*
 * Runs a search for a volume's layout candidates on a worker thread, then lets the user choose a
 * candidate, a sector-per-cluster value and, where the file system has heaps, a heap offset before
 * the volume scan. The constructor builds the controls, takes the search from the volume's
 * file-system kind and starts it at once. The worker reports through a pausable sink and posts
 * searchFinished back to the page, which fills the three boxes. Back, closing and the destructor
 * set leaving, stop the search and wait for the worker before the page goes; Next opens
 * VolumeScanDlg in mode 2 with this page as its options.
 */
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
  // The cluster and heap rows stay hidden unless a search is made; which of them show depends on
  // that search.
  for (int id : {ClusterCaption, Clusters, HeapCaption, Heaps}) control<QWidget>(id)->hide();
  reports = std::make_unique<PageProgress>(this, progress, statusLine);
  sink = std::make_unique<PausableProgress>(*reports);
  bool ok = false;
  // The count typed on the mode page bounds the search: "5" gives 5, while empty or non-numeric
  // text fails toInt and gives 0, which startSearch turns into 3.
  const int typed = mode->control<QLineEdit>(ParceModeNtfsDlg::CountEdit)->text().toInt(&ok);
  maxCandidates = ok ? typed : 0;

  const FileSystemKind* kind = fileSystemOf(volume.fileSystem);
  // The page only searches in Advanced mode (2) and for a file system whose kind provides a
  // search; otherwise only Back stays usable.
  if (!kind || !kind->makeSearch || mode->recoveryMode != 2) {
    showSearchControls(false);
    backButton->setEnabled(true);
    statusLine->setText(QStringLiteral("not a valid drive."));
    return;
  }
  if (!state.currentReader) {
    messageBox("Please Restart the program to re begin necessary initialization...");
    showSearchControls(false);
    backButton->setEnabled(true);
    return;
  }
  search = kind->makeSearch(*state.currentReader, volume, state.driveFormatted);
  for (int id : {ClusterCaption, Clusters}) control<QWidget>(id)->show();
  // Heap Offset is shown only for a search that has heaps, and next() requires a heap choice only
  // then.
  if (search->hasHeaps())
    for (int id : {HeapCaption, Heaps}) control<QWidget>(id)->show();
  const std::string caption = search->candidateCaption();
  if (!caption.empty()) control<QLabel>(CandidateCaption)->setText(QString::fromStdString(caption));
  const std::string first = search->startText();
  if (!first.empty()) statusLine->setText(QString::fromStdString(first));
  startSearch();
}

advanceOptions::~advanceOptions() {
  // The search never waits for this thread, so it is joined without
  // handling events, which would run work posted for a page half gone.
  leaving = true;
  requestStop();
  if (sink) sink->resume();
  if (worker.joinable()) worker.join();
}

void advanceOptions::requestStop() {
  if (search) search->stopFlag() = true;
}

void advanceOptions::showSearchControls(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{progress, pauseButton, resumeButton, stopButton}) w->setVisible(on);
}

void advanceOptions::startSearch() {
  // A limit of 0 or below, such as a failed parse of the count, falls back to 3 candidates.
  const int limit = maxCandidates > 0 ? maxCandidates : 3;
  workerDone = false;
  worker = std::thread([this, limit] {
    search->run(*sink, limit);
    // workerDone is set before the post so waitForWorker's loop can end even when the posted call
    // does nothing.
    workerDone = true;
    postTo(this, [this] { searchFinished(); });
  });
}

void advanceOptions::searchFinished() {
  // The worker has posted this call as its last step, so the join here returns promptly.
  if (worker.joinable()) worker.join();
  // After Back, closing or destruction has begun, the result is not shown; the join above still
  // runs so the thread is released.
  if (leaving) return;
  found = search->result();
  for (const Candidate& c : found.candidates) candidates->addItem(QString::fromStdString(c.label));
  for (const Candidate& c : found.heaps) heaps->addItem(QString::fromStdString(c.label));
  for (uint32_t c : found.clusterChoices) clusters->addItem(QString::number(c));
  candidates->setCurrentIndex(found.candidates.empty() ? -1 : 0);
  heaps->setCurrentIndex(found.heaps.empty() ? -1 : 0);
  // Each box starts on its first entry, or on none (-1) when empty; next() treats -1 as no choice.
  clusters->setCurrentIndex(found.clusterChoices.empty() ? -1 : 0);
  // The cluster size the chosen candidate implies, when it tells one.
  auto followCandidate = [this](int index) {
    if (index < 0 || static_cast<size_t>(index) >= found.candidates.size()) return;
    const int choice = found.candidates[static_cast<size_t>(index)].clusterChoice;
    // clusterChoice is an index into the cluster box; a negative or out-of-range value leaves the
    // cluster choice as it is.
    if (choice >= 0 && choice < clusters->count()) clusters->setCurrentIndex(choice);
  };
  followCandidate(candidates->currentIndex());
  // Connected only after the first fill, so changing the candidate later updates the cluster size
  // too.
  connect(candidates, &QComboBox::currentIndexChanged, this, followCandidate);
  backButton->setEnabled(true);
  nextButton->setEnabled(true);
  showSearchControls(false);
  // The page shows the end before the box tells it.
  progress->setValue(progress->maximum());
  if (!found.doneStatus.empty()) statusLine->setText(QString::fromStdString(found.doneStatus));
  messageBox(found.doneMessage);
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
  if (!search) return;
  requestStop();
  statusLine->setText(QStringLiteral("stop button pressed"));
  // Stop enables Back and Next right away, without waiting for the worker to end.
  backButton->setEnabled(true);
  nextButton->setEnabled(true);
}

void advanceOptions::next() {
  // Some file systems go on without a candidate (FAT32: files from
  // consecutive clusters); exFAT needs a heap start.
  if (!search || searching() || clusters->currentIndex() < 0) return;
  // A candidate is required unless the search says the scan can go on without one.
  if (candidates->currentIndex() < 0 && !search->pageGoesOnWithout()) return;
  if (search->hasHeaps() && heaps->currentIndex() < 0) return;
  // This page is passed as the options page, so the scan uses this search and these choices.
  auto* page = new VolumeScanDlg(state, this, volume, 2, this);
  switchPage(this, page);
  page->start();
}

void advanceOptions::back() {
  leaving = true;
  requestStop();
  // The wait comes before the switch and deleteLater so the thread never outlives the page.
  waitForWorker();
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

void advanceOptions::waitForWorker() {
  if (!worker.joinable()) return;
  requestStop();
  // Resuming lets a worker held by Pause go on, so it can see the stop flag and end.
  if (sink) sink->resume();
  while (!workerDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // searchFinished, run inside the loop, may already have joined the thread.
  if (worker.joinable()) worker.join();
}

void advanceOptions::beforeClosing() {
  leaving = true;
  if (search) {
    requestStop();
    statusLine->setText(QStringLiteral("All thread Stopped"));
  }
  waitForWorker();
}

}  // namespace qm::gui
