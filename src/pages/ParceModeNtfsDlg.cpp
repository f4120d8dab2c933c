/*
 * Builds the recovery mode page for one volume: three exclusive radio buttons, a count field and a
 * formatted-drive check. The volume's file system decides which modes stay visible. Each mode
 * method clears the formatted flag in the shared wizard state, shows the controls that mode uses
 * and sets recoveryMode to 1, 2 or 3. Next opens advanceOptions for mode 2 and VolumeScanDlg for
 * the others, keeping this page as their parent so Back can return here.
 */
#include "pages/ParceModeNtfsDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "pages/PageWidgets.h"
#include "pages/VolumeScanDlg.h"
#include "pages/advanceOptions.h"

namespace qm::gui {

ParceModeNtfsDlg::ParceModeNtfsDlg(WizardState& state_, QWidget* parent, const VolumeEntry& chosen)
    : WizardPage(state_, parent), volume(chosen) {
  auto* group = named(new QGroupBox(QStringLiteral("Select Recovery Mode:"), this), ModeGroup);
  auto* modes = new QVBoxLayout(group);
  standardRadio = named(new QRadioButton(QStringLiteral("Standard"), group), Standard);
  advancedRadio = named(new QRadioButton(QStringLiteral("Advanced"), group), Advanced);
  deepRadio = named(new QRadioButton(QStringLiteral("Deep"), group), Deep);
  auto* modeGroup = new QButtonGroup(this);
  for (QRadioButton* r : {standardRadio, advancedRadio, deepRadio}) {
    modeGroup->addButton(r);
    modes->addWidget(r);
  }
  auto* countRow = new QHBoxLayout();
  countRow->addWidget(named(new QLabel(QStringLiteral("Please Enter Max File Systems to Find :"), group), CountCaption));
  auto* count = named(new QLineEdit(group), CountEdit);
  count->setValidator(new QIntValidator(0, 1000000, count));
  count->setFixedWidth(80);
  countRow->addWidget(count);
  countRow->addWidget(named(new QLabel(QStringLiteral("( By  Default  it's  = 3 )"), group), CountHint));
  countRow->addStretch(1);
  modes->addLayout(countRow);
  formatted = named(new QCheckBox(QStringLiteral("Is Drive Formated..?"), group), DriveFormatted);
  modes->addWidget(formatted);
  contentLayout()->addWidget(group);
  // The three strings fill %1 to %3 in one arg call, and the start sector then fills %4;
  // simplified() collapses stray spaces in the size text.
  auto* chosenText = new QLabel(QStringLiteral("Volume %1: %2, %3, starting at sector %4")
                                    .arg(QString::fromStdString(volume.volumeNumber),
                                         QString::fromStdString(volume.fileSystem),
                                         QString::fromStdString(volume.sizeMbText).simplified())
                                    .arg(volume.startSector),
                                this);
  contentLayout()->addWidget(chosenText);
  contentLayout()->addStretch(1);
  addNavigation(Help, Back, Next, 0);
  setTabChain({standardRadio, advancedRadio, deepRadio, count, formatted, backButton, nextButton, helpButton});

  connect(standardRadio, &QRadioButton::clicked, this, [this] { standard(); });
  connect(advancedRadio, &QRadioButton::clicked, this, [this] { advanced(); });
  connect(deepRadio, &QRadioButton::clicked, this, [this] { deep(); });
  connect(formatted, &QCheckBox::toggled, this, [this](bool on) { state.driveFormatted = on; });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  connect(backButton, &QPushButton::clicked, this, [this] { back(); });

  // The field takes 0 to 1000000 and starts at the default its hint states.
  count->setText(QStringLiteral("3"));
  showCount(false);
  formatted->hide();
  // Compared without case, so "FAT32", "exFAT" and "ext4" give fat, exF and ext. FAT and exFAT
  // lose Deep, ext keeps only Standard, and HFS loses Advanced; any other file system keeps all
  // three.
  fsPrefix = QString::fromStdString(volume.fileSystem).trimmed().left(3);
  if (fsPrefix.compare(QStringLiteral("fat"), Qt::CaseInsensitive) == 0) deepRadio->hide();
  if (fsPrefix.compare(QStringLiteral("exF"), Qt::CaseInsensitive) == 0) deepRadio->hide();
  if (fsPrefix.compare(QStringLiteral("ext"), Qt::CaseInsensitive) == 0) {
    deepRadio->hide();
    advancedRadio->hide();
  }
  if (fsPrefix.compare(QStringLiteral("HFS"), Qt::CaseInsensitive) == 0) advancedRadio->hide();
  // Called last, so the page opens in Standard mode and recoveryMode is 1 rather than 0.
  standard();
}

void ParceModeNtfsDlg::showCount(bool visible) {
  for (int id : {CountCaption, CountEdit, CountHint}) control<QWidget>(id)->setVisible(visible);
}

// Every mode clears the formatted check and the state's flag, so a tick made under Advanced does
// not carry into another mode.
void ParceModeNtfsDlg::standard() {
  state.driveFormatted = false;
  formatted->setChecked(false);
  showCount(false);
  formatted->hide();
  standardRadio->setChecked(true);
  advancedRadio->setChecked(false);
  deepRadio->setChecked(false);
  recoveryMode = 1;
}

void ParceModeNtfsDlg::advanced() {
  state.driveFormatted = false;
  formatted->setChecked(false);
  showCount(true);
  standardRadio->setChecked(false);
  deepRadio->setChecked(false);
  advancedRadio->setChecked(true);
  // Advanced is the only mode that shows the formatted check, and only for a FAT volume.
  if (fsPrefix.compare(QStringLiteral("fat"), Qt::CaseInsensitive) == 0) formatted->show();
  recoveryMode = 2;
}

void ParceModeNtfsDlg::deep() {
  state.driveFormatted = false;
  formatted->setChecked(false);
  formatted->hide();
  showCount(false);
  standardRadio->setChecked(false);
  advancedRadio->setChecked(false);
  deepRadio->setChecked(true);
  recoveryMode = 3;
}

// Advanced goes to its options page without starting anything. The other modes open the scan page
// and call its start() only after it has been switched in.
void ParceModeNtfsDlg::next() {
  if (recoveryMode == 0) return;
  if (recoveryMode == 2) {
    auto* page = new advanceOptions(state, this);
    switchPage(this, page);
    return;
  }
  auto* page = new VolumeScanDlg(state, this, volume, recoveryMode);
  switchPage(this, page);
  page->start();
}

// Returns to the page that created this one, or hides when there is none. deleteLater frees this
// page once control is back in the event loop.
void ParceModeNtfsDlg::back() {
  if (parentWidget()) switchPage(this, parentWidget());
  else hide();
  deleteLater();
}

}  // namespace qm::gui
