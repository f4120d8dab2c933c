/*
 * Tests CheckTreeModel, a tree of check boxes in which a tri-state tree links each folder's tick
 * to the items below it, while a plain tree keeps every box on its own. The Tree fixture builds
 * two top-level folders, with a subfolder under the second, and logs each listener callback into
 * one string. A case runs a list of steps on a fresh tree and then compares three things: the
 * state images in pre-order, the number of ticked items and the logged events. Further tests walk
 * the counts the model keeps for each folder, and cover insertion records, pre-order walking,
 * expanding, hot and selected items, deleted colours, invalid handles and emptying the tree.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "controls/CheckTreeModel.h"

namespace qm {
namespace {

// The tree most tests use:
//   F: a b c
//   G: P (x y), z
struct Tree {
  CheckTreeModel model;
  // Maps each test name to the handle insertItem gave it, so steps can name items; adding "n"
  // again would overwrite the entry.
  std::map<std::string, Item> items;
  // Space-separated tokens, one for each listener call, in the order the calls came.
  std::string events;

  explicit Tree(bool triState) {
    model.setTriState(triState);
    // The three callbacks log a check change as '+' or '-', an expand or collapse as '>' or '<',
    // and a label click as '@', each after the item's text.
    model.setListener({[this](Item i, bool on) { log(model.text(i) + (on ? "+" : "-")); },
                       [this](Item i, bool on) { log(model.text(i) + (on ? ">" : "<")); },
                       [this](Item i) { log(model.text(i) + "@"); }});
    add("F", kNoItem);
    for (const char* n : {"a", "b", "c"}) add(n, items["F"]);
    add("G", kNoItem);
    add("P", items["G"]);
    add("x", items["P"]);
    add("y", items["P"]);
    add("z", items["G"]);
  }
  Item add(const std::string& name, Item parent, bool checked = false) {
    CheckItemData record;
    record.checked = checked;
    // The -1, -1 pair is passed for both images and the record carries only the checked flag, so
    // every other field keeps its default.
    return items[name] = model.insertItem(name, -1, -1, parent, record);
  }
  void log(const std::string& event) { events += (events.empty() ? "" : " ") + event; }
  // State images in pre-order, a space before each top-level item.
  std::string images() const {
    std::string out;
    for (Item i = model.firstItem(); i != kNoItem; i = model.nextItem(i)) {
      // A space goes before each top-level item except the first, so "2222 11111" reads as F a b
      // c, then G P x y z.
      if (!out.empty() && model.parent(i) == kNoItem) out += ' ';
      out += std::to_string(model.stateImage(i));
    }
    return out;
  }
};

enum class Op { Check, Clear, Click, Label, Disable, Lock, Exclude, ReadOnly, NoBoxes, InsertChecked, InsertUnchecked };
struct Step {
  Op op;
  const char* item;
  // Used only by Exclude, as the count passed to setExcludedCount.
  int value = 0;
};

TEST(CheckTreeModel, BoxesAfterClicksAndInsertions) {
  const struct {
    const char* what;
    bool triState;
    std::vector<Step> steps;
    // Image codes seen here: 0 no box, 1 unticked, 2 ticked, 3 partly ticked, 5 disabled and
    // unticked, 6 disabled and ticked.
    const char* images;  // F a b c G P x y z, plus an inserted "n" after its siblings
    // Counts items whose own checked flag is set, so partly ticked folders are left out: in "3212
    // 11111" only a and c count, giving 2.
    size_t checked;
    // Only the item a step acts on is notified: ticking F logs "F+" and nothing for a, b or c, and
    // insertions log nothing.
    const char* events;
  } cases[] = {
      {"folder ticks its files", true, {{Op::Check, "F"}}, "2222 11111", 4, "F+"},
      {"one file cleared: folder partly ticked and not counted", true, {{Op::Check, "F"}, {Op::Clear, "b"}},
       "3212 11111", 2, "F+ b-"},
      {"last ticked file cleared clears the folder", true,
       {{Op::Check, "F"}, {Op::Clear, "a"}, {Op::Clear, "b"}, {Op::Clear, "c"}}, "1111 11111", 0,
       "F+ a- b- c-"},
      {"cleared file ticked again ticks the folder", true, {{Op::Check, "F"}, {Op::Clear, "b"}, {Op::Check, "b"}},
       "2222 11111", 4, "F+ b- b+"},
      {"each file ticked ticks the folder", true, {{Op::Check, "a"}, {Op::Check, "b"}, {Op::Check, "c"}},
       "2222 11111", 4, "a+ b+ c+"},
      {"ticking a ticked file again notifies but counts once", true,
       {{Op::Check, "a"}, {Op::Check, "a"}, {Op::Check, "b"}, {Op::Check, "c"}}, "2222 11111", 4, "a+ a+ b+ c+"},
      {"one grandchild: parent and grandparent partly", true, {{Op::Check, "x"}}, "1111 33211", 1, "x+"},
      {"both grandchildren: parent ticked, grandparent partly", true, {{Op::Check, "x"}, {Op::Check, "y"}},
       "1111 32221", 3, "x+ y+"},
      {"everything below ticked: grandparent ticked", true,
       {{Op::Check, "x"}, {Op::Check, "y"}, {Op::Check, "z"}}, "1111 22222", 5, "x+ y+ z+"},
      {"grandchild cleared under a ticked grandparent", true, {{Op::Check, "G"}, {Op::Clear, "y"}}, "1111 33212", 2,
       "G+ y-"},
      {"subfolder cleared under a ticked grandparent", true, {{Op::Check, "G"}, {Op::Clear, "P"}}, "1111 31112", 1,
       "G+ P-"},
      {"click on a partly ticked folder ticks all below", true, {{Op::Check, "x"}, {Op::Click, "G"}}, "1111 22222", 5,
       "x+ G+"},
      {"click on a ticked folder clears all below", true, {{Op::Check, "F"}, {Op::Click, "F"}}, "1111 11111", 0,
       "F+ F-"},
      {"ticked item into an unticked folder", true, {{Op::InsertChecked, "F"}}, "31112 11111", 1, ""},
      {"ticked item into a ticked folder", true, {{Op::Check, "F"}, {Op::InsertChecked, "F"}}, "22222 11111", 5,
       "F+"},
      {"unticked item into a ticked folder", true, {{Op::Check, "F"}, {Op::InsertUnchecked, "F"}}, "32221 11111", 3,
       "F+"},
      {"ticked item two levels down, the rest unticked", true, {{Op::InsertChecked, "x"}}, "1111 332211", 2, ""},
      {"ticked item two levels down completes the grandparent", true,
       {{Op::Check, "y"}, {Op::Check, "z"}, {Op::InsertChecked, "x"}}, "1111 222222", 6, "y+ z+"},
      {"excluded file: two of three is all", true, {{Op::Exclude, "F", 1}, {Op::Check, "a"}, {Op::Check, "b"}},
       "2221 11111", 3, "a+ b+"},
      {"excluded file: one of three is partly", true, {{Op::Exclude, "F", 1}, {Op::Check, "a"}}, "3211 11111", 1,
       "a+"},
      {"disabled file ignores a click", true, {{Op::Disable, "a"}, {Op::Click, "a"}}, "1511 11111", 0, ""},
      {"disabled ticked file ignores a click", true, {{Op::Check, "F"}, {Op::Disable, "a"}, {Op::Click, "a"}},
       "2622 11111", 4, "F+"},
      {"locked file ignores clicks and setCheck", true, {{Op::Lock, "b"}, {Op::Click, "b"}, {Op::Check, "b"}},
       "1111 11111", 0, ""},
      {"read-only tree ignores a click", true, {{Op::ReadOnly, ""}, {Op::Click, "a"}}, "1111 11111", 0, ""},
      {"label click notifies and leaves the box", true, {{Op::Label, "a"}}, "1111 11111", 0, "a@"},
      {"no check boxes: nothing to tick", true, {{Op::NoBoxes, ""}, {Op::Check, "a"}, {Op::Click, "F"}},
       "0000 00000", 0, ""},
      {"plain boxes: folder alone", false, {{Op::Check, "F"}}, "2111 11111", 1, "F+"},
      {"plain boxes: files do not tick the folder", false, {{Op::Check, "a"}, {Op::Check, "b"}, {Op::Check, "c"}},
       "1222 11111", 3, "a+ b+ c+"},
      {"plain boxes: insertion leaves the folder", false, {{Op::Check, "F"}, {Op::InsertUnchecked, "F"}},
       "21111 11111", 1, "F+"},
      {"plain boxes: click toggles", false, {{Op::Click, "z"}, {Op::Click, "x"}, {Op::Click, "z"}}, "1111 11211", 1,
       "z+ x+ z-"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh tree, so no state carries over between cases.
    Tree t(c.triState);
    for (const Step& s : c.steps) {
      // Tree-wide steps name "", and the handle looked up for them is never used.
      const Item item = t.items[s.item];
      switch (s.op) {
        case Op::Check: t.model.setCheck(item, true); break;
        case Op::Clear: t.model.setCheck(item, false); break;
        case Op::Click:
          // A state icon click also makes the item hot, which adds kHotOffset to its image;
          // clearHot afterwards keeps the expected images at their base values.
          t.model.clickStateIcon(item);
          t.model.clearHot();
          break;
        case Op::Label: t.model.clickLabel(item); break;
        case Op::Disable: t.model.setEnabled(item, false); break;
        case Op::Lock: t.model.setLocked(item, true); break;
        // With F's excluded count at 1, ticking two of its three files makes F fully ticked
        // ("2221", count 3), while one file leaves it partly ticked.
        case Op::Exclude: t.model.setExcludedCount(item, s.value); break;
        case Op::ReadOnly: t.model.setReadOnly(true); break;
        case Op::NoBoxes: t.model.setCheckBoxes(false); break;
        case Op::InsertChecked: t.add("n", item, true); break;
        case Op::InsertUnchecked: t.add("n", item, false); break;
      }
    }
    EXPECT_EQ(t.images(), c.images) << c.what;
    EXPECT_EQ(t.model.countChecked(), c.checked) << c.what;
    EXPECT_EQ(t.events, c.events) << c.what;
  }
}

TEST(CheckTreeModel, CountsStayConsistentWithTheBoxesBelow) {
  // After any sequence of clicks, each folder's checked count is the number
  // of ticked items below it and its own tick says whether that is all.
  Tree t(true);
  // The sequence clicks leaves, the subfolder P and both folders, some more than once, so the
  // counts pass through partly ticked, full and empty folders.
  const char* clicks[] = {"x", "G", "b", "F", "y", "P", "a", "z", "G", "c", "x", "F", "y"};
  for (const char* name : clicks) {
    t.model.clickStateIcon(t.items[name]);
    for (Item i = t.model.firstItem(); i != kNoItem; i = t.model.nextItem(i)) {
      int32_t below = 0, ticked = 0;
      // The descendants are counted with a separate depth-first walk over children(), so the check
      // does not depend on the counts the model stores.
      std::vector<Item> stack = t.model.children(i);
      while (!stack.empty()) {
        const Item d = stack.back();
        stack.pop_back();
        ++below;
        if (t.model.data(d).checked) ++ticked;
        for (Item c : t.model.children(d)) stack.push_back(c);
      }
      const CheckItemData& d = t.model.data(i);
      EXPECT_EQ(d.descendantCount, below) << t.model.text(i) << " after " << name;
      EXPECT_EQ(d.checkedDescendantCount, ticked) << t.model.text(i) << " after " << name;
      // Only items that have descendants are checked, since a leaf's tick is set directly and not
      // derived.
      if (below > 0) {
        EXPECT_EQ(d.checked, ticked == below) << t.model.text(i) << " after " << name;
      }
    }
  }
}

TEST(CheckTreeModel, InsertedRecordSetsBoxImagesAndData) {
  const struct {
    // The state image is 1 or 2 for an enabled box and 5 or 6 for a disabled one; the picture
    // images are -1 unless setUseImages is on, and then they are the 7 and 8 given at insertion.
    bool checked, enabled, useImages;
    int stateImage, image, selectedImage;
  } cases[] = {
      {false, true, false, 1, -1, -1},
      {true, true, false, 2, -1, -1},
      {false, false, true, 5, 7, 8},
      {true, false, true, 6, 7, 8},
  };
  for (const auto& c : cases) {
    CheckTreeModel model;
    model.setUseImages(c.useImages);
    CheckItemData record;
    record.checked = c.checked;
    record.enabled = c.enabled;
    record.userData = 0x123456789AB;
    record.textColour = 0x00FF00;
    // Inserted with images 3 and 4 and a default record, so the folder keeps kDefaultColour.
    const Item folder = model.insertItem("Ordner", 3, 4);
    // The escaped text must come back byte for byte from text().
    const Item item = model.insertItem("Gr\xC3\xBC\xC3\x9F" "e.txt", 7, 8, folder, record);
    EXPECT_EQ(model.stateImage(item), c.stateImage) << c.checked << c.enabled;
    EXPECT_EQ(model.getCheck(item), c.checked);
    EXPECT_EQ(model.image(item), c.image);
    EXPECT_EQ(model.selectedImage(item), c.selectedImage);
    EXPECT_EQ(model.text(item), "Gr\xC3\xBC\xC3\x9F" "e.txt");
    EXPECT_EQ(model.text(folder), "Ordner");
    // A value wider than 32 bits must survive in userData, and setItemData can then overwrite it
    // with a negative value.
    EXPECT_EQ(model.itemData(item), 0x123456789AB);
    EXPECT_EQ(model.data(item).textColour, 0x00FF00u);
    EXPECT_EQ(model.data(folder).textColour, kDefaultColour);
    EXPECT_EQ(model.parent(item), folder);
    model.setItemData(item, -5);
    EXPECT_EQ(model.itemData(item), -5);
  }
}

TEST(CheckTreeModel, PreOrderWalkAndStructure) {
  Tree t(false);
  std::string walk;
  for (Item i = t.model.firstItem(); i != kNoItem; i = t.model.nextItem(i)) walk += t.model.text(i);
  // nextItem visits each parent before its children and finishes one folder before starting the
  // next, ending after z.
  EXPECT_EQ(walk, "FabcGPxyz");
  EXPECT_EQ(t.model.nextItem(t.items["z"]), kNoItem);
  // children(kNoItem) lists the top-level items.
  EXPECT_EQ(t.model.children(kNoItem), (std::vector<Item>{t.items["F"], t.items["G"]}));
  EXPECT_EQ(t.model.children(t.items["G"]), (std::vector<Item>{t.items["P"], t.items["z"]}));
  EXPECT_EQ(t.model.parent(t.items["y"]), t.items["P"]);
  EXPECT_EQ(t.model.parent(t.items["G"]), kNoItem);
  // A later insertion into an early folder goes after its last child.
  t.add("d", t.items["F"]);
  walk.clear();
  for (Item i = t.model.firstItem(); i != kNoItem; i = t.model.nextItem(i)) walk += t.model.text(i);
  EXPECT_EQ(walk, "FabcdGPxyz");
}

TEST(CheckTreeModel, ExpandCodesAndDoubleClick) {
  // Shows that expanding an expanded item does not notify twice, collapsing a never-expanded item
  // is silent and leaves wasExpanded false, wasExpanded stays true after a later collapse, and the
  // unknown codes 0, 4 and -1 are ignored.
  const struct {
    std::vector<int> codes;
    bool expanded, wasExpanded;
    const char* events;
  } cases[] = {
      {{CheckTreeModel::kExpand}, true, true, "G>"},
      {{CheckTreeModel::kExpand, CheckTreeModel::kExpand}, true, true, "G>"},
      {{CheckTreeModel::kCollapse}, false, false, ""},
      {{CheckTreeModel::kToggle, CheckTreeModel::kToggle}, false, true, "G> G<"},
      {{CheckTreeModel::kExpand, CheckTreeModel::kCollapse, CheckTreeModel::kToggle}, true, true, "G> G< G>"},
      {{0, 4, -1}, false, false, ""},
  };
  for (const auto& c : cases) {
    Tree t(false);
    // Every case acts only on folder G.
    for (int code : c.codes) t.model.expandItem(t.items["G"], code);
    EXPECT_EQ(t.model.data(t.items["G"]).expanded, c.expanded) << c.events;
    EXPECT_EQ(t.model.data(t.items["G"]).wasExpanded, c.wasExpanded) << c.events;
    EXPECT_EQ(t.events, c.events);
  }

  // A double click toggles a folder with an enabled box, and nothing else.
  Tree t(false);
  // F has children and an enabled box, so this expands it; the last double click below collapses
  // it again. The leaf a and the disabled G log nothing.
  t.model.doubleClick(t.items["F"]);
  t.model.doubleClick(t.items["a"]);
  t.model.setEnabled(t.items["G"], false);
  t.model.doubleClick(t.items["G"]);
  t.model.doubleClick(t.items["F"]);
  EXPECT_EQ(t.events, "F> F<");
  EXPECT_FALSE(t.model.data(t.items["a"]).expanded);
  EXPECT_FALSE(t.model.data(t.items["G"]).expanded);
}

TEST(CheckTreeModel, ClicksSelectAndSetTheHotItem) {
  Tree t(false);
  const Item a = t.items["a"], b = t.items["b"];
  // By default a state icon click selects the item, makes it hot and toggles its box, which is why
  // the image is 2 plus kHotOffset.
  t.model.clickStateIcon(a);
  EXPECT_EQ(t.model.selected(), a);
  EXPECT_EQ(t.model.hotItem(), a);
  EXPECT_EQ(t.model.stateImage(a), 2 + CheckTreeModel::kHotOffset);

  // One hot item at a time; un-hotting another item leaves it.
  t.model.setHot(b, true);
  EXPECT_EQ(t.model.stateImage(a), 2);
  EXPECT_EQ(t.model.stateImage(b), 1 + CheckTreeModel::kHotOffset);
  // Un-hotting a, which is no longer hot, leaves b as the hot item.
  t.model.setHot(a, false);
  EXPECT_EQ(t.model.hotItem(), b);
  t.model.clearHot();
  EXPECT_EQ(t.model.hotItem(), kNoItem);

  // Without select-on-check the box click leaves the selection; a label
  // click selects.
  t.model.setSelectOnCheck(false);
  // With select-on-check off, the box still toggles but the selection stays on a.
  t.model.clickStateIcon(b);
  EXPECT_EQ(t.model.selected(), a);
  EXPECT_TRUE(t.model.getCheck(b));
  // A label click selects the item and does not change its tick.
  t.model.clickLabel(b);
  EXPECT_EQ(t.model.selected(), b);
  EXPECT_TRUE(t.model.getCheck(b));
}

TEST(CheckTreeModel, MarkDeletedReturnsThePreviousColour) {
  // The previous colours include 0 and kDeletedColour, and each must come back unchanged from the
  // first markDeleted.
  const uint32_t before[] = {kDefaultColour, 0x00FF00, 0, kDeletedColour};
  for (uint32_t colour : before) {
    CheckTreeModel model;
    const Item item = model.insertItem("gone.doc");
    model.setTextColour(item, colour);
    EXPECT_EQ(model.markDeleted(item), colour);
    // Whatever the previous colour, the text colour becomes 255, so a second call returns 255.
    EXPECT_EQ(model.data(item).textColour, 255u);
    EXPECT_EQ(model.markDeleted(item), 255u);
  }
}

TEST(CheckTreeModel, InvalidItemsGiveDefaults) {
  Tree t(true);
  const size_t before = t.model.itemCount();
  // The bad handles are kNoItem, 9 (equal to the nine items in the tree), far past the end, and
  // negative; every setter must ignore them and every getter must return a default.
  for (Item bad : {kNoItem, Item{9}, Item{1000}, Item{-7}}) {
    t.model.setCheck(bad, true);
    t.model.clickStateIcon(bad);
    t.model.clickLabel(bad);
    t.model.doubleClick(bad);
    t.model.expandItem(bad, CheckTreeModel::kExpand);
    t.model.setHot(bad, true);
    t.model.setItemData(bad, 42);
    t.model.setEnabled(bad, false);
    EXPECT_FALSE(t.model.getCheck(bad));
    EXPECT_EQ(t.model.stateImage(bad), 0);
    EXPECT_EQ(t.model.markDeleted(bad), kDefaultColour);
    EXPECT_EQ(t.model.itemData(bad), 0);
    EXPECT_EQ(t.model.text(bad), "");
    EXPECT_EQ(t.model.image(bad), -1);
    EXPECT_EQ(t.model.parent(bad), kNoItem);
    EXPECT_EQ(t.model.nextItem(bad), kNoItem);
    EXPECT_EQ(t.model.nextSibling(bad), kNoItem);
    EXPECT_TRUE(t.model.data(bad).enabled);
    EXPECT_EQ(t.model.data(bad).userData, 0);
    // children(kNoItem) lists the top-level items, so only the other handles must give no
    // children, and none of them can be a parent.
    if (bad != kNoItem) {
      EXPECT_TRUE(t.model.children(bad).empty());
      EXPECT_EQ(t.model.insertItem("orphan", -1, -1, bad), kNoItem);
    }
  }
  // None of the calls above may add items, set a hot or selected item, tick anything or notify.
  EXPECT_EQ(t.model.itemCount(), before);
  EXPECT_EQ(t.model.hotItem(), kNoItem);
  EXPECT_EQ(t.model.selected(), kNoItem);
  EXPECT_EQ(t.model.countChecked(), 0u);
  EXPECT_EQ(t.events, "");
}

TEST(CheckTreeModel, DeleteAllItemsEmptiesTheTree) {
  Tree t(true);
  t.model.setCheck(t.items["G"], true);
  t.model.clickLabel(t.items["x"]);
  t.model.setHot(t.items["y"], true);
  // The events from setting up the tree are cleared, so the check below sees only what
  // deleteAllItems logs, which is nothing.
  t.events.clear();
  t.model.deleteAllItems();
  EXPECT_EQ(t.model.itemCount(), 0u);
  EXPECT_EQ(t.model.firstItem(), kNoItem);
  EXPECT_EQ(t.model.selected(), kNoItem);
  EXPECT_EQ(t.model.hotItem(), kNoItem);
  EXPECT_EQ(t.model.countChecked(), 0u);
  EXPECT_TRUE(t.model.children(kNoItem).empty());
  EXPECT_EQ(t.events, "");
  // The tree fills again from the start, its counts fresh.
  const Item top = t.model.insertItem("again");
  const Item leaf = t.model.insertItem("leaf", -1, -1, top);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(t.model.text(top), "again");
  EXPECT_EQ(t.model.data(top).descendantCount, 1);
  t.model.setCheck(leaf, true);
  EXPECT_EQ(t.model.stateImage(top), 2);
  // In a tri-state tree, ticking the only leaf ticks its parent too, and both count, giving 2.
  EXPECT_EQ(t.model.countChecked(), 2u);
}

}  // namespace
}  // namespace qm
