/*
 * Lists the volumes of the chosen image and lets the user pick one to recover. start() runs either
 * the standard scan, which reads the partition table within the call, or the advanced scan, which
 * searches the disk on a worker thread. The worker posts each find back, and advancedFinished()
 * handles its end. Because the worker uses scanner, workerDone and the page itself, each way off
 * the page sets leaving and waits for it first. Custom settings can override the chosen row's
 * start, end and file system before Next opens the raw page or the mode page.
 */
#include "pages/PopulateDriveDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>

#include "common/Messages.h"
#include "pages/DriveParsingModes.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/PlaceholderPage.h"
#include "pages/RawRecoveryDialog.h"
#include "pages/VhdInputDialog.h"

namespace qm::gui {

// A list row owns its own copy of its record, so rows stay valid however the
// list of volumes grows.
class PopulateDriveDlg::Row : public QTreeWidgetItem {
 public:
  // The columns follow the header order. rowChosen() and next() parse these texts back, reading
  // the first word of the size text as megabytes.
  explicit Row(const VolumeEntry& entry) : record(entry) {
    setText(0, QString::fromStdString(entry.volumeNumber));
    setText(1, QString::fromStdString(entry.fileSystem));
    setText(2, QString::fromStdString(entry.sizeMbText));
    setText(3, QString::number(entry.startSector));
  }
  VolumeEntry record;
};

PopulateDriveDlg::PopulateDriveDlg(WizardState& state_, QWidget* parent) : WizardPage(state_, parent) {
  setPageSize(QSize(kPageWidth + 3, kPageHeight));
  auto* listGroup = new QGroupBox(QStringLiteral("Volume List:"), this);
  auto* listLayout = new QHBoxLayout(listGroup);
  list = named(new QTreeWidget(listGroup), VolumeList);
  list->setColumnCount(4);
  list->setHeaderLabels({QStringLiteral("Volume"), QStringLiteral("File System"), QStringLiteral("Volume Size"),
                         QStringLiteral("Start Sector")});
  for (int c = 0; c < 4; ++c) list->setColumnWidth(c, 120);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setAllColumnsShowFocus(true);
  listLayout->addWidget(list, 1);
  auto* listButtons = new QVBoxLayout();
  filterButton = named(new QPushButton(QStringLiteral("Filter Entries"), listGroup), FilterEntries);
  filterButton->setToolTip(QStringLiteral("Filter volume entries."));
  addButton = named(new QPushButton(QStringLiteral("Add Custom Volume"), listGroup), AddCustomVolume);
  addButton->setToolTip(QStringLiteral("Add Custom Volume entry."));
  for (QPushButton* b : {filterButton, addButton}) {
    b->setAutoDefault(false);
    listButtons->addWidget(b);
  }
  listButtons->addStretch(1);
  listLayout->addLayout(listButtons);
  contentLayout()->addWidget(listGroup, 1);

  auto* custom = named(new QGroupBox(this), CustomGroup);
  auto* grid = new QGridLayout(custom);
  customCheck = named(new QCheckBox(QStringLiteral("Custom Settings For Selected Volume "), custom), CustomSettings);
  // One to nineteen digits, so any typed number fits a uint64_t; an empty edit parses as 0.
  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,19}")), this);
  startEdit = named(new QLineEdit(custom), StartEdit);
  endEdit = named(new QLineEdit(custom), EndEdit);
  startEdit->setValidator(digits);
  endEdit->setValidator(digits);
  auto* startUpDown = named(new UpDown(custom), StartUpDown);
  auto* endUpDown = named(new UpDown(custom), EndUpDown);
  treatAs = named(new QComboBox(custom), TreatAs);
  QStringList kinds = {QStringLiteral("EXTX"), QStringLiteral("FAT64"), QStringLiteral("FAT32"), QStringLiteral("FAT16"),
                       QStringLiteral("NTFS"), QStringLiteral("HFS+"), QStringLiteral("RAW")};
  // Sorted, the list reads EXTX, FAT16, FAT32, FAT64, HFS+, NTFS, RAW. Index -1 leaves no kind
  // chosen, so next() keeps the row's file system until the user picks one.
  kinds.sort();
  treatAs->addItems(kinds);
  treatAs->setCurrentIndex(-1);
  grid->addWidget(customCheck, 0, 0, 1, 2);
  grid->addWidget(named(new QLabel(QStringLiteral("Selected Volume :"), custom), SelectedCaption), 0, 2);
  grid->addWidget(named(new QLabel(custom), SelectedValue), 0, 3);
  grid->addWidget(named(new QLabel(QStringLiteral("Start Sector:"), custom), StartCaption), 1, 0);
  grid->addWidget(startEdit, 1, 1);
  grid->addWidget(startUpDown, 1, 2);
  grid->addWidget(named(new QLabel(QStringLiteral("End Sector :"), custom), EndCaption), 2, 0);
  grid->addWidget(endEdit, 2, 1);
  grid->addWidget(endUpDown, 2, 2);
  grid->addWidget(named(new QLabel(QStringLiteral("Treat file system as:"), custom), TreatCaption), 1, 3);
  grid->addWidget(treatAs, 2, 3);
  contentLayout()->addWidget(custom);

  addProgressRow(Progress, Stop, &progress, &stopButton);
  addNavigation(Help, Back, Next, Status);
  // The arrows take no focus, so Tab moves straight between the edits and clicking them leaves the
  // focus where it was.
  for (UpDown* u : {startUpDown, endUpDown}) {
    u->setFocusPolicy(Qt::NoFocus);
    u->upButton->setFocusPolicy(Qt::NoFocus);
    u->downButton->setFocusPolicy(Qt::NoFocus);
  }
  setTabChain({list, filterButton, addButton, customCheck, startEdit, endEdit, treatAs, stopButton, helpButton,
               backButton, nextButton});
  sink = std::make_unique<PageProgress>(this, progress, statusLine);

  connect(list, &QTreeWidget::itemSelectionChanged, this, [this] { rowChosen(); });
  // The first match in sorted order wins: a row reading "FAT" selects FAT16 and "NTFS" selects
  // NTFS. An empty file system selects nothing.
  connect(list, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    // Offer the row's file system in "Treat file system as:".
    for (int i = 0; i < treatAs->count(); ++i)
      if (treatAs->itemText(i).startsWith(item->text(1), Qt::CaseInsensitive) && !item->text(1).isEmpty()) {
        treatAs->setCurrentIndex(i);
        break;
      }
  });
  connect(customCheck, &QCheckBox::toggled, this, [this](bool on) { enableCustom(on); });
  connect(startUpDown, &UpDown::up, this, [this] { step(startEdit, +1); });
  connect(startUpDown, &UpDown::down, this, [this] { step(startEdit, -1); });
  connect(endUpDown, &UpDown::up, this, [this] { step(endEdit, +1); });
  connect(endUpDown, &UpDown::down, this, [this] { step(endEdit, -1); });
  connect(filterButton, &QPushButton::clicked, this, [this] { filterEntries(); });
  connect(addButton, &QPushButton::clicked, this, [this] { addCustomVolume(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });

  // The custom controls start disabled. The check waits for a scan that finds volumes, and Add
  // Custom Volume waits for the end of a scan.
  enableCustom(false);
  customCheck->setEnabled(false);
  addButton->setEnabled(false);
}

PopulateDriveDlg::~PopulateDriveDlg() {
  // leaving keeps a queued advancedFinished() from touching widgets while waitForWorker()
  // processes events during destruction.
  leaving = true;
  waitForWorker();
}

// Switches the custom fields together. The check and its group are enabled again afterwards, so
// the box can be ticked back on.
void PopulateDriveDlg::enableCustom(bool on) {
  for (int id : {SelectedCaption, SelectedValue, StartCaption, EndCaption, TreatCaption})
    control<QWidget>(id)->setEnabled(on);
  for (QWidget* w : std::initializer_list<QWidget*>{startEdit, endEdit, treatAs, control<QWidget>(StartUpDown),
                                                   control<QWidget>(EndUpDown), control<QWidget>(CustomGroup)})
    w->setEnabled(on);
  customCheck->setEnabled(true);
  control<QWidget>(CustomGroup)->setEnabled(true);
}

// Non-numeric text counts as 0, and stepping down stops at 0 rather than wrapping.
void PopulateDriveDlg::step(QLineEdit* edit, int delta) {
  uint64_t value = edit->text().toULongLong();
  if (delta > 0) ++value;
  else if (value > 0) --value;
  edit->setText(QString::number(value));
}

// Advanced scans insert at the top, so the newest find is first; the standard scan appends in
// table order.
void PopulateDriveDlg::insertRow(const VolumeEntry& entry, bool atTop) {
  auto* row = new Row(entry);
  if (atTop) list->insertTopLevelItem(0, row);
  else list->addTopLevelItem(row);
}

// A new reader is installed only when the image came from the image selection page with a known
// kind; otherwise the reader already in the state is reused. Missing means there is no reader, and
// NotOpened means it failed to open imagePath.
PopulateDriveDlg::ReaderState PopulateDriveDlg::installReader() {
  if (state.imageChosen == kImageSelectionTemplateId && imageKind != kImageNone)
    state.installReader(readerForKind(imageKind));
  if (!state.currentReader) return ReaderState::Missing;
  return state.openCurrentReader(imagePath.toStdString()) ? ReaderState::Open : ReaderState::NotOpened;
}

void PopulateDriveDlg::start() {
  if (scanMode == 1) standardScan();
  else advancedScan();
}

void PopulateDriveDlg::standardScan() {
  sink->progressRange(0, 1000);
  scanner = std::make_unique<Partition>(*sink);
  scanner->gptMode = gptMode;
  const ReaderState reader = installReader();
  // Returns before the end-of-scan steps, leaving the buttons, the bar and Stop as they were.
  if (reader == ReaderState::Missing) {
    messageBox("Information lost ..go back and parse again");
    return;
  }
  if (reader == ReaderState::NotOpened) {
    messageBox("file not opened..");
  } else {
    // Rows and records are cleared together, so a repeated scan does not duplicate them.
    list->clear();
    volumes.clear();
    scanner->standardScan(*state.currentReader);
    if (scanner->gptRead && !gptMode) {
      // The MBR protects a GPT, which was read: the page before says so too.
      gptMode = true;
      if (auto* modes = qobject_cast<DriveParsingModes*>(parentWidget()))
        modes->control<QCheckBox>(DriveParsingModes::GptFormat)->setChecked(true);
    }
    volumes = scanner->volumes;
    // Volumes are numbered by position from 0, replacing the number the scanner gave.
    for (size_t i = 0; i < volumes.size(); ++i) {
      volumes[i].volumeNumber = std::to_string(i);
      insertRow(volumes[i], false);
    }
    if (!volumes.empty()) customCheck->setEnabled(true);
  }
  // Also reached after a failed open, so the buttons are enabled and the bar and Stop hidden
  // either way. The status line keeps the last text set below.
  sink->progressPos(1000);
  filterButton->setEnabled(true);
  addButton->setEnabled(true);
  statusLine->setText(QStringLiteral("Finished Scanning."));
  progress->hide();
  stopButton->hide();
  statusLine->setText(QStringLiteral("Select volume and click next button..."));
  // An empty list is not an end: the disk can still be searched.
  if (reader == ReaderState::Open && volumes.empty())
    statusLine->setText(QStringLiteral("No volume is in the partition table. Go back and choose Advance Scan to "
                                       "search the disk, or click Add Custom Volume."));
  // scanner is kept after a standard scan, so this flag can still be read; next() resets it.
  if (scanner && scanner->unprotectedGpt)
    messageBox("This disk also holds a GPT partition table, which its MBR does not protect. The volumes listed are "
               "the MBR's; tick \"GPT format\" on the page before and click Next to list the GPT's.");
}

// Add and Next stay disabled for the whole scan, and only a failed open gives Next back at once.
// Back is disabled until stop() or advancedFinished() enables it.
void PopulateDriveDlg::advancedScan() {
  addButton->setEnabled(false);
  nextButton->setEnabled(false);
  if (installReader() != ReaderState::Open) {
    nextButton->setEnabled(true);
    messageBox("file not opened..");
    return;
  }
  filterButton->setEnabled(false);
  list->clear();
  volumes.clear();
  backButton->setEnabled(false);

  // Rows appear as the worker finds them, newest first.
  struct Rows final : VolumeObserver {
    PopulateDriveDlg* page;
    explicit Rows(PopulateDriveDlg* p) : page(p) {}
    // Runs on the worker. A copy of entry travels to this page's thread, where volumes and the
    // list grow together.
    void volumeFound(const VolumeEntry& entry) override {
      postTo(page, [p = page, entry] {
        p->volumes.push_back(entry);
        p->insertRow(entry, true);
      });
    }
    void filterEntriesEnabled(bool enabled) override {
      postTo(page, [p = page, enabled] { p->filterButton->setEnabled(enabled); });
    }
  };
  // Shared with the worker's lambda, so the observer lives as long as the thread that reports to
  // it.
  auto rows = std::make_shared<Rows>(this);
  scanner = std::make_unique<Partition>(*sink, rows.get());
  // The page's do-not-skip option is inverted into the scanner's skip flag.
  scanner->skipVolumeSize = !doNotSkipVolumeSize;
  scanner->customStartSector = customStartSector;
  scanner->customEndSector = customEndSector;
  workerDone = false;
  worker = std::thread([this, rows] {
    scanner->advancedScan(*state.currentReader);
    // Set before the end is posted, so waitForWorker() stops processing events once the scan is
    // over, whether or not advancedFinished() has run.
    workerDone = true;
    postTo(this, [this] { advancedFinished(); });
  });
}

void PopulateDriveDlg::advancedFinished() {
  // Runs on this thread after the worker's last step. If waitForWorker() has already joined the
  // worker, joinable() is false and this step is skipped.
  if (worker.joinable()) worker.join();
  if (leaving) return;
  backButton->setEnabled(true);
  // The page shows the end before the box tells it.
  progress->setValue(progress->maximum());
  statusLine->setText(QStringLiteral("Scanned Partitions"));
  messageBox("populated partitions....");
  statusLine->setText(QStringLiteral("Finished Scanning."));
  // The worker is joined, so the scanner can go; stop() checks for it before use.
  scanner.reset();
  if (!volumes.empty()) customCheck->setEnabled(true);
  addButton->setEnabled(true);
  nextButton->setEnabled(true);
  progress->hide();
  stopButton->hide();
  statusLine->setText(QStringLiteral("Select volume and click next button..."));
  if (volumes.empty())
    statusLine->setText(QStringLiteral("No volume was found on the disk: click Add Custom Volume to give one."));
}

// Only raises the flag: the worker ends when the scanner next looks at it, and advancedFinished()
// then updates the page. Back is enabled at once, and using it waits for the worker.
void PopulateDriveDlg::stop() {
  if (scanner) scanner->stopRequested = true;
  backButton->setEnabled(true);
}

void PopulateDriveDlg::waitForWorker() {
  if (!worker.joinable()) return;
  if (scanner) scanner->stopRequested = true;
  // The worker may wait on this thread for a message: keep handling events
  // until it has finished, then join it.
  while (!workerDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The worker's last report may have been handled meanwhile and joined it.
  if (worker.joinable()) worker.join();
  // The scanner is freed only after the join, because the worker uses it until then.
  scanner.reset();
}

void PopulateDriveDlg::beforeClosing() {
  leaving = true;
  waitForWorker();
}

// Fills the custom fields from the chosen row, with end = start + size in MB × 2048 − 1. A row
// starting at 2048 with "100 MB" gives 2048 + 204800 − 1 = 206847.
void PopulateDriveDlg::rowChosen() {
  QList<QTreeWidgetItem*> chosen = list->selectedItems();
  if (chosen.isEmpty()) return;
  QTreeWidgetItem* row = chosen.front();
  control<QLabel>(SelectedValue)->setText(row->text(0));
  startEdit->setText(row->text(3));
  const uint64_t start = row->text(3).toULongLong();
  // Only the first word is read, so "100 MB" gives 100, and text that does not start with digits
  // gives 0.
  const uint64_t sizeMb = row->text(2).trimmed().split(QLatin1Char(' ')).front().toULongLong();
  // A size read from a damaged boot sector may be absurd: the end saturates
  // instead of wrapping round.
  uint64_t sectors = 0, end = 0;
  if (__builtin_mul_overflow(sizeMb, uint64_t{2048}, &sectors) || __builtin_add_overflow(start, sectors - 1, &end))
    end = UINT64_MAX;
  // A size of 0 would make sectors − 1 wrap round, so that case shows an end of 0 instead.
  endEdit->setText(sizeMb == 0 ? QStringLiteral("0") : QString::number(end));
}

// The custom row gets the next free number, start 0 and size 0. It goes where the scan puts new
// rows: at the top after an advanced scan, at the bottom after a standard one. Selecting it runs
// rowChosen(), and the edits are then set to 0 directly.
void PopulateDriveDlg::addCustomVolume() {
  VolumeEntry entry;
  entry.fileSystem = "CUSTOM ";
  entry.volumeNumber = std::to_string(volumes.size());
  entry.sizeMbText = "0";
  entry.startSector = 0;
  customCheck->setChecked(true);
  enableCustom(true);
  volumes.push_back(entry);
  insertRow(entry, scanMode != 1);
  list->setCurrentItem(scanMode != 1 ? list->topLevelItem(0) : list->topLevelItem(list->topLevelItemCount() - 1));
  startEdit->setText(QStringLiteral("0"));
  endEdit->setText(QStringLiteral("0"));
}

// Rebuilds the list, showing only an entry whose start sector is exactly one more than the
// previous entry's, so the first entry is never shown. Shown entries are renumbered by position
// and inserted at the top, while volumes keeps every entry. With fewer than two entries the list
// stays empty.
void PopulateDriveDlg::filterEntries() {
  list->clear();
  if (volumes.size() <= 1) return;
  for (size_t i = 1; i < volumes.size(); ++i) {
    if (volumes[i].startSector == volumes[i - 1].startSector + 1) {
      volumes[i].volumeNumber = std::to_string(i);
      insertRow(volumes[i], true);
    }
  }
}

void PopulateDriveDlg::next() {
  QList<QTreeWidgetItem*> chosen = list->selectedItems();
  if (chosen.isEmpty()) {
    messageBox("please select a valid volume.");
    return;
  }
  auto* row = static_cast<Row*>(chosen.front());
  selectedEntry = row->record;
  // After an earlier custom edit, an unticked box takes the row's displayed values, with "MB"
  // stripped from the size and no sector count.
  if (!customCheck->isChecked() && customEdited) {
    selectedEntry.volumeNumber = row->text(0).toStdString();
    selectedEntry.fileSystem = row->text(1).toStdString();
    selectedEntry.sizeMbText = row->text(2).remove(QStringLiteral("MB")).trimmed().toStdString();
    selectedEntry.startSector = row->text(3).toULongLong();
    selectedEntry.sectorCount = 0;
  }
  if (customCheck->isChecked()) {
    customEdited = true;
    // The range is inclusive: start 0 and end 204799 give 204800 sectors and 100 MB. An end at or
    // before the start gives 0 for both.
    const uint64_t start = startEdit->text().toULongLong();
    const uint64_t end = endEdit->text().toULongLong();
    selectedEntry.startSector = start;
    selectedEntry.sizeMbText = std::to_string(end > start ? (end - start + 1) / 2048 : 0);
    selectedEntry.sectorCount = end > start ? end - start + 1 : 0;
    if (treatAs->currentIndex() >= 0) {
      const QString chosenKind = treatAs->currentText();
      // Compared without case, the combo's upper-case text maps to the names passed on: EXTX
      // becomes extX and NTFS becomes ntfs, while HFS+ stays HFS+.
      for (const char* name : {"ntfs", "fat16", "fat32", "fat64", "extX", "HFS+"})
        if (chosenKind.compare(QLatin1String(name), Qt::CaseInsensitive) == 0) selectedEntry.fileSystem = name;
      if (chosenKind == QStringLiteral("RAW")) {
        customEdited = true;
        selectedEntry.fileSystem = "RAW";
      }
    }
  }
  // The scanner is freed before leaving. This page stays alive as the new page's parent, so Back
  // returns here.
  scanner.reset();
  if (selectedEntry.fileSystem == "RAW") {
    auto* page = new RawRecoveryDialog(state, this, selectedEntry);
    switchPage(this, page);
    return;
  }
  // A file system named "unknown", in any case, is refused, and the user stays on this page.
  if (QString::fromStdString(selectedEntry.fileSystem).compare(QStringLiteral("unknown"), Qt::CaseInsensitive) == 0) {
    messageBox("can not parse unknown volume");
    return;
  }
  auto* page = new ParceModeNtfsDlg(state, this, selectedEntry);
  switchPage(this, page);
}

void PopulateDriveDlg::back() {
  // Stops and joins any worker before the page is hidden and freed, because the worker uses the
  // page and its scanner.
  leaving = true;
  waitForWorker();
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

}  // namespace qm::gui
