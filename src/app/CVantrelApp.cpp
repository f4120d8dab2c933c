#include "app/CVantrelApp.h"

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
  VhdInputDialog first(state);
  first.exec();
  return 0;
}

}  // namespace qm::gui
