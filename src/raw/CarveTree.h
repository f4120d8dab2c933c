// The carved files as the result tree, saving and the file list see them:
// "RAW RECOVERY " at the top, a folder per category (with its count), the
// files carved under each, named after their offset.
#pragma once

#include <vector>

#include "raw/myJpg.h"
#include "scan/RecoveredTree.h"

namespace qm {

class CarveTree final : public RecoveredTree {
 public:
  explicit CarveTree(myJpg& carved);
  // Takes the engine's results as they are now.
  void refresh();
  // Entry 0 is the root, 1 to the number of categories the categories,
  // then the files; -1 for an entry that is no file.
  int64_t resultOf(int64_t index) const;

  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t index) const override;
  bool isFolder(int64_t index) const override { return index >= 0 && index <= folders(); }
  bool isDeleted(int64_t) const override { return false; }
  bool isOrphan(int64_t) const override { return false; }
  std::string name(int64_t index) const override;
  uint64_t size(int64_t index) override;
  std::vector<std::string> detailTexts(int64_t) override { return {"", "", "", ""}; }
  bool saveEntry(int64_t index, const std::string& hostPath) override;
  readWriteInterface* imageReader() const override { return engine.reader; }
  bool readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) override;
  void rename(int64_t, const std::string&) override {}

 private:
  int64_t folders() const { return static_cast<int64_t>(engine.categories.size()); }
  myJpg& engine;
  std::vector<std::vector<int64_t>> byCategory;
};

}  // namespace qm
