// How long the volume scan page takes to open a folder of many entries: the
// entries go into the check-box tree model (ResultTree) and the tree view
// shows them in one batch. Prints the time for folders of 1,000 to 100,000
// files; the goal is well under a second for 20,000.
#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "pages/CUseShGetFileInfo.h"
#include "pages/CXHtmlTree.h"
#include "scan/ResultTree.h"

namespace {

// A root folder with one subfolder of n files.
class WideTree final : public qm::RecoveredTree {
 public:
  explicit WideTree(int64_t files) : n(files) {}
  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t index) const override {
    std::vector<int64_t> out;
    if (index == 0) out.push_back(1);
    if (index == 1)
      for (int64_t i = 0; i < n; ++i) out.push_back(2 + i);
    return out;
  }
  bool isFolder(int64_t index) const override { return index < 2; }
  bool isDeleted(int64_t index) const override { return index % 7 == 0; }
  bool isOrphan(int64_t) const override { return false; }
  std::string name(int64_t index) const override {
    static const char* ext[] = {".txt", ".jpg", ".docx", ".pdf", ".bin"};
    return "file-" + std::to_string(index) + ext[index % 5];
  }
  uint64_t size(int64_t) override { return 0; }
  std::vector<std::string> detailTexts(int64_t) override { return {}; }
  bool saveEntry(int64_t, const std::string&) override { return false; }
  bool readSmallFile(int64_t, size_t, std::vector<uint8_t>*) override { return false; }
  void rename(int64_t, const std::string&) override {}

 private:
  int64_t n;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  std::printf("files in the folder   open (model + view)\n");
  for (int64_t files : {1000, 20000, 100000}) {
    WideTree entries(files);
    qm::gui::CXHtmlTree tree;
    tree.resize(400, 600);
    tree.show();
    tree.initCheckTree();
    tree.model().setTriState(true);
    tree.model().setUseImages(true);
    qm::ResultTree result(entries, tree.model(), qm::gui::CUseShGetFileInfo::registry());
    result.insertRootItem("ROOT");
    result.fillTree();
    result.addPlaceholders();
    tree.syncInserted();
    const qm::Item folder = tree.model().firstChild(result.rootItem());
    tree.setCheck(folder, true);  // children arrive checked, as a ticked folder's do
    QElapsedTimer timer;
    timer.start();
    result.populateChildren(folder);
    tree.syncInserted();
    tree.expandItem(folder, qm::CheckTreeModel::kExpand);
    QApplication::processEvents();
    std::printf("%19lld   %.3f s\n", static_cast<long long>(files), static_cast<double>(timer.nsecsElapsed()) / 1e9);
  }
  return 0;
}
