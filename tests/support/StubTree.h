// Trees that tests build by hand, for saving, searching and the recycle bin.
#pragma once

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "scan/RecoveredTree.h"

namespace qm::test {

// Every operation with a neutral answer; a test overrides what it is about.
class StubTree : public RecoveredTree {
 public:
  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t) const override { return {}; }
  bool isFolder(int64_t) const override { return false; }
  bool isDeleted(int64_t) const override { return false; }
  bool isOrphan(int64_t) const override { return false; }
  std::string name(int64_t) const override { return std::string(); }
  uint64_t size(int64_t) override { return 0; }
  std::vector<std::string> detailTexts(int64_t) override { return {}; }
  bool saveEntry(int64_t, const std::string&) override { return false; }
  bool readSmallFile(int64_t, size_t, std::vector<uint8_t>*) override { return false; }
  void rename(int64_t, const std::string&) override {}
};

// Entries by index, each with its parent, a folder or deleted mark and the
// bytes of a file; entry 0 is the root.
class NodeTree : public StubTree {
 public:
  // An entry's parent is an index into nodes, and -1 marks the root. data is returned by size,
  // saveEntry and readSmallFile.
  struct Node {
    std::string name;
    int64_t parent;
    bool folder;
    std::vector<uint8_t> data;
    bool deleted;
  };
  std::vector<Node> nodes;

  // Returns the new entry's index. Entries must be added parents-first only if a test relies on
  // indices, since children scans all of them.
  int64_t add(std::string name, int64_t parent, bool folder, std::vector<uint8_t> data = {}, bool deleted = false) {
    nodes.push_back({std::move(name), parent, folder, std::move(data), deleted});
    return static_cast<int64_t>(nodes.size()) - 1;
  }
  int64_t add(std::string name, int64_t parent, bool folder, const std::string& text, bool deleted = false) {
    return add(std::move(name), parent, folder, std::vector<uint8_t>(text.begin(), text.end()), deleted);
  }

  // A linear scan from index 1 in insertion order. Index 0 is never listed, even when a node names
  // itself as parent.
  std::vector<int64_t> children(int64_t index) const override {
    std::vector<int64_t> out;
    for (size_t i = 1; i < nodes.size(); ++i)
      if (nodes[i].parent == index) out.push_back(static_cast<int64_t>(i));
    return out;
  }
  // Indices are used unchecked, so every index passed in must come from add.
  bool isFolder(int64_t i) const override { return nodes[static_cast<size_t>(i)].folder; }
  bool isDeleted(int64_t i) const override { return nodes[static_cast<size_t>(i)].deleted; }
  std::string name(int64_t i) const override { return nodes[static_cast<size_t>(i)].name; }
  uint64_t size(int64_t i) override { return nodes[static_cast<size_t>(i)].data.size(); }
  // Writes the bytes even when empty, producing an empty host file. The result is the stream's
  // state after the write.
  bool saveEntry(int64_t i, const std::string& hostPath) override {
    const std::vector<uint8_t>& d = nodes[static_cast<size_t>(i)].data;
    std::ofstream out(hostPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    return static_cast<bool>(out);
  }
  // Always copies the whole data into out. The result is true only when the size is strictly below
  // limit, so out is filled even on false.
  bool readSmallFile(int64_t i, size_t limit, std::vector<uint8_t>* out) override {
    *out = nodes[static_cast<size_t>(i)].data;
    return out->size() < limit;
  }
  // Changes the name that name() returns, so later searches and saves see the new name.
  void rename(int64_t i, const std::string& name) override { nodes[static_cast<size_t>(i)].name = name; }
};

}  // namespace qm::test
