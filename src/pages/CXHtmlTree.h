// The check-box tree of the result pages: a QTreeWidget showing the
// CheckTreeModel it owns. Code inserts items into the model (from the UI
// thread) and then calls syncInserted(), which mirrors everything new in one
// batch per parent. Clicks on a box, the space key and double clicks go to
// the model, which decides; the view then shows what the model holds. Qt's
// own check-box toggling is switched off.
//
// The model's listener belongs to this view: connect to its signals rather
// than calling model().setListener().
#pragma once

#include <QRect>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <vector>

#include "controls/CheckTreeModel.h"

namespace qm::gui {

// The delegate of the check-box views: it paints like the default one but
// never toggles a box (the views do that through their models), and it
// tells the views how an item is laid out.
class CheckBoxDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void initOption(QStyleOptionViewItem* option, const QModelIndex& index) const { initStyleOption(option, index); }

 protected:
  bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&, const QModelIndex&) override {
    return false;
  }
};

class CXHtmlTree : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CXHtmlTree(QWidget* parent = nullptr);

  CheckTreeModel& model() { return model_; }
  const CheckTreeModel& model() const { return model_; }

  // Resets the model's tree-wide settings (see CheckTreeModel) and the view's.
  void initCheckTree();

  // Creates widget items for the model items inserted since the last call
  // (items deleted meanwhile are skipped), showing text, icon, colours,
  // check state and expansion from the model.
  void syncInserted();

  // Deletes an item without children from the model and the view; false
  // when the model refuses.
  bool deleteItem(Item item);
  // Empties model and view.
  void deleteAllItems();

  // Sets a box through the model; the view follows.
  void setCheck(Item item, bool checked);
  // Shows the model's check states, enabled boxes and colours on every
  // widget item.
  void refreshStates();

  Item modelItem(const QTreeWidgetItem* widget) const;
  QTreeWidgetItem* widgetItem(Item item) const;
  // The model item of the current item; kNoItem when there is none.
  Item selectedItem() const;
  void selectItem(Item item);
  // Expands (2), collapses (1) or toggles (3) an item in the model and the
  // view.
  void expandItem(Item item, int code);

  // Where an item's box and its text are drawn, in viewport coordinates;
  // empty when the item is not shown.
  QRect checkBoxRect(Item item) const;
  QRect labelRect(Item item) const;

 signals:
  // After the model set a box, by the user or by code.
  void checkChanged(qm::Item item, bool checked);
  // After an item was expanded or collapsed, by the user or by code. A
  // listener may insert children into the model and call syncInserted().
  void itemExpandedChanged(qm::Item item, bool expanded);
  // A left press on an item's text (or icon).
  void labelClicked(qm::Item item);
  void itemDoubleClickedModel(qm::Item item);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void setUpView();
  QTreeWidgetItem* makeItem(Item item) const;
  // Puts the model's state of item on its widget item.
  void showState(QTreeWidgetItem* widget, Item item) const;
  // Refreshes the widget subtree of item and its ancestors.
  void refreshAround(Item item);
  // The model item whose box is at a viewport position, or kNoItem.
  Item boxAt(const QPoint& pos) const;
  QRect subElement(Item item, QStyle::SubElement element) const;
  void clickBox(Item item);
  void onWidgetExpanded(QTreeWidgetItem* widget, bool expanded);

  CheckTreeModel model_;
  CheckBoxDelegate* delegate_;
  std::vector<QTreeWidgetItem*> widgets_;  // by model item; null: not shown
  Item pressedBox_ = kNoItem;
  bool mirroring_ = false;  // the view follows the model; ignore its signals
};

}  // namespace qm::gui
