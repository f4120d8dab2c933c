// The recovery mode page: Standard, Advanced or Deep for the chosen volume,
// with the modes its file system offers.
#pragma once

#include "pages/WizardPage.h"
#include "volume/VolumeEntry.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace qm::gui {

class ParceModeNtfsDlg : public WizardPage {
  Q_OBJECT

 public:
  static constexpr int kTemplateId = 136;
  enum Id {
    ModeGroup = 1050, Standard = 1047, Advanced = 1048, Deep = 1049, CountCaption = 1128, CountEdit = 1129,
    CountHint = 1130, DriveFormatted = 1255, Back = 1051, Next = 1053, Help = 1326,
  };

  ParceModeNtfsDlg(WizardState& state, QWidget* parent, const VolumeEntry& volume);

  VolumeEntry volume;
  QString fsPrefix;
  int recoveryMode = 0;

  void standard();
  void advanced();
  void deep();
  void next();
  void back();

 private:
  void showCount(bool visible);
  QRadioButton* standardRadio;
  QRadioButton* advancedRadio;
  QRadioButton* deepRadio;
  QCheckBox* formatted;
};

}  // namespace qm::gui
