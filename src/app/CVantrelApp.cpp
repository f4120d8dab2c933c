#include "app/CVantrelApp.h"

#include <QApplication>

#include "app/SingleInstance.h"
#include "common/Messages.h"
#include "pages/GuiMessages.h"
#include "pages/VhdInputDialog.h"

namespace qm::gui {

CVantrelApp& theApp() {
  static CVantrelApp app;
  return app;
}

int CVantrelApp::initInstance() {
  if (!instanceGuard) instanceGuard = std::make_unique<SingleInstance>(kInstanceGuardName);
  state.initInstance();
  if (instanceGuard->alreadyRunning()) {
    messageBox("Another instance of application is already running");
    return 0;
  }
  state.driveFormatted = false;
  state.searchPattern.clear();
  // The first page is the main window. Each Next hides the page it leaves,
  // so the pages run in the application's loop rather than a modal one; the
  // close confirmation ends the process.
  // Only the close question ends the program: closing a box or a page that
  // happens to be the last window shown must not begin to quit.
  QApplication::setQuitOnLastWindowClosed(false);
  VhdInputDialog first(state);
  first.show();
  QApplication::exec();
  return 0;
}

}  // namespace qm::gui
