#include "scan/SearchEntries.h"

#include <regex>

namespace qm {

std::string pathComponent(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '/') out += "\xE2\x88\x95";  // U+2215: a slash inside a name is not a separator
    else out += c;
  }
  return out;
}

void walkEntries(RecoveredTree& tree, const std::function<void(const SearchHit&)>& visit,
                 const std::atomic<bool>* stop) {
  if (tree.root() < 0) return;
  // Depth first with an explicit stack: a folder's entries follow it.
  std::vector<SearchHit> pending;
  auto pushChildren = [&](int64_t folder, const std::string& path) {
    const std::vector<int64_t> kids = tree.children(folder);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      pending.push_back({*it, path + "/" + pathComponent(tree.name(*it))});
  };
  pushChildren(tree.root(), "ROOT");
  size_t visits = 0;
  while (!pending.empty() && visits++ < (size_t{1} << 28) && !(stop && *stop)) {
    SearchHit h = std::move(pending.back());
    pending.pop_back();
    visit(h);
    if (tree.isFolder(h.index) && tree.name(h.index) != ".") pushChildren(h.index, h.path);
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
