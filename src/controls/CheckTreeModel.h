// The check-box tree behind the result pages: the folders and files of a
// parsed volume, each with a box the user ticks to pick what to save. The
// model keeps what needs no toolkit: items and their order, the check states
// with the tri-state counting that makes a folder show "all", "none" or "some" of
// what lies beneath it, expansion, the selected item and the item under the
// mouse. The Qt view draws from it and forwards clicks to it.
//
// A parse may insert a million items, so an item is a small record in one
// vector, linked to its relatives by index, with its text in a shared buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// An item of the tree: an index into the model, or kNoItem.
using Item = int32_t;
inline constexpr Item kNoItem = -1;

// Colours are COLORREF-style 0x00BBGGRR values; this one means "the view's
// default colour".
inline constexpr uint32_t kDefaultColour = 0xFFFFFFFF;
// The text colour of an entry the file system marks as deleted (pure red).
inline constexpr uint32_t kDeletedColour = 0x000000FF;

// The per-item record.
struct CheckItemData {
  bool checked = false;
  bool enabled = true;       // false: the box is drawn disabled and ignores clicks
  bool locked = false;       // true: the box keeps its state whatever is clicked
  bool expanded = false;
  bool wasExpanded = false;  // expanded at least once
  // Items below this one, all levels, and how many of them are checked; kept
  // in tri-state mode only.
  int32_t descendantCount = 0;
  int32_t checkedDescendantCount = 0;
  // Descendants that do not need to be checked for this item to count as
  // fully checked.
  int32_t excludedCount = 0;
  uint32_t textColour = kDefaultColour;
  uint32_t backgroundColour = kDefaultColour;
  int64_t userData = 0;  // whatever the inserting code stores, e.g. an entry index
};

// Callbacks to the view or the page; any of them may be empty.
struct CheckTreeListener {
  // After a check box was set (also when it already had that state).
  std::function<void(Item, bool checked)> onCheckChanged;
  // After an item was expanded (true) or collapsed (false).
  std::function<void(Item, bool expanded)> onItemExpanded;
  std::function<void(Item)> onLabelClicked;
};

class CheckTreeModel {
 public:
  // State images: add kDisabledOffset for a disabled box and kHotOffset while
  // the mouse is over the item. 0 means no box (check boxes off, no item).
  static constexpr int kUncheckedImage = 1;
  static constexpr int kCheckedImage = 2;
  static constexpr int kTriStateImage = 3;
  static constexpr int kDisabledOffset = 4;
  static constexpr int kHotOffset = 8;

  enum ExpandCode { kCollapse = 1, kExpand = 2, kToggle = 3 };

  CheckTreeModel();

  // Resets the tree-wide settings: check boxes, tooltips and select-on-check
  // on; tri-state, read-only and images off. Items are left alone.
  void initCheckTree();

  // Tree-wide settings. Tri-state counting is done while inserting, so switch
  // it before the first insertion.
  void setCheckBoxes(bool on) { checkBoxes_ = on; }
  bool checkBoxes() const { return checkBoxes_; }
  void setTooltips(bool on) { tooltips_ = on; }
  bool tooltips() const { return tooltips_; }
  void setTriState(bool on) { triState_ = on; }
  bool triState() const { return triState_; }
  void setSelectOnCheck(bool on) { selectOnCheck_ = on; }
  bool selectOnCheck() const { return selectOnCheck_; }
  void setReadOnly(bool on) { readOnly_ = on; }
  bool readOnly() const { return readOnly_; }
  void setUseImages(bool on) { useImages_ = on; }
  bool useImages() const { return useImages_; }

  void setListener(CheckTreeListener listener) { listener_ = std::move(listener); }

  // Room for this many items without reallocating.
  void reserve(size_t items);

  // Appends an item as the last child of parent (kNoItem: top level) and
  // returns it; kNoItem when parent is not an item. Without images the item
  // gets image and selected image -1. The second form starts the item from a
  // record (its state, colours, user data); its descendant counts start at 0.
  Item insertItem(std::string_view text, int image = -1, int selectedImage = -1, Item parent = kNoItem);
  Item insertItem(std::string_view text, int image, int selectedImage, Item parent, const CheckItemData& initial);

  // Removes every item.
  void deleteAllItems();
  // Removes an item that has no children (a placeholder); the counts of its
  // ancestors follow. False for an item with children or no item.
  bool deleteItem(Item item);

  bool isValid(Item item) const {
    return item >= 0 && static_cast<size_t>(item) < nodes_.size() && !nodes_[static_cast<size_t>(item)].removed;
  }
  size_t itemCount() const { return nodes_.size(); }

  // The record; a default one for kNoItem or an invalid item.
  const CheckItemData& data(Item item) const;
  std::string text(Item item) const;
  // Gives an item another text (a folder's count as it grows).
  void setText(Item item, std::string_view text);
  int image(Item item) const;
  int selectedImage(Item item) const;
  void setItemData(Item item, int64_t userData);
  int64_t itemData(Item item) const;

  // Structure. children(kNoItem) lists the top-level items.
  Item parent(Item item) const;
  Item firstChild(Item item) const;
  Item nextSibling(Item item) const;
  std::vector<Item> children(Item item) const;
  bool hasChildren(Item item) const { return firstChild(item) != kNoItem; }
  Item firstItem() const { return firstTop_; }
  // The next item in pre-order (first child, next sibling, or the next
  // sibling of the nearest ancestor that has one); kNoItem after the last.
  Item nextItem(Item item) const;

  // Per-item settings.
  void setEnabled(Item item, bool enabled);
  void setLocked(Item item, bool locked);
  void setTextColour(Item item, uint32_t colour);
  void setBackgroundColour(Item item, uint32_t colour);
  // Sets how many descendants the item does not need checked (at least 0).
  void setExcludedCount(Item item, int32_t count);
  // Paints the text red as a deleted entry; returns the previous colour.
  uint32_t markDeleted(Item item);

  // Check boxes.
  void setCheck(Item item, bool checked);
  bool getCheck(Item item) const;
  int stateImage(Item item) const;
  // Items whose getCheck is true, over the whole tree.
  size_t countChecked() const;

  // Expansion by code (collapse, expand, toggle); notifies when it changes.
  void expandItem(Item item, int code);

  // Selection and the item under the mouse (at most one).
  void select(Item item);
  Item selected() const { return selected_; }
  void setHot(Item item, bool hot);
  void clearHot() { hot_ = kNoItem; }
  Item hotItem() const { return hot_; }

  // Mouse input as the view reports it.
  // A click on the box: toggles it unless the tree is read-only or the item
  // disabled or locked; selects the item when select-on-check is on; the
  // item becomes hot.
  void clickStateIcon(Item item);
  // A click on the text: selects the item and notifies; the box stays.
  void clickLabel(Item item);
  // A double click: expands or collapses an item that has children and an
  // enabled box.
  void doubleClick(Item item);

 private:
  struct Node {
    CheckItemData data;
    Item parent = kNoItem;
    Item firstChild = kNoItem;
    Item lastChild = kNoItem;
    Item nextSibling = kNoItem;
    int32_t image = -1;
    int32_t selectedImage = -1;
    uint64_t textOffset = 0;
    uint32_t textLength = 0;
    bool removed = false;
  };

  // The next item in pre-order that lies below top; kNoItem when done.
  Item nextBelow(Item item, Item top) const;
  // Adds change to the checked counts from item upwards, setting each
  // ancestor's own flag from its counts; a flag that flips moves the change
  // passed further up by one.
  void propagateToAncestors(Item item, int32_t change);

  std::vector<Node> nodes_;
  std::string texts_;
  Item firstTop_ = kNoItem;
  Item lastTop_ = kNoItem;
  Item selected_ = kNoItem;
  Item hot_ = kNoItem;
  bool clearing_ = false;

  bool checkBoxes_ = true;
  bool tooltips_ = true;
  bool triState_ = false;
  bool selectOnCheck_ = true;
  bool readOnly_ = false;
  bool useImages_ = false;

  CheckTreeListener listener_;
};

}  // namespace qm
