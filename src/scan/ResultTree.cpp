/*
 * Fills a CheckTreeModel from a RecoveredTree one level at a time. insertRootItem must come first,
 * then fillTree, addPlaceholders and, on each folder's first opening, populateChildren. Every
 * item's data holds its entry index, which entryOf reads back.
 */
#include "scan/ResultTree.h"

#include "fs/EntryTexts.h"

namespace qm {

Item ResultTree::insertRootItem(const std::string& caption) {
  root_ = model_.insertItem(caption, icons_.folderIcon(), icons_.folderIcon(), kNoItem);
  // Until fillTree runs, the volume item holds -1, so entryOf returns -1 for it just as for a
  // placeholder.
  model_.setItemData(root_, -1);
  return root_;
}

bool ResultTree::hasChildren(int64_t entry) const {
  return entries_.isFolder(entry) && !entries_.children(entry).empty();
}

Item ResultTree::insertEntry(int64_t entry, Item parent) {
  const std::string name = entries_.name(entry);
  const bool folder = entries_.isFolder(entry);
  const int icon = folder ? icons_.folderIcon() : icons_.fileIcon(name);
  const Item item = model_.insertItem(entryNameText(name), icon, icon, parent);
  // When the model refuses an item, no data is set; populateChildren stops inserting at that
  // point.
  if (item == kNoItem) return item;
  model_.setItemData(item, entry);
  if (entries_.isDeleted(entry)) model_.markDeleted(item);
  return item;
}

void ResultTree::fillTree() {
  const int64_t root = entries_.root();
  // Without a root entry, the volume item keeps -1 and the tree stays empty.
  if (root_ == kNoItem || root < 0) return;
  // The volume's item stands for the root folder: clicking it lists the
  // root's files, and saving it saves the whole volume.
  model_.setItemData(root_, root);
  for (int64_t c : entries_.children(root)) insertEntry(c, root_);
  model_.expandItem(root_, CheckTreeModel::kExpand);
}

void ResultTree::addPlaceholders() {
  if (root_ == kNoItem) return;
  for (Item item : model_.children(root_)) {
    const int64_t entry = entryOf(item);
    // A folder that already has items below it (a placeholder or real children) gets no second
    // placeholder.
    if (entry < 0 || !hasChildren(entry) || model_.hasChildren(item)) continue;
    const Item p = model_.insertItem(kPlaceholderText, kPlaceholderImage, kPlaceholderImage, item);
    model_.setItemData(p, -1);
  }
}

size_t ResultTree::populateChildren(Item folder) {
  const int64_t entry = entryOf(folder);
  if (entry < 0 || !entries_.isFolder(entry)) return 0;
  const Item first = model_.firstChild(folder);
  if (first != kNoItem) {
    // A real first child means the folder was filled before, so nothing is inserted.
    if (!isPlaceholder(first)) return 0;  // done before
    model_.deleteItem(first);
  }
  // The folder's check state is read once, before any child is added.
  const bool checked = model_.getCheck(folder);
  size_t inserted = 0;
  for (int64_t c : entries_.children(entry)) {
    const Item item = insertEntry(c, folder);
    if (item == kNoItem) break;
    ++inserted;
    if (hasChildren(c)) {
      const Item p = model_.insertItem(kPlaceholderText, kPlaceholderImage, kPlaceholderImage, item);
      model_.setItemData(p, -1);
    }
    model_.setCheck(item, checked);
  }
  return inserted;
}

int64_t ResultTree::entryOf(Item item) const {
  if (!model_.isValid(item)) return -1;
  return model_.itemData(item);
}

bool ResultTree::isPlaceholder(Item item) const {
  // An entry whose name matches the placeholder text is not mistaken for one, because its data is
  // its own index, not -1.
  return model_.isValid(item) && model_.itemData(item) == -1 && item != root_ && model_.text(item) == kPlaceholderText;
}

}  // namespace qm
