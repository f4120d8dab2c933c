/*
 * Mirrors a CheckTreeModel in a one-column QTreeWidget. Widget items are kept in widgets_ by model
 * item number, and each stores that number in Qt::UserRole, so lookups both ways are direct. The
 * model's listener, set in the constructor, refreshes the widgets around a changed box and
 * re-emits the model's events as signals. Widget expansion is passed to the model unless
 * mirroring_ marks the view copying the model's own state. Box clicks and the space key go to the
 * model, and check roles are written only through showState from the model's state images.
 */
#include "pages/CXHtmlTree.h"

#include <QBrush>
#include <QColor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStyleOptionViewItem>

#include <unordered_map>
#include <utility>

#include "pages/CUseShGetFileInfo.h"

namespace qm::gui {

namespace {

// A 0x00BBGGRR colour of the model; an empty variant for the default.
QVariant brushOf(uint32_t colour) {
  // Example: 0x000000FF gives QColor(255, 0, 0), with red taken from the low byte.
  if (colour == kDefaultColour) return {};
  return QBrush(QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                       static_cast<int>((colour >> 16) & 0xFF)));
}

// Sets a role unless it already holds value; an empty value is only set
// over a non-empty one, so default items carry no extra data.
void setRole(QTreeWidgetItem* widget, int role, const QVariant& value) {
  const QVariant current = widget->data(0, role);
  // Items that never had a colour or box keep those roles unset rather than holding an empty
  // value.
  if (current == value || (!value.isValid() && !current.isValid())) return;
  widget->setData(0, role, value);
}

}  // namespace

// The delegate is made before setUpView, which installs it.
CXHtmlTree::CXHtmlTree(QWidget* parent) : QTreeWidget(parent), delegate_(new CheckBoxDelegate(this)) {
  setUpView();
  CheckTreeListener listener;
  listener.onCheckChanged = [this](Item item, bool checked) {
    // The widget subtree and ancestors are brought up to date before the signal, so handlers see
    // the view in step with the model.
    refreshAround(item);
    emit checkChanged(item, checked);
  };
  listener.onItemExpanded = [this](Item item, bool expanded) { emit itemExpandedChanged(item, expanded); };
  listener.onLabelClicked = [this](Item item) { emit labelClicked(item); };
  model_.setListener(std::move(listener));

  // These reach the model only when the user expands or collapses; onWidgetExpanded ignores them
  // while mirroring_ is set.
  connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* widget) { onWidgetExpanded(widget, true); });
  connect(this, &QTreeWidget::itemCollapsed, this,
          [this](QTreeWidgetItem* widget) { onWidgetExpanded(widget, false); });
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current) { model_.select(modelItem(current)); });
}

void CXHtmlTree::setUpView() {
  setColumnCount(1);
  setHeaderHidden(true);
  setUniformRowHeights(true);
  setExpandsOnDoubleClick(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setItemDelegate(delegate_);
}

void CXHtmlTree::initCheckTree() {
  model_.initCheckTree();
  // The view settings are applied again after the model is reset.
  setUpView();
}

QTreeWidgetItem* CXHtmlTree::makeItem(Item item) const {
  auto* widget = new QTreeWidgetItem;
  widget->setData(0, Qt::UserRole, item);
  widget->setText(0, QString::fromStdString(model_.text(item)));
  const int image = model_.image(item);
  if (image >= 0) widget->setIcon(0, CUseShGetFileInfo::icon(image));
  showState(widget, item);
  return widget;
}

void CXHtmlTree::showState(QTreeWidgetItem* widget, Item item) const {
  const int image = model_.stateImage(item);
  Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  // The low two bits of the state image pick the box; any other value clears the check role, so no
  // box is drawn.
  switch (image & 3) {
    case CheckTreeModel::kUncheckedImage: setRole(widget, Qt::CheckStateRole, Qt::Unchecked); break;
    case CheckTreeModel::kCheckedImage: setRole(widget, Qt::CheckStateRole, Qt::Checked); break;
    case CheckTreeModel::kTriStateImage: setRole(widget, Qt::CheckStateRole, Qt::PartiallyChecked); break;
    default: setRole(widget, Qt::CheckStateRole, QVariant()); break;
  }
  // The item becomes user-checkable only when it shows a box whose disabled bit is clear; even
  // then the delegate refuses to toggle it.
  if ((image & 3) != 0 && (image & CheckTreeModel::kDisabledOffset) == 0) flags |= Qt::ItemIsUserCheckable;
  if (widget->flags() != flags) widget->setFlags(flags);
  const CheckItemData& record = model_.data(item);
  setRole(widget, Qt::ForegroundRole, brushOf(record.textColour));
  setRole(widget, Qt::BackgroundRole, brushOf(record.backgroundColour));
}

void CXHtmlTree::syncInserted() {
  const size_t count = model_.itemCount();
  // Fewer model items than slots means the model shrank, so the view is rebuilt and every item is
  // treated as new.
  if (count < widgets_.size()) {
    // The model was emptied behind the view's back.
    clear();
    widgets_.clear();
  }
  const size_t first = widgets_.size();
  // Model items are numbered by index, so the new ones are first to count - 1; for example, with
  // 10 slots and 14 items, items 10 to 13 are looked at.
  if (first == count) return;
  widgets_.resize(count, nullptr);

  // New items under new parents go straight to their parents, which are
  // not in the view yet; the rest is gathered per shown parent and added in
  // one go, so the view hears of each parent's new children once.
  QList<QTreeWidgetItem*> topLevel;
  std::vector<std::pair<QTreeWidgetItem*, QList<QTreeWidgetItem*>>> batches;
  std::unordered_map<Item, size_t> batchOf;
  std::vector<Item> expanded;
  for (size_t i = first; i < count; ++i) {
    const Item item = static_cast<Item>(i);
    // A deleted item keeps a null slot.
    if (!model_.isValid(item)) continue;
    const Item parent = model_.parent(item);
    QTreeWidgetItem* parentWidget = parent == kNoItem ? nullptr : widgets_[static_cast<size_t>(parent)];
    // A child whose parent has no widget item at this point stays unshown, and its slot stays
    // null.
    if (parent != kNoItem && parentWidget == nullptr) continue;
    QTreeWidgetItem* widget = makeItem(item);
    widgets_[i] = widget;
    if (model_.data(item).expanded) expanded.push_back(item);
    if (parent == kNoItem) {
      topLevel.append(widget);
    } else if (static_cast<size_t>(parent) >= first) {
      parentWidget->addChild(widget);
    } else {
      // There is one batch per parent that was already shown, in order of first use; three new
      // children of shown item 3 go in with a single addChildren.
      auto [at, added] = batchOf.try_emplace(parent, batches.size());
      if (added) batches.emplace_back(parentWidget, QList<QTreeWidgetItem*>{});
      batches[at->second].second.append(widget);
    }
  }

  // Expansions made here must not flow back to the model; the old value is restored so that nested
  // calls keep it.
  const bool wasMirroring = std::exchange(mirroring_, true);
  for (auto& [parentWidget, children] : batches) parentWidget->addChildren(children);
  if (!topLevel.isEmpty()) addTopLevelItems(topLevel);
  // This runs only after every item is in the tree, since setExpanded needs the item's tree
  // widget.
  for (const Item item : expanded) widgets_[static_cast<size_t>(item)]->setExpanded(true);
  mirroring_ = wasMirroring;
}

bool CXHtmlTree::deleteItem(Item item) {
  const Item parent = model_.parent(item);
  // The parent and widget are read before the model deletes the item.
  QTreeWidgetItem* widget = widgetItem(item);
  if (!model_.deleteItem(item)) return false;
  widgets_[static_cast<size_t>(item)] = nullptr;
  // A pending press on this box would otherwise click a deleted item on release.
  if (pressedBox_ == item) pressedBox_ = kNoItem;
  delete widget;
  // The ancestors' counts changed.
  for (Item a = parent; a != kNoItem; a = model_.parent(a)) {
    if (QTreeWidgetItem* w = widgetItem(a)) showState(w, a);
  }
  return true;
}

void CXHtmlTree::deleteAllItems() {
  model_.deleteAllItems();
  widgets_.clear();
  pressedBox_ = kNoItem;
  clear();
}

void CXHtmlTree::setCheck(Item item, bool checked) { model_.setCheck(item, checked); }

void CXHtmlTree::refreshAround(Item item) {
  {
    // Thousands of items may change; the view repaints once instead of
    // hearing of each.
    const QSignalBlocker blocker(QTreeWidget::model());
    if (QTreeWidgetItem* top = widgetItem(item)) {
      // An explicit stack walks the subtree, so deep trees need no recursion.
      std::vector<QTreeWidgetItem*> pending{top};
      while (!pending.empty()) {
        QTreeWidgetItem* widget = pending.back();
        pending.pop_back();
        showState(widget, modelItem(widget));
        for (int i = 0, n = widget->childCount(); i < n; ++i) pending.push_back(widget->child(i));
      }
    }
    for (Item a = model_.parent(item); a != kNoItem; a = model_.parent(a)) {
      if (QTreeWidgetItem* widget = widgetItem(a)) showState(widget, a);
    }
  }
  viewport()->update();
}

void CXHtmlTree::refreshStates() {
  {
    const QSignalBlocker blocker(QTreeWidget::model());
    for (size_t i = 0; i < widgets_.size(); ++i) {
      if (widgets_[i] != nullptr) showState(widgets_[i], static_cast<Item>(i));
    }
  }
  viewport()->update();
}

Item CXHtmlTree::modelItem(const QTreeWidgetItem* widget) const {
  if (widget == nullptr) return kNoItem;
  const QVariant value = widget->data(0, Qt::UserRole);
  // The number was stored by makeItem; items without it map to kNoItem.
  return value.isValid() ? value.toInt() : kNoItem;
}

QTreeWidgetItem* CXHtmlTree::widgetItem(Item item) const {
  if (item < 0 || static_cast<size_t>(item) >= widgets_.size()) return nullptr;
  return widgets_[static_cast<size_t>(item)];
}

Item CXHtmlTree::selectedItem() const { return modelItem(currentItem()); }

void CXHtmlTree::selectItem(Item item) {
  model_.select(item);
  // setCurrentItem also fires currentItemChanged, which selects the same item in the model again.
  setCurrentItem(widgetItem(item));
}

void CXHtmlTree::expandItem(Item item, int code) {
  model_.expandItem(item, code);
  QTreeWidgetItem* widget = widgetItem(item);
  if (widget == nullptr) return;
  const bool wasMirroring = std::exchange(mirroring_, true);
  // The view takes the model's resulting state, which a toggle code decides, and the expansion
  // signal is not fed back.
  widget->setExpanded(model_.data(item).expanded);
  mirroring_ = wasMirroring;
}

void CXHtmlTree::onWidgetExpanded(QTreeWidgetItem* widget, bool expanded) {
  if (mirroring_) return;
  // Only user actions get here: expanded maps to kExpand, collapsed to kCollapse.
  model_.expandItem(modelItem(widget), expanded ? CheckTreeModel::kExpand : CheckTreeModel::kCollapse);
}

QRect CXHtmlTree::subElement(Item item, QStyle::SubElement element) const {
  QTreeWidgetItem* widget = widgetItem(item);
  if (widget == nullptr) return {};
  const QModelIndex index = indexFromItem(widget, 0);
  const QRect rect = visualRect(index);
  // An item that is not laid out, for example under a collapsed parent, has no valid rectangle and
  // gets an empty result.
  if (!rect.isValid()) return {};
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = rect;
  // The option is filled as the delegate fills it for painting, so the rectangles match what is
  // drawn.
  delegate_->initOption(&option, index);
  if (element == QStyle::SE_ItemViewItemCheckIndicator &&
      !option.features.testFlag(QStyleOptionViewItem::HasCheckIndicator))
    return {};
  return style()->subElementRect(element, &option, this);
}

QRect CXHtmlTree::checkBoxRect(Item item) const { return subElement(item, QStyle::SE_ItemViewItemCheckIndicator); }

QRect CXHtmlTree::labelRect(Item item) const { return subElement(item, QStyle::SE_ItemViewItemText); }

Item CXHtmlTree::boxAt(const QPoint& pos) const {
  const Item item = modelItem(itemAt(pos));
  return item != kNoItem && checkBoxRect(item).contains(pos) ? item : kNoItem;
}

void CXHtmlTree::clickBox(Item item) {
  // The model picks the new state, and its listener refreshes the other widgets; this line shows
  // the clicked item itself.
  model_.clickStateIcon(item);
  if (QTreeWidgetItem* widget = widgetItem(item)) {
    showState(widget, item);
    // Clicking the box may change the model's selection, and the current item follows it.
    if (model_.selected() == item) setCurrentItem(widget);
  }
}

void CXHtmlTree::mousePressEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() == Qt::LeftButton) {
    const Item box = boxAt(pos);
    if (box != kNoItem) {
      // The box is the model's: no selection, no Qt toggling.
      pressedBox_ = box;
      event->accept();
      return;
    }
  }
  pressedBox_ = kNoItem;
  QTreeWidget::mousePressEvent(event);
  // Label clicks come only from the left button, after the base class has handled the press.
  if (event->button() != Qt::LeftButton) return;
  // The item's own rectangle leaves out the expand arrow.
  QTreeWidgetItem* widget = itemAt(pos);
  if (widget != nullptr && visualItemRect(widget).contains(pos)) model_.clickLabel(modelItem(widget));
}

void CXHtmlTree::mouseReleaseEvent(QMouseEvent* event) {
  if (pressedBox_ != kNoItem) {
    const Item pressed = std::exchange(pressedBox_, kNoItem);
    // A release counts as a click only on the same box it was pressed on; otherwise the press is
    // dropped.
    if (event->button() == Qt::LeftButton && boxAt(event->position().toPoint()) == pressed) clickBox(pressed);
    event->accept();
    return;
  }
  QTreeWidget::mouseReleaseEvent(event);
}

void CXHtmlTree::mouseDoubleClickEvent(QMouseEvent* event) {
  const QPoint pos = event->position().toPoint();
  if (event->button() != Qt::LeftButton) {
    QTreeWidget::mouseDoubleClickEvent(event);
    return;
  }
  const Item box = boxAt(pos);
  if (box != kNoItem) {
    // The second click of a double click on a box is one more click on it.
    pressedBox_ = box;
    event->accept();
    return;
  }
  QTreeWidgetItem* widget = itemAt(pos);
  // The item is read before the base handler runs and checked again after it and after the signal,
  // since either may delete it.
  const Item item = widget != nullptr && visualItemRect(widget).contains(pos) ? modelItem(widget) : kNoItem;
  QTreeWidget::mouseDoubleClickEvent(event);
  if (item == kNoItem || !model_.isValid(item)) return;
  emit itemDoubleClickedModel(item);
  // Double-click expansion is off in setUpView, so this toggle through the model keeps model and
  // view together.
  if (model_.isValid(item) && model_.hasChildren(item)) expandItem(item, CheckTreeModel::kToggle);
}

void CXHtmlTree::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && currentItem() != nullptr) {
    // The current item's box is clicked through the model, the same as with the mouse.
    clickBox(modelItem(currentItem()));
    event->accept();
    return;
  }
  QTreeWidget::keyPressEvent(event);
}

}  // namespace qm::gui
