/*
 * Runs one raw recovery pass over the chosen volume. The constructor builds the page and connects
 * each button to a method. parse() loads the signature files into the carver and starts it on a
 * worker thread, and the worker's reports are posted back to the page thread, where fileCarved()
 * adds each file under its category folder. scanFinished() joins the worker and re-enables the
 * controls, and save() writes each checked file into the folder that folderChooser() returns.
 * Pause, Resume and Stop act through the PausableProgress sink and the carver's stopRequested
 * flag, and every shutdown path sets leaving before it joins the worker.
 */
#include "pages/RawRecoveryDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <filesystem>

#include "app/DataFiles.h"
#include "common/Messages.h"
#include "common/Text.h"
#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"
#include "pages/RawSettingDlg.h"
#include "raw/CarvedFiles.h"
#include "scan/ResultTree.h"

namespace qm::gui {
namespace {

// Shown when parse() returns without starting a scan; scanFinished() writes its own wording
// instead.
const char* const kDone = "Scanning processing done.Select save button to save the data.";
constexpr uint32_t kIncompleteColour = 0x00808080;  // grey (0x00BBGGRR)


}  // namespace

// One function object lives for the whole program and is returned by reference, so assigning to it
// changes what every later chooseFile() call uses. The default dialog offers text files first and
// all files second.
std::function<QString(QWidget*)>& RawRecoveryDialog::fileChooser() {
  static std::function<QString(QWidget*)> chooser = [](QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), QStringLiteral("Text Files (*.txt);;All Files (*)"));
  };
  return chooser;
}

// The default dialog opens in the folder remembered under "outputFolder" and stores the answer
// back under that key. A cancelled dialog gives an empty string, which save() takes as giving up.
std::function<QString(QWidget*)>& RawRecoveryDialog::folderChooser() {
  static std::function<QString(QWidget*)> chooser = [](QWidget* parent) {
    const QString chosen = QFileDialog::getExistingDirectory(parent, QStringLiteral("Please choose a folder."),
                                                             rememberedFolder("outputFolder"), QFileDialog::ShowDirsOnly);
    rememberFolder("outputFolder", chosen, false);
    return chosen;
  };
  return chooser;
}

// The page is built from top to bottom: the settings-file group, a splitter holding the check tree
// and the file list, the progress row, then the navigation row. Each widget is named with its Id
// value. The page starts with the default settings path filled in, Load Default checked and the
// scan controls hidden until parse() runs.
RawRecoveryDialog::RawRecoveryDialog(WizardState& state_, QWidget* parent, const VolumeEntry& chosen)
    : WizardPage(state_, parent), volume(chosen) {
  setPageSize(QSize(kPageWidth, kPageHeight + 60));
  auto* group = named(new QGroupBox(QStringLiteral("Click Parse button to add default file settings or create your "
                                                   "own file to process raw recovery."),
                                    this),
                      FileGroup);
  auto* groupRows = new QVBoxLayout(group);
  auto* pathRow = new QHBoxLayout();
  pathEdit = named(new QLineEdit(group), PathEdit);
  chooseButton = named(new QPushButton(QStringLiteral("..."), group), ChooseFile);
  chooseButton->setFixedWidth(36);
  chooseButton->setAutoDefault(false);
  pathRow->addWidget(pathEdit, 1);
  pathRow->addWidget(chooseButton);
  groupRows->addLayout(pathRow);
  auto* optionsRow = new QHBoxLayout();
  loadDefault = named(new QCheckBox(QStringLiteral("Load Default Items"), group), LoadDefault);
  optionsRow->addWidget(loadDefault);
  optionsRow->addStretch(1);
  settingButton = named(new QPushButton(QStringLiteral("Setting"), group), Setting);
  settingButton->setToolTip(QStringLiteral("Setting"));
  settingButton->setAutoDefault(false);
  optionsRow->addWidget(settingButton);
  optionsRow->addWidget(named(new QLabel(QStringLiteral("[Add new signatures in \n new/existing file]"), group),
                              SettingCaption));
  parseButton = named(new QPushButton(QStringLiteral("Parse"), group), Parse);
  parseButton->setToolTip(QStringLiteral("Parse"));
  parseButton->setAutoDefault(false);
  optionsRow->addWidget(parseButton);
  groupRows->addLayout(optionsRow);
  contentLayout()->addWidget(group);

  auto* split = new QSplitter(Qt::Horizontal, this);
  treeCtrl = named(new CXHtmlTree(split), Tree);
  listCtrl = named(new QListWidget(split), List);
  split->addWidget(treeCtrl);
  split->addWidget(listCtrl);
  // The first split gives 360 to the tree and 300 to the list; the splitter takes the content
  // area's stretch.
  split->setSizes({360, 300});
  contentLayout()->addWidget(split, 1);

  auto* row = new QHBoxLayout();
  progress = named(new QProgressBar(this), Progress);
  pauseButton = named(new QPushButton(QStringLiteral("Pause"), this), Pause);
  resumeButton = named(new QPushButton(QStringLiteral("Resume"), this), Resume);
  stopButton = named(new QPushButton(QStringLiteral("Stop"), this), Stop);
  row->addWidget(progress, 1);
  for (QPushButton* b : {pauseButton, resumeButton, stopButton}) {
    b->setToolTip(b->text());
    b->setAutoDefault(false);
    row->addWidget(b);
  }
  contentLayout()->addLayout(row);

  addNavigation(Help, Back, Save, Status);
  // addNavigation places the button for the Save id in nextButton; the page keeps it as saveButton
  // and relabels it.
  saveButton = nextButton;
  saveButton->setText(QStringLiteral("Save"));
  saveButton->setToolTip(QStringLiteral("Save"));
  backButton->setToolTip(QStringLiteral("Back"));
  setTabChain({pathEdit, chooseButton, loadDefault, settingButton, parseButton, treeCtrl, listCtrl, pauseButton,
               resumeButton, stopButton, backButton, saveButton, helpButton});

  treeCtrl->initCheckTree();
  treeCtrl->model().setTriState(true);
  treeCtrl->model().setUseImages(true);
  listCtrl->setToolTip(QStringLiteral("File(s) List"));
  // The default settings beside the program.
  defaultSettingsPath = QString::fromStdString(dataFilePath("FileSetting.txt"));
  pathEdit->setText(defaultSettingsPath);
  loadDefault->setChecked(true);
  showScanControls(false);
  statusLine->setText(QStringLiteral("Please select parse button to scan the default file."));

  // reports writes to the progress bar and the status line, and sink wraps it so the worker can be
  // held at a pause. The carver is given sink, so sink must outlive the worker; the destructor
  // joins the worker before the members are destroyed.
  reports = std::make_unique<PageProgress>(this, progress, statusLine);
  sink = std::make_unique<PausableProgress>(*reports);

  connect(chooseButton, &QPushButton::clicked, this, [this] { chooseFile(); });
  // What the editor writes takes effect at the next load.
  connect(settingButton, &QPushButton::clicked, this, [this] {
    RawSettingDlg editor(this);
    editor.exec();
  });
  connect(parseButton, &QPushButton::clicked, this, [this] { parse(); });
  connect(pauseButton, &QPushButton::clicked, this, [this] { pause(); });
  connect(resumeButton, &QPushButton::clicked, this, [this] { resume(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });
  connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
  // A label click lists that folder's files. A folder's children are filled in only when it is
  // first expanded.
  connect(treeCtrl, &CXHtmlTree::labelClicked, this, [this](Item item) { showItemInList(item); });
  connect(treeCtrl, &CXHtmlTree::itemExpandedChanged, this, [this](Item item, bool expanded) {
    if (expanded) populate(item);
  });
}

// leaving stops late posted reports from touching the tree, and stopRequested asks the carver to
// end. resume() releases a worker held at a pause, so the join can return.
RawRecoveryDialog::~RawRecoveryDialog() {
  leaving = true;
  if (!worker.joinable()) return;
  if (carver) carver->stopRequested = true;
  if (sink) sink->resume();
  worker.join();
}

// The order is the same as in the destructor: resuming before joining keeps a paused worker from
// blocking the join.
void RawRecoveryDialog::beforeClosing() {
  leaving = true;
  if (carver) carver->stopRequested = true;
  if (sink) sink->resume();
  if (worker.joinable()) worker.join();
}

void RawRecoveryDialog::showScanControls(bool on) {
  for (QWidget* w : std::initializer_list<QWidget*>{progress, pauseButton, resumeButton, stopButton}) w->setVisible(on);
}

// A cancelled dialog or a path that no longer exists leaves the edit as it was.
void RawRecoveryDialog::chooseFile() {
  const QString path = fileChooser()(this);
  if (!path.isEmpty() && QFileInfo::exists(path)) pathEdit->setText(path);
}

void RawRecoveryDialog::parse() {
  // A worker that has ended but has not been joined yet also blocks a new parse, so at most one
  // worker thread exists.
  if (scanning || working()) return;
  showScanControls(true);
  // This is the exit for every case in which no scan starts. It restores Back and the status text
  // and hides the scan row.
  auto endHere = [this] {
    backButton->setEnabled(true);
    statusLine->setText(QString::fromUtf8(kDone));
    showScanControls(false);
  };
  const QString extra = pathEdit->text().trimmed();
  // An empty defaultSettingsPath means a scan has already run on this page, so the default file is
  // not loaded again.
  const bool withDefault = loadDefault->isChecked() && !defaultSettingsPath.isEmpty();
  statusLine->setText(QStringLiteral("Processing....."));
  // The file in the edit (unless it is the default file) first: where one
  // of its signatures and a default one match the same sector, the user's
  // wins.
  if (!extra.isEmpty() && !(withDefault && extra == defaultSettingsPath)) {
    const std::string said = loadSignatureFile(extra.toStdString(), true, &carver);
    // Either of these two answers means nothing was loaded from the user's file, so the parse
    // stops. Any other non-empty answer is shown and loading goes on.
    if (said == "Cannot open the selected file" || said == "Please select a valid file..") {
      messageBox(said);
      endHere();
      return;
    }
    if (!said.empty()) messageBox(said);
  }
  if (withDefault) {
    // A default file that is not there loads nothing, and says nothing.
    const std::string said = loadSignatureFile(defaultSettingsPath.toStdString(), true, &carver);
    if (!said.empty() && said != "Cannot open the selected file") messageBox(said);
  }
  // One scan per visit of the page.
  if (defaultSettingsPath.isEmpty()) {
    messageBox("Enter the info file first..");
    endHere();
    return;
  }
  // The files loaded together must have given at least one pattern, and carver stays null until a
  // load has set it up.
  if (!carver || carver->patterns.empty()) {
    messageBox("no signatures loaded");
    endHere();
    return;
  }
  readWriteInterface* reader = state.currentReader.get();
  // byteSize is given the bytes from the volume's start to the end of the disk, or 0 if the start
  // is at or past that end. Example: a disk of 1,048,576 bytes and start sector 2048 give 2048*512
  // = 1,048,576, which is not greater than the disk size, so 0 is passed. With no reader the size
  // is 0.
  const uint64_t bytes = reader ? volume.byteSize(reader->diskSize() > volume.startSector * 512
                                                      ? reader->diskSize() - volume.startSector * 512
                                                      : 0)
                                : 0;
  // Anything smaller than one carver sector is refused, and this check also catches a missing
  // reader.
  if (bytes < myJpg::kSector) {
    messageBox("zero size volume..");
    endHere();
    return;
  }
  for (QWidget* w : std::initializer_list<QWidget*>{backButton, chooseButton, pathEdit, settingButton, parseButton,
                                                    saveButton})
    w->setEnabled(false);
  // The reader is shifted so that the carver's offsets count from the volume's first byte, with
  // sectors taken as 512 bytes.
  reader->baseOffset = volume.startSector * 512;
  carver->reader = reader;
  carver->volumeSize = bytes;
  carver->sink = sink.get();
  carver->stopRequested = false;
  // Clearing the path here is what makes the empty-path check above stop a second parse.
  defaultSettingsPath.clear();
  scanning = true;
  statusLine->setText(QStringLiteral("Processing....."));
  // The tree must exist before the worker starts, because fileCarved() indexes the categoryItems
  // built here.
  setUpTree();
  // Each file is listed as it is found: what the tree needs goes with the
  // report, so the page never reads the results while the worker adds to
  // them.
  carver->onCarved = [this](size_t index) {
    const CarveResult& r = carver->results[index];
    const std::string name = r.name;
    const size_t category = carver->settings[r.entry].categoryIndex;
    const bool complete = r.complete;
    postTo(this, [this, index, name, category, complete] { fileCarved(index, name, category, complete); });
  };
  // The worker only carves and posts. Joining happens in scanFinished(), on the page's thread.
  worker = std::thread([this] {
    carver->carveVolume();
    postTo(this, [this] { scanFinished(); });
  });
}

// CarveTree and ResultTree are rebuilt from the carver as it is now. The root's children become
// the category folders and are indexed with the same numbers as carver->categories. Each
// category's count starts again at zero.
void RawRecoveryDialog::setUpTree() {
  carved = std::make_unique<CarveTree>(*carver);
  treeCtrl->deleteAllItems();
  result = std::make_unique<ResultTree>(*carved, treeCtrl->model(), CUseShGetFileInfo::registry());
  result->insertRootItem(myJpg::kRootText);
  result->fillTree();
  categoryItems = treeCtrl->model().children(result->rootItem());
  categoryCounts.assign(categoryItems.size(), 0);
  treeCtrl->syncInserted();
  treeCtrl->expandItem(result->rootItem(), CheckTreeModel::kExpand);
}

void RawRecoveryDialog::fileCarved(size_t index, const std::string& name, size_t category, bool complete) {
  // A report that arrives after leaving is set, or that names a category with no folder, is
  // dropped.
  if (leaving || category >= categoryItems.size()) return;
  CheckTreeModel& m = treeCtrl->model();
  const Item folder = categoryItems[category];
  const Item item = m.insertItem(name, CUseShGetFileInfo::registry().fileIcon(name),
                                 CUseShGetFileInfo::registry().fileIcon(name), folder);
  // A file the model could not insert is dropped and is not counted.
  if (item == kNoItem) return;
  // The entry CarveTree gives this file: after the root and the categories.
  m.setItemData(item, static_cast<int64_t>(categoryItems.size() + 1 + index));
  // A new file takes its folder's check state, so a checked folder keeps all of its files checked.
  m.setCheck(item, m.getCheck(folder));
  // A file whose end was not seen is shown grey.
  if (!complete) m.setTextColour(item, kIncompleteColour);
  // Each time a file arrives, the folder caption gets the new count, both in the model and in the
  // widget item shown on screen.
  CarveCategory shown{carver->categories[category].name, ++categoryCounts[category]};
  m.setText(folder, shown.text());
  if (QTreeWidgetItem* w = treeCtrl->widgetItem(folder)) w->setText(0, QString::fromStdString(shown.text()));
  treeCtrl->syncInserted();
}

void RawRecoveryDialog::scanFinished() {
  // The join comes first, so the carver's fields are no longer being written when they are read
  // below. When the page is leaving, it stops right after the join.
  if (worker.joinable()) worker.join();
  if (leaving) return;
  scanning = false;
  // The callbacks are cleared so the carver no longer points at the sink or the page.
  carver->sink = nullptr;
  carver->onCarved = nullptr;
  // Every file reported was put in the tree before this ran (the reports
  // were posted first); the entries now know their files too.
  carved->refresh();
  // chooseButton and pathEdit are not enabled again, so the settings path stays fixed after a
  // scan.
  for (QWidget* w : std::initializer_list<QWidget*>{backButton, settingButton, parseButton, saveButton}) w->setEnabled(true);
  // A stopped scan reports how far it got, for example "done.. (stopped at byte 1048576 of
  // 4194304)".
  const std::string done = carver->stopped ? formatText("done.. (stopped at byte %llu of %llu)",
                                                        static_cast<unsigned long long>(carver->scannedTo),
                                                        static_cast<unsigned long long>(carver->volumeSize))
                                           : std::string("done..");
  messageBox(done);
  statusLine->setText(QStringLiteral("Scanning processing done.Select save button to save the data"));
  showScanControls(false);
}

void RawRecoveryDialog::pause() {
  if (!scanning) return;
  sink->pause();
  statusLine->setText(QStringLiteral("Pause button pressed"));
}

void RawRecoveryDialog::resume() {
  if (!scanning) return;
  sink->resume();
  statusLine->setText(QStringLiteral("Resume button pressed"));
}

// stop() also resumes, so a paused worker can go on and reach the stop request. With no scan
// running, it only changes the status line.
void RawRecoveryDialog::stop() {
  if (carver) carver->stopRequested = true;
  if (sink) sink->resume();
  statusLine->setText(QStringLiteral("Stop button pressed.Please wait for the process to stop"));
}

// Folders are filled lazily. The placeholder child that makes a folder expandable is removed
// first, then the real children are added. syncInserted runs only when something was added.
void RawRecoveryDialog::populate(Item folder) {
  if (!result) return;
  const Item first = treeCtrl->model().firstChild(folder);
  if (result->isPlaceholder(first)) treeCtrl->deleteItem(first);
  if (result->populateChildren(folder) > 0) treeCtrl->syncInserted();
}

void RawRecoveryDialog::showItemInList(Item item) {
  // This is ignored during a scan. The folder is filled first so its files exist. Items without an
  // entry (a negative entryOf) and folder entries are skipped, and each list row keeps its tree
  // item in UserRole.
  if (!result || scanning) return;
  populate(item);
  listCtrl->clear();
  const CheckTreeModel& m = treeCtrl->model();
  for (Item c = m.firstChild(item); c != kNoItem; c = m.nextSibling(c)) {
    const int64_t entry = result->entryOf(c);
    if (entry < 0 || carved->isFolder(entry)) continue;
    auto* row = new QListWidgetItem(QString::fromStdString(m.text(c)), listCtrl);
    row->setData(Qt::UserRole, static_cast<qlonglong>(c));
  }
}

void RawRecoveryDialog::save() {
  if (scanning || !result) {
    messageBox("Please Select item from tree to save");
    return;
  }
  // Checked folders not opened yet get their files first, checked as they are.
  CheckTreeModel& m = treeCtrl->model();
  // After every category is filled, the whole model is walked in order and each checked file entry
  // is kept.
  for (Item c : m.children(result->rootItem())) populate(c);
  std::vector<int64_t> files;
  for (Item i = m.firstItem(); i != kNoItem; i = m.nextItem(i)) {
    const int64_t entry = result->entryOf(i);
    if (entry >= 0 && !carved->isFolder(entry) && m.getCheck(i)) files.push_back(entry);
  }
  if (files.empty()) {
    messageBox("Please Select item from tree to save");
    return;
  }
  const QString folder = folderChooser()(this);
  if (folder.isEmpty()) return;
  size_t saved = 0, failed = 0;
  for (int64_t entry : files) {
    // Each entry is mapped back to its carver result, and the target path is built from the
    // result's category and name.
    const int64_t r = carved->resultOf(entry);
    const CarveResult& c = carver->results[static_cast<size_t>(r)];
    const std::string path = carvedFilePath(folder.toStdString(), carver->settings[c.entry].category, c.name);
    // An empty path or a failed saveEntry counts as a failure, and the loop goes on. Example: 3
    // saved and 1 failed gives "3 file(s) saved, 1 could not be saved".
    !path.empty() && carved->saveEntry(entry, path) ? ++saved : ++failed;
  }
  const std::string text = failed == 0 ? formatText("%zu file(s) saved", saved)
                                       : formatText("%zu file(s) saved, %zu could not be saved", saved, failed);
  statusLine->setText(QString::fromStdString(text));
  messageBox(text);
}

void RawRecoveryDialog::back() {
  // Back is refused while a worker is still joinable. After switching, the page schedules its own
  // deletion, so nothing may keep using it.
  if (working()) return;
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

}  // namespace qm::gui
