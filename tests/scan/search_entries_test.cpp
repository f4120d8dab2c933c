// Searching names: an ECMAScript expression matched anywhere in a file's
// name, without regard to case; hits come with their paths.
#include <gtest/gtest.h>

#include <algorithm>

#include "scan/SearchEntries.h"
#include "support/StubTree.h"

namespace qm {
namespace {

// ROOT, docs, docs/sub and a few files; "a/b.jpg" holds a slash.
class NameTree final : public test::NodeTree {
 public:
  NameTree() {
    add("ROOT", -1, true);
    add("docs", 0, true);
    add("sub", 1, true);
    add("photo.jpg", 2, false);
    add("document.txt", 1, false);
    add("logo.PNG", 0, false);
    add("jpg-folder", 0, true);
    add("a/b.jpg", 0, false);
  }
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
