// The check-box list of the result pages: a flat report list (one row per
// entry, columns from the page's header labels) whose rows carry a box in
// the first column, over the CheckListModel it owns. Its header,
// CCheckHeadCtrl, draws a box at the left of the first column that shows
// whether every row is ticked; a click on that column ticks or clears all
// rows. Qt's own check-box toggling is switched off: the model decides.
//
// A click on a column's header elsewhere than on that box sorts the rows by
// the column (again: the other way round); rows keep their numbers, boxes
// and data however they are shown. Columns set with setColumns() fit their
// content, and the first column takes the width that is left, but never
// less than room for a readable name (kNameChars characters): the last
// column gives way first, down to its caption (its texts then show whole in
// their tooltips), and beyond that the list scrolls sideways.
#pragma once

#include <QHeaderView>
#include <QRect>
#include <QStringList>
#include <QTreeWidget>

#include <cstdint>
#include <vector>

#include "controls/CheckListModel.h"

namespace qm::gui {

class CheckBoxDelegate;

class CCheckHeadCtrl : public QHeaderView {
  Q_OBJECT

 public:
  CCheckHeadCtrl(const CheckListModel& model, QWidget* parent);

  // Where the box is drawn, in the header's viewport coordinates; empty
  // before the model's header box is set up.
  QRect checkBoxRect() const;
  // Whether the last click on the header was pressed and released on the box.
  bool lastClickOnBox() const { return pressedOnBox_ && releasedOnBox_; }

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRect boxIn(const QRect& section) const;

  const CheckListModel& model_;
  bool pressedOnBox_ = false;
  bool releasedOnBox_ = false;
};

class CCheckListCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  struct Row {
    QStringList columns;
    int icon = -1;  // CUseShGetFileInfo number; -1: none
    int64_t data = 0;
    bool checked = false;
  };

  // How a column's texts are ordered: names naturally ("file2" before
  // "file10", without regard to case), numbers and sizes ("1.50 KB") by
  // value, times ("MM/DD/YYYY  hh:mm AM") by time.
  enum class SortKind { Natural, Number, Time };

  // The characters a name column keeps room for.
  static constexpr int kNameChars = 24;

  explicit CCheckListCtrl(QWidget* parent = nullptr);

  // The columns' captions and how each sorts (missing kinds: Natural). The
  // first column stretches, the others fit their content.
  void setColumns(const QStringList& captions, const QList<SortKind>& kinds = {});
  // Sorts the rows by column, now and as rows come; until then they are
  // shown in the order they came.
  void sortRows(int column, Qt::SortOrder order = Qt::AscendingOrder);
  int sortedColumn() const { return sortColumn_; }
  Qt::SortOrder sortedOrder() const { return sortOrder_; }
  // The exact value a Number column sorts by, when its text rounds (sizes).
  void setSortKey(int row, int column, qint64 key);
  // The widget item that shows a row; null for a row that does not exist.
  QTreeWidgetItem* rowItem(int row) const;
  // The row an item of this list shows; -1 for none.
  int rowOf(const QTreeWidgetItem* item) const;
  // Whether a sorts before b in the natural order of names.
  static bool naturalLess(const QString& a, const QString& b);

  CheckListModel& model() { return model_; }
  const CheckListModel& model() const { return model_; }
  CCheckHeadCtrl* headCtrl() const { return head_; }

  // Puts the box into the first column's header.
  bool initHeaderCheckBox();

  // Appends a row and returns its index. Set the columns (setHeaderLabels)
  // first: texts beyond them are not shown.
  int appendRow(const QStringList& columns, int icon, int64_t userData, bool checked = false);
  // Appends many rows in one go; returns the index of the first.
  int appendRows(const std::vector<Row>& rows);
  void clearRows();

  int rowCount() const { return model_.rowCount(); }
  // 0 for a row that does not exist.
  int64_t rowData(int row) const;
  bool rowChecked(int row) const { return model_.rowChecked(row); }
  // Sets a row's box from code (no rowCheckClicked); the header follows.
  void setRowChecked(int row, bool checked);
  QString rowText(int row, int column) const;

  // Where a row's box and the header's box are drawn, in the viewport
  // coordinates of the list and of the header; empty when not shown.
  QRect rowCheckBoxRect(int row) const;
  QRect headerCheckBoxRect() const { return head_->checkBoxRect(); }

 signals:
  // The user flipped a row's box; checkedBefore is its state before.
  void rowCheckClicked(int row, bool checkedBefore);
  // A click on a row outside its box.
  void rowClicked(int row);
  // A double click on a row outside its box.
  void rowDoubleClicked(int row);
  // The user clicked the header box; every row now has this state.
  void headerCheckClicked(bool checked);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  class ListItem;
  QTreeWidgetItem* makeRow(const QStringList& columns, int icon, bool checked, int row) const;
  // Inserts a row's item where the current sort puts it.
  void placeSorted(QTreeWidgetItem* item);
  bool rowLess(const ListItem& a, const ListItem& b) const;
  void showRow(int row);
  int boxAt(const QPoint& pos) const;
  void clickBox(int row);
  void onSectionClicked(int section);
  // Gives the columns their widths (see the top of this file); soon, once,
  // however many rows come meanwhile.
  void fitColumns();
  void fitColumnsSoon();

  CheckListModel model_;
  std::vector<int64_t> data_;
  std::vector<QTreeWidgetItem*> items_;  // by row
  QList<SortKind> kinds_;
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
  CCheckHeadCtrl* head_;
  CheckBoxDelegate* delegate_;
  int pressedBox_ = -1;
  bool fitting_ = false;   // the widths are set from the columns' content
  bool fitPending_ = false;
};

}  // namespace qm::gui
