// A parsed ext2/3/4 volume as the result pages, saving and searching see it.
#pragma once

#include "fs/ext/ext2Class.h"
#include "scan/RecoveredTree.h"

namespace qm {

class ExtTree final : public RecoveredTree {
 public:
  explicit ExtTree(ext2Class& parsed) : parser(parsed) {}
  int64_t root() const override { return parser.entries.empty() ? -1 : 0; }
  std::vector<int64_t> children(int64_t index) const override { return parser.children(index); }
  bool isFolder(int64_t index) const override;
  bool isDeleted(int64_t index) const override;
  bool isOrphan(int64_t index) const override;
  std::string name(int64_t index) const override;
  uint64_t size(int64_t index) override;
  std::vector<std::string> detailTexts(int64_t index) override;
  void appendDetailTexts(int64_t index, std::string* line) override;
  HostTimes hostTimes(int64_t index) override;
  EntryFacts entryFacts(int64_t index) override;
  // Symbolic links, devices, FIFOs and sockets are listed but hold no data
  // to write out as a file; nor do deleted files whose data is gone.
  bool skipOnSave(int64_t index) const override;
  bool saveEntry(int64_t index, const std::string& hostPath) override;
  readWriteInterface* imageReader() const override { return parser.reader; }
  bool readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) override;
  void rename(int64_t index, const std::string& name) override;

 private:
  const ExtEntry* at(int64_t index) const;
  // The inode whose data the entry's file is; false for entries without one.
  bool dataInode(const ExtEntry& e, ExtInode* inode);
  ext2Class& parser;
};

}  // namespace qm
