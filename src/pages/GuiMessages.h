// Message boxes and the end of the process, as the wizard shows and does them.
#pragma once

#include <functional>

class QRect;
class QScreen;
class QWidget;

namespace qm::gui {

// Routes messageBox() to QMessageBox dialogs titled "Quillmarsh", modal and
// centred over the page that raised them (messageOwner()); from a worker
// thread the box is shown on the user-interface thread, over the page.
void installGuiMessageHandler();

// Pages tell when they are shown; the visible one shown last owns the
// message boxes, also those of its workers.
void notePageShown(QWidget* page);
// The page a box is shown over: the visible page shown last, else the
// active modal window or the active window when visible; null when there is
// none. Only on the user-interface thread.
QWidget* messageOwner();

// place moved as little as needed to lie on screen's available area.
QRect keptOnScreen(QRect place, const QScreen* screen);

// Ends the process with exit code 0 (the close confirmation's Yes). Tests
// replace it.
using EndProcess = std::function<void()>;
EndProcess setEndProcess(EndProcess handler);
void endProcess();

}  // namespace qm::gui
