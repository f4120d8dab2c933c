// The result tree filled from a parsed NTFS volume: first level, placeholders,
// folders opened on demand.
#include <gtest/gtest.h>

#include "fs/ntfs/NtfsTree.h"
#include "image/ImageProbe.h"
#include "scan/ResultTree.h"
#include "support/ParsedNtfs.h"
#include "support/TempDir.h"

namespace qm {
namespace {

// The fixture builds the first level of the model from the parsed NTFS volume, with placeholders
// under folders that have children.
class ResultTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(volume.ok);
    model.initCheckTree();
    model.setTriState(true);
    model.setUseImages(true);
    result.insertRootItem("ROOT");
    result.fillTree();
    result.addPlaceholders();
  }
  // Returns the first child whose shown text equals name, or kNoItem. Shown text is escaped, so
  // control characters must be searched in their escaped form.
  Item child(Item parent, const std::string& name) {
    for (Item c : model.children(parent))
      if (model.text(c) == name) return c;
    return kNoItem;
  }
  // Members are initialised in declaration order. result takes tree, model and icons, so it has to
  // stay declared after them, or it would receive objects not yet constructed.
  test::ParsedNtfs volume{"ntfs.vdi"};
  NtfsTree tree{volume.parser};
  CheckTreeModel model;
  IconRegistry icons;
  ResultTree result{tree, model, icons};
};

// The root starts expanded, and its children appear in the order NtfsTree lists them. A folder
// with children holds a single placeholder until it is opened. A file has no children and takes
// the icon for its extension.
TEST_F(ResultTreeTest, TheFirstLevelComesWithPlaceholdersUnderFoldersThatHaveChildren) {
  const Item root = result.rootItem();
  EXPECT_EQ(model.text(root), "ROOT");
  EXPECT_TRUE(model.data(root).expanded);
  std::vector<std::string> names;
  for (Item c : model.children(root)) names.push_back(model.text(c));
  std::vector<std::string> expected;
  for (int64_t c : tree.children(tree.root())) expected.push_back(tree.name(c));
  EXPECT_EQ(names, expected);
  const Item documents = child(root, "Documents");
  ASSERT_NE(documents, kNoItem);
  ASSERT_EQ(model.children(documents).size(), 1u);
  EXPECT_TRUE(result.isPlaceholder(model.firstChild(documents)));
  EXPECT_EQ(model.image(documents), icons.folderIcon());
  EXPECT_FALSE(model.hasChildren(child(root, "empty.txt")));
  EXPECT_EQ(model.image(child(root, "empty.txt")), icons.fileIcon("x.txt"));
}

TEST_F(ResultTreeTest, AFolderIsPopulatedOnceWithRedDeletedEntries) {
  const Item documents = child(result.rootItem(), "Documents");
  // After populating, the child count equals the number inserted, so the placeholder is gone. A
  // second call inserts nothing.
  const size_t inserted = result.populateChildren(documents);
  EXPECT_EQ(inserted, tree.children(result.entryOf(documents)).size());
  EXPECT_EQ(result.populateChildren(documents), 0u);
  EXPECT_EQ(model.children(documents).size(), inserted);
  // A subfolder gets its own placeholder; a deleted file is red.
  EXPECT_TRUE(result.isPlaceholder(model.firstChild(child(documents, "Letters"))));
  const Item obsolete = child(documents, "obsolete – ünïcode.txt");
  ASSERT_NE(obsolete, kNoItem);
  EXPECT_EQ(model.data(obsolete).textColour, kDeletedColour);
  EXPECT_NE(model.data(child(documents, "report.txt")).textColour, kDeletedColour);
}

// The check is set before populating, so each of the 150 new children arrives checked. Unchecking
// one turns the parent's image to tri-state and its check to false.
TEST_F(ResultTreeTest, ChildrenOfACheckedFolderArriveChecked) {
  const Item notes = child(result.rootItem(), "Notes");
  model.setCheck(notes, true);
  ASSERT_EQ(result.populateChildren(notes), 150u);
  EXPECT_TRUE(model.getCheck(notes));
  EXPECT_EQ(model.stateImage(notes), CheckTreeModel::kCheckedImage);
  for (Item c : model.children(notes)) EXPECT_TRUE(model.getCheck(c));
  model.setCheck(model.firstChild(notes), false);
  EXPECT_EQ(model.stateImage(notes), CheckTreeModel::kTriStateImage);
  EXPECT_FALSE(model.getCheck(notes));
}

// A name holding control characters shows them as escapes in the tree, as
// the list and the command line do; the entry keeps its name as stored.
TEST_F(ResultTreeTest, ControlCharactersInNamesAreShownAsEscapes) {
  const Item documents = child(result.rootItem(), "Documents");
  const int64_t report = [&] {
    for (int64_t c : tree.children(result.entryOf(documents)))
      if (tree.name(c) == "report.txt") return c;
    return int64_t{-1};
  }();
  ASSERT_GE(report, 0);
  // The length 17 is given because the name begins with two NUL bytes, and a plain C string would
  // end at the first of them.
  const std::string stored("\0\0\x1b[2Jreport\t.txt", 17);
  tree.rename(report, stored);
  result.populateChildren(documents);
  // NUL shows as \0, ESC as \x1B in upper-case hex, and tab as \t.
  EXPECT_NE(child(documents, "\\0\\0\\x1B[2Jreport\\t.txt"), kNoItem);
  EXPECT_EQ(tree.name(report), stored);
}

}  // namespace
}  // namespace qm
