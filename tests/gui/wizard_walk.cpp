// Walks the wizard as a new user does, under a real X server without a
// window manager (run it through tests/gui/run-under-xvfb): the program's own
// start-up, its real message boxes, and mouse clicks that go through the X
// server (xdotool) at the places where the buttons are on the screen. Nothing
// is focused or activated first: the user clicks OK straight away.
//
// image page -> parsing modes (Advance Scan) -> volume list, whose scan ends
// with "populated partitions...." -> recovery mode (Standard) -> volume scan
// page to "Scanning processing done...", then the whole volume saved to
// "work done". After every box the program must go
// on with its page shown; it may end only after Yes to "Do you want to Close
// Application ?" (No keeps it running).
//
// Exit code 0: the walk passed and the program ended after that Yes.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/CVantrelApp.h"
#include "pages/DriveParsingModes.h"
#include "pages/GuiMessages.h"
#include "pages/ParceModeNtfsDlg.h"
#include "pages/PopulateDriveDlg.h"
#include "pages/CXHtmlTree.h"
#include "pages/VhdInputDialog.h"
#include "pages/VolumeScanDlg.h"

using namespace qm::gui;

namespace {

// Every step must be reached within this time; the whole walk takes seconds.
constexpr int kStepTimeoutMs = 60000;
constexpr int kPollMs = 20;
// Ticks to watch after a box closed for a window that should not come.
constexpr int kSettleTicks = 10;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

void note(const std::string& what) {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  std::fprintf(stderr, "  %6.2f s  %s\n", static_cast<double>(clock.elapsed()) / 1000.0, what.c_str());
  std::fflush(stderr);
}

// A left click at the widget's centre, through the X server. (No --sync:
// it waits for a move that does not come when the pointer is there already;
// the server handles the move before the click anyway.)
void click(QWidget* widget, QPoint at = QPoint(-1, -1)) {
  if (!widget || !widget->isVisible()) fail("a widget to click is not shown");
  if (at.x() < 0) at = widget->rect().center();
  const QPoint global = widget->mapToGlobal(at);
  const int rc = QProcess::execute(QStringLiteral("xdotool"),
                                   {QStringLiteral("mousemove"), QString::number(global.x()),
                                    QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")});
  if (rc != 0) fail("xdotool could not click");
}

// Shown on the X server, so that a click reaches it and not what is under it.
bool exposed(QWidget* w) { return w && w->windowHandle() && w->windowHandle()->isExposed(); }

template <typename T>
T* visible() {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* page = qobject_cast<T*>(w); page && page->isVisible() && page->isWindow() && exposed(page)) return page;
  return nullptr;
}

QMessageBox* openBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

std::string text_of(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

QString boxText(QMessageBox* box) { return box ? box->text() : QString(); }

// The steps of the walk; each waits for its condition, then acts once.
struct Step {
  std::string name;
  std::function<bool()> ready;
  std::function<void()> act;
};

class Walk : public QObject {
 public:
  explicit Walk(QString image) : imagePath(std::move(image)) {
    connect(qApp, &QGuiApplication::lastWindowClosed, this,
            [] { fail("Qt saw the last window closed: the program would begin to quit"); });
    connect(&ticker, &QTimer::timeout, this, [this] { tick(); });
    ticker.start(kPollMs);
    build();
  }

  bool closeAnsweredYes = false;
  std::string current = "start-up";

 private:
  void tick() {
    if (settle > 0) {
      // After a box: nothing else may come up, and the page stays.
      if (QMessageBox* box = openBox())
        fail("after \"" + lastBox + "\" another box came up: \"" + boxText(box).toStdString() + "\"");
      if (!owner || !owner->isVisible()) fail("after \"" + lastBox + "\" its page is gone");
      if (--settle > 0) return;
    }
    if (next >= steps.size()) return;
    Step& step = steps[next];
    current = step.name;
    if (!step.ready()) {
      if (waited.elapsed() > kStepTimeoutMs) fail("timed out waiting for: " + step.name);
      return;
    }
    note(step.name);
    ++next;
    waited.restart();
    step.act();
  }

  // Waits for a box with this text over page, checks where it is and what
  // the page shows, and clicks its button.
  // A text ending in "..." stands for every text that begins with the rest.
  static bool matches(const QString& shown, const QString& text) {
    if (text.endsWith(QStringLiteral("...")) && !text.endsWith(QStringLiteral("....")))
      return shown.startsWith(text.chopped(3));
    return shown == text;
  }

  void answer(const QString& text, QMessageBox::StandardButton button, std::function<QWidget*()> page,
              std::function<void(QWidget*)> check = {}, bool lastBox_ = true) {
    steps.push_back({"the box \"" + text.toStdString() + "\"",
                     [text] {
                       QMessageBox* box = openBox();
                       if (box && box == clickedBox) return false;  // the box before, closing
                       if (box && !matches(box->text(), text))
                         fail("unexpected box \"" + box->text().toStdString() + "\" while waiting for \"" +
                              text.toStdString() + "\"");
                       return box != nullptr && exposed(box);
                     },
                     [this, text, button, page, check] {
                       QMessageBox* box = openBox();
                       QWidget* over = page();
                       if (!over || !over->isVisible()) fail("the page under the box is not shown");
                       if (box->parentWidget() != over) fail("the box does not belong to its page");
                       if (!box->isModal()) fail("the box is not modal");
                       // Centred over the page, unless the screen's edge moved it.
                       const QRect screen = box->screen()->availableGeometry();
                       const QPoint offset = box->geometry().center() - over->geometry().center();
                       if (screen.contains(over->geometry()) && offset.manhattanLength() > 8)
                         fail("the box is not centred over its page: box " + text_of(box->geometry()) + ", page " +
                              text_of(over->geometry()));
                       if (check) check(over);
                       lastBox = text.toStdString();
                       owner = over;
                       clickedBox = box;
                       click(box->button(button));
                     }});
    // A question that starts work is followed by the box of its end.
    if (lastBox_)
      steps.push_back({"the box \"" + text.toStdString() + "\" closed", [] { return openBox() == nullptr; },
                       [this] { settle = kSettleTicks; }});
  }

  // The next page of type T appears where the page before it was.
  template <typename T>
  void arrive(T** page) {
    steps.push_back({std::string("the next page ") + T::staticMetaObject.className(),
                     [page] { return (*page = visible<T>()) != nullptr; },
                     [this, page] {
                       // Where the page before it was, moved only as far as
                       // needed to stay on the screen.
                       const QRect now = (*page)->geometry();
                       const QRect room = (*page)->screen()->availableGeometry();
                       if (!room.contains(now)) fail("a page is not wholly on the screen: " + text_of(now));
                       if (previousTopLeft) {
                         QRect expected(*previousTopLeft, now.size());
                         if (expected.right() > room.right()) expected.moveRight(room.right());
                         if (expected.bottom() > room.bottom()) expected.moveBottom(room.bottom());
                         if (now.topLeft() != expected.topLeft())
                           fail(std::string((*page)->metaObject()->className()) + " did not open where the page " +
                                "before it was: " + text_of(now) + ", expected at " + text_of(expected));
                       }
                       previousTopLeft = (*page)->geometry().topLeft();
                     }});
  }

  void build() {
    arrive(&first);
    steps.push_back({"choose the sample image", [] { return true; },
                     [this] {
                       first->chooseFile = [this](QWidget*, const QString&) { return imagePath; };
                       click(first->control<QPushButton>(VhdInputDialog::Browse));
                     }});
    steps.push_back({"Next on the image page",
                     [this] { return first->control<QPushButton>(VhdInputDialog::Next)->isEnabled(); },
                     [this] { click(first->control<QPushButton>(VhdInputDialog::Next)); }});
    arrive(&modes);
    steps.push_back({"Advance Scan", [] { return true; },
                     [this] { click(modes->control<QRadioButton>(DriveParsingModes::AdvanceScan)); }});
    steps.push_back({"Next on the parsing modes page",
                     [this] { return modes->control<QRadioButton>(DriveParsingModes::AdvanceScan)->isChecked(); },
                     [this] { click(modes->control<QPushButton>(DriveParsingModes::Next)); }});
    arrive(&volumes);
    answer(QStringLiteral("populated partitions...."), QMessageBox::Ok, [this] { return volumes; });
    steps.push_back({"choose the NTFS volume",
                     [this] { return volumes->control<QPushButton>(PopulateDriveDlg::Next)->isEnabled(); },
                     [this] {
                       auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
                       for (int i = 0; i < list->topLevelItemCount(); ++i) {
                         QTreeWidgetItem* row = list->topLevelItem(i);
                         if (row->text(1).trimmed().compare(QStringLiteral("NTFS"), Qt::CaseInsensitive) != 0) continue;
                         list->scrollToItem(row);
                         click(list->viewport(), list->visualItemRect(row).center());
                         return;
                       }
                       fail("the volume list has no NTFS volume");
                     }});
    steps.push_back({"Next on the volume list",
                     [this] {
                       auto* list = volumes->control<QTreeWidget>(PopulateDriveDlg::VolumeList);
                       return !list->selectedItems().isEmpty();
                     },
                     [this] { click(volumes->control<QPushButton>(PopulateDriveDlg::Next)); }});
    arrive(&mode);
    steps.push_back({"Next on the recovery mode page (Standard)", [] { return true; },
                     [this] { click(mode->control<QPushButton>(ParceModeNtfsDlg::Next)); }});
    arrive(&scan);
    const QString done = QStringLiteral("Scanning processing done.Select save button to save the data.");
    answer(done, QMessageBox::Ok, [this] { return scan; }, [done](QWidget* page) {
      auto* status = page->findChild<QLabel*>(QString::number(VolumeScanDlg::Status));
      auto* bar = page->findChild<QProgressBar*>(QString::number(VolumeScanDlg::Progress));
      if (status->text() != done) fail("the status shows \"" + status->text().toStdString() + "\" under the box");
      if (bar->value() != bar->maximum()) fail("the progress is not at its end under the box");
    });
    // The whole volume saved: the root chosen, Save, Yes to the count.
    steps.push_back({"choose the root folder", [] { return true; },
                     [this] {
                       VolumeScanDlg::folderChooser() = [this](QWidget*, const QString&) { return outputFolder; };
                       CXHtmlTree* tree = scan->tree();
                       click(tree->viewport(), tree->labelRect(tree->model().firstItem()).center());
                     }});
    steps.push_back({"Save",
                     [this] { return scan->tree()->selectedItem() == scan->tree()->model().firstItem(); },
                     [this] { click(scan->findChild<QPushButton*>(QString::number(VolumeScanDlg::Save))); }});
    answer(QStringLiteral("number of files found inside this folder = ..."), QMessageBox::Yes, [this] { return scan; },
           {}, false);
    answer(QStringLiteral("work done"), QMessageBox::Ok, [this] { return scan; }, [](QWidget* page) {
      auto* status = page->findChild<QLabel*>(QString::number(VolumeScanDlg::Status));
      auto* bar = page->findChild<QProgressBar*>(QString::number(VolumeScanDlg::Progress));
      if (status->text() != QStringLiteral("work done"))
        fail("the status shows \"" + status->text().toStdString() + "\" under the box");
      if (bar->value() != bar->maximum()) fail("the progress is not at its end under the box");
    });
    // The close question: No keeps the program, Yes ends it.
    // The close box runs its own loop: it is opened after this step, as a
    // window system's close would open it.
    const auto closeLater = [this] { QTimer::singleShot(0, scan, [this] { scan->close(); }); };
    steps.push_back({"close the volume scan page", [] { return true; }, closeLater});
    answer(QStringLiteral("Do you want to Close Application ?"), QMessageBox::No, [this] { return scan; });
    steps.push_back({"close the volume scan page again", [] { return true; }, closeLater});
    steps.push_back({"the close question again",
                     [] { return exposed(openBox()); },
                     [this] {
                       QMessageBox* box = openBox();
                       if (box->text() != QStringLiteral("Do you want to Close Application ?"))
                         fail("unexpected box \"" + box->text().toStdString() + "\"");
                       closeAnsweredYes = true;
                       click(box->button(QMessageBox::Yes));
                     }});
  }

  QString imagePath;
 public:
  QString outputFolder;

 private:
  QTimer ticker;
  QElapsedTimer waited = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  std::vector<Step> steps;
  size_t next = 0;
  int settle = 0;
  std::string lastBox;
  QPointer<QWidget> owner;
  static inline QPointer<QMessageBox> clickedBox;
  std::optional<QPoint> previousTopLeft;
  VhdInputDialog* first = nullptr;
  DriveParsingModes* modes = nullptr;
  PopulateDriveDlg* volumes = nullptr;
  ParceModeNtfsDlg* mode = nullptr;
  VolumeScanDlg* scan = nullptr;
};

Walk* theWalk = nullptr;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  // The single-instance lock of this run, apart from any other.
  const QString lockDir = QDir::temp().filePath(QStringLiteral("quillmarsh-walk-%1").arg(getpid()));
  QDir().mkpath(lockDir);
  qputenv("TMPDIR", lockDir.toUtf8());

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) fail("this walk needs the xcb platform (an X server)");
  installGuiMessageHandler();
  setEndProcess([] {
    if (!theWalk || !theWalk->closeAnsweredYes) fail("the program ended without Yes to the close question");
    std::fprintf(stderr, "PASS: the program ended after Yes to the close question\n");
    std::fflush(stderr);
    QDir(QString::fromLocal8Bit(qgetenv("TMPDIR"))).removeRecursively();
    std::_Exit(0);
  });
  Walk walk(QString::fromLocal8Bit(argv[1]));
  walk.outputFolder = lockDir + QStringLiteral("/saved");
  QDir().mkpath(walk.outputFolder);
  theWalk = &walk;
  theApp().initInstance();
  fail("the program's loop ended by itself (at: " + walk.current + ")");
}
