/*
 * Tests CheckListModel, a list of check rows with a header box that, once set up, shows ticked
 * exactly when every row is ticked. The helpers build a list from a string of '0'/'1' states and
 * read it back the same way, so each expectation is one short string. The tests cover ticking and
 * clearing in several orders, header clicks that set every row at once, and what happens before
 * setup, after clearing and with rows that do not exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controls/CheckListModel.h"

namespace qm {
namespace {

// A list with a header box and one row per character of states ('1' ticked).
CheckListModel listOf(const std::string& states) {
  CheckListModel list;
  for (char s : states) list.appendRow(s == '1');
  // Setup comes after the rows are appended, and the box starts unticked whatever the rows hold,
  // so a list built as "111" still shows an unticked header until a row changes or the header is
  // clicked.
  list.initHeaderCheckBox();
  return list;
}

std::string statesOf(const CheckListModel& list) {
  std::string out;
  // Each row is written back in the encoding listOf reads, so a whole list can be compared as one
  // string such as "101".
  for (int r = 0; r < list.rowCount(); ++r) out += list.rowChecked(r) ? '1' : '0';
  return out;
}

TEST(CheckListModel, HeaderTicksOnlyWhenEveryRowIsTicked) {
  // Rows are ticked in three orders, including out of order, so the header must follow the full
  // set and not the last row touched; it turns ticked only on the step where k + 1 equals the row
  // count.
  for (const std::vector<int>& order : {std::vector<int>{0}, {0, 1, 2}, {4, 0, 3, 1, 2}}) {
    CheckListModel list = listOf(std::string(order.size(), '0'));
    for (size_t k = 0; k < order.size(); ++k) {
      list.setRowChecked(order[k], true);
      EXPECT_EQ(list.headerChecked(), k + 1 == order.size()) << "after row " << order[k];
    }
    EXPECT_EQ(list.headerImage(), CheckListModel::kCheckedImage);
    // Clearing any row clears the header; ticking it again ticks the header.
    for (int r = 0; r < list.rowCount(); ++r) {
      list.setRowChecked(r, false);
      EXPECT_EQ(list.headerImage(), CheckListModel::kUncheckedImage) << "row " << r;
      list.setRowChecked(r, true);
      EXPECT_TRUE(list.headerChecked()) << "row " << r;
    }
  }
}

// A header click toggles the box's own state and copies it to every row. With "101" the box starts
// unticked, so one click gives "111" and a second gives "000". Only column 0 counts: clicks on 1,
// -1, 2 or 7 change nothing, and an empty list still toggles its header.
TEST(CheckListModel, HeaderClicksOnTheFirstColumnSetEveryRow) {
  const struct {
    const char* rows;
    std::vector<int> columns;
    bool header;
    const char* after;
  } cases[] = {
      {"101", {0}, true, "111"},
      {"101", {0, 0}, false, "000"},
      {"111", {0}, true, "111"},
      {"111", {0, 0}, false, "000"},
      {"101", {1}, false, "101"},
      {"101", {-1, 2, 7}, false, "101"},
      {"101", {0, 3}, true, "111"},
      {"", {0}, true, ""},
      {"", {0, 0}, false, ""},
  };
  for (const auto& c : cases) {
    CheckListModel list = listOf(c.rows);
    for (int column : c.columns) list.headerClicked(column);
    EXPECT_EQ(list.headerChecked(), c.header) << c.rows << " " << c.columns.size();
    EXPECT_EQ(statesOf(list), c.after) << c.rows << " " << c.columns.size();
    // Row images are 2 for a ticked row and 1 for an unticked one.
    for (int r = 0; r < list.rowCount(); ++r) EXPECT_EQ(list.rowImage(r), c.after[r] == '1' ? 2 : 1);
  }
}

TEST(CheckListModel, HeaderBoxOnlyAfterItIsSetUp) {
  CheckListModel list;
  list.appendRow(true);
  list.setRowChecked(0, true);
  // Before initHeaderCheckBox the header has no image and clicks on it leave the rows alone.
  list.headerClicked(0);
  EXPECT_EQ(list.headerImage(), CheckListModel::kNoImage);
  EXPECT_TRUE(list.rowChecked(0));

  // Set up, the box starts unticked whatever the rows, then follows them;
  // an emptied list shows it ticked.
  list.initHeaderCheckBox();
  EXPECT_EQ(list.headerImage(), CheckListModel::kUncheckedImage);
  list.setRowChecked(0, true);
  EXPECT_TRUE(list.headerChecked());
  // appendRow returns the new row's index: here 1, after the row at 0.
  EXPECT_EQ(list.appendRow(false), 1);
  EXPECT_FALSE(list.headerChecked());
  list.clear();
  EXPECT_EQ(list.rowCount(), 0);
  // A list with no rows counts as all ticked.
  EXPECT_TRUE(list.headerChecked());

  // Rows that do not exist change nothing.
  list.appendRow(false);
  // These are below the range, one past the only row, and far past it; each is ignored, reads as
  // unticked with no image, and leaves the header alone.
  for (int bad : {-1, 1, 100}) {
    list.setRowChecked(bad, true);
    EXPECT_EQ(list.rowImage(bad), CheckListModel::kNoImage);
    EXPECT_FALSE(list.rowChecked(bad));
  }
  EXPECT_FALSE(list.headerChecked());
  EXPECT_EQ(statesOf(list), "0");
}

}  // namespace
}  // namespace qm
