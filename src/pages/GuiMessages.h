// Message boxes and the end of the process, as the wizard shows and does them.
#pragma once

#include <functional>

namespace qm::gui {

// Routes messageBox() to QMessageBox dialogs titled "Quillmarsh"; from a
// worker thread the box is shown on the user-interface thread.
void installGuiMessageHandler();

// Ends the process with exit code 0 (the close confirmation's Yes). Tests
// replace it.
using EndProcess = std::function<void()>;
EndProcess setEndProcess(EndProcess handler);
void endProcess();

}  // namespace qm::gui
