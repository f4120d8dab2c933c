// What every wizard page shares: the window title "Quillmarsh", the banner,
// the Help menu button at the bottom left, Back and Next at the bottom right,
// the status line, the close confirmation, and Enter and Escape doing
// nothing. Controls carry their numeric ids as objectName.
#pragma once

#include <QDialog>

#include <initializer_list>

#include "app/WizardState.h"

class QLabel;
class QShowEvent;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace qm::gui {

class WizardPage : public QDialog {
  Q_OBJECT

 public:
  WizardPage(WizardState& state, QWidget* parent);

  // The page's controls by id.
  template <typename T>
  T* control(int id) const {
    return findChild<T*>(QString::number(id));
  }

  WizardState& state;

 protected:
  // Builds the bottom row: Help (helpId) at the left, Back and Next at the
  // right with their ids (0: no such button).
  void addNavigation(int helpId, int backId, int nextId, int statusId);
  // A progress bar with a Stop button beside it, under the page's controls.
  void addProgressRow(int progressId, int stopId, QProgressBar** bar, QPushButton** stop);
  // The order of the keyboard focus through these widgets.
  void setTabChain(std::initializer_list<QWidget*> widgets);
  QWidget* helpButton = nullptr;
  // Where a page puts its own controls.
  QVBoxLayout* contentLayout() const { return content; }
  QPushButton* backButton = nullptr;
  QPushButton* nextButton = nullptr;
  QLabel* statusLine = nullptr;

  // The page's designed size, which is also its smallest.
  void setPageSize(QSize size);

  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  // Called after the user confirmed closing, before the process ends.
  virtual void beforeClosing() {}

 private:
  void showHelpMenu(QToolButton* button);
  QVBoxLayout* content = nullptr;
  QVBoxLayout* outer = nullptr;
};

// Shows the page to, where the page from is (its place and, as far as to
// allows, its size), then hides from: the next page, or the one before when
// going back.
void switchPage(QWidget* from, QWidget* to);

// Opens the file at path in the desktop's program for it, through xdg-open
// where there is one, else Qt's own choice. When nothing opens it (xdg-open
// fails or ends with an error, or Qt finds no program), a message names the
// file's place.
void openInDesktop(const std::string& path);

// Width and height of a page in pixels: 513 x 300 dialog units.
constexpr int kPageWidth = 770;
constexpr int kPageHeight = 488;

}  // namespace qm::gui
