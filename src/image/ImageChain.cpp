// Stacking a differencing image on its parents.
//
// Each layer names its parent: by UUID (VDI, found among the images of its
// folder and the folder above), by locators and UUID (VHD), by a file name
// hint and content id (VMDK). The parent whose identity matches is stacked
// under the layer; a parent named by a path (the layer's own record, or the
// user's choice) whose identity does not match is still used, with a
// warning, as the user may know better (a parent copied or repaired). A chain that loops or runs deeper than 256 layers is
// refused; a parent that cannot be found leaves its part of the disk as
// zeros, with a warning.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/ImageProbe.h"
#include "image/readWriteInterface.h"

namespace qm {
namespace {

constexpr size_t kMaxLayers = 256;

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool endsWithNoCase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// The regular files of folder whose names end in extension, sorted; at most
// 4096 of them.
std::vector<std::string> imagesIn(const std::string& folder, const std::string& extension) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || !endsWithNoCase(name, extension)) continue;
    found.push_back(folder + "/" + name);
    if (found.size() >= 4096) break;
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

bool sameId(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

bool readWriteInterface::stackParents(const std::string& path) {
  std::vector<std::string> names{fileName(path)};
  std::vector<std::string> warnings;
  std::set<std::string> inChain;
  std::map<std::string, std::string> chainIds;  // the layers' identities by real path
  if (const std::string self = canonical(path); !self.empty()) {
    inChain.insert(self);
    chainIds[self] = ownIdentity;
  }
  readWriteInterface* layer = this;
  std::string layerPath = path;
  // Each candidate is opened once, whatever the number of layers that look
  // at it (a VM with many snapshots keeps them all in one folder).
  std::map<std::string, std::unique_ptr<readWriteInterface>> opened;
  bool missing = false;
  for (size_t depth = 0; layer->parentRef.differencing; ++depth) {
    const ParentLink link = layer->parentRef;
    const std::string layerName = fileName(layerPath);
    if (depth + 1 >= kMaxLayers)
      return fail("the chain of differencing images is deeper than " + std::to_string(kMaxLayers) + " layers");
    // Where to look, in order: the user's choice, the paths the image
    // gives, then the images of its folder and the folder above.
    std::vector<std::string> byPath, bySearch;
    if (depth < chosenParents.size()) byPath.push_back(chosenParents[depth]);
    for (const std::string& p : link.paths)
      byPath.push_back(!p.empty() && p[0] == '/' ? p : folderOf(layerPath) + "/" + p);
    if (!link.searchExtension.empty()) {
      const std::string folder = folderOf(layerPath);
      for (const std::string& f : {folder, folderOf(canonical(folder).empty() ? folder : canonical(folder))})
        for (std::string& image : imagesIn(f, link.searchExtension)) bySearch.push_back(std::move(image));
    }
    // The candidates chosen stay in the cache until one is taken: one that
    // is not this layer's parent may be a deeper layer's.
    std::string chosenPath, fallbackPath, loopPath;
    bool fallbackNamed = false;
    std::set<std::string> tried;
    auto consider = [&](const std::string& candidate, bool named) {
      const std::string real = canonical(candidate);
      if (real.empty() || !tried.insert(real).second) return;
      if (inChain.count(real)) {
        // Naming an image of the chain again: a loop, when it is the one
        // meant.
        if (named || (!link.parentId.empty() && sameId(chainIds[real], link.parentId))) loopPath = candidate;
        return;
      }
      if (!opened.count(real)) {
        std::string why;
        std::unique_ptr<readWriteInterface> reader = createReaderForFile(candidate, &why);
        if (reader && !reader->openLayer(candidate)) reader.reset();
        opened[real] = std::move(reader);
      }
      const readWriteInterface* reader = opened[real].get();
      if (!reader) return;
      const bool matches = link.parentId.empty() || sameId(reader->ownId(), link.parentId);
      if (matches) {
        if (chosenPath.empty()) chosenPath = candidate;
      } else if (fallbackPath.empty() && named) {
        fallbackPath = candidate;
        fallbackNamed = named;
      }
    };
    for (const std::string& candidate : byPath) consider(candidate, true);
    if (chosenPath.empty())
      for (const std::string& candidate : bySearch) consider(candidate, false);
    if (chosenPath.empty() && !loopPath.empty())
      return fail("the chain of differencing images loops: " + layerName + " names " + fileName(loopPath) +
                  ", which is already in the chain");
    // An image whose identity does not match is taken only where the layer
    // or the user names it; among the images of the folders only the one
    // with the identity is the parent.
    if (chosenPath.empty() && !fallbackPath.empty() && fallbackNamed) {
      const std::string& id = opened[canonical(fallbackPath)]->ownId();
      warnings.push_back(layerName + " names its parent " + link.parentId + ", but " + fileName(fallbackPath) +
                         " is " + (id.empty() ? std::string("without an id") : id) + ": read as its parent anyway");
      chosenPath = fallbackPath;
    }
    if (chosenPath.empty()) {
      warnings.push_back("the parent " + link.parentId + " of " + layerName +
                         " was not found: what it holds reads as zeros");
      missing = true;
      imageInfo.missingParentDepth = static_cast<int>(depth);
      break;
    }
    std::unique_ptr<readWriteInterface> chosen = std::move(opened[canonical(chosenPath)]);
    opened.erase(canonical(chosenPath));
    // The parent changed after the layer was made: its blocks may no longer
    // be the ones the layer's changes were made on.
    if (!link.parentStateId.empty() && !chosen->ownStateId().empty() && link.parentStateId != chosen->ownStateId())
      warnings.push_back(fileName(chosenPath) + " was changed after " + layerName +
                         " was made on it: the newest state may be inconsistent");
    inChain.insert(canonical(chosenPath));
    chainIds[canonical(chosenPath)] = chosen->ownId();
    names.insert(names.begin(), fileName(chosenPath));
    layer->parentLayer = std::move(chosen);
    layer = layer->parentLayer.get();
    layerPath = chosenPath;
  }
  if (names.size() > 1 || missing) {
    std::string chain;
    for (const std::string& n : names) chain += (chain.empty() ? "" : " \u2190 ") + n;
    if (missing) chain = "? \u2190 " + chain;
    imageInfo.chain = names;
    imageInfo.details.emplace_back("Chain:", chain);
    std::string text;
    for (const std::string& w : warnings) text += (text.empty() ? "" : "; ") + w;
    imageInfo.warning = text;
  }
  return true;
}

}  // namespace qm
