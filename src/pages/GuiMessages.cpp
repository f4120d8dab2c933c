#include "pages/GuiMessages.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "common/Messages.h"

namespace qm::gui {
namespace {

EndProcess& endHandler() {
  static EndProcess handler;
  return handler;
}

// Pages in the order they were last shown, the latest at the back.
std::vector<QPointer<QWidget>>& shownPages() {
  static std::vector<QPointer<QWidget>> pages;
  return pages;
}

// A box centred over its page. Qt's own placement allows for a window frame
// it guesses (10 by 40 pixels where no window manager tells one), which puts
// the box off the page's centre.
class PageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

  // At least as wide as its title in a window manager's title bar, with
  // room beside it for the bar's buttons and margins. Qt fixes a box's size
  // by its layout, with only 50 pixels beyond the title, so that a short
  // text's box has its title cut ("Q…sh"): a spacer in the layout widens it.
  void leaveRoomForTitle() {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    if (!grid) return;
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int least = QFontMetrics(font).horizontalAdvance(windowTitle()) + 200;
    grid->addItem(new QSpacerItem(least, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);  // sizes the box
    QWidget* page = parentWidget() ? parentWidget()->window() : nullptr;
    if (event->spontaneous() || !page) return;
    QRect place = geometry();
    place.moveCenter(page->geometry().center());
    setGeometry(keptOnScreen(place, page->screen()));
  }
};

MessageAnswer showBox(const std::string& text, MessageIcon icon, MessageButtons buttons) {
  QMessageBox::Icon qicon = icon == MessageIcon::None       ? QMessageBox::NoIcon
                            : icon == MessageIcon::Question ? QMessageBox::Question
                            : icon == MessageIcon::Warning ? QMessageBox::Warning
                            : icon == MessageIcon::Error   ? QMessageBox::Critical
                                                           : QMessageBox::Information;
  // A box without a visible owner would be a top-level window of its own,
  // centred on the screen; the page keeps it in front of itself.
  PageBox box(qicon, QStringLiteral("Quillmarsh"), QString::fromStdString(text),
                  buttons == MessageButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  messageOwner());
  box.setWindowModality(Qt::ApplicationModal);
  box.leaveRoomForTitle();
  const int result = box.exec();
  if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
  return result == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

}  // namespace

QRect keptOnScreen(QRect place, const QScreen* screen) {
  if (!screen) return place;
  const QRect room = screen->availableGeometry();
  if (place.right() > room.right()) place.moveRight(room.right());
  if (place.bottom() > room.bottom()) place.moveBottom(room.bottom());
  if (place.left() < room.left()) place.moveLeft(room.left());
  if (place.top() < room.top()) place.moveTop(room.top());
  return place;
}

void notePageShown(QWidget* page) {
  auto& pages = shownPages();
  pages.erase(std::remove_if(pages.begin(), pages.end(),
                             [page](const QPointer<QWidget>& p) { return p.isNull() || p == page; }),
              pages.end());
  if (page) pages.emplace_back(page);
}

QWidget* messageOwner() {
  const auto& pages = shownPages();
  for (auto it = pages.rbegin(); it != pages.rend(); ++it)
    if (*it && (*it)->isVisible()) return *it;
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) return modal;
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
  return nullptr;
}

void installGuiMessageHandler() {
  setMessageHandler([](const std::string& text, MessageIcon icon, MessageButtons buttons) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return showBox(text, icon, buttons);
    MessageAnswer answer = MessageAnswer::No;
    QMetaObject::invokeMethod(
        app, [&] { answer = showBox(text, icon, buttons); }, Qt::BlockingQueuedConnection);
    return answer;
  });
}

EndProcess setEndProcess(EndProcess handler) { return std::exchange(endHandler(), std::move(handler)); }

void endProcess() {
  if (endHandler()) {
    endHandler()();
    return;
  }
  std::exit(0);
}

}  // namespace qm::gui
