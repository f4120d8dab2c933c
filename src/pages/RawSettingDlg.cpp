/*
 * A modal editor that appends signature records, one at a time, to a settings file the user picks.
 * choosePath() creates or empties that file. Each Save reads every field, hands the values to
 * appendSignatureRecord and shows the message it returns. The form is built from the kFields
 * table: one row per field, with a caption, an input and a "?" button holding the help text. Save
 * can be pressed many times to add several records, while OK and Cancel only close the dialog.
 */
#include "pages/RawSettingDlg.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "common/Messages.h"
#include "pages/PageWidgets.h"
#include "raw/SignatureRecord.h"

namespace qm::gui {
namespace {

// One form row: the Id of its input, its caption, the help shown by its "?" button, and whether
// its edit accepts digits only.
struct FieldText {
  int id;
  const char* caption;
  const char* help;
  bool digitsOnly;
};

// The order here is the row order on screen and also sets the "?" button ids, which are HelpBase
// plus the row's place. For example, the fourth row, the ending signature, gets HelpBase + 3.
const FieldText kFields[] = {
    {RawSettingDlg::Extension, "File Extention :",
     "Enter file extention .\n Example 'jpg','mp3','avi',..etc.\n Do not put a dot(.) before extention(i.e .mp3)", false},
    {RawSettingDlg::StartSignature, "Starting Signature :",
     "here enter the file signature that happens to be in the starting of the file.\n example 0x89,0x50,0x4E,0x47  "
     "for png File",
     false},
    {RawSettingDlg::StartOffset, "Starting Signature Offset:",
     "Here enter offset of starting signature in File.Value should be less than 512.By default its zero.", false},
    {RawSettingDlg::EndSignature, "Ending Signature :",
     "here enter the file signature that happens to be in the end of the file.\n Example "
     "0x49,0x45,0x4E,0x44,0xAE,0x42,0x60,0x82 for png File.\n its optional Field .you can leave it if you dont know .",
     false},
    {RawSettingDlg::SizeOffset, "Offset to Size Byte :",
     "if  the size of file is given in the header and you know its offset please enter that offset here.\n its "
     "optional Field .you can leave it if you don't know.",
     true},
    {RawSettingDlg::SizeWidth, "Number Of Bytes In Size :",
     "if  you know how many bytes represents size please enter that number of bytes  here.\n its optional Field "
     ".you can leave it ifyou  don't know.",
     true},
    {RawSettingDlg::IncludesHeader, "Size includes header size",
     "check this checkbox if the size alkso includes the header size else leave it.\n its optional Field .you can "
     "leave it if you don't know.",
     false},
    {RawSettingDlg::HeaderSize, "Header size :",
     "please enter the header size in bytes here.\n its optional Field .you can leave it if you don't know.", true},
    {RawSettingDlg::SkipSize, "Size_to_skip_WhileParsing :",
     "when we find the file signature you mentioned  above we can skip further file scanning by an amount you enter "
     "here.\n For example mp3 are generally greater then 2 mb .so you can enter 2097152 bytes here.\n its optional "
     "Field .you can leave it .",
     true},
    {RawSettingDlg::ApproxSize, "Approx file size :",
     "Enter approx file size here.\n its optional Field .you can leave it if you don't know.", true},
    {RawSettingDlg::Category, "Put Under Category :", "Enter the name of category you want to put these files under",
     false},
};

}  // namespace

// A save dialog is used so that a file that does not exist yet can be named. The chooser is
// returned by reference so callers can replace it.
std::function<QString(QWidget*)>& RawSettingDlg::pathChooser() {
  static std::function<QString(QWidget*)> chooser = [](QWidget* parent) {
    return QFileDialog::getSaveFileName(parent, QString(), QString(), QString());
  };
  return chooser;
}

RawSettingDlg::RawSettingDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Quillmarsh"));
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  int row = 0, place = 0;
  for (const FieldText& f : kFields) {
    QWidget* input = nullptr;
    // The includes-header field is the one checkbox. Its caption sits on the box itself, so no
    // label goes in column 0.
    if (f.id == IncludesHeader) {
      input = named(new QCheckBox(QString::fromUtf8(f.caption), this), f.id);
    } else {
      grid->addWidget(new QLabel(QString::fromUtf8(f.caption), this), row, 0);
      auto* edit = named(new QLineEdit(this), f.id);
      // Size and offset fields accept digits only, and an empty field is allowed. The other fields
      // take free text, such as the comma lists of signature bytes.
      if (f.digitsOnly)
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
      input = edit;
    }
    grid->addWidget(input, row, 1);
    auto* help = named(new QToolButton(this), HelpBase + place);
    help->setText(QStringLiteral("?"));
    help->setToolTip(QString::fromUtf8(f.help));
    // The tooltip again when the button is clicked: shown where it is.
    connect(help, &QToolButton::clicked, this, [help, text = QString::fromUtf8(f.help)] {
      help->setToolTip(text);
      QToolTip::showText(help->mapToGlobal(QPoint(0, help->height())), text, help);
    });
    grid->addWidget(help, row, 2);
    ++row;
    ++place;
  }
  outer->addLayout(grid);
  auto* group = named(new QGroupBox(QStringLiteral("Select Path to Save Entries"), this), PathGroup);
  auto* pathRow = new QHBoxLayout(group);
  auto* pathEdit = named(new QLineEdit(group), PathEdit);
  // The edit is read-only: the path can come only from choosePath(), which has already created the
  // file.
  pathEdit->setReadOnly(true);
  auto* choose = named(new QPushButton(QStringLiteral("..."), group), ChoosePath);
  choose->setAutoDefault(false);
  pathRow->addWidget(pathEdit, 1);
  pathRow->addWidget(choose);
  outer->addWidget(group);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  // Each button is named with its id so the connects below can find it through control<>.
  for (auto [id, text] : {std::pair{int{Save}, "Save"}, std::pair{int{Ok}, "OK"}, std::pair{int{Cancel}, "Cancel"}}) {
    auto* b = named(new QPushButton(QString::fromUtf8(text), this), id);
    b->setToolTip(QString::fromUtf8(text));
    b->setAutoDefault(false);
    buttons->addWidget(b);
  }
  outer->addLayout(buttons);
  connect(choose, &QPushButton::clicked, this, [this] { choosePath(); });
  connect(control<QPushButton>(Save), &QPushButton::clicked, this, [this] { save(); });
  connect(control<QPushButton>(Ok), &QPushButton::clicked, this, [this] { accept(); });
  connect(control<QPushButton>(Cancel), &QPushButton::clicked, this, [this] { reject(); });
}

QLineEdit* RawSettingDlg::field(int id) const { return control<QLineEdit>(id); }

// A cancelled dialog keeps the old path. Opening with Truncate empties an existing file, so
// choosing a file that holds records discards them. If the open fails, path stays unchanged.
void RawSettingDlg::choosePath() {
  const QString chosen = pathChooser()(this);
  if (chosen.isEmpty()) return;
  // A new file, or the chosen one emptied: the editor fills it record by record.
  QFile file(chosen);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    messageBox("File can not be created");
    return;
  }
  path = chosen;
  control<QLineEdit>(PathEdit)->setText(chosen);
}

void RawSettingDlg::save() {
  // Nothing is written until choosePath() has created a file.
  if (path.isEmpty()) {
    messageBox("Select valid file to save the entries.");
    return;
  }
  // Every field is sent as text, without checks here. The form keeps its values after a save, so a
  // similar record can be added by editing one field and saving again.
  SignatureFields f;
  f.extension = field(Extension)->text().toStdString();
  f.start = field(StartSignature)->text().toStdString();
  f.startOffset = field(StartOffset)->text().toStdString();
  f.end = field(EndSignature)->text().toStdString();
  f.sizeFieldOffset = field(SizeOffset)->text().toStdString();
  f.sizeFieldWidth = field(SizeWidth)->text().toStdString();
  f.sizeIncludesHeader = control<QCheckBox>(IncludesHeader)->isChecked();
  f.headerSize = field(HeaderSize)->text().toStdString();
  f.skipSize = field(SkipSize)->text().toStdString();
  f.approximateSize = field(ApproxSize)->text().toStdString();
  f.category = field(Category)->text().toStdString();
  // The message from appendSignatureRecord is shown, whatever it says.
  messageBox(appendSignatureRecord(path.toStdString(), f));
}

}  // namespace qm::gui
