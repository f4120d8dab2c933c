#include "pages/CCheckListCtrl.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyleOptionButton>
#include <QStyleOptionHeaderV2>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <utility>

#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"

namespace qm::gui {

namespace {

Qt::CheckState stateOf(bool checked) { return checked ? Qt::Checked : Qt::Unchecked; }

}  // namespace

CCheckHeadCtrl::CCheckHeadCtrl(const CheckListModel& model, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), model_(model) {
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setStretchLastSection(true);
}

QRect CCheckHeadCtrl::boxIn(const QRect& section) const {
  QStyleOptionButton option;
  option.initFrom(this);
  option.rect = section;
  QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
  box.moveTo(section.left() + margin, section.top() + (section.height() - box.height()) / 2);
  return box;
}

QRect CCheckHeadCtrl::checkBoxRect() const {
  if (!model_.headerInitialised() || count() == 0 || isSectionHidden(0)) return {};
  return boxIn(QRect(sectionViewportPosition(0), 0, sectionSize(0), viewport()->height()));
}

void CCheckHeadCtrl::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (logicalIndex != 0 || !model_.headerInitialised()) {
    QHeaderView::paintSection(painter, rect, logicalIndex);
    return;
  }
  if (!rect.isValid()) return;
  QStyleOptionHeaderV2 option;
  initStyleOption(&option);
  initStyleOptionForIndex(&option, logicalIndex);
  option.rect = rect;

  painter->save();
  painter->setClipRect(rect);
  style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);

  const QRect box = boxIn(rect);
  QStyleOptionButton check;
  check.initFrom(this);
  check.rect = box;
  check.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  check.state |= model_.headerChecked() ? QStyle::State_On : QStyle::State_Off;
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, this);

  // The text goes right of the box.
  QStyleOptionHeaderV2 label = option;
  label.rect = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
  const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
  label.rect.setLeft(std::max(label.rect.left(), box.right() + 1 + margin));
  if (label.rect.isValid()) style()->drawControl(QStyle::CE_HeaderLabel, &label, painter, this);
  painter->restore();
}

CCheckListCtrl::CCheckListCtrl(QWidget* parent)
    : QTreeWidget(parent), head_(new CCheckHeadCtrl(model_, this)), delegate_(new CheckBoxDelegate(this)) {
  setHeader(head_);
  // After setHeader, which makes sections clickable only for sorting.
  head_->setSectionsClickable(true);
  setHeaderHidden(false);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setExpandsOnDoubleClick(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setItemDelegate(delegate_);
  connect(head_, &QHeaderView::sectionClicked, this, &CCheckListCtrl::onSectionClicked);
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (index.isValid()) emit rowClicked(index.row());
  });
}

bool CCheckListCtrl::initHeaderCheckBox() {
  model_.initHeaderCheckBox();
  head_->viewport()->update();
  return true;
}

QTreeWidgetItem* CCheckListCtrl::makeRow(const QStringList& columns, int icon, bool checked) const {
  auto* item = new QTreeWidgetItem(columns);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setCheckState(0, stateOf(checked));
  if (icon >= 0) item->setIcon(0, CUseShGetFileInfo::icon(icon));
  return item;
}

int CCheckListCtrl::appendRow(const QStringList& columns, int icon, int64_t userData, bool checked) {
  const int row = model_.appendRow(checked);
  data_.push_back(userData);
  addTopLevelItem(makeRow(columns, icon, checked));
  head_->viewport()->update();
  return row;
}

int CCheckListCtrl::appendRows(const std::vector<Row>& rows) {
  const int first = model_.rowCount();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  data_.reserve(data_.size() + rows.size());
  for (const Row& row : rows) {
    model_.appendRow(row.checked);
    data_.push_back(row.data);
    items.append(makeRow(row.columns, row.icon, row.checked));
  }
  addTopLevelItems(items);
  head_->viewport()->update();
  return first;
}

void CCheckListCtrl::clearRows() {
  model_.clear();
  data_.clear();
  pressedBox_ = -1;
  clear();
  head_->viewport()->update();
}

int64_t CCheckListCtrl::rowData(int row) const {
  return row >= 0 && static_cast<size_t>(row) < data_.size() ? data_[static_cast<size_t>(row)] : 0;
}

void CCheckListCtrl::setRowChecked(int row, bool checked) {
  model_.setRowChecked(row, checked);
  showRow(row);
  head_->viewport()->update();
}

QString CCheckListCtrl::rowText(int row, int column) const {
  const QTreeWidgetItem* item = topLevelItem(row);
  return item != nullptr ? item->text(column) : QString();
}

void CCheckListCtrl::showRow(int row) {
  if (QTreeWidgetItem* item = topLevelItem(row)) item->setCheckState(0, stateOf(model_.rowChecked(row)));
}

QRect CCheckListCtrl::rowCheckBoxRect(int row) const {
  QTreeWidgetItem* item = topLevelItem(row);
  if (item == nullptr) return {};
  const QModelIndex index = indexFromItem(item, 0);
  const QRect rect = visualRect(index);
  if (!rect.isValid()) return {};
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = rect;
  delegate_->initOption(&option, index);
  return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
}

int CCheckListCtrl::boxAt(const QPoint& pos) const {
  const QModelIndex index = indexAt(pos);
  if (!index.isValid() || index.parent().isValid()) return -1;
  return rowCheckBoxRect(index.row()).contains(pos) ? index.row() : -1;
}

void CCheckListCtrl::clickBox(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  const bool before = model_.rowChecked(row);
  model_.setRowChecked(row, !before);
  showRow(row);
  head_->viewport()->update();
  emit rowCheckClicked(row, before);
}

void CCheckListCtrl::onSectionClicked(int section) {
  if (section != 0 || !model_.headerInitialised()) return;
  model_.headerClicked(0);
  {
    // Every row may change; one repaint instead of one notice per row.
    const QSignalBlocker blocker(QTreeWidget::model());
    for (int row = 0, n = topLevelItemCount(); row < n; ++row) showRow(row);
  }
  viewport()->update();
  head_->viewport()->update();
  emit headerCheckClicked(model_.headerChecked());
}

void CCheckListCtrl::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int row = boxAt(event->position().toPoint());
    if (row >= 0) {
      pressedBox_ = row;
      event->accept();
      return;
    }
  }
  pressedBox_ = -1;
  QTreeWidget::mousePressEvent(event);
}

void CCheckListCtrl::mouseReleaseEvent(QMouseEvent* event) {
  if (pressedBox_ >= 0) {
    const int pressed = std::exchange(pressedBox_, -1);
    if (event->button() == Qt::LeftButton && boxAt(event->position().toPoint()) == pressed) clickBox(pressed);
    event->accept();
    return;
  }
  QTreeWidget::mouseReleaseEvent(event);
}

void CCheckListCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int row = boxAt(event->position().toPoint());
    if (row >= 0) {
      // The second click of a double click on a box is one more click on it.
      pressedBox_ = row;
      event->accept();
      return;
    }
  }
  QTreeWidget::mouseDoubleClickEvent(event);
}

void CCheckListCtrl::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && currentItem() != nullptr) {
    clickBox(indexOfTopLevelItem(currentItem()));
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace qm::gui
