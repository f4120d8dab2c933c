/*
 * Tests IconRegistry's mapping from file names to icon numbers: the extension after the last dot
 * (case ignored) picks the icon, names without one get the generic icon, and new extensions take
 * numbers from 2 upward in the order first asked. The last test checks that threads asking at the
 * same time agree on each number.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "controls/IconRegistry.h"

namespace qm {
namespace {

// Each pair differs in case or prefix, but both names end in the same extension once lower-cased.
TEST(IconRegistry, SameExtensionSameIcon) {
  const struct {
    const char* first;
    const char* second;
    const char* extension;
  } cases[] = {
      {"report.txt", "NOTES.TXT", "txt"},
      {"archive.tar.gz", "x.GZ", "gz"},
      {".bashrc.bak", "old.Bak", "bak"},
      {"dir/photo.JpG", "photo.jpg", "jpg"},
      {"..hidden.md", "readme.md", "md"},
  };
  IconRegistry icons;
  std::vector<int> seen;
  for (const auto& c : cases) {
    const int index = icons.fileIcon(c.first);
    EXPECT_EQ(icons.fileIcon(c.second), index) << c.first << " " << c.second;
    EXPECT_EQ(icons.extensionOf(index), c.extension);
    EXPECT_NE(index, icons.folderIcon());
    EXPECT_NE(index, IconRegistry::kGenericFileIcon);
    // Each case brings a new extension, so its number must differ from all earlier ones.
    for (int other : seen) EXPECT_NE(index, other) << c.first;
    seen.push_back(index);
  }
  // Numbers go out in the order extensions first turn up, after the generic
  // file and the folder.
  EXPECT_EQ(seen, (std::vector<int>{2, 3, 4, 5, 6}));
  // Seven means the generic file icon, the folder icon and the five extensions.
  EXPECT_EQ(icons.count(), 7);
}

TEST(IconRegistry, NamesWithoutExtensionGetTheGenericIcon) {
  IconRegistry icons;
  // None of these has a dot followed by text in its last part: a lone leading dot, a trailing dot
  // or a dot before a slash does not count.
  for (const char* name : {"README", "notes.", ".profile", "..", ".", "", "...", "dir.d/Makefile", "a.b/"}) {
    EXPECT_EQ(icons.fileIcon(name), IconRegistry::kGenericFileIcon) << '"' << name << '"';
    EXPECT_EQ(IconRegistry::extensionOfName(name), "") << '"' << name << '"';
  }
  EXPECT_EQ(icons.count(), 2);
  EXPECT_NE(icons.folderIcon(), IconRegistry::kGenericFileIcon);
  // Number 2 is not yet given out here, and -1 is out of range; both give an empty extension.
  for (int index : {IconRegistry::kGenericFileIcon, icons.folderIcon(), 2, -1})
    EXPECT_EQ(icons.extensionOf(index), "") << index;
}

TEST(IconRegistry, ConcurrentCallersAgree) {
  IconRegistry icons;
  constexpr int kThreads = 8;
  constexpr int kExtensions = 200;
  std::vector<std::vector<int>> results(kThreads, std::vector<int>(kExtensions));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&icons, &results, t] {
      // Each thread asks in its own order, and some in upper case.
      for (int k = 0; k < kExtensions; ++k) {
        // Seven and 200 share no factor, so each thread visits all 200 values once; t*31 only
        // moves the start (t=1: 31, 38, 45, ...).
        const int e = (k * 7 + t * 31) % kExtensions;
        // Odd threads use upper case, so case folding must merge them with the lower-case
        // requests.
        const std::string name = "file" + std::to_string(t) + (t % 2 ? ".E" : ".e") + std::to_string(e);
        results[t][e] = icons.fileIcon(name);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 202 means upper and lower case never got separate numbers.
  EXPECT_EQ(icons.count(), kExtensions + 2);
  std::vector<bool> used(kExtensions + 2, false);
  for (int e = 0; e < kExtensions; ++e) {
    const int index = results[0][e];
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t][e], index) << "extension " << e;
    ASSERT_GE(index, 2);
    ASSERT_LT(index, kExtensions + 2);
    EXPECT_FALSE(used[index]) << "index " << index;
    used[index] = true;
    EXPECT_EQ(icons.extensionOf(index), "e" + std::to_string(e));
  }
}

}  // namespace
}  // namespace qm
