// The application object: start-up, the single-instance guard and the
// shared wizard state.
#pragma once

#include <memory>

#include "app/SingleInstance.h"
#include "app/WizardState.h"

namespace qm::gui {

class CVantrelApp {
 public:
  // The shared state of the pages, workers and parsers.
  WizardState state;
  // Held from start-up to the end of the process.
  std::unique_ptr<SingleInstance> instanceGuard;

  // Start-up: the instance check, then the image selection page as the main
  // window, until the application's loop ends. Returns the process's exit code.
  int initInstance();
};

// The one application object.
CVantrelApp& theApp();

}  // namespace qm::gui
