// The wizard's pages, driven through their controls found by id.
#include <QDir>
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
#include "pages/GuiMessages.h"
#include "pages/VhdInputDialog.h"

using namespace qm;
using namespace qm::gui;

namespace {

QString fixture(const char* name) { return QStringLiteral(QM_FIXTURE_DIR "/") + QString::fromLatin1(name); }

}  // namespace

class PagesTest : public QObject {
  Q_OBJECT

  std::vector<std::string> shown;
  MessageAnswer answer = MessageAnswer::No;
  int processEnds = 0;

  QString text(WizardPage& page, int id) { return page.control<QLabel>(id)->text(); }

 private slots:
  void init() {
    shown.clear();
    answer = MessageAnswer::No;
    processEnds = 0;
    setMessageHandler([this](const std::string& t, MessageIcon, MessageButtons) {
      shown.push_back(t);
      return answer;
    });
    setEndProcess([this] { ++processEnds; });
  }

  void aSecondInstanceSaysSoAndShowsNoPage() {
    qputenv("TMPDIR", QDir::tempPath().toUtf8());
    SingleInstance first(kInstanceGuardName);
    QVERIFY(!first.alreadyRunning());
    CVantrelApp app;
    QCOMPARE(app.initInstance(), 0);
    QCOMPARE(shown, std::vector<std::string>{"Another instance of application is already running"});
  }

  void theDynamicDiskHeaderIsShownAsDesigned() {
    // An 8 GiB VDI version 1.1 with the legacy geometry 16383/16/63.
    std::vector<uint8_t> h(512 + 8192 * 4, 0xFF);
    std::fill(h.begin(), h.begin() + 512, 0);
    putLe32(h.data() + 64, 0xBEDA107F);
    putLe32(h.data() + 68, 0x00010001);
    putLe32(h.data() + 72, 400);
    putLe32(h.data() + 76, 1);
    putLe32(h.data() + 340, 512);
    putLe32(h.data() + 344, 512 + 8192 * 4);
    putLe32(h.data() + 348, 16383);
    putLe32(h.data() + 352, 16);
    putLe32(h.data() + 356, 63);
    putLe64(h.data() + 368, uint64_t{8} << 30);
    putLe32(h.data() + 376, 1 << 20);
    putLe32(h.data() + 384, 8192);
    const QString path = QDir::temp().filePath(QStringLiteral("quillmarsh-8g.VDI"));
    std::ofstream(path.toStdString(), std::ios::binary).write(reinterpret_cast<const char*>(h.data()), static_cast<long>(h.size()));

    WizardState state;
    VhdInputDialog page(state);
    QString askedFilter;
    page.chooseFile = [&](QWidget*, const QString& filter) {
      askedFilter = filter;
      return path;
    };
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
    QVERIFY(!state.currentReader);  // the page holds a reader only while it shows the header
    QVERIFY(shown.empty());
    QFile::remove(path);
  }

  void aDynamicDiskWithoutTheVdiEndingSaysSo() {
    WizardState state;
    VhdInputDialog page(state);
    page.chooseFile = [](QWidget*, const QString&) { return fixture("disk.raw"); };
    page.browse();
    QCOMPARE(shown.front(), std::string("not a vdi file"));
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
    page.chooseFile = [](QWidget*, const QString&) { return QString(); };
    page.browse();
    QVERIFY(!page.control<QPushButton>(VhdInputDialog::Next)->isEnabled());
    QVERIFY(page.imagePath.isEmpty());
  }

  void enterAndEscapeDoNothing() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&page, Qt::Key(key));
    QVERIFY(page.isVisible());
    QVERIFY(shown.empty());
    QCOMPARE(processEnds, 0);
  }

  void closingAsksAndNoLeavesEverything() {
    WizardState state;
    VhdInputDialog page(state);
    page.show();
    answer = MessageAnswer::No;
    page.close();
    QCOMPARE(shown, std::vector<std::string>{"Do you want to Close Application ?"});
    QCOMPARE(processEnds, 0);
    QVERIFY(page.isVisible());
    answer = MessageAnswer::Yes;
    page.close();
    QCOMPARE(processEnds, 1);
  }

  void pagesLookTheSame() {
    WizardState state;
    VhdInputDialog page(state);
    QCOMPARE(page.windowTitle(), QStringLiteral("Quillmarsh"));
    QVERIFY(page.control<QWidget>(VhdInputDialog::Help));
    page.chooseFile = [](QWidget*, const QString&) { return fixture("dynamic.vdi"); };
    page.browse();
    page.show();
    QDir().mkpath(QStringLiteral(QM_SCREENSHOT_DIR));
    QVERIFY(page.grab().save(QStringLiteral(QM_SCREENSHOT_DIR "/VhdInputDialog.png")));
  }
};

QTEST_MAIN(PagesTest)
#include "pages_test.moc"
