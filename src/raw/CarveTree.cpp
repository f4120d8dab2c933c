/*
 * Presents the carving engine's results as a tree addressed by flat indices. Index 0 is the root,
 * 1 to the category count are the category folders, and result i sits at the category count + 1 +
 * i. refresh builds each folder's child list from the engine's current results, so it must run
 * again whenever the engine's results or categories change. The other methods turn an index back
 * into a result through resultOf and read the engine directly.
 */
#include "raw/CarveTree.h"

namespace qm {

CarveTree::CarveTree(myJpg& carved) : engine(carved) { refresh(); }

void CarveTree::refresh() {
  byCategory.assign(engine.categories.size(), {});
  for (size_t i = 0; i < engine.results.size(); ++i) {
    const size_t c = engine.settings[engine.results[i].entry].categoryIndex;
    // A result whose entry names a category index past the list gets no folder, though its index
    // still resolves. With 3 categories, result 0 is index 4 and result 2 is index 6.
    if (c < byCategory.size()) byCategory[c].push_back(folders() + 1 + static_cast<int64_t>(i));
  }
}

int64_t CarveTree::resultOf(int64_t index) const {
  const int64_t r = index - folders() - 1;
  return r >= 0 && static_cast<size_t>(r) < engine.results.size() ? r : -1;
}

std::vector<int64_t> CarveTree::children(int64_t index) const {
  if (index == 0) {
    std::vector<int64_t> c;
    for (int64_t k = 1; k <= folders(); ++k) c.push_back(k);
    return c;
  }
  if (index >= 1 && index <= folders() && static_cast<size_t>(index - 1) < byCategory.size())
    return byCategory[static_cast<size_t>(index - 1)];
  return {};
}

std::string CarveTree::name(int64_t index) const {
  if (index == 0) return myJpg::kRootText;
  if (index >= 1 && index <= folders()) return engine.categories[static_cast<size_t>(index - 1)].text();
  const int64_t r = resultOf(index);
  return r >= 0 ? engine.results[static_cast<size_t>(r)].name : std::string();
}

uint64_t CarveTree::size(int64_t index) {
  const int64_t r = resultOf(index);
  return r >= 0 ? engine.results[static_cast<size_t>(r)].length : 0;
}

bool CarveTree::saveEntry(int64_t index, const std::string& hostPath) {
  const int64_t r = resultOf(index);
  return r >= 0 && engine.saveResult(static_cast<size_t>(r), hostPath);
}

bool CarveTree::readSmallFile(int64_t index, size_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const int64_t r = resultOf(index);
  if (r < 0 || engine.results[static_cast<size_t>(r)].length >= limit || !engine.reader) return false;
  const CarveResult& c = engine.results[static_cast<size_t>(r)];
  out->resize(static_cast<size_t>(c.length));
  return out->empty() || (engine.reader->seekTo(c.start) && engine.reader->readBytes(out->data(), out->size()));
}

}  // namespace qm
