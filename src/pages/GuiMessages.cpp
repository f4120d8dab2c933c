#include "pages/GuiMessages.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include <cstdlib>
#include <utility>

#include "common/Messages.h"

namespace qm::gui {
namespace {

EndProcess& endHandler() {
  static EndProcess handler;
  return handler;
}

MessageAnswer showBox(const std::string& text, MessageIcon icon, MessageButtons buttons) {
  QMessageBox::Icon qicon = icon == MessageIcon::None       ? QMessageBox::NoIcon
                            : icon == MessageIcon::Question ? QMessageBox::Question
                            : icon == MessageIcon::Warning ? QMessageBox::Warning
                            : icon == MessageIcon::Error   ? QMessageBox::Critical
                                                           : QMessageBox::Information;
  QMessageBox box(qicon, QStringLiteral("Quillmarsh"), QString::fromStdString(text),
                  buttons == MessageButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  QApplication::activeWindow());
  const int result = box.exec();
  if (buttons == MessageButtons::Ok) return MessageAnswer::Ok;
  return result == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
}

}  // namespace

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
