/*
 * Stores the tree as a flat vector of nodes linked by index (parent, first and last child, next
 * sibling), with every text appended to one shared buffer and addressed by offset and length.
 * Items are only appended, so an index keeps its meaning until deleteAllItems. deleteItem marks a
 * leaf as removed instead of erasing it, and the public accessors reject removed or out-of-range
 * indices through isValid. In tri-state mode each item carries counts of its descendants and of
 * the checked ones; insertItem, deleteItem and setCheck keep those counts in step by walking up
 * the parent chain, and getCheck and stateImage read them. Clicks arrive through the click methods
 * and reach the page through the listener callbacks.
 */
#include "controls/CheckTreeModel.h"

#include <algorithm>
#include <limits>

namespace qm {

namespace {

// data() returns this for an invalid item, so callers always get a reference to a default record.
const CheckItemData kNoData{};

// What an item's descendants need checked for the item to count as checked.
int32_t neededChecked(const CheckItemData& d) { return std::max(0, d.descendantCount - d.excludedCount); }

}  // namespace

CheckTreeModel::CheckTreeModel() { initCheckTree(); }

void CheckTreeModel::initCheckTree() {
  checkBoxes_ = true;
  tooltips_ = true;
  triState_ = false;
  selectOnCheck_ = true;
  readOnly_ = false;
  useImages_ = false;
}

void CheckTreeModel::reserve(size_t items) { nodes_.reserve(items); }

Item CheckTreeModel::insertItem(std::string_view text, int image, int selectedImage, Item parent) {
  return insertItem(text, image, selectedImage, parent, CheckItemData{});
}

Item CheckTreeModel::insertItem(std::string_view text, int image, int selectedImage, Item parent,
                                const CheckItemData& initial) {
  // No insertion happens while deleteAllItems runs, and the parent must be a live item or kNoItem
  // for the top level.
  if (clearing_ || (parent != kNoItem && !isValid(parent))) return kNoItem;
  // Keeps the new index representable as Item, which is int32_t.
  if (nodes_.size() >= static_cast<size_t>(std::numeric_limits<Item>::max())) return kNoItem;
  // textLength is 32 bits, so longer text is cut to fit.
  if (text.size() > std::numeric_limits<uint32_t>::max()) text = text.substr(0, std::numeric_limits<uint32_t>::max());

  const Item item = static_cast<Item>(nodes_.size());
  Node node;
  node.data = initial;
  // A new item has no children, so its descendant counts start at 0; excludedCount is clamped to
  // at least 0.
  node.data.descendantCount = 0;
  node.data.checkedDescendantCount = 0;
  node.data.excludedCount = std::max(0, initial.excludedCount);
  node.parent = parent;
  // Images are dropped unless setUseImages was on when the item was inserted.
  node.image = useImages_ ? image : -1;
  node.selectedImage = useImages_ ? selectedImage : -1;
  node.textOffset = texts_.size();
  node.textLength = static_cast<uint32_t>(text.size());
  texts_.append(text);
  nodes_.push_back(node);

  if (parent == kNoItem) {
    // Appending through lastTop_ or lastChild keeps insertion constant-time and siblings in
    // insertion order.
    if (lastTop_ == kNoItem) firstTop_ = item;
    else nodes_[lastTop_].nextSibling = item;
    lastTop_ = item;
  } else {
    Node& p = nodes_[parent];
    if (p.lastChild == kNoItem) p.firstChild = item;
    else nodes_[p.lastChild].nextSibling = item;
    p.lastChild = item;
  }

  if (triState_) {
    // Every ancestor gains a descendant, and a checked one if the new item
    // is checked; their own flags follow from the counts.
    int32_t change = node.data.checked ? 1 : 0;
    // Suppose parent P has one checked child, so P counts 1 of 1 needed and is checked. Inserting
    // an unchecked child makes P 1 of 2, its flag clears and change drops to -1. The grandparent
    // then gains a descendant but loses P as a checked one.
    for (Item a = parent; a != kNoItem; a = nodes_[a].parent) {
      CheckItemData& d = nodes_[a].data;
      ++d.descendantCount;
      d.checkedDescendantCount = std::max(0, d.checkedDescendantCount + change);
      const bool all = d.checkedDescendantCount == neededChecked(d);
      if (all != d.checked) {
        change += all ? 1 : -1;
        d.checked = all;
      }
    }
  }
  return item;
}

bool CheckTreeModel::deleteItem(Item item) {
  // Only a leaf can go; an item with children is refused, so no subtree is left orphaned.
  if (clearing_ || !isValid(item) || nodes_[item].firstChild != kNoItem) return false;
  Node& node = nodes_[item];
  // Unlink it from its parent's children (or the top level).
  const Item parent = node.parent;
  Item& first = parent == kNoItem ? firstTop_ : nodes_[parent].firstChild;
  Item& last = parent == kNoItem ? lastTop_ : nodes_[parent].lastChild;
  Item before = kNoItem;
  // Sibling lists are singly linked, so the predecessor is found by scanning from the first child.
  for (Item c = first; c != kNoItem && c != item; c = nodes_[c].nextSibling) before = c;
  if (before == kNoItem) first = node.nextSibling;
  else nodes_[before].nextSibling = node.nextSibling;
  // When the last sibling goes, its predecessor becomes last, or kNoItem if the list is now empty.
  if (last == item) last = before;
  if (triState_) {
    // A checked item takes one checked descendant from each ancestor; flag flips then shift change
    // as in insertItem.
    int32_t change = node.data.checked ? -1 : 0;
    for (Item a = parent; a != kNoItem; a = nodes_[a].parent) {
      CheckItemData& d = nodes_[a].data;
      d.descendantCount = std::max(0, d.descendantCount - 1);
      d.checkedDescendantCount = std::max(0, d.checkedDescendantCount + change);
      // An ancestor left with no descendants keeps its flag rather than having it recomputed.
      const bool all = d.descendantCount > 0 ? d.checkedDescendantCount == neededChecked(d) : d.checked;
      if (all != d.checked) {
        change += all ? 1 : -1;
        d.checked = all;
      }
    }
  }
  // The node stays in the vector so other indices keep their meaning; isValid now rejects it, and
  // its text stays in the buffer.
  node.removed = true;
  node.parent = node.nextSibling = kNoItem;
  if (selected_ == item) selected_ = kNoItem;
  if (hot_ == item) hot_ = kNoItem;
  return true;
}

void CheckTreeModel::deleteAllItems() {
  clearing_ = true;
  // Swapping with empty containers releases their storage; indices start again from 0 at the next
  // insertion.
  std::vector<Node>().swap(nodes_);
  std::string().swap(texts_);
  firstTop_ = lastTop_ = kNoItem;
  selected_ = hot_ = kNoItem;
  clearing_ = false;
}

const CheckItemData& CheckTreeModel::data(Item item) const { return isValid(item) ? nodes_[item].data : kNoData; }

void CheckTreeModel::setText(Item item, std::string_view text) {
  if (!isValid(item)) return;
  Node& n = nodes_[item];
  // The new text is appended and the old bytes stay in the buffer unreferenced, so each rename
  // grows it.
  n.textOffset = texts_.size();
  n.textLength = static_cast<uint32_t>(text.size());
  texts_.append(text);
}

std::string CheckTreeModel::text(Item item) const {
  if (!isValid(item)) return {};
  const Node& n = nodes_[item];
  return texts_.substr(n.textOffset, n.textLength);
}

int CheckTreeModel::image(Item item) const { return isValid(item) ? nodes_[item].image : -1; }

int CheckTreeModel::selectedImage(Item item) const { return isValid(item) ? nodes_[item].selectedImage : -1; }

void CheckTreeModel::setItemData(Item item, int64_t userData) {
  if (isValid(item)) nodes_[item].data.userData = userData;
}

int64_t CheckTreeModel::itemData(Item item) const { return isValid(item) ? nodes_[item].data.userData : 0; }

Item CheckTreeModel::parent(Item item) const { return isValid(item) ? nodes_[item].parent : kNoItem; }

Item CheckTreeModel::firstChild(Item item) const {
  // kNoItem stands for the root, whose children are the top-level items.
  if (item == kNoItem) return firstTop_;
  return isValid(item) ? nodes_[item].firstChild : kNoItem;
}

Item CheckTreeModel::nextSibling(Item item) const { return isValid(item) ? nodes_[item].nextSibling : kNoItem; }

std::vector<Item> CheckTreeModel::children(Item item) const {
  std::vector<Item> out;
  // kNoItem is accepted here and lists the top level; any other invalid item gives an empty list.
  if (item != kNoItem && !isValid(item)) return out;
  for (Item c = firstChild(item); c != kNoItem; c = nodes_[c].nextSibling) out.push_back(c);
  return out;
}

Item CheckTreeModel::nextItem(Item item) const { return isValid(item) ? nextBelow(item, kNoItem) : kNoItem; }

Item CheckTreeModel::nextBelow(Item item, Item top) const {
  // Goes down to the first child if there is one. Otherwise it climbs from item to the first
  // ancestor with a next sibling, stopping on reaching top. top's own siblings are never returned,
  // so nextBelow(x, x) visits exactly x's subtree.
  if (nodes_[item].firstChild != kNoItem) return nodes_[item].firstChild;
  for (Item a = item; a != top && a != kNoItem; a = nodes_[a].parent) {
    if (nodes_[a].nextSibling != kNoItem) return nodes_[a].nextSibling;
  }
  return kNoItem;
}

void CheckTreeModel::setEnabled(Item item, bool enabled) {
  if (isValid(item)) nodes_[item].data.enabled = enabled;
}

void CheckTreeModel::setLocked(Item item, bool locked) {
  if (isValid(item)) nodes_[item].data.locked = locked;
}

void CheckTreeModel::setTextColour(Item item, uint32_t colour) {
  if (isValid(item)) nodes_[item].data.textColour = colour;
}

void CheckTreeModel::setBackgroundColour(Item item, uint32_t colour) {
  if (isValid(item)) nodes_[item].data.backgroundColour = colour;
}

void CheckTreeModel::setExcludedCount(Item item, int32_t count) {
  if (isValid(item)) nodes_[item].data.excludedCount = std::max(0, count);
}

uint32_t CheckTreeModel::markDeleted(Item item) {
  if (!isValid(item)) return kDefaultColour;
  const uint32_t previous = nodes_[item].data.textColour;
  nodes_[item].data.textColour = kDeletedColour;
  return previous;
}

void CheckTreeModel::setCheck(Item item, bool checked) {
  if (!checkBoxes_ || clearing_ || !isValid(item)) return;
  CheckItemData& d = nodes_[item].data;
  // Read-only is enforced by clickStateIcon, not here; a disabled or locked item keeps its state
  // even when called directly.
  if (!d.enabled || d.locked) return;

  const bool changed = d.checked != checked;
  d.checked = checked;
  if (triState_ && changed) {
    // What the ancestors gain or lose: this item and its descendants that
    // were not (were) checked.
    const int32_t change = checked ? d.descendantCount - d.checkedDescendantCount + 1 : -(d.checkedDescendantCount + 1);
    d.checkedDescendantCount = checked ? neededChecked(d) : 0;
    // The whole subtree takes the new state, each node's count set to full (what it needs) or to
    // zero.
    for (Item c = nextBelow(item, item); c != kNoItem; c = nextBelow(c, item)) {
      CheckItemData& cd = nodes_[c].data;
      cd.checked = checked;
      cd.checkedDescendantCount = checked ? neededChecked(cd) : 0;
    }
    propagateToAncestors(nodes_[item].parent, change);
  }
  // The listener is told even when the state did not change.
  if (listener_.onCheckChanged) listener_.onCheckChanged(item, checked);
}

void CheckTreeModel::propagateToAncestors(Item item, int32_t change) {
  for (Item a = item; a != kNoItem; a = nodes_[a].parent) {
    CheckItemData& d = nodes_[a].data;
    d.checkedDescendantCount = std::max(0, d.checkedDescendantCount + change);
    const bool all = d.checkedDescendantCount == neededChecked(d);
    if (all != d.checked) {
      change += all ? 1 : -1;
      d.checked = all;
    }
  }
}

bool CheckTreeModel::getCheck(Item item) const {
  if (!checkBoxes_ || !isValid(item)) return false;
  const CheckItemData& d = nodes_[item].data;
  // In tri-state mode an item with descendants is judged by its counts, not its stored flag: it
  // counts as checked only when at least one descendant is checked and all the needed ones are.
  if (triState_ && d.descendantCount > 0) {
    return d.checkedDescendantCount > 0 && d.checkedDescendantCount == neededChecked(d);
  }
  return d.checked;
}

int CheckTreeModel::stateImage(Item item) const {
  if (!checkBoxes_ || !isValid(item)) return 0;
  const CheckItemData& d = nodes_[item].data;
  int image = 0;
  if (triState_ && d.descendantCount > 0) {
    // A folder that needs 3 with 1 checked gets kTriStateImage, 3; disabled adds 4 for 7, and hot
    // adds 8 for 15.
    if (d.checkedDescendantCount == 0) image = kUncheckedImage;
    else if (d.checkedDescendantCount == neededChecked(d)) image = kCheckedImage;
    else image = kTriStateImage;
  } else {
    image = d.checked ? kCheckedImage : kUncheckedImage;
  }
  if (!d.enabled) image += kDisabledOffset;
  if (item == hot_) image += kHotOffset;
  return image;
}

size_t CheckTreeModel::countChecked() const {
  size_t count = 0;
  // A pre-order walk over every live item; a checked folder counts along with each checked item
  // under it.
  for (Item i = firstTop_; i != kNoItem; i = nextItem(i)) {
    if (getCheck(i)) ++count;
  }
  return count;
}

void CheckTreeModel::expandItem(Item item, int code) {
  if (clearing_ || !isValid(item)) return;
  CheckItemData& d = nodes_[item].data;
  bool expanded = d.expanded;
  switch (code) {
    case kCollapse: expanded = false; break;
    case kExpand: expanded = true; break;
    case kToggle: expanded = !d.expanded; break;
    default: return;
  }
  // wasExpanded is set on any expand request, even for an item already expanded.
  if (expanded) d.wasExpanded = true;
  // The listener hears nothing when the state stays the same; unknown codes returned above without
  // any change.
  if (expanded == d.expanded) return;
  d.expanded = expanded;
  if (listener_.onItemExpanded) listener_.onItemExpanded(item, expanded);
}

void CheckTreeModel::select(Item item) {
  if (item == kNoItem || isValid(item)) selected_ = item;
}

void CheckTreeModel::setHot(Item item, bool hot) {
  if (!isValid(item)) return;
  if (hot) hot_ = item;
  else if (hot_ == item) hot_ = kNoItem;
}

void CheckTreeModel::clickStateIcon(Item item) {
  if (clearing_ || !isValid(item)) return;
  const CheckItemData& d = nodes_[item].data;
  // Toggles from what getCheck reports, so a partly checked folder becomes fully checked.
  if (!readOnly_ && !d.locked && d.enabled) setCheck(item, !getCheck(item));
  // Selection and hot state follow even when the box was not allowed to change.
  if (selectOnCheck_) select(item);
  setHot(item, true);
}

void CheckTreeModel::clickLabel(Item item) {
  if (clearing_ || !isValid(item)) return;
  select(item);
  if (listener_.onLabelClicked) listener_.onLabelClicked(item);
}

void CheckTreeModel::doubleClick(Item item) {
  if (clearing_ || !isValid(item)) return;
  // Leaves and disabled items are left as they are on a double click.
  if (hasChildren(item) && nodes_[item].data.enabled) expandItem(item, kToggle);
}

}  // namespace qm
