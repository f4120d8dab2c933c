#include "pages/WizardPage.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QShowEvent>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/DataFiles.h"
#include "common/Messages.h"
#include "pages/GuiMessages.h"

namespace qm::gui {

WizardPage::WizardPage(WizardState& state_, QWidget* parent) : QDialog(parent), state(state_) {
  setWindowTitle(QStringLiteral("Quillmarsh"));
  setPageSize(QSize(kPageWidth, kPageHeight));
  outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 8);
  auto* banner = new QLabel(QStringLiteral("  Quillmarsh — data recovery from virtual machine disks"), this);
  banner->setObjectName(QStringLiteral("banner"));
  banner->setFixedHeight(78);
  banner->setStyleSheet(QStringLiteral(
      "QLabel#banner { color: white; font-size: 18px; font-weight: bold;"
      " background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1d4e5f, stop:1 #3f8fa6); }"));
  outer->addWidget(banner);
  content = new QVBoxLayout();
  content->setContentsMargins(16, 8, 16, 0);
  outer->addLayout(content, 1);
}

void WizardPage::setPageSize(QSize size) {
  // The designed size is the smallest; a larger window gives the lists room.
  setMinimumSize(size);
  resize(size);
}

void WizardPage::showEvent(QShowEvent* event) {
  notePageShown(this);
  QDialog::showEvent(event);
}

void switchPage(QWidget* from, QWidget* to) {
  if (!to) return;
  if (from && from != to) {
    // The page that comes takes the place and size of the one that goes, as
    // far as its own smallest size allows, and stays on the screen.
    QRect place(from->geometry().topLeft(),
                from->size().expandedTo(to->minimumSize()).boundedTo(to->maximumSize()));
    to->setGeometry(keptOnScreen(place, from->screen()));
  }
  to->show();
  if (from && from != to) from->hide();
}

void WizardPage::addNavigation(int helpId, int backId, int nextId, int statusId) {
  if (statusId) {
    statusLine = new QLabel(this);
    statusLine->setObjectName(QString::number(statusId));
    statusLine->setContentsMargins(16, 0, 16, 0);
    outer->addWidget(statusLine);
  }
  auto* row = new QHBoxLayout();
  row->setContentsMargins(16, 4, 16, 0);
  auto* help = new QToolButton(this);
  help->setObjectName(QString::number(helpId));
  help->setText(QStringLiteral("Help"));
  help->setFixedSize(82, 29);
  helpButton = help;
  connect(help, &QToolButton::clicked, this, [this, help] { showHelpMenu(help); });
  row->addWidget(help);
  row->addStretch(1);
  if (backId) {
    backButton = new QPushButton(QStringLiteral("Back"), this);
    backButton->setObjectName(QString::number(backId));
    backButton->setFixedSize(82, 29);
    backButton->setAutoDefault(false);
    row->addWidget(backButton);
  }
  if (nextId) {
    nextButton = new QPushButton(QStringLiteral("Next"), this);
    nextButton->setObjectName(QString::number(nextId));
    nextButton->setFixedSize(82, 29);
    nextButton->setAutoDefault(false);
    row->addWidget(nextButton);
  }
  outer->addLayout(row);
}

void WizardPage::addProgressRow(int progressId, int stopId, QProgressBar** bar, QPushButton** stop) {
  auto* row = new QHBoxLayout();
  *bar = new QProgressBar(this);
  (*bar)->setObjectName(QString::number(progressId));
  *stop = new QPushButton(QStringLiteral("Stop"), this);
  (*stop)->setObjectName(QString::number(stopId));
  (*stop)->setAutoDefault(false);
  row->addWidget(*bar, 1);
  row->addWidget(*stop);
  content->addLayout(row);
}

void WizardPage::setTabChain(std::initializer_list<QWidget*> widgets) {
  QWidget* previous = nullptr;
  for (QWidget* w : widgets) {
    if (previous) setTabOrder(previous, w);
    previous = w;
  }
}

void WizardPage::showHelpMenu(QToolButton* button) {
  QMenu menu(this);
  // The manual and the project's page are files shipped with the program.
  // A shipped file beside the program or installed with it, else the
  // source tree's; where the desktop has no program to open it with, its
  // place is said.
  auto open = [](const std::string& name, const std::string& inSources) {
    std::string path = dataFilePath(name);
    if (!std::filesystem::exists(path)) path = inSources;
    openInDesktop(path);
  };
  menu.addAction(QStringLiteral("Help"), this, [open] { open("manual.html", QM_DOCS_DIR "/manual.html"); });
  menu.addAction(QStringLiteral("Software Homepage"), this,
                 [open] { open("README.md", QM_DOCS_DIR "/../README.md"); });
  menu.addAction(QStringLiteral("About"), this, [] {
    messageBox("Quillmarsh " QM_VERSION "\n\nData recovery from the disk images of virtual machines.\n"
               "It only ever reads the image.");
  });
  menu.exec(button->mapToGlobal(QPoint(0, button->height())));
}

void openInDesktop(const std::string& path) {
  const std::string unopened = "No program to open it with was found. Open " + path + " in a browser.";
  const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdgOpen.isEmpty()) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)))) messageBox(unopened);
    return;
  }
  // Qt starts xdg-open detached and counts its start as success, though
  // xdg-open may find no program and end with an error. Here it runs in the
  // background and its end is heard. It ends once a program has the file,
  // or, where it waits for that program, when the program closes: an end
  // long after the start is not a failure to open.
  auto* run = new QProcess(qApp);
  run->setProcessChannelMode(QProcess::ForwardedChannels);
  run->setStandardInputFile(QProcess::nullDevice());
  QElapsedTimer started;
  started.start();
  QObject::connect(run, &QProcess::finished, run, [run, started, unopened](int code, QProcess::ExitStatus how) {
    run->deleteLater();
    if ((code != 0 || how != QProcess::NormalExit) && started.elapsed() < 30000) messageBox(unopened);
  });
  QObject::connect(run, &QProcess::errorOccurred, run, [run, unopened](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    run->deleteLater();
    messageBox(unopened);
  });
  run->start(xdgOpen, {QString::fromStdString(path)});
}

void WizardPage::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape neither advance nor close a page; Enter on a button
  // that has the focus presses it, as Space does.
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button && button->isEnabled()) button->click();
      event->accept();
      return;
    case Qt::Key_Escape:
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void WizardPage::reject() {
  // The close box: ask, and end the whole program on Yes.
  if (messageBox("Do you want to Close Application ?", MessageIcon::Information, MessageButtons::YesNo) ==
      MessageAnswer::Yes) {
    beforeClosing();
    endProcess();
  }
}

}  // namespace qm::gui
