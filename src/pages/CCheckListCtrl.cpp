/*
 * A QTreeWidget shown as a flat list of checkable rows, with a check box drawn in the header's
 * first section. The checked states live in model_, and data_ and items_ are filled alongside it,
 * so a row number means the same entry in all three. It is fixed when the row is appended, while
 * the shown order follows sorting. Clicking a header sorts through ListItem::operator< and
 * rowLess, using natural, number or time order. Rows added to a sorted list are put in place, and
 * columns are refit on a zero-delay timer so that a burst of appends fits once. A click on a box
 * toggles it only when the press and release land on the same box.
 */
#include "pages/CCheckListCtrl.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QStyleOptionButton>
#include <QStyleOptionHeaderV2>
#include <QStyleOptionViewItem>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"

namespace qm::gui {

namespace {

Qt::CheckState stateOf(bool checked) { return checked ? Qt::Checked : Qt::Unchecked; }

// The smallest qint64, so texts without a number or time sort before every parsed value.
constexpr qint64 kNoKey = std::numeric_limits<qint64>::min();

// "1023 Bytes", "1.50 KB", "2.00 GB" or a plain number, in bytes; texts
// without a number sort first.
qint64 numberKey(const QString& text) {
  // Group 1 is the number with an optional fraction and group 2 the optional unit. For "1.50 KB",
  // value is 1.5 and shift is 10.
  static const QRegularExpression pattern(QStringLiteral("^\\s*(-?[0-9]+(?:\\.[0-9]+)?)\\s*([KMGT]?B)?"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return kNoKey;
  double value = m.captured(1).toDouble();
  const QString unit = m.captured(2).toUpper();
  const int shift = unit == QLatin1String("KB")   ? 10
                    : unit == QLatin1String("MB") ? 20
                    : unit == QLatin1String("GB") ? 30
                    : unit == QLatin1String("TB") ? 40
                                                  : 0;
  // This multiplies by 2^shift: "1.50 KB" gives 1536 and "2.00 GB" gives 2147483648.
  value = std::ldexp(value, shift);
  // Values near qint64's limit (about 9.22e18) would not fit llround's result, so they saturate to
  // the largest key.
  if (!(value < 9.0e18)) return std::numeric_limits<qint64>::max();
  // Very negative values stay one above kNoKey, so they still sort after texts that hold no
  // number.
  if (!(value > -9.0e18)) return kNoKey + 1;
  return static_cast<qint64>(std::llround(value));
}

// "MM/DD/YYYY  hh:mm AM" (seconds and the 24-hour clock are taken too) as
// seconds counted from year 0 in a calendar of 31-day months, which orders
// times as the calendar does; texts that are no time sort first.
qint64 timeKey(const QString& text) {
  // The groups are month, day, year, hour, minute, optional seconds and optional AM/PM. A missing
  // seconds group converts to 0.
  static const QRegularExpression pattern(QStringLiteral(
      "^\\s*([0-9]{1,2})/([0-9]{1,2})/([0-9]{1,5})\\s+([0-9]{1,2}):([0-9]{2})(?::([0-9]{2}))?\\s*([AP]M)?"),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = pattern.match(text);
  if (!m.hasMatch()) return kNoKey;
  const qint64 month = m.captured(1).toLongLong(), day = m.captured(2).toLongLong(), year = m.captured(3).toLongLong();
  qint64 hour = m.captured(4).toLongLong();
  const qint64 minute = m.captured(5).toLongLong(), second = m.captured(6).toLongLong();
  const QString half = m.captured(7).toUpper();
  // 12 AM becomes hour 0, 1 to 11 PM become 13 to 23, and without AM/PM the hour is taken as
  // 24-hour.
  if (half == QLatin1String("AM") && hour == 12) hour = 0;
  if (half == QLatin1String("PM") && hour < 12) hour += 12;
  // Mixed radix with the larger field outweighing the smaller. 01/02/2000 03:04 gives
  // ((((26001*32+2)*24+3)*60+4)*60 = 71887748640.
  return ((((year * 13 + month) * 32 + day) * 24 + hour) * 60 + minute) * 60 + second;
}

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// <0, 0, >0 as a sorts before, with or after b: runs of digits by their
// value, everything else by letter without regard to case.
int naturalCompare(const QString& a, const QString& b) {
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Digit runs compare by value. Leading zeros are skipped, a longer run is larger, and runs of
    // equal length compare digit by digit. So "file9" sorts before "file10", and "007" equals "7".
    if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
      qsizetype ai = i, bj = j;
      while (ai < a.size() && a[ai] == QLatin1Char('0')) ++ai;
      while (bj < b.size() && b[bj] == QLatin1Char('0')) ++bj;
      qsizetype ae = ai, be = bj;
      while (ae < a.size() && isAsciiDigit(a[ae])) ++ae;
      while (be < b.size() && isAsciiDigit(b[be])) ++be;
      if (ae - ai != be - bj) return ae - ai < be - bj ? -1 : 1;
      for (qsizetype k = 0; k < ae - ai; ++k)
        if (a[ai + k] != b[bj + k]) return a[ai + k] < b[bj + k] ? -1 : 1;
      i = ae;
      j = be;
      continue;
    }
    // Case-folded, so "a" and "A" tie and "a" sorts before "B".
    const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // After an equal prefix the string with characters left sorts after: "ab" before "abc".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  return 0;
}

}  // namespace

// A row's widget item: it knows its row and orders itself as its list says.
class CCheckListCtrl::ListItem : public QTreeWidgetItem {
 public:
  // row_ is the row's index in the list's vectors. It does not change when the list is sorted, and
  // it serves rowOf and the tie-break in rowLess.
  ListItem(const QStringList& columns, int row_) : QTreeWidgetItem(columns), row(row_) {}
  // QTreeWidget::sortItems orders through this. An item outside a CCheckListCtrl, or compared with
  // a foreign item, falls back to Qt's text comparison.
  bool operator<(const QTreeWidgetItem& other) const override {
    const auto* list = qobject_cast<const CCheckListCtrl*>(treeWidget());
    const auto* that = dynamic_cast<const ListItem*>(&other);
    if (!list || !that) return QTreeWidgetItem::operator<(other);
    return list->rowLess(*this, *that);
  }
  // The sort value of a Number or Time column, worked out once.
  qint64 key(int column, SortKind kind) const {
    if (column < 0) return kNoKey;
    if (static_cast<size_t>(column) >= keys.size()) keys.resize(static_cast<size_t>(column) + 1);
    std::optional<qint64>& k = keys[static_cast<size_t>(column)];
    if (!k) k = kind == SortKind::Time ? timeKey(text(column)) : numberKey(text(column));
    return *k;
  }
  // Lets a caller give an exact value in place of the one parsed from the shown text, such as a
  // rounded size.
  void setKey(int column, qint64 value) {
    if (column < 0) return;
    if (static_cast<size_t>(column) >= keys.size()) keys.resize(static_cast<size_t>(column) + 1);
    keys[static_cast<size_t>(column)] = value;
  }
  int row;

 private:
  // Indexed by column; an empty optional means not yet worked out. Mutable so that the const key()
  // can fill it.
  mutable std::vector<std::optional<qint64>> keys;
};

// Texts that naturalCompare ties, such as "007" and "7" or "A" and "a", are ordered by QString's
// comparison, so distinct texts never tie.
bool CCheckListCtrl::naturalLess(const QString& a, const QString& b) {
  const int c = naturalCompare(a, b);
  return c != 0 ? c < 0 : a < b;
}

// Always the ascending sense. Descending order comes from sortItems or from placeSorted swapping
// the arguments. With the row tie-break, two distinct rows never compare equal.
bool CCheckListCtrl::rowLess(const ListItem& a, const ListItem& b) const {
  const int column = sortColumn_;
  if (column >= 0) {
    // Columns beyond kinds_ sort naturally.
    const SortKind kind = column < kinds_.size() ? kinds_[column] : SortKind::Natural;
    if (kind == SortKind::Natural) {
      const QString ta = a.text(column), tb = b.text(column);
      if (const int c = naturalCompare(ta, tb)) return c < 0;
      if (ta != tb) return ta < tb;
    } else {
      const qint64 ka = a.key(column, kind), kb = b.key(column, kind);
      if (ka != kb) return ka < kb;
    }
  }
  // Equal values keep the order in which the rows came.
  return a.row < b.row;
}

CCheckHeadCtrl::CCheckHeadCtrl(const CheckListModel& model, QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent), model_(model) {
  setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setStretchLastSection(true);
  setSortIndicatorShown(true);
  // Column -1 means no sort arrow until the first sort.
  setSortIndicator(-1, Qt::AscendingOrder);
}

// The flags are set before the base handler runs. QHeaderView emits sectionClicked from its
// release handler, so onSectionClicked sees them, and they are cleared after it.
void CCheckHeadCtrl::mousePressEvent(QMouseEvent* event) {
  pressedOnBox_ = checkBoxRect().contains(event->position().toPoint());
  releasedOnBox_ = false;
  QHeaderView::mousePressEvent(event);
}

void CCheckHeadCtrl::mouseReleaseEvent(QMouseEvent* event) {
  releasedOnBox_ = checkBoxRect().contains(event->position().toPoint());
  QHeaderView::mouseReleaseEvent(event);
  pressedOnBox_ = releasedOnBox_ = false;
}

// The style gives the indicator's size. The box is placed a header margin from the section's left
// edge and centered vertically: in a 30-pixel section a 13-pixel box sits 8 pixels down.
QRect CCheckHeadCtrl::boxIn(const QRect& section) const {
  QStyleOptionButton option;
  option.initFrom(this);
  option.rect = section;
  QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
  box.moveTo(section.left() + margin, section.top() + (section.height() - box.height()) / 2);
  return box;
}

// An empty rect contains no point, so presses are never on the box while the header box is not
// initialised, there are no columns, or column 0 is hidden.
QRect CCheckHeadCtrl::checkBoxRect() const {
  if (!model_.headerInitialised() || count() == 0 || isSectionHidden(0)) return {};
  // sectionViewportPosition follows horizontal scrolling.
  return boxIn(QRect(sectionViewportPosition(0), 0, sectionSize(0), viewport()->height()));
}

// Only section 0 with an initialised header box is drawn here; every other section is drawn by
// QHeaderView.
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

  // Clipped so the box, label and arrow stay inside the section.
  painter->save();
  painter->setClipRect(rect);
  style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);

  const QRect box = boxIn(rect);
  QStyleOptionButton check;
  check.initFrom(this);
  check.rect = box;
  // The box shows only the model's checked state, without focus or hover highlighting.
  check.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  check.state |= model_.headerChecked() ? QStyle::State_On : QStyle::State_Off;
  style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &check, painter, this);

  // The text goes right of the box.
  QStyleOptionHeaderV2 label = option;
  label.rect = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
  const int margin = style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
  // The label starts right of the box plus one margin, or where the style puts it if that is
  // further right.
  label.rect.setLeft(std::max(label.rect.left(), box.right() + 1 + margin));
  if (label.rect.isValid()) style()->drawControl(QStyle::CE_HeaderLabel, &label, painter, this);
  if (option.sortIndicator != QStyleOptionHeader::None) {
    QStyleOptionHeaderV2 arrow = option;
    arrow.rect = style()->subElementRect(QStyle::SE_HeaderArrow, &option, this);
    style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &arrow, painter, this);
  }
  painter->restore();
}

CCheckListCtrl::CCheckListCtrl(QWidget* parent)
    : QTreeWidget(parent), head_(new CCheckHeadCtrl(model_, this)), delegate_(new CheckBoxDelegate(this)) {
  setHeader(head_);
  // After setHeader, which makes sections clickable and shows the sort
  // arrow only for the view's own sorting.
  head_->setSectionsClickable(true);
  head_->setSortIndicatorShown(true);
  setHeaderHidden(false);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setExpandsOnDoubleClick(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  // rowCheckBoxRect lays the item out through delegate_, so the hit test matches what it paints.
  setItemDelegate(delegate_);
  // Long names and paths keep their start and their end.
  setTextElideMode(Qt::ElideMiddle);
  connect(head_, &QHeaderView::sectionClicked, this, &CCheckListCtrl::onSectionClicked);
  // clicked reports the row number as appended, not the shown position.
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    const int row = rowOf(itemFromIndex(index));
    if (row >= 0) emit rowClicked(row);
  });
}

void CCheckListCtrl::setColumns(const QStringList& captions, const QList<SortKind>& kinds) {
  setColumnCount(static_cast<int>(captions.size()));
  setHeaderLabels(captions);
  // kinds_ pairs with columns by index; a shorter list leaves the rest Natural.
  kinds_ = kinds;
  head_->setStretchLastSection(false);
  // The widths come from fitColumns; the user may still drag them.
  for (int c = 0; c < captions.size(); ++c) head_->setSectionResizeMode(c, QHeaderView::Interactive);
  head_->setMinimumSectionSize(std::max(head_->minimumSectionSize(), 24));
  // fitColumns and fitColumnsSoon do nothing until columns have been set.
  fitting_ = true;
  fitColumns();
}

// Many appends in one event-loop turn cause a single fit, since fitPending_ lets only one timer be
// queued.
void CCheckListCtrl::fitColumnsSoon() {
  if (!fitting_ || fitPending_) return;
  fitPending_ = true;
  QTimer::singleShot(0, this, [this] {
    fitPending_ = false;
    fitColumns();
  });
}

// Example: a 600-pixel viewport, other columns summing to 400 and nameMinimum 250 leave name 200,
// short by 50. A last column of 150 with a caption hint of 80 can give up 70 and gives 50, so the
// name gets 250. Any remaining shortfall makes the columns wider than the viewport.
void CCheckListCtrl::fitColumns() {
  const int n = columnCount();
  if (!fitting_ || n == 0) return;
  // Each column but the first as wide as its caption and its texts need.
  std::vector<int> width(static_cast<size_t>(n), 0);
  int others = 0;
  for (int c = 1; c < n; ++c) {
    width[static_cast<size_t>(c)] = std::max(head_->sectionSizeHint(c), sizeHintForColumn(c));
    others += width[static_cast<size_t>(c)];
  }
  // A readable name: the box, the icon and kNameChars characters.
  const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
  const int decoration = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this) +
                         style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this) + 4 * margin;
  const int nameMinimum = std::max(head_->sectionSizeHint(0),
                                   decoration + fontMetrics().averageCharWidth() * kNameChars);
  const int room = viewport()->width();
  int name = room - others;
  if (name < nameMinimum && n > 1) {
    // The last column gives way first, down to its caption.
    int& last = width[static_cast<size_t>(n - 1)];
    const int give = std::min(nameMinimum - name, std::max(0, last - head_->sectionSizeHint(n - 1)));
    last -= give;
    name += give;
  }
  width[0] = std::max(name, nameMinimum);
  // Only sections whose width differs are resized.
  for (int c = 0; c < n; ++c)
    if (head_->sectionSize(c) != width[static_cast<size_t>(c)]) head_->resizeSection(c, width[static_cast<size_t>(c)]);
}

void CCheckListCtrl::resizeEvent(QResizeEvent* event) {
  QTreeWidget::resizeEvent(event);
  fitColumns();
}

bool CCheckListCtrl::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // A text cut short by its column shows whole in its tooltip.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    QTreeWidgetItem* item = index.isValid() ? itemFromIndex(index) : nullptr;
    // Column 0 already carries the whole name as its tooltip from makeRow, and a cell with its own
    // tooltip keeps it.
    if (item != nullptr && index.column() > 0 && item->toolTip(index.column()).isEmpty()) {
      const QString text = item->text(index.column());
      if (fontMetrics().horizontalAdvance(text) + 8 > columnWidth(index.column())) {
        QToolTip::showText(help->globalPos(), text, viewport(), visualRect(index));
        // Returning true consumes the event, so the base view does not replace this tooltip.
        return true;
      }
    }
  }
  return QTreeWidget::viewportEvent(event);
}

// An out-of-range column is ignored. Column and order are kept for rowLess, placeSorted and the
// next header click.
void CCheckListCtrl::sortRows(int column, Qt::SortOrder order) {
  if (column < 0 || column >= columnCount()) return;
  sortColumn_ = column;
  sortOrder_ = order;
  sortItems(column, order);
  head_->setSortIndicator(column, order);
}

// A binary search for the first shown row that sorts after the new one. It assumes the list is
// already sorted by sortColumn_ and sortOrder_ and that item is not in it yet.
void CCheckListCtrl::placeSorted(QTreeWidgetItem* item) {
  // The first shown row that the new one goes before.
  const auto& row = static_cast<const ListItem&>(*item);
  int low = 0, high = topLevelItemCount();
  while (low < high) {
    const int middle = low + (high - low) / 2;
    const auto& other = static_cast<const ListItem&>(*topLevelItem(middle));
    // Descending order swaps the arguments.
    const bool before = sortOrder_ == Qt::AscendingOrder ? rowLess(row, other) : rowLess(other, row);
    if (before) high = middle;
    else low = middle + 1;
  }
  insertTopLevelItem(low, item);
}

void CCheckListCtrl::setSortKey(int row, int column, qint64 key) {
  auto* item = static_cast<ListItem*>(rowItem(row));
  if (!item) return;
  item->setKey(column, key);
  // A key for another column is only stored, for a later sort by that column.
  if (column != sortColumn_) return;
  // The row moves to the place its exact value gives it.
  const int shown = indexOfTopLevelItem(item);
  if (shown < 0) return;
  // Taking the item out of the tree loses it as current item, so it is restored after reinsertion.
  const bool current = currentItem() == item;
  takeTopLevelItem(shown);
  placeSorted(item);
  if (current) setCurrentItem(item);
}

// Looked up by row number in append order, not by shown position. Out-of-range rows give null.
QTreeWidgetItem* CCheckListCtrl::rowItem(int row) const {
  return row >= 0 && static_cast<size_t>(row) < items_.size() ? items_[static_cast<size_t>(row)] : nullptr;
}

int CCheckListCtrl::rowOf(const QTreeWidgetItem* item) const {
  const auto* row = dynamic_cast<const ListItem*>(item);
  // Items of other widgets, or not ListItems, give -1.
  return row && row->treeWidget() == this ? row->row : -1;
}

bool CCheckListCtrl::initHeaderCheckBox() {
  model_.initHeaderCheckBox();
  head_->viewport()->update();
  return true;
}

// The item is not yet in the tree; the caller adds it.
QTreeWidgetItem* CCheckListCtrl::makeRow(const QStringList& columns, int icon, bool checked, int row) const {
  auto* item = new ListItem(columns, row);
  // The whole name, also when its column is too narrow for it.
  if (!columns.isEmpty()) item->setToolTip(0, columns.front());
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
  item->setCheckState(0, stateOf(checked));
  if (icon >= 0) item->setIcon(0, CUseShGetFileInfo::icon(icon));
  return item;
}

int CCheckListCtrl::appendRow(const QStringList& columns, int icon, int64_t userData, bool checked) {
  // model_, data_ and items_ grow together, so the row number indexes all three. A sorted list
  // puts the row in place; an unsorted one appends it.
  const int row = model_.appendRow(checked);
  data_.push_back(userData);
  items_.push_back(makeRow(columns, icon, checked, row));
  if (sortColumn_ >= 0) placeSorted(items_.back());
  else addTopLevelItem(items_.back());
  head_->viewport()->update();
  fitColumnsSoon();
  return row;
}

// Returns the first new row; the rest follow consecutively. The whole batch is added at once and
// sorted once, not placed row by row.
int CCheckListCtrl::appendRows(const std::vector<Row>& rows) {
  const int first = model_.rowCount();
  QList<QTreeWidgetItem*> items;
  items.reserve(static_cast<qsizetype>(rows.size()));
  data_.reserve(data_.size() + rows.size());
  items_.reserve(items_.size() + rows.size());
  for (const Row& row : rows) {
    const int index = model_.appendRow(row.checked);
    data_.push_back(row.data);
    items_.push_back(makeRow(row.columns, row.icon, row.checked, index));
    items.append(items_.back());
  }
  addTopLevelItems(items);
  if (sortColumn_ >= 0) sortItems(sortColumn_, sortOrder_);
  head_->viewport()->update();
  fitColumnsSoon();
  return first;
}

void CCheckListCtrl::clearRows() {
  model_.clear();
  data_.clear();
  items_.clear();
  // A pending box press is dropped, so a later release cannot toggle a row that no longer exists.
  pressedBox_ = -1;
  clear();
  head_->viewport()->update();
  fitColumnsSoon();
}

int64_t CCheckListCtrl::rowData(int row) const {
  // An unknown row gives 0.
  return row >= 0 && static_cast<size_t>(row) < data_.size() ? data_[static_cast<size_t>(row)] : 0;
}

// Unlike clickBox, this emits no signal.
void CCheckListCtrl::setRowChecked(int row, bool checked) {
  model_.setRowChecked(row, checked);
  showRow(row);
  head_->viewport()->update();
}

QString CCheckListCtrl::rowText(int row, int column) const {
  const QTreeWidgetItem* item = rowItem(row);
  return item != nullptr ? item->text(column) : QString();
}

// The item's check state mirrors model_, which holds the truth.
void CCheckListCtrl::showRow(int row) {
  if (QTreeWidgetItem* item = rowItem(row)) item->setCheckState(0, stateOf(model_.rowChecked(row)));
}

// Where the style draws a row's check indicator, worked out as the delegate lays out column 0.
// Empty when the row is unknown or not visible.
QRect CCheckListCtrl::rowCheckBoxRect(int row) const {
  QTreeWidgetItem* item = rowItem(row);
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
  // Only top-level items are rows.
  if (!index.isValid() || index.parent().isValid()) return -1;
  const int row = rowOf(itemFromIndex(index));
  return row >= 0 && rowCheckBoxRect(row).contains(pos) ? row : -1;
}

// The signal carries the state before the toggle.
void CCheckListCtrl::clickBox(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  const bool before = model_.rowChecked(row);
  model_.setRowChecked(row, !before);
  showRow(row);
  head_->viewport()->update();
  emit rowCheckClicked(row, before);
}

void CCheckListCtrl::onSectionClicked(int section) {
  if (section != 0 || !model_.headerInitialised() || !head_->lastClickOnBox()) {
    // Elsewhere on a header: sort by its column, a second time the other way.
    const bool again = section == sortColumn_ && sortOrder_ == Qt::AscendingOrder;
    sortRows(section, again ? Qt::DescendingOrder : Qt::AscendingOrder);
    return;
  }
  // The box: the sort stays as it was.
  head_->setSortIndicator(sortColumn_, sortOrder_);
  model_.headerClicked(0);
  {
    // Every row may change; one repaint instead of one notice per row.
    const QSignalBlocker blocker(QTreeWidget::model());
    // Row numbers 0 to n-1 cover every row, since the tree holds one item per row.
    for (int row = 0, n = topLevelItemCount(); row < n; ++row) showRow(row);
  }
  viewport()->update();
  head_->viewport()->update();
  emit headerCheckClicked(model_.headerChecked());
}

// A press on a box is consumed, so the base view neither selects nor starts a drag; the row is
// remembered for the release.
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
    // The box toggles only when the left button is released over the same box it was pressed on.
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
  if (event->button() == Qt::LeftButton) {
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = index.isValid() ? rowOf(itemFromIndex(index)) : -1;
    if (row >= 0) emit rowDoubleClicked(row);
  }
}

void CCheckListCtrl::keyPressEvent(QKeyEvent* event) {
  // Space or Select toggles the current row's box; clickBox ignores the -1 of an unknown item.
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && currentItem() != nullptr) {
    clickBox(rowOf(currentItem()));
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace qm::gui
