// The result tree of a parsed volume: the check-box tree model filled from a
// parser's entries. Only the first level is inserted after a parse; a folder
// of that level that has children gets a placeholder child, so that it shows
// an expand button, and its real children are inserted when it is first
// opened. Each item's data is its entry's index: the volume item stands for
// the root folder once the tree is filled; placeholders hold -1.
#pragma once

#include <cstdint>
#include <string>

#include "controls/CheckTreeModel.h"
#include "controls/IconRegistry.h"
#include "scan/RecoveredTree.h"

namespace qm {

inline constexpr const char* kPlaceholderText = "..DUMY..";
inline constexpr int kPlaceholderImage = 1;

class ResultTree {
 public:
  ResultTree(RecoveredTree& entries, CheckTreeModel& model, IconRegistry& icons)
      : entries_(entries), model_(model), icons_(icons) {}

  // The volume's item at the top level, with the folder icon.
  Item insertRootItem(const std::string& caption);
  Item rootItem() const { return root_; }
  // The root folder's entries under the volume's item, which is expanded.
  void fillTree();
  // A placeholder under every first-level folder that has children.
  void addPlaceholders();
  // Inserts a folder item's children unless that was done: the placeholder
  // goes (a view shows it must remove it first), each child comes with its
  // icon, red when deleted, checked as the folder is, and folders with
  // children get a placeholder of their own.
  // Returns how many items were inserted.
  size_t populateChildren(Item folder);

  // The entry an item stands for; -1 for placeholders.
  int64_t entryOf(Item item) const;
  bool isPlaceholder(Item item) const;

 private:
  Item insertEntry(int64_t entry, Item parent);
  bool hasChildren(int64_t entry) const;

  RecoveredTree& entries_;
  CheckTreeModel& model_;
  IconRegistry& icons_;
  Item root_ = kNoItem;
};

}  // namespace qm
