#include <QApplication>

#include "app/CVantrelApp.h"
#include "pages/GuiMessages.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  qm::gui::installGuiMessageHandler();
  return qm::gui::theApp().initInstance();
}
