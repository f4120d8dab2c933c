// The check-box tree, the check-box list with its header box, and the icon
// source, driven through mouse clicks and keys as a user would.
#include <QHeaderView>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <string>
#include <vector>

#include "pages/CCheckListCtrl.h"
#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"

using namespace qm;
using namespace qm::gui;

namespace {

void click(QWidget* viewport, const QRect& rect) {
  // Clicks the centre of the rectangle, in the coordinates of the widget passed in.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
}

// What a window system delivers for a double click.
void doubleClick(QWidget* viewport, const QRect& rect) {
  // The row "double click is two clicks" expects a box hit by this sequence to end unchecked, that
  // is, toggled twice.
  QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
  QTest::mousePress(viewport, Qt::LeftButton, {}, rect.center());
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, rect.center());
  QTest::mouseRelease(viewport, Qt::LeftButton, {}, rect.center());
}

bool show(QWidget& widget) {
  // The fixed 500x400 size gives the item rectangles room on screen. Callers QVERIFY the result,
  // because rectangles and clicks are only reliable once the window is exposed.
  widget.resize(500, 400);
  widget.show();
  return QTest::qWaitForWindowExposed(&widget);
}

// C: > Documents > a.txt, b.jpg, c.doc, tri-state with icons, everything
// expanded by the model before the view first shows it.
struct SmallTree {
  CXHtmlTree tree;
  std::map<QString, Item> items;

  SmallTree() {
    // Tri-state and images are switched on before any insert, so every item is created under those
    // settings.
    tree.initCheckTree();
    CheckTreeModel& model = tree.model();
    model.setTriState(true);
    model.setUseImages(true);
    const int folderIcon = CUseShGetFileInfo::shellFolderIcon();
    items["root"] = model.insertItem("C:", folderIcon, folderIcon);
    items["folder"] = model.insertItem("Documents", folderIcon, folderIcon, items["root"]);
    for (const char* name : {"a.txt", "b.jpg", "c.doc"}) {
      const int icon = CUseShGetFileInfo::shellFileIcon(name);
      // Files are keyed by their first letter: "a", "b" and "c".
      items[QString::fromLatin1(name).left(1)] = model.insertItem(name, icon, icon, items["folder"]);
    }
    model.expandItem(items["root"], CheckTreeModel::kExpand);
    model.expandItem(items["folder"], CheckTreeModel::kExpand);
    // One sync after both expansions, so the view is first built already expanded.
    tree.syncInserted();
  }

  // Reads the box of column 0 of the widget item. items.at throws for a name that was never
  // inserted.
  Qt::CheckState state(const QString& name) { return tree.widgetItem(items.at(name))->checkState(0); }
};

}  // namespace

class ControlsTest : public QObject {
  Q_OBJECT

 private slots:
  void treeMirrorsModelOnFirstSync() {
    SmallTree t;
    QVERIFY(show(t.tree));
    QCOMPARE(t.tree.topLevelItemCount(), 1);
    QTreeWidgetItem* folder = t.tree.widgetItem(t.items["folder"]);
    QCOMPARE(folder->text(0), QStringLiteral("Documents"));
    QCOMPARE(folder->childCount(), 3);
    QCOMPARE(folder->child(1)->text(0), QStringLiteral("b.jpg"));
    QCOMPARE(t.tree.modelItem(folder->child(1)), t.items["b"]);
    QVERIFY(t.tree.widgetItem(t.items["root"])->isExpanded());
    QVERIFY(folder->isExpanded());
    QVERIFY(!folder->icon(0).isNull());
    QVERIFY(!folder->child(2)->icon(0).isNull());
    // A box rectangle for a file two levels down shows its row is laid out and visible after the
    // first sync.
    QVERIFY(!t.tree.checkBoxRect(t.items["c"]).isEmpty());
  }

  void treeBoxClicks_data() {
    // Steps: "x" clicks x's box, "space:x" makes x current and presses space.
    // Expected states of root, folder, a, b, c.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<std::vector<int>>("expected");
    // Worked row: in "one file cleared", folder ticks all five boxes and clearing a leaves b and c
    // ticked. folder and root therefore become partial.
    const int u = Qt::Unchecked, p = Qt::PartiallyChecked, c = Qt::Checked;
    QTest::newRow("folder ticks all") << QStringList{"folder"} << std::vector<int>{c, c, c, c, c};
    QTest::newRow("one file cleared") << QStringList{"folder", "a"} << std::vector<int>{p, p, u, c, c};
    QTest::newRow("all files cleared") << QStringList{"folder", "a", "b", "c"} << std::vector<int>{u, u, u, u, u};
    QTest::newRow("one file ticked") << QStringList{"b"} << std::vector<int>{p, p, u, c, u};
    QTest::newRow("every file ticked") << QStringList{"a", "b", "c"} << std::vector<int>{c, c, c, c, c};
    QTest::newRow("partial folder ticks all") << QStringList{"b", "folder"} << std::vector<int>{c, c, c, c, c};
    QTest::newRow("root clears all") << QStringList{"folder", "root"} << std::vector<int>{u, u, u, u, u};
    QTest::newRow("space toggles") << QStringList{"space:c"} << std::vector<int>{p, p, u, u, c};
    QTest::newRow("space twice") << QStringList{"space:folder", "space:folder"} << std::vector<int>{u, u, u, u, u};
    QTest::newRow("double click is two clicks") << QStringList{"double:a"} << std::vector<int>{u, u, u, u, u};
  }

  void treeBoxClicks() {
    QFETCH(QStringList, steps);
    QFETCH(std::vector<int>, expected);
    SmallTree t;
    QVERIFY(show(t.tree));
    QSignalSpy changes(&t.tree, &CXHtmlTree::checkChanged);
    QSignalSpy labels(&t.tree, &CXHtmlTree::labelClicked);
    QSignalSpy doubles(&t.tree, &CXHtmlTree::itemDoubleClickedModel);
    for (const QString& step : steps) {
      const QStringList parts = step.split(':');
      const Item item = t.items.at(parts.back());
      // A step without a colon splits into one part, so front and back are both the name and it
      // falls through to a plain click.
      if (parts.front() == "space") {
        t.tree.selectItem(item);
        QTest::keyClick(&t.tree, Qt::Key_Space);
      } else if (parts.front() == "double") {
        doubleClick(t.tree.viewport(), t.tree.checkBoxRect(item));
      } else {
        click(t.tree.viewport(), t.tree.checkBoxRect(item));
      }
      QVERIFY(!changes.isEmpty());
      // The last checkChanged names the toggled item. Its flag equals whether that item now shows
      // Checked.
      QCOMPARE(changes.last().at(0).value<Item>(), item);
      QCOMPARE(changes.last().at(1).toBool(), t.state(parts.back()) == Qt::Checked);
    }
    const char* order[] = {"root", "folder", "a", "b", "c"};
    for (size_t i = 0; i < expected.size(); ++i) {
      QCOMPARE(t.state(order[i]), static_cast<Qt::CheckState>(expected[i]));
      // The model's check is true only for Checked, so a partial parent reads false there.
      QCOMPARE(t.tree.model().getCheck(t.items.at(order[i])), expected[i] == Qt::Checked);
    }
    // Box clicks, space and double clicks on a box never count as label clicks or item double
    // clicks. They also leave the folder expanded.
    QCOMPARE(labels.count(), 0);
    QCOMPARE(doubles.count(), 0);
    QVERIFY(t.tree.widgetItem(t.items["folder"])->isExpanded());
  }

  void treeLabelClickSelectsWithoutToggling() {
    SmallTree t;
    QVERIFY(show(t.tree));
    QSignalSpy labels(&t.tree, &CXHtmlTree::labelClicked);
    QSignalSpy changes(&t.tree, &CXHtmlTree::checkChanged);
    click(t.tree.viewport(), t.tree.labelRect(t.items["b"]));
    QCOMPARE(labels.count(), 1);
    QCOMPARE(labels.first().at(0).value<Item>(), t.items["b"]);
    QCOMPARE(t.tree.selectedItem(), t.items["b"]);
    QCOMPARE(t.tree.model().selected(), t.items["b"]);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(t.state("b"), Qt::Unchecked);
    QCOMPARE(t.state("folder"), Qt::Unchecked);
  }

  void treeDisabledBoxIgnoresClicks() {
    SmallTree t;
    // refreshStates pushes the model's enabled flag into the widget item before the view is shown.
    t.tree.model().setEnabled(t.items["a"], false);
    t.tree.refreshStates();
    QVERIFY(show(t.tree));
    QTreeWidgetItem* a = t.tree.widgetItem(t.items["a"]);
    QVERIFY(!(a->flags() & Qt::ItemIsUserCheckable));
    QVERIFY(t.tree.widgetItem(t.items["b"])->flags() & Qt::ItemIsUserCheckable);
    click(t.tree.viewport(), t.tree.checkBoxRect(t.items["a"]));
    QCOMPARE(t.state("a"), Qt::Unchecked);
    QCOMPARE(t.state("folder"), Qt::Unchecked);
  }

  void treeCodeChecksShowInView() {
    SmallTree t;
    // The view is never shown. setCheck updates the widget states at once and carries the change
    // up to root and down to c.
    t.tree.setCheck(t.items["folder"], true);
    QCOMPARE(t.state("c"), Qt::Checked);
    QCOMPARE(t.state("root"), Qt::Checked);
    t.tree.setCheck(t.items["c"], false);
    QCOMPARE(t.state("folder"), Qt::PartiallyChecked);
    QCOMPARE(t.state("root"), Qt::PartiallyChecked);
  }

  void treeDeletedEntriesAreRed() {
    CXHtmlTree tree;
    const Item kept = tree.model().insertItem("kept.txt");
    const Item gone = tree.model().insertItem("gone.txt");
    tree.model().markDeleted(gone);
    tree.syncInserted();
    // Only an item marked deleted gets a red foreground. Others keep the default NoBrush.
    QCOMPARE(tree.widgetItem(gone)->foreground(0).color(), QColor(255, 0, 0));
    QCOMPARE(tree.widgetItem(kept)->foreground(0).style(), Qt::NoBrush);
  }

  void treeDeletesItems() {
    CXHtmlTree tree;
    CheckTreeModel& model = tree.model();
    model.setTriState(true);
    const Item folder = model.insertItem("folder");
    const Item placeholder = model.insertItem("", -1, -1, folder);
    const Item unsynced = model.insertItem("x", -1, -1, folder);
    // An item deleted in the model before any sync never gets a widget, so folder syncs with only
    // placeholder.
    QVERIFY(model.deleteItem(unsynced));
    tree.syncInserted();
    QCOMPARE(tree.widgetItem(folder)->childCount(), 1);
    QVERIFY(tree.widgetItem(unsynced) == nullptr);

    // tree.deleteItem refuses folder, which still holds placeholder at this point, and leaves its
    // widget in place.
    QVERIFY(!tree.deleteItem(folder));
    QVERIFY(tree.widgetItem(folder) != nullptr);
    QVERIFY(tree.deleteItem(placeholder));
    QVERIFY(tree.widgetItem(placeholder) == nullptr);
    QVERIFY(!model.isValid(placeholder));
    QCOMPARE(tree.widgetItem(folder)->childCount(), 0);

    // After deleteAllItems, model and view start over: the next insert syncs as the only top-level
    // item.
    tree.deleteAllItems();
    QCOMPARE(tree.topLevelItemCount(), 0);
    const Item again = model.insertItem("again");
    tree.syncInserted();
    QCOMPARE(tree.topLevelItemCount(), 1);
    QCOMPARE(tree.widgetItem(again)->text(0), QStringLiteral("again"));
  }

  void treeUserExpansionPopulatesThroughModel() {
    CXHtmlTree tree;
    CheckTreeModel& model = tree.model();
    const Item root = model.insertItem("C:");
    const Item folder = model.insertItem("Windows", -1, -1, root);
    // The empty placeholder gives folder a child, so the view offers to expand it before its
    // contents exist.
    const Item placeholder = model.insertItem("", -1, -1, folder);
    model.expandItem(root, CheckTreeModel::kExpand);
    tree.syncInserted();
    QVERIFY(show(tree));

    // A page fills a folder the first time it opens.
    std::vector<Item> filled;
    connect(&tree, &CXHtmlTree::itemExpandedChanged, &tree, [&](Item item, bool expanded) {
      // Fills only on the first expansion of folder. The empty check on filled stops a later
      // expansion from adding the same items again.
      if (!expanded || item != folder || !filled.empty()) return;
      tree.deleteItem(placeholder);
      filled = {model.insertItem("system32", -1, -1, folder), model.insertItem("win.ini", -1, -1, folder)};
      tree.syncInserted();
    });
    QSignalSpy expansions(&tree, &CXHtmlTree::itemExpandedChanged);

    // The base QTreeWidget::expandItem is named explicitly because CXHtmlTree's own
    // expandItem(Item, mode) hides it. This reaches the widget-level expansion a user's click
    // would cause.
    tree.QTreeWidget::expandItem(tree.widgetItem(folder));
    QCOMPARE(expansions.count(), 1);
    QCOMPARE(expansions.last().at(0).value<Item>(), folder);
    QCOMPARE(expansions.last().at(1).toBool(), true);
    QVERIFY(model.data(folder).expanded);
    QTreeWidgetItem* widget = tree.widgetItem(folder);
    QVERIFY(widget->isExpanded());
    // The handler ran inside the expansion, so the widget already shows the two new children in
    // place of the placeholder.
    QCOMPARE(widget->childCount(), 2);
    QCOMPARE(widget->child(1)->text(0), QStringLiteral("win.ini"));
    QVERIFY(!tree.checkBoxRect(filled[1]).isEmpty());

    tree.QTreeWidget::collapseItem(widget);
    QCOMPARE(expansions.last().at(1).toBool(), false);
    QVERIFY(!model.data(folder).expanded);

    // Code expands through the model and the view alike.
    tree.expandItem(folder, CheckTreeModel::kToggle);
    QVERIFY(widget->isExpanded());
    QCOMPARE(expansions.count(), 3);
  }

  void treeDoubleClickTogglesExpansion() {
    SmallTree t;
    QVERIFY(show(t.tree));
    QSignalSpy doubles(&t.tree, &CXHtmlTree::itemDoubleClickedModel);
    QSignalSpy expansions(&t.tree, &CXHtmlTree::itemExpandedChanged);
    QTreeWidgetItem* folder = t.tree.widgetItem(t.items["folder"]);

    // folder starts expanded from SmallTree, so the first double click on its label collapses it.
    // That collapse gives exactly one expansion signal.
    doubleClick(t.tree.viewport(), t.tree.labelRect(t.items["folder"]));
    QCOMPARE(doubles.count(), 1);
    QCOMPARE(doubles.last().at(0).value<Item>(), t.items["folder"]);
    QVERIFY(!folder->isExpanded());
    QVERIFY(!t.tree.model().data(t.items["folder"]).expanded);
    QCOMPARE(expansions.count(), 1);

    doubleClick(t.tree.viewport(), t.tree.labelRect(t.items["folder"]));
    QVERIFY(folder->isExpanded());

    // A file has nothing to open.
    doubleClick(t.tree.viewport(), t.tree.labelRect(t.items["a"]));
    QCOMPARE(doubles.last().at(0).value<Item>(), t.items["a"]);
    QVERIFY(!t.tree.model().data(t.items["a"]).expanded);
    // A double click on a file label toggles neither expansion nor the file's box.
    QCOMPARE(t.state("a"), Qt::Unchecked);
  }

  void treeSyncsLargeFolderInOneCall() {
    CXHtmlTree tree;
    CheckTreeModel& model = tree.model();
    model.setTriState(true);
    const Item folder = model.insertItem("big");
    tree.syncInserted();
    QVERIFY(show(tree));
    // folder is expanded before its children exist. A single syncInserted then has to create all
    // 20000 widget items under an open folder.
    tree.expandItem(folder, CheckTreeModel::kExpand);
    constexpr int kChildren = 20000;
    for (int i = 0; i < kChildren; ++i) model.insertItem("f" + std::to_string(i), -1, -1, folder);
    tree.syncInserted();
    QTreeWidgetItem* widget = tree.widgetItem(folder);
    QCOMPARE(widget->childCount(), kChildren);
    QCOMPARE(widget->child(kChildren - 1)->text(0), QStringLiteral("f19999"));
    click(tree.viewport(), tree.checkBoxRect(folder));
    // The folder's box reaches its last child, so the check spreads through all 20000 children.
    QCOMPARE(widget->child(kChildren - 1)->checkState(0), Qt::Checked);
  }

  void listRowClicksDriveHeader() {
    CCheckListCtrl list;
    list.setHeaderLabels({"Name", "Size"});
    QVERIFY(list.initHeaderCheckBox());
    // The third value is each row's data, 100 + i.
    for (int i = 0; i < 3; ++i) list.appendRow({QStringLiteral("f%1").arg(i), "10"}, -1, 100 + i);
    QVERIFY(show(list));
    QSignalSpy boxes(&list, &CCheckListCtrl::rowCheckClicked);
    QSignalSpy rows(&list, &CCheckListCtrl::rowClicked);

    for (int row = 0; row < 3; ++row) {
      QVERIFY(!list.model().headerChecked());
      click(list.viewport(), list.rowCheckBoxRect(row));
      QCOMPARE(boxes.last().at(0).toInt(), row);
      // The flag sent with rowCheckClicked is the state before the click: false when ticking, true
      // when unticking.
      QCOMPARE(boxes.last().at(1).toBool(), false);
      QVERIFY(list.rowChecked(row));
      QCOMPARE(list.topLevelItem(row)->checkState(0), Qt::Checked);
    }
    // The header box turns checked only once all three rows are ticked. Unticking any one row
    // clears it again.
    QVERIFY(list.model().headerChecked());

    click(list.viewport(), list.rowCheckBoxRect(1));
    QCOMPARE(boxes.last().at(1).toBool(), true);
    QVERIFY(!list.rowChecked(1));
    QCOMPARE(list.topLevelItem(1)->checkState(0), Qt::Unchecked);
    QVERIFY(!list.model().headerChecked());
    QCOMPARE(boxes.count(), 4);
    QCOMPARE(rows.count(), 0);

    // Elsewhere on a row: a row click, the box stays.
    QRect size = list.visualItemRect(list.topLevelItem(2));
    // The rectangle starts at the Size column's left edge, so its centre lands in column 1, away
    // from the row's box.
    size.setLeft(list.header()->sectionViewportPosition(1));
    click(list.viewport(), size);
    QCOMPARE(rows.count(), 1);
    QCOMPARE(rows.last().at(0).toInt(), 2);
    QVERIFY(list.rowChecked(2));
    QCOMPARE(boxes.count(), 4);
  }

  void listHeaderClicks() {
    CCheckListCtrl list;
    list.setHeaderLabels({"Name", "Size", "Path"});
    list.initHeaderCheckBox();
    // Each row is texts, icon, data and initial check. Only b starts ticked.
    list.appendRows({{{"a", "1", "/"}, CUseShGetFileInfo::shellFileIcon("a.txt"), 7, false},
                     {{"b", "2", "/"}, -1, 8, true},
                     {{"c", "3", "/"}, -1, 9, false}});
    QVERIFY(show(list));
    QHeaderView* header = list.header();
    const QRect headerBox = list.headerCheckBoxRect();
    QVERIFY(!headerBox.isEmpty());
    const auto all = [&](Qt::CheckState state) {
      for (int row = 0; row < list.rowCount(); ++row) {
        // A row counts only if its widget box and rowChecked agree.
        if (list.topLevelItem(row)->checkState(0) != state || list.rowChecked(row) != (state == Qt::Checked))
          return false;
      }
      return true;
    };

    click(header->viewport(), headerBox);
    QVERIFY(list.model().headerChecked());
    QVERIFY(all(Qt::Checked));

    // The rectangle of section 1 in the header viewport's coordinates, clear of the box in section
    // 0.
    const QRect second(header->sectionViewportPosition(1), 0, header->sectionSize(1), header->height());
    click(header->viewport(), second);
    QVERIFY(list.model().headerChecked());
    QVERIFY(all(Qt::Checked));

    click(header->viewport(), headerBox);
    QVERIFY(!list.model().headerChecked());
    QVERIFY(all(Qt::Unchecked));
  }

  // A click on a header sorts by its column (names naturally, times by time,
  // sizes by value), a second one the other way; boxes and data go with
  // their rows, and the box in the first header still ticks every row.
  void listSortsByTheClickedHeader_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<QList<int>>("ascending");  // row data, top to bottom
    QTest::addColumn<QList<int>>("descendingWithLater");
    // Worked row for "name": a(4) < file1(3) < File2(2) < file10(1), ignoring case and comparing
    // numbers by value. For time and size the same rows order as 3,2,4,1 and 900 Bytes(2) < 1.00
    // KB(4) < 1.50 KB(1) < 2.00 MB(3). In descendingWithLater, file3 (data 5, 01/01/2024 09:00 AM,
    // 1.20 KB) takes its place in each order.
    QTest::newRow("name") << 0 << QList<int>{4, 3, 2, 1} << QList<int>{1, 5, 2, 3, 4};
    QTest::newRow("time") << 1 << QList<int>{3, 2, 4, 1} << QList<int>{1, 4, 2, 5, 3};
    QTest::newRow("size") << 2 << QList<int>{2, 4, 1, 3} << QList<int>{3, 1, 5, 4, 2};
  }

  void listSortsByTheClickedHeader() {
    QFETCH(int, column);
    QFETCH(QList<int>, ascending);
    QFETCH(QList<int>, descendingWithLater);
    CCheckListCtrl list;
    using Sort = CCheckListCtrl::SortKind;
    list.setColumns({"Name", "Modification Time", "Size"}, {Sort::Natural, Sort::Time, Sort::Number});
    list.initHeaderCheckBox();
    list.appendRows({{{"file10", "01/02/2024  01:00 PM", "1.50 KB"}, -1, 1, true},
                     {{"File2", "01/02/2024  11:00 AM", "900 Bytes"}, -1, 2, false},
                     {{"file1", "12/31/2023  12:30 AM", "2.00 MB"}, -1, 3, false},
                     {{"a", "01/02/2024  12:05 PM", "1.00 KB"}, -1, 4, false}});
    QVERIFY(show(list));
    QHeaderView* header = list.header();
    const auto shownOrder = [&] {
      // Maps each shown item back to its row through rowOf and then rowData. Row numbers stay the
      // same whatever the shown order.
      QList<int> order;
      for (int i = 0; i < list.topLevelItemCount(); ++i)
        order << static_cast<int>(list.rowData(list.rowOf(list.topLevelItem(i))));
      return order;
    };
    // On the section, right of the first header's box.
    const QRect section(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height());
    // The point is 4 pixels inside the section's right edge, so a click on section 0 sorts instead
    // of hitting the box there.
    const QPoint away(section.right() - 4, section.center().y());
    QVERIFY(!list.headerCheckBoxRect().contains(away));

    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, away);
    QCOMPARE(shownOrder(), ascending);
    QCOMPARE(header->sortIndicatorSection(), column);
    // The second click on the same section reverses the order.
    QList<int> descending(ascending.rbegin(), ascending.rend());
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, away);
    QCOMPARE(shownOrder(), descending);

    // The ticked row is row 0 (data 1) wherever it is shown.
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = list.topLevelItem(i);
      // Only data 1 was appended ticked. Its box must move with it to wherever the sort puts it.
      QCOMPARE(item->checkState(0) == Qt::Checked, list.rowData(list.rowOf(item)) == 1);
    }
    // The box of the top row is that row's.
    QSignalSpy boxes(&list, &CCheckListCtrl::rowCheckClicked);
    const int top = list.rowOf(list.topLevelItem(0));
    click(list.viewport(), list.rowCheckBoxRect(top));
    QCOMPARE(boxes.count(), 1);
    QCOMPARE(boxes.last().at(0).toInt(), top);
    // The top shown row holds the first entry of the descending order.
    QCOMPARE(list.rowData(top), int64_t{descending.front()});
    QCOMPARE(list.topLevelItem(0)->checkState(0), list.rowChecked(top) ? Qt::Checked : Qt::Unchecked);

    // The header's box ticks every row and leaves the order alone.
    click(header->viewport(), list.headerCheckBoxRect());
    QVERIFY(list.model().headerChecked());
    for (int row = 0; row < list.rowCount(); ++row) QVERIFY(list.rowChecked(row));
    QCOMPARE(shownOrder(), descending);
    QCOMPARE(header->sortIndicatorSection(), column);

    // Rows that come later take their place in the order.
    list.appendRow({"file3", "01/01/2024  09:00 AM", "1.20 KB"}, -1, 5);
    // QTRY_COMPARE polls while the event loop runs, so the new row may take its place after a
    // later event.
    QTRY_COMPARE(shownOrder(), descendingWithLater);
  }

  // A folder of many files in a list too narrow for all columns: the names
  // stay readable, the long last column gives way and shows its texts
  // whole in tooltips, and a sorted column shows its arrow.
  void listKeepsNamesReadableAndShowsTheSortArrow() {
    CCheckListCtrl list;
    using Sort = CCheckListCtrl::SortKind;
    list.setColumns({"Name", "Creation Time", "Access Time", "Modification Time", "Size", "Attribute"},
                    {Sort::Natural, Sort::Time, Sort::Time, Sort::Time, Sort::Number, Sort::Natural});
    list.initHeaderCheckBox();
    std::vector<CCheckListCtrl::Row> rows;
    for (int i = 0; i < 2000; ++i)
      rows.push_back({{QString::asprintf("file_%06d.txt", i), "01/30/2025  12:31 PM", "01/30/2025  03:31 PM",
                       "01/30/2025  01:31 PM", "120 Bytes", "-Owner:W-Owner:R-Owner:X-OR-GR-GX"},
                      CUseShGetFileInfo::shellFileIcon("a.txt"), i, false});
    list.appendRows(rows);
    list.resize(760, 300);
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list));
    const QFontMetrics metrics = list.fontMetrics();
    // The box, the icon and the whole name.
    const int needed = list.rowCheckBoxRect(0).width() + list.iconSize().width() +
                       metrics.horizontalAdvance(QStringLiteral("file_000000.txt")) + 8;
    // needed is the row box plus the icon plus the name's text advance, plus 8 pixels.
    // QTRY_VERIFY2 lets the column widths settle after showing and prints the width reached on
    // failure.
    QTRY_VERIFY2(list.columnWidth(0) >= needed, qPrintable(QString::number(list.columnWidth(0))));
    // The long Attribute column is narrower than its text.
    QVERIFY(list.columnWidth(5) < metrics.horizontalAdvance(QStringLiteral("-Owner:W-Owner:R-Owner:X-OR-GR-GX")));
    // The other columns keep their texts whole.
    QVERIFY(list.columnWidth(1) > metrics.horizontalAdvance(QStringLiteral("01/30/2025  12:31 PM")));

    QHeaderView* header = list.header();
    // Clicks the middle of section 4, the Size column, which must turn on the sort indicator
    // there.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(4) + header->sectionSize(4) / 2, header->height() / 2));
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), 4);
  }

  // Sizes shown rounded sort by the exact values the page gives, also for
  // a row whose value comes after the row.
  void listSortsSizesByTheirExactValue() {
    CCheckListCtrl list;
    using Sort = CCheckListCtrl::SortKind;
    list.setColumns({"Name", "Size"}, {Sort::Natural, Sort::Number});
    list.appendRows({{{"a", "1.00 KB"}, -1, 1, false}, {{"b", "1.00 KB"}, -1, 2, false}});
    // setSortKey(row, column, value) gives the exact values 1030 for a and 1025 for b behind the
    // same shown text, "1.00 KB".
    list.setSortKey(0, 1, 1030);
    list.setSortKey(1, 1, 1025);
    QVERIFY(show(list));
    QHeaderView* header = list.header();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + header->sectionSize(1) / 2, header->height() / 2));
    const int later = list.appendRow({"c", "1.00 KB"}, -1, 3);
    // c is appended after sorting and keyed 1027 only then. It must still land between b (1025)
    // and a (1030).
    list.setSortKey(later, 1, 1027);
    QStringList shown;
    for (int i = 0; i < list.topLevelItemCount(); ++i) shown << list.topLevelItem(i)->text(0);
    QCOMPARE(shown, (QStringList{"b", "c", "a"}));
  }

  void naturalOrderOfNames_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("numbers by value") << "file2" << "file10";
    QTest::newRow("case ignored") << "alpha" << "Beta";
    QTest::newRow("prefix first") << "file" << "file1";
    QTest::newRow("leading zeros") << "img007" << "img10";
    QTest::newRow("paths") << "/Documents/a2/x.txt" << "/Documents/a10/a.txt";
    // Both numbers exceed the 64-bit maximum of about 1.8e19, so they cannot be compared by
    // parsing them into a 64-bit integer.
    QTest::newRow("long numbers") << "n99999999999999999999" << "n100000000000000000000";
  }

  void naturalOrderOfNames() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QVERIFY(CCheckListCtrl::naturalLess(before, after));
    QVERIFY(!CCheckListCtrl::naturalLess(after, before));
    // Each pair is checked one way, the other way and against itself, so naturalLess is a strict
    // order.
    QVERIFY(!CCheckListCtrl::naturalLess(before, before));
  }

  void listKeepsRowContents() {
    CCheckListCtrl list;
    list.setHeaderLabels({"Name", "Size"});
    list.initHeaderCheckBox();
    constexpr int kRows = 10000;
    std::vector<CCheckListCtrl::Row> rows;
    // Every one of these rows starts ticked.
    for (int i = 0; i < kRows; ++i) rows.push_back({{QStringLiteral("f%1").arg(i), QString::number(i)}, -1, i * 3, true});
    // appendRows returns the index of its first new row, and appendRow returns the index of the
    // row it adds.
    QCOMPARE(list.appendRows(rows), 0);
    QCOMPARE(list.appendRow({"last", "0"}, -1, -5), kRows);
    QCOMPARE(list.rowCount(), kRows + 1);
    QCOMPARE(list.rowData(4321), int64_t{4321 * 3});
    QCOMPARE(list.rowData(kRows), int64_t{-5});
    QCOMPARE(list.rowText(9999, 0), QStringLiteral("f9999"));
    QCOMPARE(list.rowText(9999, 1), QStringLiteral("9999"));
    // "last" is unticked, so the header box stays unchecked. Ticking it makes all 10001 rows
    // ticked, which turns the header on.
    QVERIFY(!list.model().headerChecked());
    list.setRowChecked(kRows, true);
    QVERIFY(list.model().headerChecked());
    QCOMPARE(list.topLevelItem(kRows)->checkState(0), Qt::Checked);

    list.clearRows();
    QCOMPARE(list.rowCount(), 0);
    QCOMPARE(list.topLevelItemCount(), 0);
    // After clearRows, rowData of a missing row returns 0.
    QCOMPARE(list.rowData(0), int64_t{0});
  }

  void iconsByExtension() {
    const int upper = CUseShGetFileInfo::shellFileIcon("a.JPG");
    // Extension lookup ignores case: a.JPG and b.jpg give the same icon.
    QCOMPARE(CUseShGetFileInfo::shellFileIcon("b.jpg"), upper);
    QVERIFY(upper != CUseShGetFileInfo::shellFileIcon("c.png"));
    QCOMPARE(CUseShGetFileInfo::shellFileIcon("README"), IconRegistry::kGenericFileIcon);
    QVERIFY(CUseShGetFileInfo::shellFolderIcon() != IconRegistry::kGenericFileIcon);
    for (const int index : {CUseShGetFileInfo::shellFolderIcon(), IconRegistry::kGenericFileIcon, upper,
                            CUseShGetFileInfo::shellFileIcon("x.nosuchextension")}) {
      // Every index handed out resolves to a non-null icon, including those for an unknown
      // extension and for the generic file.
      QVERIFY2(!CUseShGetFileInfo::icon(index).isNull(), qPrintable(QString::number(index)));
    }
    // An index of -1, as the tree inserts pass for no icon, gives a null icon.
    QVERIFY(CUseShGetFileInfo::icon(-1).isNull());
  }
};

QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
