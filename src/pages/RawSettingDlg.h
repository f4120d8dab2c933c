// The signature editor: a modal dialog that starts a new settings file
// ("..." creates or empties it) and appends one record per Save, from the
// fields as typed. Each field has a help button whose tooltip explains it.
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QLineEdit;

namespace qm::gui {

class RawSettingDlg : public QDialog {
  Q_OBJECT

 public:
  enum Id {
    Extension = 1500, StartSignature = 1501, StartOffset = 1502, EndSignature = 1503, SizeOffset = 1504,
    SizeWidth = 1505, IncludesHeader = 1506, HeaderSize = 1507, SkipSize = 1508, ApproxSize = 1509,
    Category = 1510, PathGroup = 1511, PathEdit = 1512, ChoosePath = 1513, Save = 1514, Ok = 1515, Cancel = 1516,
    // The help buttons: HelpBase + the field's place in the table above.
    HelpBase = 1520,
  };

  explicit RawSettingDlg(QWidget* parent);

  template <typename T>
  T* control(int id) const {
    return findChild<T*>(QString::number(id));
  }

  // "...": asks for the file to write, creates or empties it.
  void choosePath();
  // Appends the record of the fields to the chosen file and says how it went.
  void save();

  // Asks where to save; tests replace it.
  static std::function<QString(QWidget*)>& pathChooser();
  QString path;  // the file being written, once chosen

 private:
  QLineEdit* field(int id) const;
};

}  // namespace qm::gui
