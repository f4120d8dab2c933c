/*
 * A wizard page for one chosen image or drive. The user picks a standard or an advanced scan, and
 * the advanced one unlocks the volume-size and custom sector-range options. The image may be
 * exported to a folder on a worker thread, and Next hands the chosen settings to a new
 * PopulateDriveDlg page and starts it. While an export runs, job is non-null: stop sets its
 * stopExport flag, and waitForWorker, called by the destructor and beforeClosing, sets it too and
 * handles events until exportFinished has run on the UI thread.
 */
#include "pages/DriveParsingModes.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include "common/Messages.h"
#include "image/ImageExport.h"
#include "image/ImageProbe.h"
#include "pages/PopulateDriveDlg.h"
#include "pages/VhdInputDialog.h"

namespace qm::gui {

DriveParsingModes::DriveParsingModes(WizardState& state_, QWidget* parent, const QString& path, int kind)
    : WizardPage(state_, parent), imagePath(path), imageKind(kind) {
  // The folder picker is a replaceable callable; an empty result counts as a cancel.
  chooseFolder = [](QWidget* owner) {
    return QFileDialog::getExistingDirectory(owner, QStringLiteral("Please choose a folder."));
  };
  auto* exportRow = new QHBoxLayout();
  saveDiskImage = named(new QCheckBox(QStringLiteral("Save Disk Image"), this), SaveDiskImage);
  exportName = named(new QLineEdit(this), ExportName);
  exportName->setReadOnly(true);
  saveImageButton = named(new QPushButton(QStringLiteral("Save Image"), this), SaveImage);
  saveImageButton->setAutoDefault(false);
  exportRow->addWidget(saveDiskImage);
  exportRow->addWidget(exportName, 1);
  exportRow->addWidget(saveImageButton);
  contentLayout()->addLayout(exportRow);

  auto* driveRow = new QHBoxLayout();
  driveRow->addWidget(named(new QLabel(QStringLiteral("Currently Selected Drive :"), this), DriveCaption));
  auto* driveValue = named(new QLabel(this), DriveValue);
  driveRow->addWidget(driveValue, 1);
  contentLayout()->addLayout(driveRow);

  auto* modes = new QGroupBox(QStringLiteral("Select Mode:"), this);
  auto* grid = new QGridLayout(modes);
  standardRadio = named(new QRadioButton(QStringLiteral("Standard Scan"), modes), StandardScan);
  advanceRadio = named(new QRadioButton(QStringLiteral("Advance Scan"), modes), AdvanceScan);
  // The group makes the two scan radios exclusive.
  auto* scanGroup = new QButtonGroup(this);
  scanGroup->addButton(standardRadio);
  scanGroup->addButton(advanceRadio);
  gptFormat = named(new QCheckBox(QStringLiteral("GPT format"), modes), GptFormat);
  doNotSkip = named(new QCheckBox(QStringLiteral("Do not Skip Volume Size While Parsing in Advance  Scan "), modes),
                    DoNotSkip);
  customCheck = named(new QCheckBox(QStringLiteral("Custom Setting:"), modes), CustomSetting);
  // One to 19 digits: the largest, 9999999999999999999, fits in an unsigned 64-bit value, so
  // toULongLong never overflows, and an empty field reads as 0.
  auto* sectorDigits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,19}")), this);
  startEdit = named(new QLineEdit(modes), StartEdit);
  endEdit = named(new QLineEdit(modes), EndEdit);
  startEdit->setValidator(sectorDigits);
  endEdit->setValidator(sectorDigits);
  grid->addWidget(standardRadio, 0, 0);
  grid->addWidget(gptFormat, 0, 1);
  grid->addWidget(new QLabel(QStringLiteral("* Check If Partition type is GPT"), modes), 0, 2);
  grid->addWidget(advanceRadio, 1, 0);
  grid->addWidget(doNotSkip, 1, 1, 1, 2);
  grid->addWidget(customCheck, 2, 0);
  grid->addWidget(named(new QLabel(QStringLiteral("Starting Sector:"), modes), StartCaption), 2, 1);
  grid->addWidget(startEdit, 2, 2);
  grid->addWidget(named(new QLabel(QStringLiteral("Ending Sector:"), modes), EndCaption), 3, 1);
  grid->addWidget(endEdit, 3, 2);
  contentLayout()->addWidget(modes);

  addProgressRow(Progress, Stop, &progress, &stopButton);
  contentLayout()->addStretch(1);
  addNavigation(Help, Back, Next, Status);
  setTabChain({saveDiskImage, saveImageButton, standardRadio, advanceRadio, gptFormat, doNotSkip, customCheck, startEdit,
               endEdit, stopButton, backButton, nextButton, helpButton});
  // The sink wraps the progress bar and status line, so it is made after both exist.
  sink = std::make_unique<PageProgress>(this, progress, statusLine);

  // Save Image is enabled only while Save Disk Image is ticked.
  connect(saveDiskImage, &QCheckBox::toggled, this, [this](bool on) { saveImageButton->setEnabled(on); });
  connect(standardRadio, &QRadioButton::clicked, this, [this] { standardScan(); });
  connect(advanceRadio, &QRadioButton::clicked, this, [this] { advanceScan(); });
  connect(customCheck, &QCheckBox::clicked, this, [this] { customSetting(); });
  connect(saveImageButton, &QPushButton::clicked, this, [this] { saveImage(); });
  connect(stopButton, &QPushButton::clicked, this, [this] { stop(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });

  // Initialisation.
  progress->hide();
  stopButton->hide();
  saveDiskImage->setChecked(false);
  saveImageButton->setEnabled(false);
  startEdit->setText(QStringLiteral("0"));
  endEdit->setText(QStringLiteral("0"));
  for (QWidget* w : std::initializer_list<QWidget*>{startEdit, endEdit, control<QLabel>(StartCaption),
                                                   control<QLabel>(EndCaption)})
    w->setEnabled(false);
  driveValue->setText(imagePath);
  statusLine->setText(QStringLiteral("Choose any one of the mode and Click Next...."));
  standardRadio->setChecked(true);
  // This applies the disabled state of the advanced-only options from the start.
  standardScan();
}

DriveParsingModes::~DriveParsingModes() { waitForWorker(); }

void DriveParsingModes::standardScan() {
  standardRadio->setChecked(true);
  advanceRadio->setChecked(false);
  doNotSkip->setEnabled(false);
  customCheck->setEnabled(false);
  if (customCheck->isChecked()) {
    customCheck->setChecked(false);
    // Unticking from code emits no clicked signal, so the sector fields are disabled here
    // directly.
    customSetting();
  }
}

void DriveParsingModes::advanceScan() {
  advanceRadio->setChecked(true);
  standardRadio->setChecked(false);
  doNotSkip->setEnabled(true);
  // The custom box is not ticked here, so the sector fields stay as it says.
  customCheck->setEnabled(true);
}

void DriveParsingModes::customSetting() {
  const bool on = customCheck->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{startEdit, endEdit, control<QLabel>(StartCaption),
                                                   control<QLabel>(EndCaption)})
    w->setEnabled(on);
}

void DriveParsingModes::saveImage() {
  if (exporting()) return;
  messageBox("Make sure you have sufficient disk space at saving location of Image File");
  const QString folder = chooseFolder(this);
  if (folder.isEmpty()) return;
  // The target path is derived from the chosen folder and the image path and shown read-only.
  exportPath = QString::fromStdString(exportTargetPath(folder.toStdString(), imagePath.toStdString()));
  exportName->setText(exportPath);

  job = std::make_unique<ImageExport>(state, *sink);
  // The same reader the volume list will use for this kind of image.
  const int kind = imageKind;
  // The kind is captured by value, and the lambda ignores its arguments.
  job->makeReader = [kind](const std::string&, std::string*) { return readerForKind(kind); };
  job->imagePath = imagePath.toStdString();
  job->exportPath = exportPath.toStdString();
  // Navigation and a second export are blocked until exportFinished.
  for (QWidget* w : std::initializer_list<QWidget*>{backButton, nextButton, saveImageButton, saveDiskImage})
    w->setEnabled(false);
  progress->show();
  stopButton->show();
  // The thread uses this page until its posted call runs; the destructor waits for that through
  // waitForWorker.
  worker = std::thread([this] {
    job->run();
    // exportFinished is queued to run on the page's thread.
    postTo(this, [this] { exportFinished(); });
  });
}

void DriveParsingModes::exportFinished() {
  // The thread function ends right after posting, so this join returns once it has.
  if (worker.joinable()) worker.join();
  job.reset();
  progress->hide();
  stopButton->hide();
  for (QWidget* w : std::initializer_list<QWidget*>{backButton, nextButton, saveImageButton, saveDiskImage})
    w->setEnabled(true);
  // The Save Image button goes back to following the Save Disk Image box.
  saveImageButton->setEnabled(saveDiskImage->isChecked());
}

void DriveParsingModes::stop() {
  if (!job) return;
  // The export may have ended while the question was open.
  if (messageBox("Are you sure to stop the running process?", MessageIcon::Question, MessageButtons::YesNo) ==
          MessageAnswer::Yes &&
      job)
    job->stopExport = true;
}

void DriveParsingModes::waitForWorker() {
  // The worker may be showing a message on this thread: keep handling
  // events until it has left, then join it.
  if (job) job->stopExport = true;
  // The loop ends once exportFinished, delivered by processEvents, has reset job.
  while (worker.joinable() && job) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!job) break;
  }
  // The join runs after the loop, whether or not exportFinished has run.
  if (worker.joinable()) worker.join();
}

void DriveParsingModes::beforeClosing() { waitForWorker(); }

void DriveParsingModes::next() {
  if (exporting()) return;
  auto* page = new PopulateDriveDlg(state, this);
  page->imagePath = imagePath;
  page->imageKind = imageKind;
  // The scan mode is 1 for standard and 2 for advanced.
  page->scanMode = standardRadio->isChecked() ? 1 : 2;
  page->gptMode = gptFormat->isChecked();
  page->doNotSkipVolumeSize = doNotSkip->isChecked();
  // Sectors are passed only with Custom Setting ticked; otherwise the next page keeps its own
  // values.
  if (customCheck->isChecked()) {
    page->customStartSector = startEdit->text().toULongLong();
    page->customEndSector = endEdit->text().toULongLong();
  }
  switchPage(this, page);
  page->start();
}

void DriveParsingModes::back() {
  if (exporting()) return;
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  // The page is deleted after the current event, and its destructor waits for any worker.
  deleteLater();
}

}  // namespace qm::gui
