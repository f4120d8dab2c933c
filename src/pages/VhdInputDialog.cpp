/*
 * Builds the first wizard page, where a disk kind is picked and an image file is read to show its
 * version, size and geometry before Next hands the path and kind to DriveParsingModes. Choosing
 * another kind resets the page, while browsing, Enter or leaving the path edit all lead to
 * takeImage. A fixed disk is opened through openWithParents, and its content picks the reader. A
 * dynamic disk installs a FileReadSeekVdi in the shared WizardState, has its header read directly,
 * and the reader is dropped again. imagePath is set only after a successful read, and Next is
 * enabled only while the edit matches it.
 */
#include "pages/VhdInputDialog.h"

#include <algorithm>

#include <QButtonGroup>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "common/ByteOrder.h"
#include "common/Messages.h"
#include "image/FileReadSeekVdi.h"
#include "image/ImageProbe.h"
#include "pages/DriveParsingModes.h"
#include "pages/PageWidgets.h"

namespace qm::gui {
namespace {

// Optional header fields that the reader could not supply show as "-" instead of a number.
QString number(const std::optional<uint32_t>& v) { return v ? QString::number(*v) : QStringLiteral("-"); }

}  // namespace

// Maps the page's kind codes onto reader formats, e.g. kImageFlat gives a Raw reader; any other
// value, kImageNone included, yields null.
std::unique_ptr<readWriteInterface> readerForKind(int kind) {
  switch (kind) {
    case kImageVhd: return createReader(ImageFormat::Vhd);
    case kImageVdi: return createReader(ImageFormat::Vdi);
    case kImageVmdk: return createReader(ImageFormat::Vmdk);
    case kImageFlat: return createReader(ImageFormat::Raw);
    default: return nullptr;
  }
}

// The inverse of readerForKind: Raw maps back to kImageFlat, and Unknown falls out of the switch
// to kImageNone.
int kindOfFormat(ImageFormat format) {
  switch (format) {
    case ImageFormat::Vhd: return kImageVhd;
    case ImageFormat::Vdi: return kImageVdi;
    case ImageFormat::Vmdk: return kImageVmdk;
    case ImageFormat::Raw: return kImageFlat;
    case ImageFormat::Unknown: break;
  }
  return kImageNone;
}

VhdInputDialog::VhdInputDialog(WizardState& state_, QWidget* parent) : WizardPage(state_, parent) {
  // The default chooser remembers the folder of each chosen file under "imageFolder"; tests may
  // assign another function to chooseFile.
  chooseFile = [](QWidget* owner, const QString& filter) {
    // The dialog opens where the last image was chosen.
    const QString chosen = QFileDialog::getOpenFileName(owner, QString(), rememberedFolder("imageFolder"), filter,
                                                        nullptr, QFileDialog::ReadOnly);
    rememberFolder("imageFolder", chosen, true);
    return chosen;
  };
  auto* kinds = new QHBoxLayout();
  dynamicRadio = named(new QRadioButton(QStringLiteral("Dynamic Disk"), this), DynamicDisk);
  fixedRadio = named(new QRadioButton(QStringLiteral("Fixed Disk"), this), FixedDisk);
  auto* kindGroup = new QButtonGroup(this);
  kindGroup->addButton(dynamicRadio);
  kindGroup->addButton(fixedRadio);
  kinds->addWidget(dynamicRadio);
  kinds->addWidget(fixedRadio);
  kinds->addStretch(1);
  contentLayout()->addLayout(kinds);

  auto* pathGroup = new QGroupBox(QStringLiteral("File Path:"), this);
  auto* pathRow = new QHBoxLayout(pathGroup);
  pathEdit = named(new QLineEdit(pathGroup), PathEdit);
  browseButton = named(new QPushButton(QStringLiteral("..."), pathGroup), Browse);
  browseButton->setFixedWidth(40);
  browseButton->setAutoDefault(false);
  pathRow->addWidget(pathEdit);
  pathRow->addWidget(browseButton);
  contentLayout()->addWidget(pathGroup);

  auto* info = named(new QGroupBox(QStringLiteral("File Information:"), this), FileInformation);
  auto* grid = new QGridLayout(info);
  const struct {
    int caption, value;
    const char* text;
  } rows[] = {{VersionCaption, VersionValue, "File Format Version:"},
              {SizeCaption, SizeValue, "Size of HDD:"},
              {SectorsCaption, SectorsValue, "Sector per track:"},
              {HeadsCaption, HeadsValue, "Head:"},
              {CylindersCaption, CylindersValue, "Cylinder:"}};
  int r = 0;
  for (const auto& row : rows) {
    grid->addWidget(named(new QLabel(QString::fromLatin1(row.text), info), row.caption), r, 0);
    grid->addWidget(named(new QLabel(info), row.value), r, 1);
    ++r;
  }
  grid->setColumnStretch(1, 1);
  contentLayout()->addWidget(info);
  // Stays hidden until showChain has a chain or a warning to show; its text can be selected with
  // the mouse.
  chainLabel = named(new QLabel(this), Chain);
  chainLabel->setWordWrap(true);
  chainLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  chainLabel->setVisible(false);
  contentLayout()->addWidget(chainLabel);
  contentLayout()->addStretch(1);
  addNavigation(Help, 0, Next, 0);
  setTabChain({dynamicRadio, fixedRadio, pathEdit, browseButton, nextButton, helpButton});

  connect(dynamicRadio, &QRadioButton::clicked, this, [this] { dynamicDisk(); });
  connect(fixedRadio, &QRadioButton::clicked, this, [this] { fixedDisk(); });
  connect(browseButton, &QPushButton::clicked, this, [this] { browse(); });
  connect(nextButton, &QPushButton::clicked, this, [this] { next(); });
  // A path being typed is not read yet: Next and the information wait for
  // Enter, or for the edit to be left.
  connect(pathEdit, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typing back exactly the path already read re-enables Next and shows the information again
    // without reading the file anew; any other text hides it.
    const bool same = !imagePath.isEmpty() && text.trimmed() == imagePath;
    nextButton->setEnabled(same);
    showInformation(same);
    chainLabel->setVisible(same && !chainLabel->text().isEmpty());
  });
  // Qt emits editingFinished after returnPressed as well; because takeImage records triedPath,
  // that second call with again false returns without reading the same file twice.
  connect(pathEdit, &QLineEdit::returnPressed, this, [this] { takeTypedPath(true); });
  connect(pathEdit, &QLineEdit::editingFinished, this, [this] { takeTypedPath(false); });

  // Initialisation: nothing to browse or go on with until a kind is chosen.
  browseButton->setEnabled(false);
  pathEdit->setEnabled(false);
  showInformation(false);
  nextButton->setEnabled(false);
  // Checking the radio does not emit clicked, so dynamicDisk is called directly; kindShown is
  // still None, so it moves to Dynamic and clears the page.
  dynamicRadio->setChecked(true);
  dynamicDisk();
}

void VhdInputDialog::showInformation(bool visible) {
  for (int id : {VersionCaption, VersionValue, SizeCaption, SizeValue, SectorsCaption, SectorsValue, HeadsCaption,
                 HeadsValue, CylindersCaption, CylindersValue})
    control<QLabel>(id)->setVisible(visible);
}

void VhdInputDialog::dynamicDisk() {
  if (!dynamicRadio->isChecked()) return;
  fixedRadio->setChecked(false);
  browseButton->setEnabled(true);
  // The kind chosen again keeps its image; another kind starts afresh.
  if (kindShown == Kind::Dynamic) return;
  kindShown = Kind::Dynamic;
  forgetImage();
}

void VhdInputDialog::fixedDisk() {
  if (!fixedRadio->isChecked()) return;
  dynamicRadio->setChecked(false);
  browseButton->setEnabled(true);
  // Only a fixed disk enables typing a path; the path edit starts disabled for the dynamic kind.
  pathEdit->setEnabled(true);
  if (kindShown == Kind::Fixed) return;
  kindShown = Kind::Fixed;
  forgetImage();
}

void VhdInputDialog::forgetImage() {
  pathEdit->clear();
  imagePath.clear();
  triedPath.clear();
  showInformation(false);
  chainLabel->setVisible(false);
  nextButton->setEnabled(false);
}

void VhdInputDialog::browse() {
  const bool fixed = fixedRadio->isChecked();
  const QString path = chooseFile(this, fixed ? QStringLiteral("Disk images (*.vdi *.vhd *.avhd *.vmdk *.img *.raw);;All files (*)")
                                              : QStringLiteral("*.vdi"));
  if (path.isEmpty()) return;
  takeImage(path);
}

void VhdInputDialog::takeTypedPath(bool again) {
  const QString path = pathEdit->text().trimmed();
  // An empty edit or the image already read is ignored. When the edit is only left, the path last
  // tried is not retried either, so a failing path is not reported again on every focus change;
  // Enter always retries it.
  if (path.isEmpty() || path == imagePath || (!again && path == triedPath)) return;
  takeImage(path);
}

void VhdInputDialog::takeImage(const QString& path) {
  // Nothing of the image before stays while this one is read.
  triedPath = path;
  imagePath.clear();
  nextButton->setEnabled(false);
  showInformation(false);
  chainLabel->setVisible(false);
  pathEdit->setText(path);
  // A new image: the parents chosen for the last one no longer hold.
  state.chosenParents.clear();
  if (fixedRadio->isChecked()) {
    // Any image the program reads; its content decides the reader.
    std::unique_ptr<readWriteInterface> reader;
    // detectKind shows any error and the chain itself; a null reader means nothing could be
    // opened, and the page stays with Next disabled.
    const int kind = detectKind(path, &reader);
    if (!reader) return;
    imageKind = kind;
    imagePath = path;
    state.imageChosen = kImageSelectionTemplateId;
    const ImageInfo& i = reader->info();
    control<QLabel>(VersionValue)->setText(number(i.formatVersion));
    // diskSize is shifted right by twenty, truncating to whole MB, e.g. 3,670,016 bytes shows as 3
    // MB.
    control<QLabel>(SizeValue)->setText(QString::number(reader->diskSize() >> 20) + QStringLiteral(" MB"));
    control<QLabel>(SectorsValue)->setText(number(i.sectorsPerTrack));
    control<QLabel>(HeadsValue)->setText(number(i.heads));
    control<QLabel>(CylindersValue)->setText(number(i.cylinders));
    showInformation(true);
    nextButton->setEnabled(true);
    return;
  }
  imageKind = kImageVdi;
  // The dynamic kind always reads as VDI; the reader is installed first so that
  // showHeaderInformation can record the file length on it.
  state.installReader(std::make_unique<FileReadSeekVdi>());
  // A file that is not a VirtualBox image, or that its reader cannot open,
  // leads nowhere: it is said, and Next stays disabled.
  if (!showHeaderInformation(path)) {
    state.dropReader();
    return;
  }
  if (!state.openCurrentReader(path.toStdString())) {
    // A file that could not be opened at all has had its "invalid handle ...".
    if (state.currentReader && state.currentReader->lastErrno() == 0 && !state.currentReader->lastError().empty())
      messageBox(state.currentReader->lastError());
    state.dropReader();
    return;
  }
  state.imageChosen = kImageSelectionTemplateId;
  // A non-negative missingParentDepth means a parent layer was not found; openWithParents then
  // opens the file again with the parents chosen, and its chain is the one shown.
  if (state.currentReader->info().missingParentDepth >= 0) {
    // A snapshot whose parent is elsewhere: chosen here, then read again.
    if (std::unique_ptr<readWriteInterface> reader = openWithParents(path)) showChain(reader->info());
  } else {
    showChain(state.currentReader->info());
  }
  imagePath = path;
  showInformation(true);
  nextButton->setEnabled(true);
  // The reader served only to check the file; the path and imageKind are what the next page is
  // given.
  state.dropReader();
}

bool VhdInputDialog::showHeaderInformation(const QString& path) {
  // Only the last three characters are compared, case-insensitively, so x.VDI passes; a path of
  // three characters or fewer skips this check.
  if (path.size() > 3 && !path.right(3).toLower().endsWith(QStringLiteral("vdi"))) {
    messageBox("not a vdi file");
    return false;
  }
  std::string why;
  std::unique_ptr<PosixFile> file = PosixFile::open(path.toStdString(), &why);
  // A file that cannot be opened here is not refused; openCurrentReader in takeImage then decides.
  if (!file) return true;
  if (state.currentReader) state.currentReader->imageFileLength = file->size();
  // The buffer starts zeroed, so header bytes that are not read stay zero; the fields are
  // little-endian at the offsets FileReadSeekVdi defines.
  uint8_t header[FileReadSeekVdi::kHeaderBytes] = {};
  file->readAt(0, header, sizeof header);
  const uint64_t size = le64(header + FileReadSeekVdi::kDiskSizeOffset);
  control<QLabel>(VersionValue)->setText(QString::number(le32(header + FileReadSeekVdi::kVersionOffset)));
  control<QLabel>(SectorsValue)->setText(QString::number(le32(header + FileReadSeekVdi::kSectorsOffset)));
  control<QLabel>(HeadsValue)->setText(QString::number(le32(header + FileReadSeekVdi::kHeadsOffset)));
  control<QLabel>(CylindersValue)->setText(QString::number(le32(header + FileReadSeekVdi::kCylindersOffset)));
  // The size is divided through a double and truncated, e.g. 1,572,864 bytes shows as 1 MB.
  control<QLabel>(SizeValue)->setText(
      QString::number(static_cast<qulonglong>(static_cast<double>(size) / 1048576.0)) + QStringLiteral(" MB"));
  return true;
}

std::unique_ptr<readWriteInterface> VhdInputDialog::openWithParents(const QString& path) {
  for (;;) {
    std::string why;
    // Each pass reopens the image from the start with every parent chosen so far.
    std::unique_ptr<readWriteInterface> reader = openImageFile(path.toStdString(), &why, state.chosenParents);
    if (!reader) {
      messageBox(why);
      return nullptr;
    }
    const ImageInfo& info = reader->info();
    const int depth = info.missingParentDepth;
    // The reader is returned as it is when no parent is missing, or when the depth is 256 or more;
    // otherwise the user is asked.
    if (depth < 0 || static_cast<size_t>(depth) >= 256) return reader;
    if (messageBox("The parent image " + info.missingParent + " of " + info.missingParentOf +
                       " was not found: what it holds reads as zeros.\nDo you want to choose the parent image?",
                   MessageIcon::Question, MessageButtons::YesNo) != MessageAnswer::Yes)
      return reader;
    const QString parent =
        chooseFile(this, QStringLiteral("Disk images (*.vdi *.vhd *.avhd *.vmdk);;All files (*)"));
    // Declining, or cancelling the file dialog, keeps the reader that reads the missing parent as
    // zeros.
    if (parent.isEmpty()) return reader;
    // Each choice serves the layer whose parent it is; the same choice again
    // would ask again without end.
    if (std::find(state.chosenParents.begin(), state.chosenParents.end(), parent.toStdString()) !=
        state.chosenParents.end())
      return reader;
    state.chosenParents.push_back(parent.toStdString());
  }
}

void VhdInputDialog::showChain(const ImageInfo& info) {
  // "base.vdi ← {…}.vdi ← child.vdi", read at its newest state, and what
  // the chain could not give.
  QString text;
  // The last "Chain:" detail wins; the warning goes on its own line after it, or stands alone when
  // there is no chain.
  for (const auto& [caption, value] : info.details)
    if (caption == "Chain:")
      text = QStringLiteral("Snapshot chain, read at its newest state: ") + QString::fromStdString(value);
  if (!info.warning.empty()) text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(info.warning);
  chainLabel->setText(text);
  chainLabel->setVisible(!text.isEmpty());
}

int VhdInputDialog::detectKind(const QString& path, std::unique_ptr<readWriteInterface>* opened) {
  std::unique_ptr<readWriteInterface> reader = openWithParents(path);
  if (!reader) return kImageNone;
  showChain(reader->info());
  const int kind = kindOfFormat(reader->info().format);
  // The caller may pass null to learn only the kind, as next does.
  if (opened) *opened = std::move(reader);
  return kind;
}

void VhdInputDialog::next() {
  if (imagePath.isEmpty()) return;
  // The next page takes the path from the edit; a fixed disk's path may
  // have been typed there, and its content then decides the reader.
  QString path = pathEdit->text().trimmed();
  if (path.isEmpty()) path = imagePath;
  // A fixed-disk path typed since the last read is detected anew; if it cannot be read, the page
  // stays and imageKind is kept.
  if (fixedRadio->isChecked() && path != imagePath) {
    const int kind = detectKind(path, nullptr);
    if (kind == kImageNone) return;
    imageKind = kind;
    state.imageChosen = kImageSelectionTemplateId;
  }
  // The next page gets the trimmed path and the kind, with this page as its parent.
  auto* page = new DriveParsingModes(state, this, path, imageKind);
  switchPage(this, page);
}

}  // namespace qm::gui
