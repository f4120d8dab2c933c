/*
 * Runs the scan of one volume and lets the user browse, search and save what it recovered. start
 * picks a job: either the options page's search, using the choices copied into hidden combo boxes,
 * or the file system kind's own job. That job runs on the single worker thread, its end comes back
 * to the GUI thread through postTo, and scanFinished fills the tree through a ResultTree. The same
 * worker member later runs one save or search at a time, gated by busy, saving and searching. Each
 * worker sets workerDone before posting its end, and leaving makes posted ends return early. The
 * list shows either a folder's files, whose row data is a tree Item, or search hits, whose row
 * data is an entry index, told apart by listShowsSearchResults.
 */
#include "pages/VolumeScanDlg.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

#include "common/Messages.h"
#include "common/Text.h"
#include "fs/EntryTexts.h"
#include "fs/FileSystems.h"
#include "pages/CCheckListCtrl.h"
#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/advanceOptions.h"
#include "scan/RecycleBin.h"
#include "scan/ResultTree.h"
#include "scan/SaveFiles.h"
#include "scan/SearchEntries.h"

namespace qm::gui {
namespace {

// The file list's Size column.
constexpr int kSizeColumn = 4;

}  // namespace

// A single static chooser shared by every page; it is returned by reference, so assigning to it
// replaces the dialog for all later calls. The chosen folder is remembered under "outputFolder".
std::function<QString(QWidget*, const QString&)>& VolumeScanDlg::folderChooser() {
  static std::function<QString(QWidget*, const QString&)> chooser = [](QWidget* parent, const QString& start) {
    // Without a folder in the page's field, where output went last time.
    const QString chosen = QFileDialog::getExistingDirectory(
        parent, QStringLiteral("Please choose a folder."), start.isEmpty() ? rememberedFolder("outputFolder") : start,
        QFileDialog::ShowDirsOnly);
    rememberFolder("outputFolder", chosen, false);
    return chosen;
  };
  return chooser;
}

VolumeScanDlg::VolumeScanDlg(WizardState& state_, QWidget* parent, const VolumeEntry& chosen, int recoveryMode,
                             advanceOptions* advanced)
    : WizardPage(state_, parent), volume(chosen), advancedPage(advanced) {
  setPageSize(QSize(kPageWidth + 330, kPageHeight + 120));
  // The volume and the search box.
  auto* top = new QHBoxLayout();
  top->addWidget(named(new QLabel(QStringLiteral("Volume Data:"), this), VolumeCaption));
  volumeName = named(new QLineEdit(this), VolumeName);
  volumeName->setReadOnly(true);
  volumeName->setMaximumWidth(160);
  top->addWidget(volumeName);
  top->addSpacing(24);
  searchEdit = named(new QLineEdit(this), SearchEdit);
  searchEdit->setPlaceholderText(QStringLiteral("name pattern, e.g. jpg|png"));
  top->addWidget(searchEdit, 1);
  searchButton = named(new QPushButton(QStringLiteral("Search"), this), SearchButton);
  searchButton->setAutoDefault(false);
  top->addWidget(searchButton);
  top->addWidget(new QLabel(QStringLiteral("* Use \"|\" to find multiple file type "), this));
  contentLayout()->addLayout(top);

  // Folders on the left, the files of the one clicked on the right.
  auto* split = new QSplitter(Qt::Horizontal, this);
  treeCtrl = named(new CXHtmlTree(split), Tree);
  listCtrl = named(new CCheckListCtrl(split), List);
  split->addWidget(treeCtrl);
  split->addWidget(listCtrl);
  // The folders need less room than the six columns of the files.
  split->setStretchFactor(0, 1);
  split->setStretchFactor(1, 3);
  // Initial widths; the stretch factors share out any later resizing.
  split->setSizes({270, 800});
  contentLayout()->addWidget(split, 1);

  // Where saved files go.
  auto* out = new QHBoxLayout();
  out->addWidget(named(new QLabel(QStringLiteral("Output Folder:"), this), OutputCaption));
  outputFolder = named(new QLineEdit(this), OutputFolder);
  outputFolder->setPlaceholderText(QStringLiteral("choose the folder that receives saved files"));
  out->addWidget(outputFolder, 1);
  chooseButton = named(new QPushButton(QStringLiteral("..."), this), ChooseFolder);
  chooseButton->setToolTip(QStringLiteral("Please choose a folder."));
  chooseButton->setAutoDefault(false);
  chooseButton->setFixedWidth(36);
  out->addWidget(chooseButton);
  contentLayout()->addLayout(out);

  auto* row = new QHBoxLayout();
  progress = named(new QProgressBar(this), Progress);
  pauseButton = named(new QPushButton(QStringLiteral("Pause"), this), Pause);
  resumeButton = named(new QPushButton(QStringLiteral("Resume"), this), Resume);
  stopButton = named(new QPushButton(QStringLiteral("Stop"), this), Stop);
  row->addWidget(progress, 1);
  for (QPushButton* b : {pauseButton, resumeButton, stopButton}) {
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  contentLayout()->addLayout(row);
  fileSizeLine = named(new QLabel(this), FileSize);
  // The per-file detail line of a save is drawn at 85 percent of the normal font size.
  QFont small = fileSizeLine->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  fileSizeLine->setFont(small);
  contentLayout()->addWidget(fileSizeLine);

  // The advanced choices, copied from the advanced options page, hidden.
  auto* hidden = named(new QGroupBox(this), InputGroup);
  auto* hiddenRow = new QHBoxLayout(hidden);
  hiddenRow->addWidget(named(new QLabel(QStringLiteral("TFS :"), hidden), CandidateCaption));
  hiddenRow->addWidget(named(new QComboBox(hidden), Candidates));
  hiddenRow->addWidget(named(new QLabel(QStringLiteral("Sector Per Cluster :"), hidden), ClusterCaption));
  hiddenRow->addWidget(named(new QComboBox(hidden), Clusters));
  hiddenRow->addWidget(named(new QLabel(QStringLiteral("Heap Offset :"), hidden), HeapCaption));
  hiddenRow->addWidget(named(new QComboBox(hidden), Heaps));
  hidden->hide();

  addNavigation(Help, Back, Save, Status);
  // The navigation's next button serves as Save on this page.
  saveButton = nextButton;
  saveButton->setText(QStringLiteral("Save"));
  setTabChain({searchEdit, searchButton, treeCtrl, listCtrl, outputFolder, chooseButton, pauseButton, resumeButton,
               stopButton, backButton, saveButton, helpButton});

  // busy stays set from construction until the scan ends, so Save, Search and double-click saves
  // are refused while it runs.
  busy = true;
  treeCtrl->initCheckTree();
  treeCtrl->model().setTriState(true);
  treeCtrl->model().setUseImages(true);
  backButton->setEnabled(false);
  using Sort = CCheckListCtrl::SortKind;
  listCtrl->setColumns({QStringLiteral("Name"), QStringLiteral("Creation Time"), QStringLiteral("Access Time"),
                        QStringLiteral("Modification Time"), QStringLiteral("Size"), QStringLiteral("Attribute")},
                       {Sort::Natural, Sort::Time, Sort::Time, Sort::Time, Sort::Number, Sort::Natural});
  listCtrl->initHeaderCheckBox();

  if (advancedPage) {
    // Each hidden combo box gets the items and the current selection of its counterpart on the
    // options page; without that page they stay empty.
    for (auto [from, to] : {std::pair{advancedPage->candidateList(), Candidates},
                            std::pair{advancedPage->clusterList(), Clusters}, std::pair{advancedPage->heapList(), Heaps}}) {
      auto* copy = control<QComboBox>(to);
      for (int i = 0; i < from->count(); ++i) copy->addItem(from->itemText(i));
      copy->setCurrentIndex(from->currentIndex());
    }
  }
  // The display name, or the volume number when there is none.
  volumeName->setText(QString::fromStdString(volume.displayName.empty() ? volume.volumeNumber : volume.displayName));
  scanMode = recoveryMode;

  // reports drives the progress bar and status line; sink wraps it so that pause can hold a worker
  // at its next report. Both live as long as the page, since workers report through them.
  reports = std::make_unique<PageProgress>(this, progress, statusLine);
  sink = std::make_unique<PausableProgress>(*reports);

  connect(pauseButton, &QPushButton::clicked, this, [this] { pause(); });
  connect(resumeButton, &QPushButton::clicked, this, [this] { resume(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
  connect(searchButton, &QPushButton::clicked, this, [this] { search(); });
  connect(chooseButton, &QPushButton::clicked, this, [this] { chooseOutputFolder(); });
  connect(treeCtrl, &CXHtmlTree::labelClicked, this, [this](Item item) { showItemInList(item); });
  connect(treeCtrl, &CXHtmlTree::itemExpandedChanged, this, [this](Item item, bool expanded) {
    // Folders are filled lazily when first expanded, replacing their placeholder.
    if (expanded) populate(item);
  });
  connect(treeCtrl, &CXHtmlTree::itemDoubleClickedModel, this, [this](Item item) {
    // Ignored until a scan result exists and while any work runs; a folder is listed, and a file
    // is saved at once.
    if (!result || busy || working()) return;
    const int64_t entry = result->entryOf(item);
    if (entry < 0) return;
    if (parse->tree().isFolder(entry)) showItemInList(item);
    else saveFile(entry);
  });
  connect(listCtrl, &CCheckListCtrl::rowCheckClicked, this,
          [this](int r, bool checkedBefore) { listCheckClicked(r, checkedBefore); });
  // The header's box ticks or clears the files of the folder in the tree too.
  connect(listCtrl, &CCheckListCtrl::headerCheckClicked, this, [this](bool checked) {
    // Search rows hold entry indexes, not tree items, so there is nothing in the tree to tick.
    if (listShowsSearchResults) return;
    for (int r = 0; r < listCtrl->rowCount(); ++r) {
      const Item item = static_cast<Item>(listCtrl->rowData(r));
      if (treeCtrl->model().isValid(item)) treeCtrl->setCheck(item, checked);
    }
  });
  // A file double-clicked in the list is saved, as in the tree.
  connect(listCtrl, &CCheckListCtrl::rowDoubleClicked, this, [this](int r) {
    if (!result || busy || working()) return;
    const int64_t rowValue = listCtrl->rowData(r);
    // The row data is an entry index for search hits and a tree Item otherwise, so only the latter
    // goes through entryOf.
    const int64_t entry = listShowsSearchResults ? rowValue : result->entryOf(static_cast<Item>(rowValue));
    if (entry < 0 || parse->tree().isFolder(entry)) return;
    saveFile(entry);
  });
}

VolumeScanDlg::~VolumeScanDlg() {
  // The workers never wait for this thread (their reports are posted, and a
  // pause is lifted here), so they can be joined without handling events,
  // which would run work posted for a page half gone.
  leaving = true;
  if (!worker.joinable()) return;
  // The parse is stopped only when the worker is the scan. The saver's and the search's stop flags
  // are set in any case, and the sink is resumed so that a paused scan reaches its stop.
  if (parse && !saving && !searching) parse->requestStop();
  if (saver) saver->stopPressed = true;
  searchStop = true;
  if (sink) sink->resume();
  worker.join();
}

void VolumeScanDlg::start() {
  const FileSystemKind* kind = fileSystemOf(volume.fileSystem);
  // A volume whose file system is unknown, or that lacks the chosen mode, ends here with Back
  // enabled.
  if (!kind || !kind->hasMode(scanMode)) {
    messageBox("not a valid drive.");
    backButton->setEnabled(true);
    statusLine->setText(QStringLiteral("Not a valid Drive .Go back"));
    return;
  }
  if (!kind->selectedText.empty()) statusLine->setText(QString::fromStdString(kind->selectedText));
  if (!state.currentReader) {
    messageBox("Please Restart the program to re begin necessary initialization...");
    backButton->setEnabled(true);
    return;
  }
  if (scanMode == 2) {
    // Advanced: the options page's search goes on with the user's choices.
    if (!advancedPage || !advancedPage->search) {
      messageBox("not a valid drive.");
      backButton->setEnabled(true);
      return;
    }
    AdvancedChoice choice;
    choice.candidate = control<QComboBox>(Candidates)->currentIndex();
    choice.heap = control<QComboBox>(Heaps)->currentIndex();
    bool chosen = false;
    // The cluster is taken from the combo box's text, not its index; text that is not a number
    // leaves clusterChosen false.
    choice.cluster = control<QComboBox>(Clusters)->currentText().toUInt(&chosen);
    choice.clusterChosen = chosen;
    parse = advancedPage->search->makeJob(choice);
  } else {
    // Other modes get the kind's own job, built over the current reader, the volume, the mode and
    // whether the drive was formatted.
    parse = kind->makeJob(*state.currentReader, volume, scanMode, state.driveFormatted);
  }
  treeCtrl->deleteAllItems();
  // The tree is emptied, and a new ResultTree binds the parse's recovered tree to the view's
  // model; the root item exists before the worker starts.
  result = std::make_unique<ResultTree>(parse->tree(), treeCtrl->model(), CUseShGetFileInfo::registry());
  result->insertRootItem(state.rootTreeCaption);
  treeCtrl->syncInserted();
  const std::string first = parse->startText();
  if (!first.empty()) statusLine->setText(QString::fromStdString(first));
  showScanControls(true);
  workerDone = false;
  // The worker owns parse->run for the whole scan. workerDone is set before the end is posted, so
  // waitForWorker's loop can end, and scanFinished joins the thread.
  worker = std::thread([this] {
    const bool ok = parse->run(*sink);
    // Former names from the recycle bin, before the tree shows any name.
    if (ok) {
      if (auto layout = parse->recycleLayout()) restoreRecycleBinNames(parse->tree(), *layout, parse->trimsNames());
    }
    workerDone = true;
    postTo(this, [this, ok] { scanFinished(ok); });
  });
}

void VolumeScanDlg::scanFinished(bool ok) {
  // The worker posts this as its last act, so the join returns once the thread has left.
  if (worker.joinable()) worker.join();
  if (leaving) return;
  if (!ok) {
    // The page shows how the work ended before the box tells it, and the
    // mode that may still read a damaged volume.
    const FileSystemKind* kind = fileSystemOf(volume.fileSystem);
    // The hint is added only in mode 1, and only when the file system has an advanced mode.
    const bool advancedHelps = scanMode == 1 && kind && kind->advanced;
    statusLine->setText(QString::fromStdString(parse->failure() + (advancedHelps ? "  (try the Advanced mode)" : "")));
    messageBox(parse->failure());
    backButton->setEnabled(true);
    showScanControls(false);
    busy = false;
    return;
  }
  // The recovered entries go into the tree, then the placeholders that populate removes on first
  // expansion; only then is the model synced and the root expanded.
  result->fillTree();
  result->addPlaceholders();
  treeCtrl->syncInserted();
  treeCtrl->expandItem(result->rootItem(), CheckTreeModel::kExpand);
  const std::string done = parse->doneMessage();
  if (!done.empty()) messageBox(done);
  finishScan();
  // A warning takes the place of the finish text, and either one replaces the generic line that
  // finishScan has just written.
  const std::string last = parse->warning().empty() ? parse->finishText() : parse->warning();
  if (!last.empty()) statusLine->setText(QString::fromStdString(last));
}

void VolumeScanDlg::finishScan() {
  backButton->setEnabled(true);
  // The page shows the end before the box tells it.
  progress->setValue(progress->maximum());
  statusLine->setText(QStringLiteral("Scanning processing done.Select save button to save the data."));
  messageBox("Scanning processing done.Select save button to save the data.");
  showScanControls(false);
  busy = false;
}

void VolumeScanDlg::showScanControls(bool on) {
  // The progress bar and the scan buttons are shown only while work runs.
  for (QWidget* w : std::initializer_list<QWidget*>{progress, pauseButton, resumeButton, stopButton})
    w->setVisible(on);
}

void VolumeScanDlg::pause() {
  // The parse's pause: it holds at its next report.
  if (!busy || searching || saving) return;
  sink->pause();
  statusLine->setText(QStringLiteral("Pause button pressed"));
}

void VolumeScanDlg::resume() {
  // Like pause, this acts only on the scan; a save or a search cannot be paused this way.
  if (!busy || searching || saving) return;
  sink->resume();
  statusLine->setText(QStringLiteral("Resume button pressed"));
}

void VolumeScanDlg::stop() {
  if (!parse) return;
  // The stop goes to the work that runs: the saver's flag, the search's flag, or else the parse
  // itself.
  stopPressed = true;
  if (saving && saver) saver->stopPressed = true;
  if (searching) searchStop = true;
  if (!saving && !searching) parse->requestStop();
  statusLine->setText(QStringLiteral("stop button pressed.Please wait for the process to be stopped."));
}

void VolumeScanDlg::back() {
  if (working()) return;
  // Shows the page this one came from when it has a parent, then deletes this page once control
  // returns to the event loop; running work keeps the page.
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

void VolumeScanDlg::populate(Item folder) {
  if (!result) return;
  // The placeholder leaves the view and the model together.
  const Item first = treeCtrl->model().firstChild(folder);
  // The placeholder is removed from view and model together before the real children are added.
  if (result->isPlaceholder(first)) treeCtrl->deleteItem(first);
  if (result->populateChildren(folder) > 0) treeCtrl->syncInserted();
}

void VolumeScanDlg::appendRow(int64_t entry, const QString& first, int64_t rowData) {
  RecoveredTree& t = parse->tree();
  std::vector<std::string> d = t.detailTexts(entry);
  // Missing detail texts become empty columns: with only two, for example, the modification time
  // and attribute columns stay blank.
  d.resize(4);
  const QStringList columns = {first,
                               QString::fromStdString(d[0]),
                               QString::fromStdString(d[1]),
                               QString::fromStdString(d[2]),
                               QString::fromStdString(entrySizeText(t.size(entry))),
                               QString::fromStdString(d[3])};
  // In a folder listing, the row's box mirrors the tree's tick on the same Item; search rows start
  // unticked.
  const bool checked = !listShowsSearchResults && treeCtrl->model().getCheck(static_cast<Item>(rowData));
  const int row = listCtrl->appendRow(columns, CUseShGetFileInfo::shellFileIcon(t.name(entry)), rowData, checked);
  // The Size column sorts by the byte count, clamped to the largest qint64, rather than by its
  // text.
  listCtrl->setSortKey(row, kSizeColumn, static_cast<qint64>(std::min<uint64_t>(t.size(entry), INT64_MAX)));
  if (t.isDeleted(entry)) markRowDeleted(row);
}

void VolumeScanDlg::markRowDeleted(int row) {
  // Deleted files are red in the list as in the tree.
  if (QTreeWidgetItem* r = listCtrl->rowItem(row))
    for (int c = 0; c < r->columnCount(); ++c) r->setForeground(c, QColor(255, 0, 0));
}

void VolumeScanDlg::showItemInList(Item item) {
  if (!result || searching || saving) return;
  const int64_t entry = result->entryOf(item);
  if (entry < 0) return;
  RecoveredTree& t = parse->tree();
  if (t.isFolder(entry)) {
    // The folder is filled first so that its children exist in the model; only files are listed,
    // and subfolders stay in the tree.
    populate(item);
    // An empty folder shows an empty list, not the files of the folder
    // shown before.
    listCtrl->clearRows();
    listShowsSearchResults = false;
    for (Item c : treeCtrl->model().children(item)) {
      const int64_t e = result->entryOf(c);
      if (e < 0 || t.isFolder(e)) continue;
      appendRow(e, QString::fromStdString(entryNameText(t.name(e))), c);
    }
  } else {
    listCtrl->clearRows();
    listShowsSearchResults = false;
    appendRow(entry, QString::fromStdString(entryNameText(t.name(entry))), item);
  }
}

void VolumeScanDlg::listCheckClicked(int row, bool checkedBefore) {
  if (listShowsSearchResults) return;
  const Item item = static_cast<Item>(listCtrl->rowData(row));
  if (!treeCtrl->model().isValid(item)) return;
  // checkedBefore is the state before the click, so the tree takes its opposite.
  treeCtrl->setCheck(item, !checkedBefore);
}

QString VolumeScanDlg::outputPath() const { return outputFolder->text().trimmed(); }

void VolumeScanDlg::chooseOutputFolder() {
  // The dialog starts at the folder typed, and a cancelled dialog returns an empty string that
  // empties the field.
  const QString chosen = folderChooser()(this, outputPath());
  outputFolder->setText(chosen);
}

bool VolumeScanDlg::readyToSave() {
  if (busy || working()) {
    messageBox("Please wait for other process to complete");
    return false;
  }
  return true;
}

bool VolumeScanDlg::outputChosen() {
  // An empty field opens the chooser first.
  if (outputPath().isEmpty()) chooseOutputFolder();
  // A folder typed that is not there yet is made, as the command line
  // makes it; one that cannot be made is said before anything is asked.
  std::error_code ec;
  const std::string path = outputPath().toStdString();
  // Errors go to ec instead of being thrown; whether the folder exists is checked again
  // afterwards.
  if (!path.empty() && !std::filesystem::is_directory(path, ec)) std::filesystem::create_directories(path, ec);
  if (path.empty() || !std::filesystem::is_directory(path, ec)) {
    messageBox("Please select valid output folder");
    return false;
  }
  return true;
}

std::vector<int64_t> VolumeScanDlg::tickedEntries() const {
  std::vector<int64_t> out;
  if (!result) return out;
  const CheckTreeModel& m = treeCtrl->model();
  // A pre-order walk over the tree model; items with no entry or no tick are stepped past one at a
  // time.
  for (Item i = m.firstItem(); i != kNoItem;) {
    const int64_t entry = result->entryOf(i);
    if (entry < 0 || !m.getCheck(i)) {
      i = m.nextItem(i);
      continue;
    }
    out.push_back(entry);
    // Everything below a ticked item goes with it: on to the next item
    // outside it.
    Item next = kNoItem;
    // Climbs from the ticked item to the first ancestor with a next sibling. For example, a ticked
    // folder that is the root's last child jumps to the root's next sibling, or to the end when
    // there is none.
    for (Item at = i; at != kNoItem && next == kNoItem; at = m.parent(at)) next = m.nextSibling(at);
    i = next;
  }
  // While search hits are listed, their ticked rows add their entry indexes as well.
  if (listShowsSearchResults) {
    for (int r = 0; r < listCtrl->rowCount(); ++r)
      if (listCtrl->rowChecked(r)) out.push_back(listCtrl->rowData(r));
  }
  return out;
}

void VolumeScanDlg::save() {
  if (!readyToSave() || !result) return;
  RecoveredTree& t = parse->tree();
  // Ticked entries when there are any; else the selected folder or file.
  SavePlan plan;
  SaveKind kind = SaveKind::Ticked;
  const std::vector<int64_t> ticked = tickedEntries();
  if (!ticked.empty()) {
    plan = planTicked(t, ticked);
  } else {
    // With nothing ticked, the selected item is saved: the root or a folder as a folder, anything
    // else as a file.
    const int64_t entry = result->entryOf(treeCtrl->selectedItem());
    if (entry >= 0) plan = planChosen(t, {entry});
    kind = entry >= 0 && (entry == t.root() || t.isFolder(entry)) ? SaveKind::Folder : SaveKind::File;
  }
  if (plan.targets.empty()) {
    messageBox("Please Select item from tree to save");
    return;
  }
  // The output folder is asked for only once something is planned to be saved.
  if (!outputChosen()) return;
  if (kind != SaveKind::File) {
    // The bar counts files, clamped to the int range that QProgressBar takes.
    progress->setRange(0, static_cast<int>(std::min<uint64_t>(plan.files, INT32_MAX)));
    std::string question;
    if (kind == SaveKind::Folder) {
      question = formatText("number of files found inside this folder = %llu .do u want to continue dumping these "
                            "files..?",
                            static_cast<unsigned long long>(plan.files));
    } else {
      // The readable size is appended only from 1024 bytes up, e.g. 500 bytes gives no suffix.
      const std::string size = plan.bytes < 1024 ? std::string() : " (" + entrySizeText(plan.bytes) + ")";
      question = formatText("number of ticked files = %llu , total size = %llu bytes%s .do u want to continue "
                            "dumping these files..?",
                            static_cast<unsigned long long>(plan.files), static_cast<unsigned long long>(plan.bytes),
                            size.c_str());
    }
    // A single chosen file is saved without asking.
    if (messageBox(question, MessageIcon::None, MessageButtons::YesNo) != MessageAnswer::Yes) return;
  }
  runSave(plan, kind);
}

void VolumeScanDlg::saveFile(int64_t entry) {
  if (!result || entry < 0 || !readyToSave() || !outputChosen()) return;
  // A double-clicked file is saved without a question, and its result goes only to the status
  // line.
  runSave(planChosen(parse->tree(), {entry}), SaveKind::DoubleClicked);
}

void VolumeScanDlg::runSave(const SavePlan& plan, SaveKind kind) {
  saving = true;
  // A fresh saver for each save, reporting through the page's progress; stop sets its stopPressed.
  saver = std::make_unique<SaveFiles>(parse->tree(), *reports);
  saver->detail = [this](const std::string& text) {
    // The label is held through a QPointer, so a detail posted after the label is gone is dropped.
    QPointer<QLabel> line = fileSizeLine;
    const QString t = QString::fromStdString(text);
    postTo(this, [line, t] {
      if (line) line->setText(t);
    });
  };
  for (QWidget* w : std::initializer_list<QWidget*>{saveButton, searchButton, backButton, outputFolder, chooseButton})
    w->setEnabled(false);
  progress->show();
  stopButton->show();
  // The folder is read here on the GUI thread; the worker gets its own copies of the path and the
  // plan.
  const std::string path = outputPath().toStdString();
  workerDone = false;
  worker = std::thread([this, plan, kind, path] {
    const SaveResult r = saver->save(plan, path);
    workerDone = true;
    postTo(this, [this, r, kind, files = plan.files] {
      // The save's end runs on the GUI thread; it joins the finished worker and clears saving even
      // when the page is leaving.
      if (worker.joinable()) worker.join();
      saving = false;
      if (leaving) return;
      fileSizeLine->clear();
      const auto endControls = [this] {
        progress->hide();
        stopButton->hide();
        for (QWidget* w :
             std::initializer_list<QWidget*>{saveButton, searchButton, backButton, outputFolder, chooseButton})
          w->setEnabled(true);
      };
      std::string failure;
      // Reports the count of failed files, the first failed path, and the reason recorded for that
      // path.
      if (r.failed > 0) {
        failure = formatText("%llu of %llu files could not be saved.", static_cast<unsigned long long>(r.failed),
                             static_cast<unsigned long long>(files));
        if (!r.failedPaths.empty()) failure += "\nThe first: " + r.failedPaths.front();
        for (const auto& [path, why] : r.failedWhy)
          if (!r.failedPaths.empty() && path == r.failedPaths.front()) failure += " (" + why + ")";
      }
      if (r.stopped) {
        // The bar stays where the save stopped.
        std::string text = formatText("Saving stopped: %llu files saved.", static_cast<unsigned long long>(r.saved));
        if (!failure.empty()) text += "\n" + failure;
        statusLine->setText(QString::fromStdString(text));
        messageBox(text, failure.empty() ? MessageIcon::Information : MessageIcon::Warning);
        endControls();
        return;
      }
      // The page shows the end before the box tells it.
      progress->setValue(progress->maximum());
      if (!failure.empty()) {
        statusLine->setText(QString::fromStdString(failure));
        messageBox(failure, MessageIcon::Warning);
      } else if (kind == SaveKind::Folder || kind == SaveKind::Ticked) {
        statusLine->setText(QStringLiteral("work done"));
        messageBox("work done");
      } else if (r.saved == 0) {
        // A link or a system file that holds no data of its own.
        const std::string text = "the file holds no data to save";
        statusLine->setText(QString::fromStdString(text));
        if (kind == SaveKind::File) messageBox(text);
      } else {
        const std::string text = "file is dumped in path  :  " + r.lastPath + "   ";
        statusLine->setText(QString::fromStdString(text));
        // Save says where the file went; a double click only shows it.
        if (kind == SaveKind::File) messageBox(text);
      }
      endControls();
    });
  });
}

void VolumeScanDlg::setSearching(bool on) {
  // A search locks the tree and the Save, Search and Back buttons, and a range of zero makes the
  // bar show activity without a value.
  searching = on;
  treeCtrl->setEnabled(!on);
  for (QWidget* w : std::initializer_list<QWidget*>{saveButton, searchButton, backButton}) w->setEnabled(!on);
  progress->setVisible(on);
  stopButton->setVisible(on);
  if (on) progress->setRange(0, 0);
}

void VolumeScanDlg::search() {
  if (busy || working()) {
    messageBox("Please wait for other process to complete");
    return;
  }
  // The pattern is kept in the shared state, and the list is cleared and marked as search results
  // before any hit arrives.
  state.searchPattern = searchEdit->text().toStdString();
  listCtrl->clearRows();
  listShowsSearchResults = true;
  // An empty pattern, or no scan, finishes at once with no error and shows "Searching Finished"
  // over an empty list.
  if (state.searchPattern.empty() || !parse) {
    searchFinished(QString());
    return;
  }
  setSearching(true);
  searchStop = false;
  const std::string pattern = state.searchPattern;
  workerDone = false;
  worker = std::thread([this, pattern] {
    RecoveredTree& t = parse->tree();
    struct Hit {
      QStringList columns;
      int icon;
      int64_t entry;
      bool deleted;
      uint64_t size;
    };
    std::vector<Hit> batch;
    uint64_t found = 0;
    // flush moves the batch into a posted call together with the count found so far, then clears
    // the vector so it can be filled again.
    auto flush = [&] {
      if (batch.empty()) return;
      postTo(this, [this, rows = std::move(batch), found] {
        for (const Hit& h : rows) {
          const int row = listCtrl->appendRow(h.columns, h.icon, h.entry, false);
          listCtrl->setSortKey(row, kSizeColumn, static_cast<qint64>(std::min<uint64_t>(h.size, INT64_MAX)));
          if (h.deleted) markRowDeleted(row);
        }
        statusLine->setText(QString::fromStdString(formatText("searched file %llu", static_cast<unsigned long long>(found))));
      });
      batch.clear();
    };
    std::string error;
    const bool ok = searchEntries(
        t, pattern, searchStop,
        [&](const SearchHit& h) {
          std::vector<std::string> d = t.detailTexts(h.index);
          d.resize(4);
          batch.push_back({{QString::fromStdString(entryNameText(h.path)), QString::fromStdString(d[0]), QString::fromStdString(d[1]),
                            QString::fromStdString(d[2]), QString::fromStdString(entrySizeText(t.size(h.index))),
                            QString::fromStdString(d[3])},
                           CUseShGetFileInfo::shellFileIcon(t.name(h.index)), h.index, t.isDeleted(h.index),
                           t.size(h.index)});
          ++found;
          // Hits go to the GUI thread in batches of 256, and the remainder after the search ends.
          if (batch.size() >= 256) flush();
        },
        &error);
    flush();
    workerDone = true;
    // A failure without a message still gets a non-empty text, so searchFinished reports it.
    const QString failure = ok ? QString() : QString::fromStdString(error.empty() ? "invalid" : error);
    postTo(this, [this, failure] { searchFinished(failure); });
  });
}

void VolumeScanDlg::searchFinished(const QString& error) {
  if (worker.joinable()) worker.join();
  if (leaving) return;
  setSearching(false);
  if (!error.isEmpty()) {
    // Any search error is reported as a pattern that is not allowed.
    messageBox("such characters are not allowed for search.Try again with different pattern.", MessageIcon::None);
    return;
  }
  statusLine->setText(QStringLiteral("Searching Finished"));
  messageBox("Searching Finished", MessageIcon::None);
}

void VolumeScanDlg::waitForWorker() {
  // Stops every kind of work and resumes a paused scan, then handles events in passes of at most
  // 20 ms until the worker marks itself done, and joins it.
  if (!worker.joinable()) return;
  if (parse) parse->requestStop();
  if (saver) saver->stopPressed = true;
  searchStop = true;
  if (sink) sink->resume();
  while (!workerDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  if (worker.joinable()) worker.join();
}

void VolumeScanDlg::beforeClosing() {
  leaving = true;
  if (searching && worker.joinable()) {
    // A search only reads, and one name can keep an expression busy for a
    // long time: the process ends without waiting for it.
    searchStop = true;
    worker.detach();
    return;
  }
  // Any other work is stopped and waited for before the page closes.
  if (parse) {
    parse->requestStop();
    statusLine->setText(QStringLiteral("All thread Stopped"));
  }
  if (scanMode != 2) scanMode = -1;
  waitForWorker();
}

}  // namespace qm::gui
