// Searching names: an ECMAScript expression matched anywhere in a file's
// name, without regard to case; hits come with their paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "scan/SearchEntries.h"

namespace qm {
namespace {

class NameTree final : public RecoveredTree {
 public:
  struct Node {
    std::string name;
    int64_t parent;
    bool folder;
  };
  std::vector<Node> nodes = {
      {"ROOT", -1, true},     {"docs", 0, true},         {"sub", 1, true},          {"photo.jpg", 2, false},
      {"document.txt", 1, false}, {"logo.PNG", 0, false}, {"jpg-folder", 0, true}, {"a/b.jpg", 0, false},
  };
  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t index) const override {
    std::vector<int64_t> out;
    for (size_t i = 1; i < nodes.size(); ++i)
      if (nodes[i].parent == index) out.push_back(static_cast<int64_t>(i));
    return out;
  }
  bool isFolder(int64_t i) const override { return nodes[static_cast<size_t>(i)].folder; }
  bool isDeleted(int64_t) const override { return false; }
  bool isOrphan(int64_t) const override { return false; }
  std::string name(int64_t i) const override { return nodes[static_cast<size_t>(i)].name; }
  uint64_t size(int64_t) override { return 0; }
  std::vector<std::string> detailTexts(int64_t) override { return {}; }
  bool saveEntry(int64_t, const std::string&) override { return false; }
  bool readSmallFile(int64_t, size_t, std::vector<uint8_t>*) override { return false; }
  void rename(int64_t, const std::string&) override {}
};

TEST(SearchEntries, PatternsFindFilesByAnyPartOfTheirName) {
  struct Case {
    const char* pattern;
    std::vector<std::string> paths;
  } cases[] = {
      {"JPG", {"ROOT/docs/sub/photo.jpg", "ROOT/a\xE2\x88\x95" "b.jpg"}},  // letter case does not matter
      {"jpg|png", {"ROOT/docs/sub/photo.jpg", "ROOT/logo.PNG", "ROOT/a\xE2\x88\x95" "b.jpg"}},
      {"doc", {"ROOT/docs/document.txt"}},  // the folder docs is walked, not listed
      {"^photo\\.jpg$", {"ROOT/docs/sub/photo.jpg"}},
      {"folder", {}},
  };
  NameTree tree;
  std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    std::vector<std::string> found;
    std::string error;
    ASSERT_TRUE(searchEntries(tree, c.pattern, stop, [&](const SearchHit& h) { found.push_back(h.path); }, &error))
        << c.pattern;
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = c.paths;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.pattern;
  }
}

TEST(SearchEntries, InvalidPatternsAreRefusedAndStopEndsTheWalk) {
  NameTree tree;
  std::atomic<bool> stop{false};
  for (const char* bad : {"*.jpg", "?x", "(", "[a"}) {
    std::string error;
    EXPECT_FALSE(searchEntries(tree, bad, stop, [](const SearchHit&) {}, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  size_t hits = 0;
  stop = true;
  EXPECT_TRUE(searchEntries(tree, ".", stop, [&](const SearchHit&) { ++hits; }, nullptr));
  EXPECT_EQ(hits, 0u);
}

}  // namespace
}  // namespace qm
