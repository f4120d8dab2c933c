// The check-box list of the result pages: one box per row, and a box in the
// header of the first column that ticks or clears every row at once and
// shows whether all rows are ticked. The Qt view draws rows and header from
// this model and forwards the clicks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm {

class CheckListModel {
 public:
  // State images of rows and header; the header shows kNoImage until its
  // box is set up.
  static constexpr int kNoImage = 0;
  static constexpr int kUncheckedImage = 1;
  static constexpr int kCheckedImage = 2;

  // Puts a box into the header, unchecked; from now on it follows the rows.
  void initHeaderCheckBox();
  bool headerInitialised() const { return headerInitialised_; }
  int headerImage() const { return headerImage_; }
  bool headerChecked() const { return headerImage_ == kCheckedImage; }

  // A click on a column header. On column 0 (with the box set up) the box
  // flips and every row takes its new state; other columns are left alone.
  void headerClicked(int column);

  // Appends a row and returns its index.
  int appendRow(bool checked = false);
  void clear();
  int rowCount() const { return static_cast<int>(rows_.size()); }

  // Sets a row's box; the header box then shows checked only when no row is
  // unchecked (an empty list counts as all checked).
  void setRowChecked(int row, bool checked);
  bool rowChecked(int row) const { return rowImage(row) == kCheckedImage; }
  // kNoImage for a row that does not exist.
  int rowImage(int row) const;

 private:
  bool isRow(int row) const { return row >= 0 && static_cast<size_t>(row) < rows_.size(); }
  // The header box from the rows, once it is set up.
  void updateHeader();

  std::vector<uint8_t> rows_;  // state image per row
  // Rows with the unchecked image, so the header does not rescan the list.
  size_t uncheckedRows_ = 0;
  bool headerInitialised_ = false;
  int headerImage_ = kNoImage;
};

}  // namespace qm
