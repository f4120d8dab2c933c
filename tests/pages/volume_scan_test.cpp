// The volume scan page and the advanced options page on an NTFS fixture,
// driven through their controls: parse, browse, save, search.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/Messages.h"
#include "pages/CCheckListCtrl.h"
#include "pages/CXHtmlTree.h"
#include "pages/DriveParsingModes.h"
#include "pages/GuiMessages.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/PopulateDriveDlg.h"
#include "pages/VhdInputDialog.h"
#include "pages/VolumeScanDlg.h"
#include "pages/advanceOptions.h"
#include "support/NtfsManifest.h"
#include "support/Sha256.h"

using namespace qm;
using namespace qm::gui;

namespace {

// Builds a fixture image path by joining the build-time fixture directory macro and the given
// name. The name is read as Latin-1, so it is meant for plain ASCII file names such as "ntfs.vdi".
QString fixture(const char* name) { return QStringLiteral(QM_FIXTURE_DIR "/") + QString::fromLatin1(name); }

// Returns the hex SHA-256 of a file's whole contents. Tests compare it with the manifest digests
// to prove a saved file matches byte for byte. If the file cannot be opened, the hash covers zero
// bytes, so the comparison fails instead of throwing.
std::string sha256Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  // Streaming the buffer copies every byte, and the binary mode keeps line endings untranslated,
  // so the digest sees the exact bytes on disk.
  bytes << in.rdbuf();
  const std::string b = bytes.str();
  test::Sha256 h;
  h.update(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  return h.hex();
}

}  // namespace

// Walks the recovery wizard from an image file to the scan pages, driving them only through their
// controls. Message boxes go to a recording handler, and the text each box shows is checked
// afterwards.
class VolumeScanTest : public QObject {
  Q_OBJECT

  std::vector<std::string> shown;
  // The reply the recording handler gives to every box. init resets it to Yes, so confirmation
  // questions such as the save count prompt always proceed.
  MessageAnswer answer = MessageAnswer::Yes;
  // Wizard state shared by every page of one walk. It is created fresh by each walk and released
  // in cleanup after the pages built on it.
  std::unique_ptr<WizardState> state;
  // The first wizard page. Each later page is found as a direct child of the page before it, so
  // the whole chain hangs below this object.
  std::unique_ptr<VhdInputDialog> first;

  // Returns the last visible direct child of type Next, which is the page a Next click has just
  // opened under page. Hidden children are skipped, and nullptr means the click did not advance
  // the wizard.
  template <typename Next>
  Next* nextPage(QWidget& page) {
    Next* found = nullptr;
    for (Next* child : page.findChildren<Next*>(QString(), Qt::FindDirectChildrenOnly))
      if (child->isVisible()) found = child;
    return found;
  }

  // From the image to the recovery mode page of the fixture's NTFS volume.
  ParceModeNtfsDlg* modePage(const char* image) {
    // Each walk starts with new state, and initInstance runs before any page is built on it.
    state = std::make_unique<WizardState>();
    state->initInstance();
    first = std::make_unique<VhdInputDialog>(*state);
    const QString path = fixture(image);
    // Replaces the file dialog with a lambda that returns the fixture path, so browse fills in the
    // image without a window.
    first->chooseFile = [path](QWidget*, const QString&) { return path; };
    first->browse();
    first->show();
    QTest::mouseClick(first->control<QPushButton>(VhdInputDialog::Next), Qt::LeftButton);
    // A null result at any step means the wizard stayed on the previous page. Callers turn nullptr
    // into a failed QVERIFY.
    auto* modes = nextPage<DriveParsingModes>(*first);
    if (!modes) return nullptr;
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::Next), Qt::LeftButton);
    auto* volumes = nextPage<PopulateDriveDlg>(*modes);
    if (!volumes) return nullptr;
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    // Makes the first listed volume current, because Next on the volume page continues with
    // whichever row is current.
    list->setCurrentItem(list->topLevelItem(0));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    return nextPage<ParceModeNtfsDlg>(*volumes);
  }

  VolumeScanDlg* scanned(const char* image, int mode) {
    ParceModeNtfsDlg* m = modePage(image);
    if (!m) return nullptr;
    // Maps the test's mode number to a radio id: 1 is Standard, 2 is Advanced, 3 is Deep. Slot 0
    // only pads the array so the numbers line up. For example, scanned(image, 1) clicks
    // ParceModeNtfsDlg::Standard.
    const int ids[] = {0, ParceModeNtfsDlg::Standard, ParceModeNtfsDlg::Advanced, ParceModeNtfsDlg::Deep};
    m->control<QRadioButton>(ids[mode])->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*m);
    if (!page) return nullptr;
    // Processes events for up to 20 s until the parse clears busy. On a timeout this returns
    // nullptr, so the caller fails instead of inspecting a half-built tree.
    if (!QTest::qWaitFor([page] { return !page->busy; }, 20000)) return nullptr;
    return page;
  }

  // Searches the model's children of parent by their display text and returns the first match. It
  // returns kNoItem when no child has that name, so each caller checks the result against kNoItem.
  static Item child(CXHtmlTree* tree, Item parent, const QString& name) {
    for (Item c : tree->model().children(parent))
      if (QString::fromStdString(tree->model().text(c)) == name) return c;
    return kNoItem;
  }

  // Path and SHA-256 of the live files of an exFAT fixture's manifest.
  static std::map<std::string, std::string> exfatFiles(const std::string& image) {
    std::map<std::string, std::string> out;
    std::ifstream in(QM_FIXTURE_DIR "/exfat-manifest.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      // Splitting with getline on a tab drops an empty last field, so a line that ends in a tab
      // yields one field fewer.
      for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
      if (f.size() > 5 && f[0] == image && f[2] == "file" && f[3] == "0") out[f[1]] = f[5];
    }
    return out;
  }

  // Collects column c of every list row, in row order, so tests can locate a file's row with
  // indexOf, which gives -1 when the file is absent.
  static QStringList column(CCheckListCtrl* list, int c) {
    QStringList out;
    for (int r = 0; r < list->rowCount(); ++r) out << list->rowText(r, c);
    return out;
  }

  // Saves a grab of the page as a PNG, creating the screenshot directory first. If the save fails,
  // the QVERIFY records the failure and returns only from this helper.
  void screenshot(QWidget& page, const char* name) {
    QDir().mkpath(QStringLiteral(QM_SCREENSHOT_DIR));
    QVERIFY(page.grab().save(QStringLiteral(QM_SCREENSHOT_DIR "/") + QString::fromLatin1(name) + ".png"));
  }

  // True when some box shown so far had exactly this text. Checks that only know a prefix use
  // std::any_of with rfind(prefix, 0) instead.
  bool contains(const std::string& text) const {
    return std::find(shown.begin(), shown.end(), text) != shown.end();
  }

 private slots:
  // Runs before each test. It clears the record of boxes, restores the Yes reply, and routes every
  // message box to a lambda that records the text and answers at once, so no box waits for a user.
  void init() {
    shown.clear();
    answer = MessageAnswer::Yes;
    setMessageHandler([this](const std::string& t, MessageIcon, MessageButtons) {
      shown.push_back(t);
      return answer;
    });
    // The end-process hook becomes a no-op, so any call to it does nothing during the tests.
    setEndProcess([] {});
  }

  // Destroys the pages before the state because the pages were built holding a reference to
  // *state. Reversing the order would leave their destructors pointing at a destroyed object.
  void cleanup() {
    first.reset();
    state.reset();
  }

  // Runs a Standard parse of ntfs.vdi, then checks folder expansion, the red marking of deleted
  // entries, and saving against the manifest digests.
  void aStandardParseIsBrowsedAndAFolderSavedByteForByte() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    QVERIFY(contains("Scanning processing done.Select save button to save the data."));
    // Once the parse ends, the status label, the enabled Back button and the hidden progress
    // widget all show the finished state.
    QCOMPARE(page->control<QLabel>(VolumeScanDlg::Status)->text(), QStringLiteral("Processing done..."));
    QVERIFY(page->control<QPushButton>(VolumeScanDlg::Back)->isEnabled());
    QVERIFY(!page->control<QWidget>(VolumeScanDlg::Progress)->isVisible());
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    QCOMPARE(QString::fromStdString(tree->model().text(root)), QStringLiteral("ROOT"));
    const Item documents = child(tree, root, QStringLiteral("Documents"));
    QVERIFY(documents != kNoItem);

    // A click on the folder's label lists its files with times and sizes.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    CCheckListCtrl* list = page->list();
    const QStringList names = column(list, 0);
    // indexOf gives -1 when report.txt is missing, and QVERIFY2 then prints every listed name to
    // show what was there.
    const int report = static_cast<int>(names.indexOf(QStringLiteral("report.txt")));
    QVERIFY2(report >= 0, qPrintable(names.join(",")));
    // Column 4 holds the size as formatted text, and column 1 holds the creation time, checked
    // only for its year.
    QCOMPARE(list->rowText(report, 4), QStringLiteral("9.77 KB"));
    QVERIFY(list->rowText(report, 1).contains(QStringLiteral("2023")));  // created 2023-06-01
    QVERIFY(!names.contains(QStringLiteral("Letters")));  // folders are not rows
    // The view shows the folder's entries, its placeholder gone.
    QTreeWidgetItem* folderRow = tree->widgetItem(documents);
    // After expansion the view has exactly one row per model child. A leftover placeholder row
    // would also be caught by the loop that follows.
    QCOMPARE(static_cast<size_t>(folderRow->childCount()), tree->model().children(documents).size());
    for (int i = 0; i < folderRow->childCount(); ++i)
      QVERIFY(folderRow->child(i)->text(0) != QStringLiteral("..DUMY.."));
    // A second click inserts nothing again.
    const size_t items = tree->model().itemCount();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    QCOMPARE(tree->model().itemCount(), items);

    // Deleted entries are drawn red.
    const Item temp = child(tree, root, QStringLiteral("Temp"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(temp).center());
    const Item draft = child(tree, temp, QStringLiteral("draft.txt"));
    QVERIFY(draft != kNoItem);
    // Pure red (255, 0, 0) marks deleted entries in both the tree and the list. The check on
    // report.txt shows live files keep another colour.
    QCOMPARE(tree->widgetItem(draft)->foreground(0).color(), QColor(255, 0, 0));
    const int draftRow = static_cast<int>(column(list, 0).indexOf(QStringLiteral("draft.txt")));
    QVERIFY(draftRow >= 0);
    QCOMPARE(list->topLevelItem(draftRow)->foreground(0).color(), QColor(255, 0, 0));
    QVERIFY(tree->widgetItem(child(tree, documents, QStringLiteral("report.txt")))->foreground(0).color() !=
            QColor(255, 0, 0));
    screenshot(*page, "VolumeScanDlg");

    // Save: the folder is chosen when none is set; the count is asked.
    QTemporaryDir out;
    // folderChooser is a static hook shared by every page, so each saving test installs its own
    // lambda that returns its temporary directory.
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    tree->selectItem(documents);
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    // The save runs while qWaitFor keeps processing events, and the "work done" box marks its end.
    QVERIFY(QTest::qWaitFor([&] { return contains("work done"); }, 20000));
    // Only a prefix is checked because the box appends the count it found.
    QVERIFY(std::any_of(shown.begin(), shown.end(), [](const std::string& s) {
      return s.rfind("number of files found inside this folder = ", 0) == 0;
    }));
    // The folder is saved as a folder of its own name.
    int checked = 0;
    // For each manifest file under /Documents/, the saved copy sits at the output path plus the
    // manifest path. For example, /Documents/report.txt becomes out/Documents/report.txt, which
    // shows the selected folder is recreated under its own name.
    for (const test::ManifestLine& l : test::ntfsManifest()) {
      if (l.image != "ntfs.vdi" || l.kind != "file" || l.path.rfind("/Documents/", 0) != 0) continue;
      const std::string saved = out.path().toStdString() + l.path;
      QVERIFY2(std::filesystem::exists(saved), saved.c_str());
      QCOMPARE(sha256Of(saved), l.sha256);
      ++checked;
    }
    // Requiring at least five matches keeps the loop from passing when the manifest filter matches
    // nothing.
    QVERIFY(checked >= 5);

    // A double click on a deleted file saves it too.
    shown.clear();
    // The item is selected before the double click, and working() turning false marks the end of
    // the save. The deleted file lands directly in the output folder.
    tree->selectItem(draft);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(draft).center());
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 10000));
    QVERIFY(std::filesystem::exists(out.path().toStdString() + "/draft.txt"));
  }

  // When the box tells that a worker's job has ended, the page under it
  // already shows the end: its end status and a full progress bar.
  void theEndIsShownBeforeTheBoxTellsIt_data() {
    // Each row gives the mode, the fixture, the prefix of the box that ends the job, and the
    // status text expected at that moment.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("status");
    // For the scan page the end box and the status label carry the same sentence.
    QTest::newRow("volume scan") << 1 << "ntfs.vdi" << "Scanning processing done.Select save button to save the data."
                                 << "Scanning processing done.Select save button to save the data.";
    QTest::newRow("advanced options") << 2 << "ntfs-zeroed-boot.vdi" << "Number of MFT-ENTRY found = 1 ."
                                      << "Parsing done.Click next to continue.";
    QTest::newRow("advanced options, FAT") << 2 << "fat32-zeroed-boot.vdi" << "Number of FAT32-ENTRY found = 2 ."
                                           << "Parsing done.Click Next to continue.";
  }

  void theEndIsShownBeforeTheBoxTellsIt() {
    QFETCH(int, mode);
    QFETCH(QString, image);
    QFETCH(QString, box);
    QFETCH(QString, status);
    QString statusAtBox;
    int progressLeft = -1;
    bool boxSeen = false;
    // Replaces init's handler. It still records every text, but when a box starts with the
    // expected prefix it also samples the page that owns the box. Reading the status and progress
    // before answering proves both were updated before the box appeared.
    setMessageHandler([&](const std::string& t, MessageIcon, MessageButtons) {
      shown.push_back(t);
      if (!QString::fromStdString(t).startsWith(box)) return answer;
      boxSeen = true;
      QWidget* page = messageOwner();
      // Mode 2 leads to the advanceOptions page and the other modes to VolumeScanDlg. The braces
      // turn both enum values into plain ints so the conditional has one type.
      const int statusId = mode == 2 ? int{advanceOptions::Status} : int{VolumeScanDlg::Status};
      const int progressId = mode == 2 ? int{advanceOptions::Progress} : int{VolumeScanDlg::Progress};
      // Controls are looked up by an object name equal to the decimal text of their id, and a
      // missing page or control leaves the sampled values unset.
      auto* line = page ? page->findChild<QLabel*>(QString::number(statusId)) : nullptr;
      auto* bar = page ? page->findChild<QProgressBar*>(QString::number(progressId)) : nullptr;
      if (line) statusAtBox = line->text();
      // Zero left means the bar sits at its maximum. If no bar is found, progressLeft stays -1 and
      // the later QCOMPARE fails.
      if (bar) progressLeft = bar->maximum() - bar->value();
      return answer;
    });
    ParceModeNtfsDlg* m = modePage(image.toStdString().c_str());
    QVERIFY(m);
    m->control<QRadioButton>(mode == 2 ? ParceModeNtfsDlg::Advanced : ParceModeNtfsDlg::Standard)->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    // QTRY_VERIFY_WITH_TIMEOUT processes events for up to 20 s until the handler has seen the end
    // box.
    QTRY_VERIFY_WITH_TIMEOUT(boxSeen, 20000);
    QCOMPARE(statusAtBox, status);
    QCOMPARE(progressLeft, 0);
    // Only the advanced page has a cluster combo box, so the scan-page row stops here.
    if (mode != 2) return;
    // Each cluster size is offered once; without a boot sector the size the
    // folders agree on (the FAT fixture has 512-byte clusters) comes first.
    auto* options = qobject_cast<advanceOptions*>(messageOwner());
    QVERIFY(options);
    auto* clusters = options->control<QComboBox>(advanceOptions::Clusters);
    QStringList offered;
    for (int i = 0; i < clusters->count(); ++i) offered << clusters->itemText(i);
    // removeDuplicates returns how many entries it removed, so 0 proves each cluster size is
    // listed once.
    QCOMPARE(offered.removeDuplicates(), 0);
    if (image.startsWith(QStringLiteral("fat"))) QCOMPARE(clusters->currentText(), QStringLiteral("1"));
  }

  // The file list at the page's first size: every column but the name shows
  // all of its texts and caption, nothing needs scrolling sideways, and the
  // name column takes what a wider window gives.
  void theFileListFitsItsColumns() {
    // Opens Documents so the list has rows to measure.
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    const Item documents = child(tree, tree->model().firstItem(), QStringLiteral("Documents"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    CCheckListCtrl* list = page->list();
    QVERIFY(list->rowCount() > 0);
    QHeaderView* header = list->header();
    // The item model is reached through QTreeView and is used to build an index for every cell
    // when measuring size hints.
    QAbstractItemModel* rows = static_cast<QTreeView*>(list)->model();
    // Every column from 1 on must be at least as wide as its header caption and its widest cell
    // hint. The total header length must also fit the viewport, so no horizontal scrolling is
    // needed. Column 0 is left out because it takes the remaining space.
    const auto fits = [&] {
      for (int c = 1; c < list->columnCount(); ++c) {
        int needed = header->fontMetrics().horizontalAdvance(list->headerItem()->text(c));
        for (int r = 0; r < rows->rowCount(); ++r)
          needed = std::max(needed, list->sizeHintForIndex(rows->index(r, c)).width());
        if (list->columnWidth(c) < needed) return false;
      }
      return header->length() <= list->viewport()->width();
    };
    // QTRY retries while pending layout events settle the column widths.
    QTRY_VERIFY(fits());
    const int name = list->columnWidth(0);
    QVERIFY2(name >= 120, qPrintable(QString::number(name)));
    const int room = list->viewport()->width();
    // Widening the page by 200 px must widen the viewport by more than 100 px.
    page->resize(page->width() + 200, page->height());
    QTRY_VERIFY(list->viewport()->width() > room + 100);
    // All the gained width goes to the name column. For example, if the viewport grows from 600 to
    // 790 px, a 150 px name column becomes 340 px and the other columns keep their widths.
    QTRY_COMPARE(list->columnWidth(0) - name, list->viewport()->width() - room);
    QVERIFY(fits());
  }

  void searchListsHitsWithPathsAndRefusesBadPatterns() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    shown.clear();
    // Searches for "REPORT|holiday". It finds report.txt in upper case and holiday.jpg, so |
    // separates alternatives and case is ignored.
    page->control<QLineEdit>(VolumeScanDlg::SearchEdit)->setText(QStringLiteral("REPORT|holiday"));
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::SearchButton), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return contains("Searching Finished"); }, 20000));
    // Search results list paths from ROOT, including the link name under Shared.
    const QStringList paths = column(page->list(), 0);
    QVERIFY2(paths.contains(QStringLiteral("ROOT/Documents/report.txt")), qPrintable(paths.join(",")));
    QVERIFY(paths.contains(QStringLiteral("ROOT/Shared/report (link).txt")));
    QVERIFY(paths.contains(QStringLiteral("ROOT/Pictures/holiday.jpg")));
    QVERIFY(page->listShowsSearchResults);
    // A result row's box does not reach the tree.
    const size_t before = page->tree()->model().countChecked();
    QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, page->list()->rowCheckBoxRect(0).center());
    QCOMPARE(page->tree()->model().countChecked(), before);
    screenshot(*page, "VolumeScanDlg-search");

    shown.clear();
    // A pattern with "*" is refused by a box. The page then stops working and re-enables Search so
    // another pattern can be tried.
    page->control<QLineEdit>(VolumeScanDlg::SearchEdit)->setText(QStringLiteral("*.jpg"));
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::SearchButton), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor(
        [&] { return contains("such characters are not allowed for search.Try again with different pattern."); },
        20000));
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 5000));
    QVERIFY(page->control<QPushButton>(VolumeScanDlg::SearchButton)->isEnabled());
  }

  void treeBoxesFollowClicksAndListBoxesReachTheTree() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    const Item notes = child(tree, tree->model().firstItem(), QStringLiteral("Notes"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(notes).center());
    // Notes lists 150 files once its label is clicked.
    QCOMPARE(page->list()->rowCount(), 150);
    // Clicking a folder's tree box ticks the folder and its children as well.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->checkBoxRect(notes).center());
    QCOMPARE(tree->widgetItem(notes)->checkState(0), Qt::Checked);
    const Item firstNote = tree->model().firstChild(notes);
    QCOMPARE(tree->widgetItem(firstNote)->checkState(0), Qt::Checked);
    // Clearing a file's box in the list clears it in the tree; the folder
    // shows partly checked.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(notes).center());
    QVERIFY(page->list()->rowChecked(0));
    QTest::mouseClick(page->list()->viewport(), Qt::LeftButton, {}, page->list()->rowCheckBoxRect(0).center());
    QCOMPARE(tree->widgetItem(firstNote)->checkState(0), Qt::Unchecked);
    // With one child cleared and others ticked, the folder shows the tri-state partial mark.
    QCOMPARE(tree->widgetItem(notes)->checkState(0), Qt::PartiallyChecked);
  }

  void stopDuringTheParseEndsWithThePartialTree() {
    ParceModeNtfsDlg* m = modePage("ntfs.vdi");
    QVERIFY(m);
    // Paused before it starts, the deep parse holds at its first report;
    // Stop comes while it runs.
    auto* page = new VolumeScanDlg(*state, m, m->volume, 3);
    page->show();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Pause), Qt::LeftButton);
    // start returns with the worker held by the pause, so working() is already true.
    page->start();
    QVERIFY(page->working());
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Stop), Qt::LeftButton);
    QCOMPARE(page->control<QLabel>(VolumeScanDlg::Status)->text(),
             QStringLiteral("stop button pressed.Please wait for the process to be stopped."));
    QVERIFY(page->busy);  // still paused: the stop waits for Resume
    // Resume lets the held worker see the pending stop. The wait then ends with the normal end box
    // and Back enabled.
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Resume), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    QVERIFY(contains("Scanning processing done.Select save button to save the data."));
    QVERIFY(page->control<QPushButton>(VolumeScanDlg::Back)->isEnabled());
    // The parse ended before its first chunk: the volume item has nothing below it.
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    QCOMPARE(QString::fromStdString(tree->model().text(root)), QStringLiteral("ROOT"));
    // The volume item has no children because the parse stopped before it added any entry.
    QVERIFY(!tree->model().hasChildren(root));
  }

  void theAdvancedRoadParsesTheChosenCandidate() {
    ParceModeNtfsDlg* m = modePage("ntfs-zeroed-boot.vdi");
    QVERIFY(m);
    m->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* options = nextPage<advanceOptions>(*m);
    QVERIFY(options);
    // searching() turns false when the candidate search ends, and the box with the count follows.
    QVERIFY(QTest::qWaitFor([options] { return !options->searching(); }, 20000));
    QTRY_VERIFY(contains("Number of MFT-ENTRY found = 1 . Please select the choice from combo box and click Next "
                         "button to proceed."));
    QCOMPARE(options->control<QLabel>(advanceOptions::Status)->text(),
             QStringLiteral("Parsing done.Click next to continue."));
    auto* candidates = options->control<QComboBox>(advanceOptions::Candidates);
    // Candidates are labelled with a type and an index, and the single MFT candidate is index 0.
    QCOMPARE(candidates->itemText(0), QStringLiteral("MFT_ENTRY:0"));
    auto* clusters = options->control<QComboBox>(advanceOptions::Clusters);
    // Six cluster sizes are offered, and 8 is preselected for this fixture.
    QCOMPARE(clusters->count(), 6);
    QCOMPARE(clusters->currentText(), QStringLiteral("8"));
    screenshot(*options, "advanceOptions");
    QTest::mouseClick(options->control<QPushButton>(advanceOptions::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*options);
    QVERIFY(page);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    // scanMode 2 shows the advanced road carried through to the scan page.
    QCOMPARE(page->scanMode, 2);
    CXHtmlTree* tree = page->tree();
    QVERIFY(child(tree, tree->model().firstItem(), QStringLiteral("Documents")) != kNoItem);
    // Next to the rebuilt folders, an ORPHAN_ENTRY item is added at the top level.
    QVERIFY(child(tree, tree->model().firstItem(), QStringLiteral("ORPHAN_ENTRY")) != kNoItem);
  }

  void aFatVolumeIsBrowsedWithItsDeletedEntries() {
    VolumeScanDlg* page = scanned("fat16.vdi", 1);
    QVERIFY(page);
    QVERIFY(contains("Scanning processing done.Select save button to save the data."));
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    const Item old = child(tree, root, QStringLiteral("Old Project"));
    QVERIFY(old != kNoItem);
    // The deleted folder is already red in the tree before it is opened.
    QCOMPARE(tree->widgetItem(old)->foreground(0).color(), QColor(255, 0, 0));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(old).center());
    const QStringList names = column(page->list(), 0);
    // Deleted short names keep "_" for their lost first letter; the access
    // time of FAT is a date only.
    QVERIFY2(names.contains(QStringLiteral("_lan.txt")), qPrintable(names.join(",")));
    // The access column's text ends with a blank, and this test checks only that ending.
    QVERIFY(page->list()->rowText(static_cast<int>(names.indexOf(QStringLiteral("_lan.txt"))), 2).endsWith(' '));
  }

  void aFat32VolumeWithoutBootSectorIsRebuiltInAdvancedMode() {
    ParceModeNtfsDlg* m = modePage("fat32-zeroed-boot.vdi");
    QVERIFY(m);
    // The volume is still reported as FAT32 although its boot sector is zeroed.
    QCOMPARE(m->volume.fileSystem, std::string("FAT32"));
    m->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* options = nextPage<advanceOptions>(*m);
    QVERIFY(options);
    QVERIFY(QTest::qWaitFor([options] { return !options->searching(); }, 20000));
    QTRY_VERIFY(contains("Number of FAT32-ENTRY found = 2 . Please select the choice from combo box and click Next "
                         "button to proceed."));
    // The candidates are named FAT32_ENTRY with an index, and the first one is taken.
    QCOMPARE(options->control<QComboBox>(advanceOptions::Candidates)->itemText(0), QStringLiteral("FAT32_ENTRY:0"));
    QTest::mouseClick(options->control<QPushButton>(advanceOptions::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*options);
    QVERIFY(page);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    QVERIFY(child(tree, root, QStringLiteral("Documents")) != kNoItem);
    // On this road the orphan folder is named with a space, unlike NTFS's ORPHAN_ENTRY.
    QVERIFY(child(tree, root, QStringLiteral("ORPHAN ENTRY")) != kNoItem);
    // Recycled files carry their former names.
    const Item bin = child(tree, root, QStringLiteral("$RECYCLE.BIN"));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(bin).center());
    // Opening the recycle bin lists its file under its former name.
    QVERIFY(column(page->list(), 0).contains(QStringLiteral("budget 2025.txt")));
  }

  // exFAT in Standard mode: the parser's own "done..." box, then the page's;
  // folders descended, deleted entries red, a file saved byte for byte.
  void anExfatVolumeIsBrowsedAndAFileSaved() {
    VolumeScanDlg* page = scanned("exfat.vdi", 1);
    QVERIFY(page);
    // The second search starts at "done...", so the test proves the parser's box came before the
    // page's box.
    const auto done = std::find(shown.begin(), shown.end(), "done...");
    QVERIFY(done != shown.end());
    QVERIFY(std::find(done, shown.end(), "Scanning processing done.Select save button to save the data.") !=
            shown.end());
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    const Item old = child(tree, root, QStringLiteral("Old Project"));
    QVERIFY(old != kNoItem);
    QCOMPARE(tree->widgetItem(old)->foreground(0).color(), QColor(255, 0, 0));
    const Item documents = child(tree, root, QStringLiteral("Documents"));
    QVERIFY(documents != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    // Opening Documents adds its subfolder Letters as a child item.
    QVERIFY(child(tree, documents, QStringLiteral("Letters")) != kNoItem);
    // The recycle bin's user folder gives its files their former names.
    const Item bin = child(tree, root, QStringLiteral("$RECYCLE.BIN"));
    QVERIFY(bin != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(bin).center());
    // The recycle bin's user folder is matched by its exact name before it is opened.
    const Item user = child(tree, bin, QStringLiteral("S-1-5-21-1-2-3-1001"));
    QVERIFY(user != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(user).center());
    const QStringList binNames = column(page->list(), 0);
    // The raw recycled name must not appear, because its entry takes the former name.
    QVERIFY2(!binNames.contains(QStringLiteral("$R123456.txt")), qPrintable(binNames.join(",")));

    // A double click on a file of the root saves it.
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    // at() throws if the saved path is missing from the manifest.
    const std::map<std::string, std::string> files = exfatFiles("exfat.vdi");
    // The leading blank is part of the name, and the saved file keeps it.
    const Item blank = child(tree, root, QStringLiteral(" leading blank.txt"));
    QVERIFY(blank != kNoItem);
    tree->selectItem(blank);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(blank).center());
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 10000));
    const std::string saved = out.path().toStdString() + "/ leading blank.txt";
    QVERIFY2(std::filesystem::exists(saved), saved.c_str());
    QCOMPARE(sha256Of(saved), files.at("/ leading blank.txt"));
  }

  // Without its boot sectors the volume is a custom one treated as FAT64;
  // Advanced mode finds the FAT and the heap start, offers the cluster shift
  // the volume's structures imply first, and rebuilds the tree.
  void anExfatVolumeWithoutBootSectorIsRebuiltInAdvancedMode() {
    // Repeats the first steps of modePage but stops at the volume page, because this image needs a
    // volume added by hand.
    state = std::make_unique<WizardState>();
    state->initInstance();
    first = std::make_unique<VhdInputDialog>(*state);
    const QString path = fixture("exfat-zeroed-boot.vdi");
    first->chooseFile = [path](QWidget*, const QString&) { return path; };
    first->browse();
    first->show();
    QTest::mouseClick(first->control<QPushButton>(VhdInputDialog::Next), Qt::LeftButton);
    auto* modes = nextPage<DriveParsingModes>(*first);
    QVERIFY(modes);
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::Next), Qt::LeftButton);
    auto* volumes = nextPage<PopulateDriveDlg>(*modes);
    QVERIFY(volumes);
    // The custom volume runs from 2048 to 131071 and is treated as FAT64, since without boot
    // sectors it is not listed on its own.
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::AddCustomVolume), Qt::LeftButton);
    volumes->control<QLineEdit>(PopulateDriveDlg::StartEdit)->setText(QStringLiteral("2048"));
    volumes->control<QLineEdit>(PopulateDriveDlg::EndEdit)->setText(QStringLiteral("131071"));
    auto* treat = volumes->control<QComboBox>(PopulateDriveDlg::TreatAs);
    treat->setCurrentIndex(treat->findText(QStringLiteral("FAT64")));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    auto* m = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(m);
    m->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* options = nextPage<advanceOptions>(*m);
    QVERIFY(options);
    QVERIFY(QTest::qWaitFor([options] { return !options->searching(); }, 20000));
    // Only the start and the end of the box are fixed, so any candidate count between them passes.
    QTRY_VERIFY(std::any_of(shown.begin(), shown.end(), [](const std::string& s) {
      return s.rfind("Number of FAT64-ENTRY found = ", 0) == 0 &&
             s.find(" . Please select the choice from ( Entry and Heap ) Combobox and click Next button to proceed.") !=
                 std::string::npos;
    }));
    QCOMPARE(options->control<QLabel>(advanceOptions::CandidateCaption)->text(),
             QStringLiteral("Total fat64 Entries Found:"));
    // isVisibleTo checks the Heaps combo against the options page, whatever the state of the
    // top-level window.
    QVERIFY(options->control<QComboBox>(advanceOptions::Heaps)->isVisibleTo(options));
    QCOMPARE(options->control<QComboBox>(advanceOptions::Candidates)->itemText(0), QStringLiteral("FAT64_ENTRY:0"));
    // Both combo boxes preselect index 0, which is the pair Next uses here.
    QCOMPARE(options->control<QComboBox>(advanceOptions::Heaps)->itemText(0), QStringLiteral("HEAP_OFFSET_ENTRY:0"));
    // 4 KiB clusters: eight sectors, shift 3.
    QCOMPARE(options->control<QComboBox>(advanceOptions::Clusters)->currentText(), QStringLiteral("3"));
    QTest::mouseClick(options->control<QPushButton>(advanceOptions::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*options);
    QVERIFY(page);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    const Item documents = child(tree, root, QStringLiteral("Documents"));
    QVERIFY(documents != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    QVERIFY(child(tree, documents, QStringLiteral("Letters")) != kNoItem);
  }

  // ext4 in Standard mode (the only mode it has): folders with their
  // permission letters in the list, a file saved by a double click.
  void anExtVolumeIsBrowsedAndAFileSaved() {
    // ext4 shows only the Standard choice, so Next is pressed without clicking a radio button.
    ParceModeNtfsDlg* m = modePage("ext4.vdi");
    QVERIFY(m);
    // isVisibleTo tests whether the page hides these choices, independently of whether its window
    // is shown.
    QVERIFY(!m->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->isVisibleTo(m));
    QVERIFY(!m->control<QRadioButton>(ParceModeNtfsDlg::Deep)->isVisibleTo(m));
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*m);
    QVERIFY(page);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    QVERIFY(contains("Scanning processing done.Select save button to save the data."));
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    const Item docs = child(tree, root, QStringLiteral("Docs"));
    QVERIFY(docs != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(docs).center());
    const QStringList names = column(page->list(), 0);
    const int readme = static_cast<int>(names.indexOf(QStringLiteral("readme.txt")));
    QVERIFY2(readme >= 0, qPrintable(names.join(",")));
    // Column 5 holds the permission letters joined by dashes.
    QCOMPARE(page->list()->rowText(readme, 5), QStringLiteral("-OR-GR-UW-UR"));
    // An empty folder empties the list: Docs' files are not shown as its.
    const Item lostFound = child(tree, root, QStringLiteral("lost+found"));
    QVERIFY(lostFound != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(lostFound).center());
    // Clicking an empty folder leaves zero rows, and clicking Docs again lists the same names in
    // the same order.
    QCOMPARE(page->list()->rowCount(), 0);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(docs).center());
    QCOMPARE(column(page->list(), 0), names);
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    const Item file = child(tree, docs, QStringLiteral("readme.txt"));
    QVERIFY(file != kNoItem);
    tree->selectItem(file);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(file).center());
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 10000));
    // The saved copy is checked by its size, 700 bytes, rather than by a digest.
    QCOMPARE(std::filesystem::file_size(out.path().toStdString() + "/readme.txt"), uintmax_t{700});
  }

  // HFSX in Standard and Deep mode (no Advanced): the page says the volume
  // was chosen, the tree shows the catalog's folders with names composed,
  // and a compressed file is saved decompressed by a double click.
  void anHfsVolumeIsBrowsedAndAFileSavedInBothModes_data() {
    // The mode is 1 for Standard and 3 for Deep, and both must give the same tree and save.
    QTest::addColumn<int>("mode");
    QTest::newRow("standard") << 1;
    QTest::newRow("deep") << 3;
  }
  void anHfsVolumeIsBrowsedAndAFileSavedInBothModes() {
    QFETCH(int, mode);
    ParceModeNtfsDlg* m = modePage("hfsx.vdi");
    QVERIFY(m);
    // Advanced is hidden and Deep is offered for this volume.
    QVERIFY(!m->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->isVisibleTo(m));
    QVERIFY(m->control<QRadioButton>(ParceModeNtfsDlg::Deep)->isVisibleTo(m));
    m->control<QRadioButton>(mode == 1 ? ParceModeNtfsDlg::Standard : ParceModeNtfsDlg::Deep)->click();
    QTest::mouseClick(m->control<QPushButton>(ParceModeNtfsDlg::Next), Qt::LeftButton);
    auto* page = nextPage<VolumeScanDlg>(*m);
    QVERIFY(page);
    QVERIFY(QTest::qWaitFor([page] { return !page->busy; }, 20000));
    QVERIFY(contains("Scanning processing done.Select save button to save the data."));
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    // The names are written as escaped single code points, so only the composed form of each name
    // matches.
    const Item folder = child(tree, root, QString::fromUtf8("\u00dcn\u00efc\u00f6d\u00e9"));
    QVERIFY(folder != kNoItem);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(folder).center());
    // The folder holds exactly one listed file, compared as the whole list.
    QCOMPARE(column(page->list(), 0), QStringList{QString::fromUtf8("na\u00efve r\u00e9sum\u00e9.txt")});
    // The permission text for HFSX names owner rights in full before the short letters.
    QCOMPARE(page->list()->rowText(0, 5), QStringLiteral("-Owner:W-Owner:R-OR-GR"));
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    const Item file = child(tree, root, QStringLiteral("zlib-inline.txt"));
    QVERIFY(file != kNoItem);
    tree->selectItem(file);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(file).center());
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 10000));
    // The saved copy is 3000 bytes long, the size after decompression.
    QCOMPARE(std::filesystem::file_size(out.path().toStdString() + "/zlib-inline.txt"), uintmax_t{3000});
  }

  // Ticked entries are what Save writes, whatever is selected, each in the
  // folders it lies in; a partly ticked folder gives only its ticked files.
  void saveWritesTheTickedEntriesInTheirFolders() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    CCheckListCtrl* list = page->list();
    const Item root = tree->model().firstItem();
    // A file ticked in the list of each of three folders.
    const std::pair<const char*, const char*> ticks[] = {
        {"Downloads", "setup.exe"}, {"Documents", "report.txt"}, {"Pictures", "holiday.jpg"}};
    // For each of three folders, the test opens the folder and ticks the file's box in the list.
    for (const auto& [folder, file] : ticks) {
      const Item f = child(tree, root, QString::fromLatin1(folder));
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(f).center());
      const int row = static_cast<int>(column(list, 0).indexOf(QString::fromLatin1(file)));
      QVERIFY2(row >= 0, file);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowCheckBoxRect(row).center());
    }
    // Another folder is selected when Save is pressed.
    const Item old = child(tree, root, QStringLiteral("Old Project"));
    tree->scrollToItem(tree->widgetItem(old));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(old).center());
    QCOMPARE(tree->selectedItem(), old);
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    shown.clear();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return contains("work done"); }, 20000));
    // Keys drop the leading slash so they match paths relative to the output folder. For example,
    // "/Documents/report.txt" becomes "Documents/report.txt".
    std::map<std::string, std::string> wanted;  // path below the output folder, SHA-256
    uint64_t bytes = 0;
    for (const test::ManifestLine& l : test::ntfsManifest()) {
      if (l.image != "ntfs.vdi" || l.kind != "file") continue;
      if (l.path != "/Downloads/setup.exe" && l.path != "/Documents/report.txt" && l.path != "/Pictures/holiday.jpg")
        continue;
      wanted[l.path.substr(1)] = l.sha256;
      // bytes sums the three manifest sizes that the question must report.
      bytes += std::stoull(l.size);
    }
    QCOMPARE(wanted.size(), size_t{3});
    // The question tells how many files and how many bytes.
    const std::string question = "number of ticked files = 3 , total size = " + std::to_string(bytes) + " bytes";
    QVERIFY2(std::any_of(shown.begin(), shown.end(), [&](const std::string& t) { return t.rfind(question, 0) == 0; }),
             shown.empty() ? "no box" : shown.front().c_str());
    std::map<std::string, std::string> saved;
    // Collects every regular file under the output folder. Comparing the whole map proves the
    // three files were written and nothing else.
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path().toStdString()))
      if (e.is_regular_file())
        saved[std::filesystem::relative(e.path(), out.path().toStdString()).string()] = sha256Of(e.path().string());
    QCOMPARE(saved, wanted);
    // The status label ends with the same "work done" text as the box.
    QCOMPARE(page->control<QLabel>(VolumeScanDlg::Status)->text(), QStringLiteral("work done"));
  }

  // A ticked folder goes whole under its name; ticking a file also selects
  // it, and Save still writes what is ticked.
  void aTickedFolderAndATickedFileAreSaved() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    const Item root = tree->model().firstItem();
    const Item pictures = child(tree, root, QStringLiteral("Pictures"));
    const Item duck = child(tree, root, QString::fromUtf8("\U0001F986 duck notes.txt"));
    QVERIFY(duck != kNoItem);
    // Ticking the Pictures box takes the folder with all its contents.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->checkBoxRect(pictures).center());
    tree->scrollToItem(tree->widgetItem(duck));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->checkBoxRect(duck).center());
    // Ticking the file's box also makes it the selected item.
    QCOMPARE(tree->selectedItem(), duck);
    // The output folder typed is not there yet: it is made.
    QTemporaryDir out;
    // The typed folder does not exist yet, and the chooser returns an empty string, so the save
    // can only succeed by creating the typed path.
    const std::string typed = out.path().toStdString() + "/typed/here";
    page->control<QLineEdit>(VolumeScanDlg::OutputFolder)->setText(QString::fromStdString(typed));
    VolumeScanDlg::folderChooser() = [](QWidget*, const QString&) { return QString(); };
    shown.clear();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return contains("work done"); }, 20000));
    // The folder is recreated by name, and the root file is written straight into the typed
    // folder.
    QVERIFY(std::filesystem::exists(typed + "/Pictures/holiday.jpg"));
    QVERIFY(std::filesystem::exists(typed + "/\U0001F986 duck notes.txt"));
  }

  // With nothing ticked: a selected file is saved and said so; with nothing
  // selected Save says what it needs; a file double-clicked in the list is
  // saved as one double-clicked in the tree.
  void saveWithoutTicksSavesTheSelectedFileOrSaysWhy() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    // Clearing the current item leaves nothing ticked and nothing selected.
    tree->setCurrentItem(nullptr);
    shown.clear();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    // Exactly one box appears and nothing else is asked or saved.
    QCOMPARE(shown, std::vector<std::string>{"Please Select item from tree to save"});

    const Item root = tree->model().firstItem();
    const Item duck = child(tree, root, QString::fromUtf8("\U0001F986 duck notes.txt"));
    tree->scrollToItem(tree->widgetItem(duck));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(duck).center());
    QCOMPARE(tree->selectedItem(), duck);
    shown.clear();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    const std::string path = out.path().toStdString() + "/\U0001F986 duck notes.txt";
    // The box text is compared exactly, including two spaces before and after the colon and three
    // trailing spaces.
    QVERIFY(QTest::qWaitFor([&] { return contains("file is dumped in path  :  " + path + "   "); }, 10000));
    QVERIFY(std::filesystem::exists(path));

    const Item documents = child(tree, root, QStringLiteral("Documents"));
    tree->scrollToItem(tree->widgetItem(documents));
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->labelRect(documents).center());
    CCheckListCtrl* list = page->list();
    const int report = static_cast<int>(column(list, 0).indexOf(QStringLiteral("report.txt")));
    QVERIFY(report >= 0);
    // On its Size column, away from the box.
    list->scrollToItem(list->rowItem(report));
    const QRect size = list->visualItemRect(list->rowItem(report));
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                       QPoint(list->header()->sectionViewportPosition(4) + 5, size.center().y()));
    QVERIFY(QTest::qWaitFor([&] { return std::filesystem::exists(out.path().toStdString() + "/report.txt"); }, 10000));
    // The row stays unticked, so the save came from the double click and not from a tick.
    QVERIFY(!list->rowChecked(report));  // the double click did not tick it
  }

  // Stop during a save: the box says the save stopped, the bar stays where
  // it stopped, and "work done" is not said.
  void aStoppedSaveEndsAsStopped() {
    VolumeScanDlg* page = scanned("ntfs.vdi", 1);
    QVERIFY(page);
    CXHtmlTree* tree = page->tree();
    // Selecting the root makes the save cover the whole volume, which gives Stop a running save to
    // interrupt.
    tree->selectItem(tree->model().firstItem());
    QTemporaryDir out;
    VolumeScanDlg::folderChooser() = [&out](QWidget*, const QString&) { return out.path(); };
    int barLeft = -1;
    QString statusAtBox;
    // When the "Saving stopped: " box appears, the handler samples the bar and the status label,
    // so their state at that moment can be checked.
    setMessageHandler([&](const std::string& t, MessageIcon, MessageButtons) {
      shown.push_back(t);
      if (t.rfind("Saving stopped: ", 0) == 0) {
        auto* bar = page->control<QProgressBar>(VolumeScanDlg::Progress);
        barLeft = bar->maximum() - bar->value();
        statusAtBox = page->control<QLabel>(VolumeScanDlg::Status)->text();
      }
      return MessageAnswer::Yes;
    });
    shown.clear();
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Save), Qt::LeftButton);
    // working() is true straight after the click, so Stop arrives while the save is running.
    QVERIFY(page->working());
    QTest::mouseClick(page->control<QPushButton>(VolumeScanDlg::Stop), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return barLeft >= 0; }, 20000));
    // More than zero left shows the bar stayed where the save stopped instead of jumping to full.
    QVERIFY(barLeft > 0);
    QVERIFY(statusAtBox.startsWith(QStringLiteral("Saving stopped: ")));
    QVERIFY(QTest::qWaitFor([&] { return !page->working(); }, 5000));
    QVERIFY(!contains("work done"));
  }

  void aVolumeOfAnotherFileSystemIsNotAValidDrive() {
    state = std::make_unique<WizardState>();
    // The mode page is built directly with a null parent for a volume whose file system is
    // "Unknown", with no wizard walk.
    ParceModeNtfsDlg mode(*state, nullptr, VolumeEntry{"Unknown", "", "0", "8", 0});
    VolumeScanDlg page(*state, &mode, mode.volume, 1);
    // The refusal happens inside start, because the box and status are checked right after it
    // without waiting.
    page.start();
    QVERIFY(contains("not a valid drive."));
    QCOMPARE(page.control<QLabel>(VolumeScanDlg::Status)->text(), QStringLiteral("Not a valid Drive .Go back"));
    QVERIFY(page.control<QPushButton>(VolumeScanDlg::Back)->isEnabled());
  }
};

// QTEST_MAIN creates the application and runs each private slot with init and cleanup around it.
// The moc include is needed because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(VolumeScanTest)
#include "volume_scan_test.moc"
