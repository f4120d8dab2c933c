/*
 * Keeps one check state per row plus a header box, with a running count of unchecked rows so the
 * header is recomputed in constant time after each change. Each row mutator adjusts that count and
 * then calls updateHeader; headerClicked instead overwrites all rows and sets the count directly.
 * Until initHeaderCheckBox runs, the header stays kNoImage and neither clicks nor row changes
 * touch it.
 */
#include "controls/CheckListModel.h"

#include <algorithm>

namespace qm {

void CheckListModel::initHeaderCheckBox() {
  headerInitialised_ = true;
  // The header starts unchecked whatever the rows hold; the next row change recomputes it from the
  // count.
  headerImage_ = kUncheckedImage;
}

void CheckListModel::headerClicked(int column) {
  if (column != 0 || !headerInitialised_) return;
  headerImage_ = headerImage_ == kCheckedImage ? kUncheckedImage : kCheckedImage;
  const bool checked = headerImage_ == kCheckedImage;
  std::fill(rows_.begin(), rows_.end(), static_cast<uint8_t>(checked ? kCheckedImage : kUncheckedImage));
  // Every row now has the same state, so the count is either none or all rows.
  uncheckedRows_ = checked ? 0 : rows_.size();
}

int CheckListModel::appendRow(bool checked) {
  rows_.push_back(static_cast<uint8_t>(checked ? kCheckedImage : kUncheckedImage));
  if (!checked) ++uncheckedRows_;
  updateHeader();
  return static_cast<int>(rows_.size() - 1);
}

void CheckListModel::clear() {
  rows_.clear();
  uncheckedRows_ = 0;
  updateHeader();
}

void CheckListModel::setRowChecked(int row, bool checked) {
  if (!isRow(row)) return;
  uint8_t& state = rows_[row];
  const bool was = state == kCheckedImage;
  state = static_cast<uint8_t>(checked ? kCheckedImage : kUncheckedImage);
  // The count moves only on a real transition, so setting a row to the state it already has leaves
  // it alone.
  if (was && !checked) ++uncheckedRows_;
  if (!was && checked) --uncheckedRows_;
  updateHeader();
}

int CheckListModel::rowImage(int row) const { return isRow(row) ? rows_[row] : kNoImage; }

void CheckListModel::updateHeader() {
  // Zero unchecked rows, including the empty list after clear, shows the header as checked.
  if (headerInitialised_) headerImage_ = uncheckedRows_ == 0 ? kCheckedImage : kUncheckedImage;
}

}  // namespace qm
