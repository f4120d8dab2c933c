// The wizard's pages, driven through their controls found by id.
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QProcess>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <fstream>
#include <vector>

#include "app/CVantrelApp.h"
#include "common/ByteOrder.h"
#include "common/Messages.h"
#include "image/ImageProbe.h"
#include "pages/GuiMessages.h"
#include "pages/DriveParsingModes.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/PlaceholderPage.h"
#include "pages/PageWidgets.h"
#include "pages/RawRecoveryDialog.h"
#include "pages/RawSettingDlg.h"
#include "pages/CXHtmlTree.h"
#include "raw/SignatureRecord.h"
#include "pages/PopulateDriveDlg.h"
#include "pages/VhdInputDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTreeWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QSettings>
#include <QStandardPaths>
#include <QToolButton>
#include <QFileInfo>
#include <QListWidget>
#include <QProgressBar>
#include <QFontMetrics>

#include <atomic>
#include <thread>

using namespace qm;
using namespace qm::gui;

namespace {

// Builds a fixture path by joining the compile-time QM_FIXTURE_DIR with the given name, read as
// Latin-1; the named file is not checked to exist.
QString fixture(const char* name) { return QStringLiteral(QM_FIXTURE_DIR "/") + QString::fromLatin1(name); }

}  // namespace

// Each private slot is one test case. The fields below are shared by all of them: init resets them
// before every case, and the message and end-process hooks installed there write into them.
class PagesTest : public QObject {
  Q_OBJECT

  std::vector<std::string> shown;
  // The reply the recording message handler gives to every question. Cases that must get past a
  // question, such as a close, set it to Yes before they act.
  MessageAnswer answer = MessageAnswer::No;
  // Counts calls to the end-process hook, so a test can check that closing the application was
  // asked for without the test process ending.
  int processEnds = 0;

  // Reads a label's text by control id. The control lookup must find a QLabel under that id, or
  // the call goes through a null pointer.
  QString text(WizardPage& page, int id) { return page.control<QLabel>(id)->text(); }

  // The image selection page with image browsed as a dynamic disk, and the
  // page its Next made.
  template <typename Next>
  Next* nextPage(WizardPage& page) {
    // Only direct children of the given type are searched, and the last visible one wins. Hidden
    // pages left over from an earlier Back are skipped, and nullptr comes back when no such page
    // is showing.
    Next* found = nullptr;
    for (Next* child : page.findChildren<Next*>(QString(), Qt::FindDirectChildrenOnly))
      if (child->isVisible()) found = child;
    return found;
  }

  // An image other than a VDI is taken as a fixed disk, which reads any.
  PopulateDriveDlg* scanPage(VhdInputDialog& first, const char* image, bool advanced) {
    // A name that starts with '/' is taken as an absolute path; anything else is looked up under
    // the fixture folder.
    const QString path = QString::fromLatin1(image).startsWith(QLatin1Char('/')) ? QString::fromLatin1(image)
                                                                                  : fixture(image);
    // The page starts on the dynamic-disk choice, so only non-VDI images need the fixed-disk radio
    // clicked first.
    if (!path.endsWith(QStringLiteral(".vdi")))
      QTest::mouseClick(first.control<QRadioButton>(VhdInputDialog::FixedDisk), Qt::LeftButton);
    // Stands in for the file dialog, so browse() picks this path at once without showing a dialog.
    first.chooseFile = [path](QWidget*, const QString&) { return path; };
    first.browse();
    // The page is shown before Next is clicked, so the following page opens visible and nextPage
    // can find it.
    first.show();
    QTest::mouseClick(first.control<QPushButton>(VhdInputDialog::Next), Qt::LeftButton);
    // If Next did not lead on (the image was refused), this returns nullptr, and the caller's
    // QVERIFY reports it.
    auto* modes = nextPage<DriveParsingModes>(first);
    if (!modes) return nullptr;
    // Advance Scan has to be chosen before Next, because Next on the modes page is what starts the
    // scan and builds the volume page.
    if (advanced) QTest::mouseClick(modes->control<QRadioButton>(DriveParsingModes::AdvanceScan), Qt::LeftButton);
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::Next), Qt::LeftButton);
    return nextPage<PopulateDriveDlg>(*modes);
  }

  // The export page reached from an image taken as a dynamic disk, with
  // "Save Disk Image" ticked and folder as the folder chosen.
  DriveParsingModes* exportPage(VhdInputDialog& first, const char* image, const QString& folder) {
    // The lambda keeps the pointer, not a copy of the text, so image must stay alive while the
    // page may still browse. The string literals passed by the tests always do.
    first.chooseFile = [image](QWidget*, const QString&) { return fixture(image); };
    first.browse();
    // next() is called directly and the page is never shown, so this path does not depend on the
    // visibility of the Next button.
    first.next();
    auto* modes = nextPage<DriveParsingModes>(first);
    if (modes) {
      // Ticking "Save Disk Image" comes first; the theExportWritesTheRawDiskOnAWorker case shows
      // that the save button stays disabled until it is ticked.
      modes->control<QCheckBox>(DriveParsingModes::SaveDiskImage)->setChecked(true);
      // The folder dialog is replaced too, so saveImage() writes into the given folder without
      // asking.
      modes->chooseFolder = [folder](QWidget*) { return folder; };
    }
    return modes;
  }

  // Flattens each top-level row to "col0|col1|col2|col3". A volume row such as "4|NTFS|16
  // MB|149504" carries its index, file system, size text and start sector, and the spacing is kept
  // exactly as the page formats it.
  static QStringList rowTexts(QTreeWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* r = list->topLevelItem(i);
      rows << r->text(0) + "|" + r->text(1) + "|" + r->text(2) + "|" + r->text(3);
    }
    return rows;
  }

  void screenshot(QWidget& page, const char* name) {
    // The screenshot folder is made on demand. A failed save fails the current case, because
    // QVERIFY inside this helper returns from it and marks the test failed.
    QDir().mkpath(QStringLiteral(QM_SCREENSHOT_DIR));
    QVERIFY(page.grab().save(QStringLiteral(QM_SCREENSHOT_DIR "/") + QString::fromLatin1(name) + ".png"));
  }

 private slots:
  // Qt Test runs init before every test function, so no case sees messages, answers or end counts
  // left by the one before it.
  void init() {
    shown.clear();
    answer = MessageAnswer::No;
    processEnds = 0;
    // Replaces the real message boxes: each text is recorded and the current answer is returned,
    // so questions never block.
    setMessageHandler([this](const std::string& t, MessageIcon, MessageButtons) {
      shown.push_back(t);
      return answer;
    });
    // Ending the process only bumps a counter, so a "Yes" to the close question leaves the test
    // binary running.
    setEndProcess([this] { ++processEnds; });
  }

  void aSecondInstanceSaysSoAndShowsNoPage() {
    qputenv("TMPDIR", QDir::tempPath().toUtf8());
    // The guard is held under the same name the application uses, so the application's own check
    // has to find it taken.
    SingleInstance first(kInstanceGuardName);
    QVERIFY(!first.alreadyRunning());
    CVantrelApp app;
    // initInstance returns 0 after reporting the running instance; the single recorded message
    // shows that no page asked anything further.
    QCOMPARE(app.initInstance(), 0);
    QCOMPARE(shown, std::vector<std::string>{"Another instance of application is already running"});
  }

  void startUpRunsThePagesInTheApplicationsLoop() {
    qputenv("TMPDIR", QDir::tempPath().toUtf8());
    // Here ending the process leaves the event loop that initInstance runs, which is how this case
    // returns at all.
    setEndProcess([] { QCoreApplication::exit(0); });
    bool reachedSecondPage = false;
    // A zero-delay timer fires only once the application's loop is running, so the first page is
    // already on screen when it is looked for.
    QTimer::singleShot(0, [&] {
      VhdInputDialog* first = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* page = qobject_cast<VhdInputDialog*>(w); page && page->isVisible()) first = page;
      // Leaving the loop with 1 keeps the test from hanging when the first page never shows;
      // reachedSecondPage then stays false and the case fails.
      if (!first) return QCoreApplication::exit(1);
      first->chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vdi"); };
      first->browse();
      QTest::mouseClick(first->control<QPushButton>(VhdInputDialog::Next), Qt::LeftButton);
      // The page switch is checked one loop turn later. first is captured by value because the
      // enclosing lambda's local is gone by then, while the test function's locals stay alive
      // under the running loop.
      QTimer::singleShot(0, [&, first] {
        auto* modes = nextPage<DriveParsingModes>(*first);
        reachedSecondPage = modes && modes->isVisible() && !first->isVisible();
        // Yes is set before close() so the close question ends the process, and through the hook
        // above, the loop.
        answer = MessageAnswer::Yes;
        if (modes) modes->close();  // "Do you want to Close Application ?" Yes
      });
    });
    CVantrelApp app;
    QCOMPARE(app.initInstance(), 0);
    QVERIFY(reachedSecondPage);
    QCOMPARE(shown, std::vector<std::string>{"Do you want to Close Application ?"});
    // No window's closing ends the loop: only the close question does.
    QVERIFY(!QApplication::quitOnLastWindowClosed());
  }

  // Nothing clicked yet, so no window is active: a real box shown over a
  // later page (the first page hidden) and closed leaves the application's
  // loop and the page running, asks nothing more, and belongs to the page,
  // from the page's own thread and from a worker alike.
  void aBoxWithoutActiveWindowLeavesTheWizardRunning_data() {
    QTest::addColumn<bool>("fromWorker");
    QTest::newRow("page") << false;
    QTest::newRow("worker") << true;
  }

  void aBoxWithoutActiveWindowLeavesTheWizardRunning() {
    QFETCH(bool, fromWorker);
    // Installs the real GUI handler in place of the recording one from init, so an actual
    // QMessageBox is shown and must be answered by the timer below.
    installGuiMessageHandler();
    // Qt's default, which the wizard's start-up turns off: the box alone
    // must not be the last window.
    const bool quitOnLast = QApplication::quitOnLastWindowClosed();
    // The previous setting is restored after the loop. While it is on, closing the box as the last
    // visible window would end the loop with 0 instead of 42.
    QApplication::setQuitOnLastWindowClosed(true);
    WizardState state;
    PlaceholderPage first(state, nullptr, QStringLiteral("The first page"));
    first.show();
    auto* second = new PlaceholderPage(state, &first, QStringLiteral("The second page"));
    // switchPage is expected to show the second page and hide the first, leaving the second page
    // as the only window besides the box.
    switchPage(&first, second);
    QVERIFY(QTest::qWaitForWindowExposed(second));
    // With no active window the handler cannot take its owner from the active window, so the box
    // must find its page some other way.
    QApplication::setActiveWindow(nullptr);
    QVERIFY(!QApplication::activeWindow());

    // Answers every box with its first button, as a user who clicks it.
    QStringList boxes;
    QList<QWidget*> owners;
    QList<QPoint> offsets;
    QTimer answerer;
    // Polls the top-level widgets. For each visible box that has buttons, it records the text, the
    // parent and the offset of the box's centre from the second page's centre, then clicks the
    // first button.
    connect(&answerer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->buttons().isEmpty()) continue;
        boxes << box->text();
        owners << box->parentWidget();
        offsets << box->geometry().center() - second->geometry().center();
        box->buttons().front()->click();
      }
    });
    // Polling every 5 ms also works while messageBox runs its own modal loop, since timers fire
    // inside that loop.
    answerer.start(5);
    bool lastWindowClosed = false;
    // The connection is kept so it can be dropped after the loop and not outlive the lambda's
    // captured local.
    const auto closed = connect(qApp, &QGuiApplication::lastWindowClosed, [&] { lastWindowClosed = true; });

    QTimer::singleShot(0, [fromWorker] {
      if (fromWorker) {
        // The worker waits inside messageBox while the main thread keeps turning the event loop in
        // 10 ms slices, so the answerer timer can fire and close the box; join only follows once
        // done is set.
        std::atomic<bool> done{false};
        std::thread worker([&done] {
          messageBox("work done");
          done = true;
        });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        worker.join();
      } else {
        messageBox("work done");
      }
      // After whatever the box's closing has set going.
      QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(42); }, Qt::QueuedConnection);
    });
    // exec() returns 42 only if nothing ended the loop before the queued exit did.
    const int loopEnd = QCoreApplication::exec();
    disconnect(closed);
    answerer.stop();
    QApplication::setQuitOnLastWindowClosed(quitOnLast);

    QCOMPARE(loopEnd, 42);
    QCOMPARE(boxes, QStringList{QStringLiteral("work done")});
    QCOMPARE(owners.value(0), second);
    // Allows up to 8 pixels of combined x and y drift between the box's centre and its page's
    // centre, for window-manager rounding.
    QVERIFY2(offsets.value(0).manhattanLength() <= 8, "the box is centred over its page");
    QVERIFY(!lastWindowClosed);
    QVERIFY(second->isVisible());
    QCOMPARE(processEnds, 0);
  }

  // A box with a short text is still wide enough for its title
  // "Quillmarsh" in a window manager's title bar, beside the bar's buttons
  // (three of some 32 pixels) and margins.
  void aBoxLeavesRoomForItsTitle() {
    // The real handler is needed again, so the box is a real widget whose width and title can be
    // measured.
    installGuiMessageHandler();
    WizardState state;
    PlaceholderPage page(state, nullptr, QStringLiteral("A page"));
    page.show();
    QString title;
    int width = 0, titleWidth = 0;
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->buttons().isEmpty()) continue;
        title = box->windowTitle();
        width = box->width();
        QFont font = QApplication::font("QMdiSubWindowTitleBar");
        font.setBold(true);
        titleWidth = QFontMetrics(font).horizontalAdvance(title);
        box->buttons().front()->click();
      }
    });
    answerer.start(5);
    // messageBox blocks here until the answerer timer clicks a button from inside the box's own
    // loop.
    messageBox("work done");
    answerer.stop();
    QCOMPARE(title, QStringLiteral("Quillmarsh"));
    // For a title 80 pixels wide, the box must be at least 80 + 96 + 40 = 216 pixels wide.
    QVERIFY2(width >= titleWidth + 3 * 32 + 40,
             qPrintable(QStringLiteral("box %1 pixels wide, title %2").arg(width).arg(titleWidth)));
  }

  // Help opens the manual through xdg-open; when xdg-open opens nothing (it
  // ends with an error, as it does where no browser is set up), the message
  // names the manual's place.
  void helpSaysWhereTheManualIsWhenNothingOpensIt() {
    // The temporary folder goes first on PATH, so the fake xdg-open written into it is found
    // before any installed one.
    QTemporaryDir bin;
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + path);
    const std::string manual = "/usr/share/doc/quillmarsh/manual.html";
    // Exit status 3 stands for xdg-open failing, and 0 for it succeeding; both runs use the same
    // fake script, rewritten each time.
    for (int status : {3, 0}) {
      shown.clear();
      QFile script(bin.filePath(QStringLiteral("xdg-open")));
      QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
      // The script writes its first argument to a file named "opened" beside itself and exits with
      // the chosen status. ">" overwrites that file, so the second run cannot pass on the first
      // run's output.
      script.write("#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/opened\"\nexit " + QByteArray::number(status) + "\n");
      script.close();
      script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      openInDesktop(manual);
      // The run is heard in the background; it is gone once it has ended.
      QTRY_VERIFY_WITH_TIMEOUT(qApp->findChildren<QProcess*>().isEmpty(), 20000);
      QFile opened(bin.filePath(QStringLiteral("opened")));
      QVERIFY(opened.open(QIODevice::ReadOnly));
      QCOMPARE(opened.readAll().trimmed().toStdString(), manual);
      if (status == 0) QVERIFY(shown.empty());
      else
        QCOMPARE(shown, std::vector<std::string>{"No program to open it with was found. Open " + manual +
                                                 " in a browser."});
    }
    // Restores the PATH read before the loop, so later cases find the real programs.
    qputenv("PATH", path);
  }

  // Each page opens where the one before it was, Back included.
  void pagesOpenWhereThePageBeforeWas() {
    WizardState state;
    VhdInputDialog first(state);
    // An arbitrary start position, used to show that the next pages take the first page's place
    // rather than a default one.
    first.move(13, 17);
    PopulateDriveDlg* volumes = scanPage(first, "mbr.vdi", false);
    QVERIFY(volumes);
    const QPoint place = first.geometry().topLeft();
    auto* modes = first.findChild<DriveParsingModes*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(modes);
    QCOMPARE(modes->geometry().topLeft(), place);
    QCOMPARE(volumes->geometry().topLeft(), place);
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    // Row 4 of mbr.vdi is the NTFS volume at sector 149504, as
    // theStandardScanListsTheVolumesAndLeadsToTheModes checks.
    list->setCurrentItem(list->topLevelItem(4));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(mode);
    QCOMPARE(mode->geometry().topLeft(), place);
    QVERIFY(!volumes->isVisible());

    // Back shows the page before where this one is now.
    mode->move(21, 9);
    // The whole geometry is kept so that both the position and the size that Back hands over can
    // be checked.
    const QRect moved = mode->geometry();
    QTest::mouseClick(mode->control<QPushButton>(ParceModeNtfsDlg::Back), Qt::LeftButton);
    QVERIFY(volumes->isVisible());
    QCOMPARE(volumes->geometry().topLeft(), moved.topLeft());
    // Width may grow (the volume page can need more room) but must not shrink, while the height is
    // carried over exactly.
    QVERIFY(volumes->width() >= moved.width());
    QCOMPARE(volumes->height(), moved.height());
  }

  void theRadioButtonsOfAPageAreOneChoice() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    auto* dynamic = page.control<QRadioButton>(VhdInputDialog::DynamicDisk);
    // The dynamic-disk radio starts checked, so this click lands on the checked button.
    dynamic->click();  // clicking the checked one leaves it checked
    QVERIFY(dynamic->isChecked());
    page.control<QRadioButton>(VhdInputDialog::FixedDisk)->click();
    // A second click on the now-checked fixed radio must not uncheck it, and the exclusive group
    // keeps dynamic off.
    page.control<QRadioButton>(VhdInputDialog::FixedDisk)->click();
    QVERIFY(page.control<QRadioButton>(VhdInputDialog::FixedDisk)->isChecked());
    QVERIFY(!dynamic->isChecked());
  }

  void stopAnsweredAfterTheExportEndedDoesNothing() {
    QTemporaryDir out;
    WizardState state;
    VhdInputDialog first(state);
    DriveParsingModes* modes = exportPage(first, "fixed.vdi", out.path());
    QVERIFY(modes);
    // Starts the export from fixed.vdi on the worker; the case then asks to stop while the export
    // is still running.
    modes->saveImage();
    // The question stays open until the export has ended, then is answered Yes.
    setMessageHandler([&](const std::string& t, MessageIcon, MessageButtons buttons) {
      shown.push_back(t);
      if (buttons == MessageButtons::YesNo)
        while (modes->exporting()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      return MessageAnswer::Yes;
    });
    // stop() asks the question; its Yes must find the export already over and change nothing.
    modes->stop();
    QVERIFY(!modes->exporting());
    QCOMPARE(shown.back(), std::string("Are you sure to stop the running process?"));
  }

  void theDynamicDiskHeaderIsShownAsDesigned() {
    // An 8 GiB VDI version 1.1 with the legacy geometry 16383/16/63.
    std::vector<uint8_t> h(512 + 8192 * 4, 0xFF);
    std::fill(h.begin(), h.begin() + 512, 0);
    putLe32(h.data() + 64, 0xBEDA107F);
    // 0x00010001 is shown in decimal on the page as 65537.
    putLe32(h.data() + 68, 0x00010001);
    putLe32(h.data() + 72, 400);
    putLe32(h.data() + 76, 1);
    // The two offsets written here point at the end of the 512-byte header and at the end of the
    // 8192 four-byte values, so both regions lie inside the file.
    putLe32(h.data() + 340, 512);
    putLe32(h.data() + 344, 512 + 8192 * 4);
    putLe32(h.data() + 348, 16383);
    putLe32(h.data() + 352, 16);
    putLe32(h.data() + 356, 63);
    // 8 << 30 is 8589934592 bytes, which the page shows as 8192 MB (bytes divided by 2^20).
    putLe64(h.data() + 368, uint64_t{8} << 30);
    putLe32(h.data() + 376, 1 << 20);
    putLe32(h.data() + 384, 8192);
    // The upper-case ".VDI" ending still passes as a VDI here: no message is recorded, so the page
    // compares the ending without regard to case.
    const QString path = QDir::temp().filePath(QStringLiteral("quillmarsh-8g.VDI"));
    std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(h.data()), static_cast<long>(h.size()));

    WizardState state;
    VhdInputDialog page(state);
    QString askedFilter;
    // Records the filter the page asks the dialog for, so the case can check that the dynamic-disk
    // choice offers only VDI files.
    page.chooseFile = [&](QWidget*, const QString& filter) {
      askedFilter = filter;
      return path;
    };
    // Next starts disabled; only a header that was read enables it.
    QVERIFY(!page.control<QPushButton>(VhdInputDialog::Next)->isEnabled());
    QTest::mouseClick(page.control<QPushButton>(VhdInputDialog::Browse), Qt::LeftButton);
    QCOMPARE(askedFilter, QStringLiteral("*.vdi"));
    QCOMPARE(text(page, VhdInputDialog::VersionValue), QStringLiteral("65537"));
    QCOMPARE(text(page, VhdInputDialog::SizeValue), QStringLiteral("8192 MB"));
    QCOMPARE(text(page, VhdInputDialog::SectorsValue), QStringLiteral("63"));
    QCOMPARE(text(page, VhdInputDialog::HeadsValue), QStringLiteral("16"));
    QCOMPARE(text(page, VhdInputDialog::CylindersValue), QStringLiteral("16383"));
    QCOMPARE(page.control<QLineEdit>(VhdInputDialog::PathEdit)->text(), path);
    QVERIFY(page.control<QPushButton>(VhdInputDialog::Next)->isEnabled());
    QCOMPARE(page.imageKind, int{kImageVdi});
    QCOMPARE(state.imageChosen, kImageSelectionTemplateId);
    // The header was read and the page's reader released again, so the shared state holds no
    // reader yet.
    QVERIFY(!state.currentReader);  // the page holds a reader only while it shows the header
    QVERIFY(shown.empty());
    QFile::remove(path);
  }

  void aDynamicDiskWithoutTheVdiEndingSaysSo() {
    WizardState state;
    VhdInputDialog page(state);
    // The raw image is browsed while the dynamic-disk choice, the default, is still selected, so
    // the page refuses it for not being a VDI.
    page.chooseFile = [](QWidget*, const QString&) { return fixture("disk.raw"); };
    page.browse();
    QCOMPARE(shown.front(), std::string("not a vdi file"));
  }

  // Next leads on only from an image the page could read: a dynamic disk
  // that is no VDI (by its name, or by its content) is said and leaves Next
  // disabled, also after an image that was read, whose header goes too.
  void nextIsEnabledOnlyForAnImageThePageRead() {
    QTemporaryDir dir;
    const QString notVdi = dir.filePath(QStringLiteral("ntfs.vdi"));
    // A VHD copied under a ".vdi" name passes the name check and can only be refused by its
    // content.
    QVERIFY(QFile::copy(fixture("dynamic.vhd"), notVdi));
    const struct {
      const char* what;
      QString path;
      std::string said;
    } cases[] = {{"a vhd taken as a dynamic disk", fixture("dynamic.vhd"), "not a vdi file"},
                 {"a vhd named .vdi", notVdi, ""},
                 {"a file that is not there", dir.filePath(QStringLiteral("gone.vdi")), "invalid handle ..."}};
    for (const auto& c : cases) {
      shown.clear();
      WizardState state;
      VhdInputDialog page(state);
      auto* next = page.control<QPushButton>(VhdInputDialog::Next);
      // Each case starts from a readable VDI, so it shows that a later refused image disables Next
      // and hides the header that was already shown.
      QString chosen = fixture("dynamic.vdi");
      // Captures chosen by reference, so changing chosen below redirects the next browse without a
      // new lambda.
      page.chooseFile = [&chosen](QWidget*, const QString&) { return chosen; };
      page.browse();
      QVERIFY(next->isEnabled());
      QVERIFY(page.control<QLabel>(VhdInputDialog::VersionValue)->isVisibleTo(&page));
      chosen = c.path;
      page.browse();
      QVERIFY2(!next->isEnabled(), c.what);
      QVERIFY2(!page.control<QLabel>(VhdInputDialog::VersionValue)->isVisibleTo(&page), c.what);
      QVERIFY2(shown.size() == 1, c.what);
      if (!c.said.empty()) QCOMPARE(shown.front(), c.said);
      // next() is called directly, past the disabled button, to show that the page itself refuses
      // to go on.
      page.next();
      QVERIFY2(!nextPage<DriveParsingModes>(page), c.what);
      QVERIFY(!state.currentReader);
    }
  }

  // Another kind of disk empties the path: nothing is left to go on with.
  // The same kind chosen again keeps its image.
  void switchingTheKindOfDiskForgetsTheImage() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    auto* next = page.control<QPushButton>(VhdInputDialog::Next);
    auto* dynamic = page.control<QRadioButton>(VhdInputDialog::DynamicDisk);
    auto* fixed = page.control<QRadioButton>(VhdInputDialog::FixedDisk);
    page.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vdi"); };
    page.browse();
    // Clicking the kind that is already chosen keeps the path and Next as they were.
    QTest::mouseClick(dynamic, Qt::LeftButton);
    QVERIFY(next->isEnabled());
    QCOMPARE(page.control<QLineEdit>(VhdInputDialog::PathEdit)->text(), fixture("dynamic.vdi"));
    // Switching to fixed disk clears the path and disables Next.
    QTest::mouseClick(fixed, Qt::LeftButton);
    QVERIFY(page.control<QLineEdit>(VhdInputDialog::PathEdit)->text().isEmpty());
    QVERIFY(!next->isEnabled());
    // The image kind found by the last read stays as it was; only the path and Next are reset.
    QCOMPARE(page.imageKind, int{kImageVdi});
    page.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vhd"); };
    page.browse();
    QVERIFY(next->isEnabled());
    // Going back to dynamic from a VHD read as fixed clears it again, and the header labels are
    // hidden too.
    QTest::mouseClick(dynamic, Qt::LeftButton);
    QVERIFY(!next->isEnabled());
    QVERIFY(!page.control<QLabel>(VhdInputDialog::VersionValue)->isVisible());
    page.next();
    // No page results, and no message either, because next() returns quietly when there is no
    // image.
    QVERIFY(!nextPage<DriveParsingModes>(page));
    QVERIFY(shown.empty());
  }

  // A path typed into the fixed disk's field is read on Enter: its header
  // is shown, and Next leads to it with its own reader. Until then Next
  // waits; a path that cannot be read is said.
  void aTypedPathIsReadOnEnter() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    QTest::mouseClick(page.control<QRadioButton>(VhdInputDialog::FixedDisk), Qt::LeftButton);
    // The VHD is read through the dialog first, so the typed path has to replace a header that is
    // already shown.
    page.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vhd"); };
    page.browse();
    QCOMPARE(text(page, VhdInputDialog::VersionValue), QStringLiteral("65536"));
    auto* edit = page.control<QLineEdit>(VhdInputDialog::PathEdit);
    auto* next = page.control<QPushButton>(VhdInputDialog::Next);
    edit->setFocus();
    // selectAll makes the typed text replace the current path instead of appending to it.
    edit->selectAll();
    QTest::keyClicks(edit, fixture("missing.vmdk"));
    // Typing alone changes the path, which is enough to disable Next and hide the old header
    // before Enter is pressed.
    QVERIFY(!next->isEnabled());
    QVERIFY(!page.control<QLabel>(VhdInputDialog::VersionValue)->isVisible());
    QTest::keyClick(edit, Qt::Key_Return);
    // Enter on a missing file produces exactly one message, and that message names the file.
    QCOMPARE(shown.size(), size_t{1});
    QVERIFY(QString::fromStdString(shown.front()).contains(QStringLiteral("missing.vmdk")));
    QVERIFY(!next->isEnabled());
    edit->selectAll();
    QTest::keyClicks(edit, fixture("gpt.vmdk"));
    QTest::keyClick(edit, Qt::Key_Return);
    // The count stays at 1, so the readable VMDK was read without any message.
    QCOMPARE(shown.size(), size_t{1});
    QCOMPARE(text(page, VhdInputDialog::VersionValue), QStringLiteral("1"));
    QCOMPARE(text(page, VhdInputDialog::SizeValue), QStringLiteral("100 MB"));
    QVERIFY(page.control<QLabel>(VhdInputDialog::VersionValue)->isVisible());
    QCOMPARE(page.imageKind, int{kImageVmdk});
    QVERIFY(next->isEnabled());
    QTest::mouseClick(next, Qt::LeftButton);
    auto* modes = nextPage<DriveParsingModes>(page);
    QVERIFY(modes);
    // The next page shows the typed path, so the path the page goes on with is the one read on
    // Enter.
    QCOMPARE(modes->control<QLabel>(DriveParsingModes::DriveValue)->text(), fixture("gpt.vmdk"));
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::Next), Qt::LeftButton);
    auto* volumes = nextPage<PopulateDriveDlg>(*modes);
    QVERIFY(volumes);
    QCOMPARE(shown.size(), size_t{1});
    // Six volumes, the same count aGptDiskIsReadThroughItsProtectiveMbr lists for gpt.vmdk.
    QCOMPARE(volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList)->topLevelItemCount(), 6);
  }

  // A GPT disk (ext4 among its volumes, in a VMDK) with "GPT format"
  // unticked: its protective MBR has the GPT read and the box ticked, and
  // the ext4 volume leads on.
  void aGptDiskIsReadThroughItsProtectiveMbr() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes = scanPage(first, "gpt.vmdk", false);
    QVERIFY(volumes);
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    QCOMPARE(rowTexts(list), (QStringList{"0|FAT16|16  MB|2048", "1|NTFS|15   MB|67584", "2|extX|16  MB|100352",
                                           "3|FAT64|16  MB|133120", "4|HFS+|7|165888",
                                           QStringLiteral("5|Données brutes|7|182272")}));
    auto* modes = first.findChild<DriveParsingModes*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(modes);
    // The box was unticked when Next was clicked, so it is the page, on finding a protective MBR,
    // that ticks it.
    QVERIFY(modes->control<QCheckBox>(DriveParsingModes::GptFormat)->isChecked());
    QVERIFY(shown.empty());
    screenshot(*volumes, "PopulateDriveDlg-gpt");
    // Row 2 is the extX volume at sector 100352.
    list->setCurrentItem(list->topLevelItem(2));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    QVERIFY(shown.empty());
    auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(mode);
    QCOMPARE(mode->volume.fileSystem, std::string("extX"));
    QCOMPARE(mode->volume.startSector, uint64_t{100352});
  }

  // The same disk with an MBR that does not protect its GPT (the ext4
  // partition alone): the MBR's volume is listed and the GPT is pointed out;
  // "GPT format" ticked lists the GPT's.
  void aGptTheMbrDoesNotProtectIsPointedOut() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("disk.img"));
    {
      // Reads the whole VMDK through the image reader into memory, so the flat file written below
      // holds the disk's content and not the VMDK container.
      std::unique_ptr<readWriteInterface> disk = openImageFile(fixture("gpt.vmdk").toStdString());
      QVERIFY(disk);
      std::vector<uint8_t> bytes(static_cast<size_t>(disk->diskSize()));
      disk->seekTo(0);
      QVERIFY(disk->readBytes(bytes.data(), bytes.size()));
      // Clears the four 16-byte partition entries of the MBR (446 to 509), leaving the boot
      // signature at 510 and 511 untouched.
      std::fill(bytes.begin() + 446, bytes.begin() + 510, 0);
      // Only the first entry is set: its type byte at +4, its start sector at +8, and its sector
      // count at +12.
      bytes[446 + 4] = 0x83;
      putLe32(bytes.data() + 446 + 8, 100352);
      // 32768 sectors of 512 bytes make 16 MB, the size the single listed row shows.
      putLe32(bytes.data() + 446 + 12, 32768);
      std::ofstream(path.toStdString(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    WizardState state;
    VhdInputDialog first(state);
    // The absolute path is used as given, and the ".img" ending makes scanPage choose the
    // fixed-disk kind.
    PopulateDriveDlg* volumes = scanPage(first, path.toUtf8().constData(), false);
    QVERIFY(volumes);
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    QCOMPARE(rowTexts(list), (QStringList{"0|extX|16   MB|100352"}));
    QCOMPARE(shown.size(), size_t{1});
    // The single message names the "GPT format" box, and the box is left unticked.
    QVERIFY(QString::fromStdString(shown.front()).contains(QStringLiteral("\"GPT format\"")));
    auto* modes = first.findChild<DriveParsingModes*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(modes);
    QVERIFY(!modes->control<QCheckBox>(DriveParsingModes::GptFormat)->isChecked());
    // Back returns to the modes page, where ticking the box and pressing Next makes a new volume
    // page read through the GPT.
    volumes->back();
    modes->control<QCheckBox>(DriveParsingModes::GptFormat)->setChecked(true);
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::Next), Qt::LeftButton);
    volumes = nextPage<PopulateDriveDlg>(*modes);
    QVERIFY(volumes);
    QCOMPARE(volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList)->topLevelItemCount(), 6);
    // The GPT read adds no message of its own; the count stays at 1.
    QCOMPARE(shown.size(), size_t{1});
  }

  void aFixedDiskIsReadByItsContent() {
    const struct {
      const char* file;
      int kind;
      const char* version;
    } cases[] = {{"dynamic.vhd", kImageVhd, "65536"}, {"sparse.vmdk", kImageVmdk, "1"},
                 {"fixed.vdi", kImageVdi, "65537"}, {"disk.raw", kImageFlat, "-"}};
    for (const auto& c : cases) {
      WizardState state;
      VhdInputDialog page(state);
      QTest::mouseClick(page.control<QRadioButton>(VhdInputDialog::FixedDisk), Qt::LeftButton);
      QVERIFY(page.control<QLineEdit>(VhdInputDialog::PathEdit)->isEnabled());
      page.chooseFile = [&](QWidget*, const QString&) { return fixture(c.file); };
      page.browse();
      QCOMPARE(page.imageKind, c.kind);
      QCOMPARE(text(page, VhdInputDialog::VersionValue), QString::fromLatin1(c.version));
      QCOMPARE(text(page, VhdInputDialog::SizeValue), QStringLiteral("9 MB"));
      QCOMPARE(state.imageChosen, kImageSelectionTemplateId);
    }
  }

  void cancellingTheFileDialogChangesNothing() {
    WizardState state;
    VhdInputDialog page(state);
    // An empty string is what the dialog returns when it is cancelled.
    page.chooseFile = [](QWidget*, const QString&) { return QString(); };
    page.browse();
    QVERIFY(!page.control<QPushButton>(VhdInputDialog::Next)->isEnabled());
    // Next stays disabled and no path is stored.
    QVERIFY(page.imagePath.isEmpty());
  }

  void enterAndEscapeNeitherAdvanceNorClose() {
    WizardState state;
    VhdInputDialog page(state);
    int asked = 0;
    // Counts the calls, so the case can tell whether a key press reached the Browse button.
    page.chooseFile = [&asked](QWidget*, const QString&) {
      ++asked;
      return QString();
    };
    page.show();
    // Escape, Return and Enter all go to the page itself; none of them may close it, ask the close
    // question or take a default button.
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&page, Qt::Key(key));
    QVERIFY(page.isVisible());
    QVERIFY(shown.empty());
    QCOMPARE(processEnds, 0);
    // Enter on a button that has the focus presses it.
    auto* browse = page.control<QPushButton>(VhdInputDialog::Browse);
    browse->setFocus();
    QCOMPARE(page.focusWidget(), browse);
    // Return on the focused Browse button presses it, which calls the chooser exactly once.
    QTest::keyClick(browse, Qt::Key_Return);
    QCOMPARE(asked, 1);
  }

  void closingAsksAndNoLeavesEverything() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    answer = MessageAnswer::No;
    // With No, the close is refused: the page stays visible and the end-process hook is not
    // called.
    page.close();
    QCOMPARE(shown, std::vector<std::string>{"Do you want to Close Application ?"});
    QCOMPARE(processEnds, 0);
    QVERIFY(page.isVisible());
    answer = MessageAnswer::Yes;
    // With Yes, the same close calls the end-process hook once.
    page.close();
    QCOMPARE(processEnds, 1);
  }

  void pagesLookTheSame() {
    WizardState state;
    VhdInputDialog page(state);
    QCOMPARE(page.windowTitle(), QStringLiteral("Quillmarsh"));
    // The Help control only has to exist under its id, whatever widget type it is.
    QVERIFY(page.control<QWidget>(VhdInputDialog::Help));
    page.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vdi"); };
    page.browse();
    page.show();
    screenshot(page, "VhdInputDialog");
  }

  void theExportWritesTheRawDiskOnAWorker() {
    QTemporaryDir out;
    WizardState state;
    VhdInputDialog first(state);
    // Browsed under the default dynamic-disk choice.
    first.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vdi"); };
    first.browse();
    first.next();
    auto* modes = nextPage<DriveParsingModes>(first);
    QVERIFY(modes);
    QCOMPARE(modes->control<QLabel>(DriveParsingModes::DriveValue)->text(), fixture("dynamic.vdi"));
    // Save Image stays disabled until "Save Disk Image" is ticked below.
    QVERIFY(!modes->control<QPushButton>(DriveParsingModes::SaveImage)->isEnabled());
    modes->control<QCheckBox>(DriveParsingModes::SaveDiskImage)->setChecked(true);
    modes->chooseFolder = [&](QWidget*) { return out.path(); };
    QTest::mouseClick(modes->control<QPushButton>(DriveParsingModes::SaveImage), Qt::LeftButton);
    // The export runs on a worker, so the case waits up to 20 s for exporting() to turn false.
    QTRY_VERIFY_WITH_TIMEOUT(!modes->exporting(), 20000);
    QCOMPARE(shown, std::vector<std::string>{"Make sure you have sufficient disk space at saving location of Image File"});
    // The output is named after the image with ".img" added, and it must match the raw fixture
    // byte for byte.
    QFile result(out.filePath(QStringLiteral("dynamic.vdi.img"))), raw(fixture("disk.raw"));
    QVERIFY(result.open(QIODevice::ReadOnly) && raw.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll() == raw.readAll());
    QCOMPARE(modes->control<QLabel>(DriveParsingModes::Status)->text(),
             QStringLiteral("Image Saved,Choose any one of the mode and click next."));
    QVERIFY(modes->control<QPushButton>(DriveParsingModes::Next)->isEnabled());
    // The export releases its reader after it ends.
    QVERIFY(!state.currentReader);
    screenshot(*modes, "DriveParsingModes");
  }

  void theSampleImageLeadsToItsFatVolumeInBothScans() {
    for (bool advanced : {false, true}) {
      shown.clear();
      WizardState state;
      VhdInputDialog first(state);
      PopulateDriveDlg* volumes = scanPage(first, QM_SAMPLE_IMAGE, advanced);
      QVERIFY(volumes);
      // The advanced scan finishes in the background and reports with a message, so the list is
      // only checked once one has been recorded.
      if (advanced) QTRY_VERIFY_WITH_TIMEOUT(!shown.empty(), 20000);
      auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
      QCOMPARE(list->topLevelItemCount(), 2);
      // Finds the row whose column 1 reads exactly "FAT16"; value(0) yields nullptr when there is
      // none.
      QTreeWidgetItem* fat = list->findItems(QStringLiteral("FAT16"), Qt::MatchExactly, 1).value(0);
      QVERIFY(fat);
      list->setCurrentItem(fat);
      QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
      auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
      QVERIFY(mode);
      // For a FAT volume the mode page offers Advanced but not Deep, as
      // theModesFollowTheFileSystem lists.
      QVERIFY(mode->control<QRadioButton>(ParceModeNtfsDlg::Advanced)->isVisibleTo(mode));
      QVERIFY(!mode->control<QRadioButton>(ParceModeNtfsDlg::Deep)->isVisibleTo(mode));
    }
  }

  // A snapshot taken as a dynamic disk: the page shows its chain, and the
  // volume list reads the disk through it (the volume exists in the base).
  void aSnapshotIsReadThroughItsChain() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes =
        scanPage(first, "chains/vdi/Snapshots/{e0286be7-8732-5750-87f3-adca6342d077}.vdi", false);
    QVERIFY(volumes);
    // The chain label starts with the base image, then the arrow and the first link, which shows
    // the order in which the page reads the images.
    QVERIFY(text(first, VhdInputDialog::Chain)
                .startsWith(QStringLiteral("Snapshot chain, read at its newest state: base.vdi \u2190 {0fa5d880-")));
    QVERIFY(shown.empty());
    QCOMPARE(rowTexts(volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList)),
             (QStringList{"0|FAT16|11   MB|2048"}));
    // Here the reader stays in the state while the volume page is open, unlike after the header
    // check or the export.
    QVERIFY(state.currentReader);
    // Three images make up this chain.
    QCOMPARE(state.currentReader->info().chain.size(), size_t{3});
  }

  // A snapshot whose parent is not found: the page offers to choose it, and
  // the chain is read with the choice.
  void aParentThatIsNotFoundIsChosen() {
    WizardState state;
    VhdInputDialog page(state);
    answer = MessageAnswer::Yes;
    int asked = 0;
    page.chooseFile = [&](QWidget*, const QString&) {
      // The first call picks the child. The second call, made after the "parent not found"
      // question is answered Yes, picks the parent.
      return ++asked == 1 ? fixture("chains/broken/mismatch/child.vdi") : fixture("chains/broken/mismatch/base.vdi");
    };
    page.browse();
    QCOMPARE(asked, 2);
    QCOMPARE(shown.size(), size_t{1});
    QCOMPARE(QString::fromStdString(shown[0]),
             QStringLiteral("The parent image 55a239d2-255d-58bd-be65-9f620c58f51b of child.vdi was not found: what it "
                            "holds reads as zeros.\nDo you want to choose the parent image?"));
    QVERIFY(text(page, VhdInputDialog::Chain).contains(QStringLiteral("base.vdi \u2190 child.vdi")));
    QVERIFY(text(page, VhdInputDialog::Chain).contains(QStringLiteral("read as its parent anyway")));
    // The parent picked by hand is kept in the state so the chain can be read with it.
    QCOMPARE(state.chosenParents, std::vector<std::string>{fixture("chains/broken/mismatch/base.vdi").toStdString()});
  }

  void theStandardScanListsTheVolumesAndLeadsToTheModes() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes = scanPage(first, "mbr.vdi", false);
    QVERIFY(volumes);
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    QCOMPARE(rowTexts(list), (QStringList{"0|FAT16|16   MB|2048", "1|HFS+|8   MB|282624", "2|FAT32|36   MB|38912",
                                           "3|extX|16   MB|114688", "4|NTFS|16   MB|149504", "5|FAT64|16   MB|184320"}));
    QCOMPARE(volumes->control<QLabel>(PopulateDriveDlg::Status)->text(),
             QStringLiteral("Select volume and click next button..."));
    // Next without a row says so.
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    QCOMPARE(shown.back(), std::string("please select a valid volume."));
    list->setCurrentItem(list->topLevelItem(4));
    // Selecting a row fills the start and end fields: 149504 to 182271 is 32768 sectors, the 16 MB
    // in the row.
    QCOMPARE(volumes->control<QLineEdit>(PopulateDriveDlg::StartEdit)->text(), QStringLiteral("149504"));
    QCOMPARE(volumes->control<QLineEdit>(PopulateDriveDlg::EndEdit)->text(), QStringLiteral("182271"));
    screenshot(*volumes, "PopulateDriveDlg");
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(mode);
    QCOMPARE(mode->volume.fileSystem, std::string("NTFS"));
    QCOMPARE(mode->volume.startSector, uint64_t{149504});
    screenshot(*mode, "ParceModeNtfsDlg");
  }

  // A disk whose partition table is gone lists nothing in a Standard scan,
  // and the page says where to go from there.
  void anEmptyStandardScanSaysWhatToDoNext() {
    WizardState state;
    VhdInputDialog first(state);
    // zeroed.vdi is the image whose partition table is gone.
    PopulateDriveDlg* volumes = scanPage(first, "zeroed.vdi", false);
    QVERIFY(volumes);
    QCOMPARE(volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList)->topLevelItemCount(), 0);
    QVERIFY(volumes->control<QLabel>(PopulateDriveDlg::Status)->text().contains(QStringLiteral("Advance Scan")));
    QVERIFY(volumes->control<QLabel>(PopulateDriveDlg::Status)->text().contains(QStringLiteral("Add Custom Volume")));
  }

  void theAdvancedScanFillsTheListAsItFinds() {
    WizardState state;
    VhdInputDialog first(state);
    // The same image under Advance Scan finds its volumes anyway, by scanning the disk.
    PopulateDriveDlg* volumes = scanPage(first, "zeroed.vdi", true);
    QVERIFY(volumes);
    QTRY_VERIFY_WITH_TIMEOUT(!shown.empty(), 20000);
    QCOMPARE(shown, std::vector<std::string>{"populated partitions...."});
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    // Newest first.
    QCOMPARE(rowTexts(list), (QStringList{"5|HFS+|8  MB|282624", "4|FAT64|16  MB|184320", "3|NTFS|15   MB|149504",
                                           "2|extX|16  MB|114688", "1|FAT32|36  MB|38912", "0|FAT16|16  MB|2048"}));
    QVERIFY(volumes->control<QPushButton>(PopulateDriveDlg::Next)->isEnabled());

    // A custom volume: start 2048, end 206847, treated as FAT32.
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::AddCustomVolume), Qt::LeftButton);
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("CUSTOM "));
    QVERIFY(volumes->control<QCheckBox>(PopulateDriveDlg::CustomSettings)->isChecked());
    volumes->control<QLineEdit>(PopulateDriveDlg::StartEdit)->setText(QStringLiteral("2048"));
    volumes->control<QLineEdit>(PopulateDriveDlg::EndEdit)->setText(QStringLiteral("206847"));
    auto* treat = volumes->control<QComboBox>(PopulateDriveDlg::TreatAs);
    treat->setCurrentIndex(treat->findText(QStringLiteral("FAT32")));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(mode);
    // The treat-as choice sets the file system, written in lower case. 2048 to 206847 is 204800
    // sectors, 104857600 bytes, shown as "100" MB.
    QCOMPARE(mode->volume.fileSystem, std::string("fat32"));
    QCOMPARE(mode->volume.sizeMbText, std::string("100"));
    QCOMPARE(mode->volume.startSector, uint64_t{2048});
  }

  void rawLeadsToTheRawPageAndFilterKeepsItsDesignedRule() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes = scanPage(first, "mbr.vdi", false);
    QVERIFY(volumes);
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    // Row 0 of mbr.vdi is the FAT16 volume at sector 2048, and the boot sector its first sector
    // holds is what the signature below carves.
    list->setCurrentItem(list->topLevelItem(0));
    volumes->control<QCheckBox>(PopulateDriveDlg::CustomSettings)->setChecked(true);
    auto* treat = volumes->control<QComboBox>(PopulateDriveDlg::TreatAs);
    treat->setCurrentIndex(treat->findText(QStringLiteral("RAW")));
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Next), Qt::LeftButton);
    auto* raw = nextPage<RawRecoveryDialog>(*volumes);
    QVERIFY(raw);
    QCOMPARE(raw->control<QLabel>(RawRecoveryDialog::Status)->text(),
             QStringLiteral("Please select parse button to scan the default file."));
    QVERIFY(raw->control<QCheckBox>(RawRecoveryDialog::LoadDefault)->isChecked());
    // The progress bar stays hidden until a parse runs.
    QVERIFY(!raw->control<QProgressBar>(RawRecoveryDialog::Progress)->isVisibleTo(raw));
    // A settings file of one record, the FAT16 boot sector's jump (fixed
    // 512 bytes), carves the volume's first sector: listed under its
    // category, saved when checked.
    QTemporaryDir dir;
    SignatureFields f;
    f.extension = "boot";
    f.start = "EB,3C,90";
    f.approximateSize = "512";
    f.category = "Boot sectors";
    const std::string settings = dir.filePath(QStringLiteral("mine.txt")).toStdString();
    // appendSignatureRecord returns this text when the record was written.
    QCOMPARE(appendSignatureRecord(settings, f), std::string("everything initialized well....."));
    raw->defaultSettingsPath = dir.filePath(QStringLiteral("missing.txt"));
    // The settings path is typed into the page's field, which is where Parse reads it from.
    raw->control<QLineEdit>(RawRecoveryDialog::PathEdit)->setText(QString::fromStdString(settings));
    QTest::mouseClick(raw->control<QPushButton>(RawRecoveryDialog::Parse), Qt::LeftButton);
    // The parse runs in the background; busy and working must both clear within 20 s.
    QVERIFY(QTest::qWaitFor([raw] { return !raw->busy() && !raw->working(); }, 20000));
    QCOMPARE(raw->control<QLabel>(RawRecoveryDialog::Status)->text(),
             QStringLiteral("Scanning processing done.Select save button to save the data"));
    CXHtmlTree* tree = raw->tree();
    const Item root = tree->model().firstItem();
    QCOMPARE(QString::fromStdString(tree->model().text(root)), QStringLiteral("RAW RECOVERY "));
    const auto categories = tree->model().children(root);
    QVERIFY(!categories.empty());
    QVERIFY(QString::fromStdString(tree->model().text(categories[0])).startsWith(QStringLiteral("Boot sectors (")));
    // Showing a category fills the list with its files; the carved boot sector is listed as "0
    // .boot".
    raw->showItemInList(categories[0]);
    QVERIFY(raw->list()->count() >= 1);
    QCOMPARE(raw->list()->item(0)->text(), QStringLiteral("0 .boot"));
    tree->model().setCheck(categories[0], true);
    // The folder dialog is a static hook shared by every RawRecoveryDialog, so it is set here and
    // not on the page.
    RawRecoveryDialog::folderChooser() = [&dir](QWidget*) { return dir.path(); };
    raw->save();
    // Saving writes each checked category into a subfolder of its name, and the carved file has
    // the record's fixed 512 bytes.
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("Boot sectors/0 .boot"))).size(), qint64{512});
    raw->back();
    // "Filter Entries" on a list of one volume empties it.
    volumes->volumes.resize(1);
    volumes->filterEntries();
    QCOMPARE(list->topLevelItemCount(), 0);
  }

  // The folders the file dialogs open in are kept between runs: an image's
  // folder, and an output folder as chosen.
  void chosenFoldersAreRemembered() {
    // Test mode keeps the standard locations apart from the user's own; the settings written here
    // are cleared again at the end.
    QStandardPaths::setTestModeEnabled(true);
    // true takes the folder of the file (/data/vms), while false stores the folder as given.
    rememberFolder("imageFolder", QStringLiteral("/data/vms/disk.vdi"), true);
    rememberFolder("outputFolder", QStringLiteral("/data/out"), false);
    rememberFolder("outputFolder", QString(), false);  // a cancelled dialog keeps the last one
    QCOMPARE(rememberedFolder("imageFolder"), QStringLiteral("/data/vms"));
    QCOMPARE(rememberedFolder("outputFolder"), QStringLiteral("/data/out"));
    // Clears the settings store named by the organisation and application names, so no remembered
    // folder reaches later runs.
    QSettings(QStringLiteral("Quillmarsh"), QStringLiteral("Quillmarsh")).clear();
    QStandardPaths::setTestModeEnabled(false);
  }

  // The signature editor: "..." starts a new file, each Save appends one
  // record of the fields as typed (or says why not), which the loader reads.
  void theSignatureEditorAppendsRecords() {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("signatures.txt"));
    RawSettingDlg editor(nullptr);
    QCOMPARE(editor.control<QToolButton>(RawSettingDlg::HelpBase)->toolTip(),
             QStringLiteral("Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before "
                            "extention(i.e .mp3)"));
    QCOMPARE(editor.control<QPushButton>(RawSettingDlg::Save)->toolTip(), QStringLiteral("Save"));
    std::vector<std::string> said;
    // Answers Ok and records the text; the editor's messages report both success and refusal.
    setMessageHandler([&said](const std::string& text, MessageIcon, MessageButtons) {
      said.push_back(text);
      return MessageAnswer::Ok;
    });
    // Saving before any file is chosen is refused with "Select valid file to save the entries.".
    editor.save();
    // The path dialog is a static hook shared by every RawSettingDlg.
    RawSettingDlg::pathChooser() = [&file](QWidget*) { return file; };
    QTest::mouseClick(editor.control<QPushButton>(RawSettingDlg::ChoosePath), Qt::LeftButton);
    editor.control<QLineEdit>(RawSettingDlg::Extension)->setText(QStringLiteral("png"));
    editor.control<QLineEdit>(RawSettingDlg::StartSignature)->setText(QStringLiteral("0x89,0x50,0x4E,0x47"));
    editor.control<QLineEdit>(RawSettingDlg::EndSignature)->setText(QStringLiteral("49,45,4E,44,AE,42,60,82"));
    editor.control<QLineEdit>(RawSettingDlg::Category)->setText(QStringLiteral("Pictures"));
    // The start signature is written with a "0x" prefix while the end signature is bare hex, and
    // the record is still saved.
    QTest::mouseClick(editor.control<QPushButton>(RawSettingDlg::Save), Qt::LeftButton);
    editor.control<QLineEdit>(RawSettingDlg::Extension)->clear();
    // Clearing only the extension is refused as "extention length is zero..", and nothing is
    // appended.
    QTest::mouseClick(editor.control<QPushButton>(RawSettingDlg::Save), Qt::LeftButton);
    editor.control<QLineEdit>(RawSettingDlg::Extension)->setText(QStringLiteral("gif"));
    editor.control<QLineEdit>(RawSettingDlg::StartSignature)->setText(QStringLiteral("47,49,46,38"));
    // The end signature field is left as typed for the PNG record, so the GIF record is saved with
    // it too.
    QTest::mouseClick(editor.control<QPushButton>(RawSettingDlg::Save), Qt::LeftButton);
    QCOMPARE(said, (std::vector<std::string>{"Select valid file to save the entries.", "everything initialized well.....",
                                             "extention length is zero..", "everything initialized well....."}));
    std::vector<SignatureRecord> records;
    std::string why;
    // The loader reads both appended records back from the file.
    QVERIFY(readSignatureFile(file.toStdString(), &records, &why));
    QCOMPARE(records.size(), size_t{2});
    QCOMPARE(records[1].recordIndex, uint8_t{1});
    // The eight comma-separated bytes typed as the end signature become eight entries.
    QCOMPARE(records[0].end.size(), size_t{8});
  }

  void aFullDiskIsRefusedAndTheStatusSaysSo() {
    QTemporaryDir out;
    const QString small = out.filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    // Mounting needs privileges the test may not have, so the case is skipped when mount fails.
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=1m"), QStringLiteral("tmpfs"), small}) != 0)
      QSKIP("cannot mount a small tmpfs here");
    WizardState state;
    VhdInputDialog first(state);
    // The export of fixed.vdi, a 9 MB image, cannot fit on the 1 MB tmpfs.
    DriveParsingModes* modes = exportPage(first, "fixed.vdi", small);
    QVERIFY(modes);
    modes->saveImage();
    QTRY_VERIFY_WITH_TIMEOUT(!modes->exporting(), 20000);
    // Checked before umount, because after it the folder shows the empty directory beneath,
    // whatever was written.
    const bool leftover = QFile::exists(small + QStringLiteral("/fixed.vdi.img"));
    QProcess::execute(QStringLiteral("umount"), {small});
    QCOMPARE(shown.back(), std::string("Insufficient Disk Space in saving Location"));
    QCOMPARE(modes->control<QLabel>(DriveParsingModes::Status)->text(),
             QStringLiteral("Insufficient Disk Space in saving Location"));
    // The partial output is removed after the failure.
    QVERIFY(!leftover);
    QVERIFY(modes->control<QPushButton>(DriveParsingModes::Back)->isEnabled());
  }

  void backDuringTheAdvancedScanStopsItWithoutHanging() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes = scanPage(first, "zeroed.vdi", true);
    QVERIFY(volumes);
    // Stop is clicked while the advanced scan is still running, and Back then has to be enabled.
    QTest::mouseClick(volumes->control<QPushButton>(PopulateDriveDlg::Stop), Qt::LeftButton);
    QVERIFY(volumes->control<QPushButton>(PopulateDriveDlg::Back)->isEnabled());
    // Back has to return with the scan no longer running and the modes page showing again.
    volumes->back();
    QVERIFY(!volumes->scanning());
    QVERIFY(nextPage<DriveParsingModes>(first)->isVisible());
    // The stopped scan never reports that it finished.
    QVERIFY(std::find(shown.begin(), shown.end(), "populated partitions....") == shown.end());
  }

  void rowsKeepTheirRecordsWhenCustomVolumesAreAdded() {
    WizardState state;
    VhdInputDialog first(state);
    PopulateDriveDlg* volumes = scanPage(first, "mbr.vdi", false);
    QVERIFY(volumes);
    // Twenty custom rows plus the six scanned volumes make the 26 rows checked below.
    for (int i = 0; i < 20; ++i) volumes->addCustomVolume();  // the list of records grows and moves
    auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
    QCOMPARE(list->topLevelItemCount(), 26);
    // Custom settings are unticked so Next uses the row's own record and not the custom fields.
    volumes->control<QCheckBox>(PopulateDriveDlg::CustomSettings)->setChecked(false);
    list->setCurrentItem(list->topLevelItem(2));
    volumes->next();
    auto* mode = nextPage<ParceModeNtfsDlg>(*volumes);
    QVERIFY(mode);
    QCOMPARE(mode->volume.fileSystem, std::string("FAT32"));
    QCOMPARE(mode->volume.startSector, uint64_t{38912});
  }

  void theModesFollowTheFileSystem() {
    const struct {
      const char* fs;
      bool advanced, deep;
    } cases[] = {{"FAT32", true, false}, {"extX", false, false}, {"HFS+", false, true}, {"NTFS", true, true},
                 {"FAT64", true, false}};
    for (const auto& c : cases) {
      WizardState state;
      VolumeEntry v;
      v.fileSystem = c.fs;
      ParceModeNtfsDlg page(state, nullptr, v);
      page.show();
      QVERIFY(page.control<QRadioButton>(ParceModeNtfsDlg::Standard)->isVisible());
      QCOMPARE(page.control<QRadioButton>(ParceModeNtfsDlg::Advanced)->isVisible(), c.advanced);
      QCOMPARE(page.control<QRadioButton>(ParceModeNtfsDlg::Deep)->isVisible(), c.deep);
      // Only file systems that offer Advanced go on to check its count field and the formatted
      // box.
      if (!c.advanced) continue;
      page.control<QRadioButton>(ParceModeNtfsDlg::Advanced)->click();
      // Choosing Advanced shows the count field, filled in with 3.
      QCOMPARE(page.control<QLineEdit>(ParceModeNtfsDlg::CountEdit)->text(), QStringLiteral("3"));
      QVERIFY(page.control<QLineEdit>(ParceModeNtfsDlg::CountEdit)->isVisible());
      const bool fat = QString::fromLatin1(c.fs).startsWith(QStringLiteral("FAT"));
      // The "drive formatted" box appears only for file systems whose name starts with FAT.
      QCOMPARE(page.control<QCheckBox>(ParceModeNtfsDlg::DriveFormatted)->isVisible(), fat);
      if (fat) {
        page.control<QCheckBox>(ParceModeNtfsDlg::DriveFormatted)->setChecked(true);
        QVERIFY(state.driveFormatted);
        // Going back to Standard clears the formatted flag in the shared state, even though the
        // box was ticked.
        page.control<QRadioButton>(ParceModeNtfsDlg::Standard)->click();
        QVERIFY(!state.driveFormatted);
      }
    }
  }
};

// QTEST_MAIN creates the QApplication and runs the private slots in order, calling init before
// each; the moc include is needed because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(PagesTest)
#include "pages_test.moc"
