#include "scan/SearchEntries.h"

#include <regex>

namespace qm {

namespace {

void appendComponent(std::string* path, const std::string& name) {
  for (size_t at = 0;;) {
    const size_t slash = name.find('/', at);
    if (slash == std::string::npos) {
      path->append(name, at, std::string::npos);
      return;
    }
    path->append(name, at, slash - at);
    path->append("\xE2\x88\x95");  // U+2215: a slash inside a name is not a separator
    at = slash + 1;
  }
}

}  // namespace

std::string pathComponent(const std::string& name) {
  std::string out;
  appendComponent(&out, name);
  return out;
}

void walkEntries(RecoveredTree& tree, const std::function<void(const SearchHit&)>& visit,
                 const std::atomic<bool>* stop) {
  if (tree.root() < 0) return;
  // Depth first with an explicit stack: a folder's entries follow it. An
  // entry waiting on the stack keeps only its folder's place; its path is
  // put together in one buffer when its turn comes. A folder's path is
  // dropped once its last entry has had its turn.
  struct Waiting {
    int64_t index;
    size_t folder;
  };
  std::vector<Waiting> pending;
  std::vector<std::string> folderPaths;
  std::vector<size_t> waitingIn;  // entries of each folder still on the stack
  auto pushChildren = [&](int64_t folder, const std::string& path) {
    const std::vector<int64_t> kids = tree.children(folder);
    if (kids.empty()) return;
    folderPaths.push_back(path);
    waitingIn.push_back(kids.size());
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back({*it, folderPaths.size() - 1});
  };
  pushChildren(tree.root(), "ROOT");
  SearchHit h;
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28) && !(stop && *stop)) {
    const Waiting w = pending.back();
    pending.pop_back();
    const std::string name = tree.name(w.index);
    h.index = w.index;
    h.path.assign(folderPaths[w.folder]);
    h.path += '/';
    appendComponent(&h.path, name);
    if (--waitingIn[w.folder] == 0) std::string().swap(folderPaths[w.folder]);
    visit(h);
    if (tree.isFolder(h.index) && name != ".") pushChildren(h.index, h.path);
  }
}

bool searchEntries(RecoveredTree& tree, const std::string& pattern, const std::atomic<bool>& stop,
                   const std::function<void(const SearchHit&)>& hit, std::string* error) {
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    if (error) *error = e.what();
    return false;
  }
  walkEntries(
      tree,
      [&](const SearchHit& h) {
        // Files are found; folders are walked, not listed.
        if (tree.isFolder(h.index)) return;
        if (std::regex_search(tree.name(h.index), expression)) hit(h);
      },
      &stop);
  return true;
}

}  // namespace qm
