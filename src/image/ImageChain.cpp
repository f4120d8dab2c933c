// Stacking a differencing image on its parents.
//
// Each layer names its parent: by UUID (VDI, found among the images of its
// folder and the folder above), by locators and UUID (VHD), by a file name
// hint and content id (VMDK). The paths a layer records are only followed
// within its folder and the folder above (see recordedPlaces). The parent whose identity matches is stacked
// under the layer; a parent named by a path (the layer's own record, or the
// user's choice) whose identity does not match is still used, with a
// warning, as the user may know better (a parent copied or repaired). A chain that loops or runs deeper than 256 layers is
// refused; a parent that cannot be found leaves its part of the disk as
// zeros, with a warning.
#include <dirent.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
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

// The files of folder whose names end in each of extensions, sorted, for
// each extension; at most 4096 of them for each. The folder is read once
// for all of them.
std::vector<std::vector<std::string>> imagesIn(const std::string& folder, const std::vector<std::string>& extensions) {
  std::vector<std::vector<std::string>> found(extensions.size());
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  size_t full = 0;
  while (full < extensions.size()) {
    const dirent* e = ::readdir(dir);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    for (size_t i = 0; i < extensions.size(); ++i) {
      if (found[i].size() >= 4096 || !endsWithNoCase(name, extensions[i])) continue;
      found[i].push_back(folder + "/" + name);
      if (found[i].size() >= 4096) ++full;
    }
  }
  ::closedir(dir);
  for (std::vector<std::string>& images : found) std::sort(images.begin(), images.end());
  return found;
}

// Where a path a layer records for its parent is looked for. The parent of
// a snapshot lies where the VM's own layout puts it: in the layer's folder
// or a folder below it ("Snapshots/x"), or in the folder above ("../base.vdi",
// the VirtualBox and Hyper-V layouts). A path that leads anywhere else (an
// absolute one, a Windows drive path, or a relative one that climbs further)
// is never opened where it points, as an image may name any host file: its
// file name is looked for in the layer's folder and the folder above.
std::vector<std::string> recordedPlaces(const std::string& recorded, const std::string& folder,
                                        const std::string& above) {
  const bool absolute = (!recorded.empty() && recorded[0] == '/') ||
                        (recorded.size() >= 2 && std::isalpha(static_cast<unsigned char>(recorded[0])) &&
                         recorded[1] == ':');
  std::vector<std::string> parts;
  size_t climbs = 0;
  for (size_t from = 0; from <= recorded.size();) {
    const size_t slash = std::min(recorded.find('/', from), recorded.size());
    const std::string part = recorded.substr(from, slash - from);
    from = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") parts.push_back(part);
    else if (!parts.empty()) parts.pop_back();
    else ++climbs;
  }
  if (parts.empty()) return {};
  if (!absolute && climbs == 0) {
    std::string inside = folder;
    for (const std::string& part : parts) inside += "/" + part;
    return {inside};
  }
  if (!absolute && climbs == 1 && parts.size() == 1) return {above + "/" + parts.front()};
  const std::string name = fileName(recorded);
  if (name.empty() || name == "." || name == "..") return {};
  return {folder + "/" + name, above + "/" + name};
}

bool sameId(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

}  // namespace

bool readWriteInterface::stackParents(const std::string& path) {
  std::vector<std::string> names{fileName(path)};
  std::vector<std::string> warnings;
  if (!fileEndText.empty()) warnings.push_back(fileEndText);
  std::set<std::string> inChain;
  std::map<std::string, std::string> chainIds;  // the layers' identities by real path
  if (const std::string self = canonical(path); !self.empty()) {
    inChain.insert(self);
    chainIds[self] = ownIdentity;
  }
  auto remember = [&](const std::string& real, const readWriteInterface& r) {
    chainIds[real] = !r.ownId().empty() ? r.ownId() : r.ownUuid();
  };
  readWriteInterface* layer = this;
  std::string layerPath = path;
  // Each candidate is opened once, whatever the number of layers that look
  // at it (a VM with many snapshots keeps them all in one folder).
  std::map<std::string, std::unique_ptr<readWriteInterface>> opened;
  // And each folder is listed once: the layers of one VM share them.
  std::map<std::pair<std::string, std::vector<std::string>>, std::vector<std::vector<std::string>>> listed;
  // And each path is resolved once: the same candidates come up for every
  // layer, each resolution costs a look-up for every folder on the way.
  std::map<std::string, std::string> resolved;
  auto realOf = [&](const std::string& p) -> const std::string& {
    auto at = resolved.find(p);
    if (at == resolved.end()) at = resolved.emplace(p, canonical(p)).first;
    return at->second;
  };
  bool missing = false;
  for (size_t depth = 0; layer->parentRef.differencing; ++depth) {
    const ParentLink link = layer->parentRef;
    const std::string layerName = fileName(layerPath);
    if (depth + 1 >= kMaxLayers)
      return fail("the chain of differencing images is deeper than " + std::to_string(kMaxLayers) + " layers");
    // Where to look, in order: the parents the user chose, the paths the
    // image records, then the images of its folder and the folder above.
    enum Source { User, Recorded, Search };
    std::vector<std::pair<std::string, Source>> candidates;
    for (const std::string& p : chosenParents) candidates.emplace_back(p, User);
    const std::string folder = folderOf(layerPath);
    const std::string realFolder = realOf(folder);
    const std::string above = folderOf(realFolder.empty() ? folder : realFolder);
    for (const std::string& p : link.paths)
      for (const std::string& place : recordedPlaces(p, folder, above)) candidates.emplace_back(place, Recorded);
    if (!link.searchExtensions.empty()) {
      for (const std::string& f : {folder, above}) {
        auto at = listed.find({f, link.searchExtensions});
        if (at == listed.end())
          at = listed.emplace(std::make_pair(f, link.searchExtensions), imagesIn(f, link.searchExtensions)).first;
        for (const std::vector<std::string>& images : at->second)
          for (const std::string& image : images) candidates.emplace_back(image, Search);
      }
    }
    // The parent is the candidate with the identity the layer records.
    // Without one, a candidate the user chose (the first not in the chain)
    // or, failing that, one the layer names by path stands in for it, with
    // a warning, when it is an image with an identity of its own (never a
    // plain file). The candidates stay in the cache until one is taken: one
    // that is not this layer's parent may be a deeper layer's.
    std::string chosenPath, userFallback, recordedFallback, loopPath;
    std::set<std::string> tried;
    for (const auto& [candidate, source] : candidates) {
      const std::string real = realOf(candidate);
      if (real.empty() || !tried.insert(real).second) continue;
      // Only regular files: a path an image records may name a device or
      // a FIFO, whose opening could block or read without end.
      struct stat st {};
      if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (inChain.count(real)) {
        // Naming an image of the chain again: a loop, when it is the one
        // meant.
        if (source == Recorded || (!link.parentId.empty() && sameId(chainIds[real], link.parentId)))
          loopPath = candidate;
        continue;
      }
      if (!opened.count(real)) {
        std::string why;
        std::unique_ptr<readWriteInterface> reader = createReaderForFile(candidate, &why);
        if (reader && !reader->openLayer(candidate)) reader.reset();
        opened[real] = std::move(reader);
      }
      const readWriteInterface* reader = opened[real].get();
      if (!reader) continue;
      if (link.parentId.empty() || sameId(reader->ownId(), link.parentId) || sameId(reader->ownUuid(), link.parentId)) {
        chosenPath = candidate;
        break;
      }
      if (reader->ownId().empty() && reader->ownUuid().empty()) continue;
      if (source == User && userFallback.empty()) userFallback = candidate;
      if (source == Recorded && recordedFallback.empty()) recordedFallback = candidate;
    }
    if (chosenPath.empty() && !loopPath.empty() && userFallback.empty())
      return fail("the chain of differencing images loops: " + layerName + " names " + fileName(loopPath) +
                  ", which is already in the chain");
    if (chosenPath.empty() && (!userFallback.empty() || !recordedFallback.empty())) {
      const std::string stand = !userFallback.empty() ? userFallback : recordedFallback;
      const readWriteInterface* reader = opened[realOf(stand)].get();
      const std::string id = !reader->ownId().empty() ? reader->ownId() : reader->ownUuid();
      warnings.push_back(layerName + " names its parent " + link.parentId + ", but " + fileName(stand) + " is " + id +
                         ": read as its parent anyway");
      chosenPath = stand;
    }
    if (chosenPath.empty()) {
      // Named as the layer records it: its file name where it gives one.
      const std::string recorded = link.paths.empty() ? std::string() : fileName(link.paths.front());
      const std::string parent = recorded.empty() ? link.parentId : recorded + " (" + link.parentId + ")";
      warnings.push_back("the parent " + parent + " of " + layerName + " was not found: what it holds reads as zeros");
      missing = true;
      imageInfo.missingParentDepth = static_cast<int>(depth);
      imageInfo.missingParent = parent;
      imageInfo.missingParentOf = layerName;
      break;
    }
    const std::string chosenReal = realOf(chosenPath);
    std::unique_ptr<readWriteInterface> chosen = std::move(opened[chosenReal]);
    opened.erase(chosenReal);
    // The parent changed after the layer was made: its blocks may no longer
    // be the ones the layer's changes were made on.
    if (!link.parentStateId.empty() && !chosen->ownStateId().empty() && link.parentStateId != chosen->ownStateId())
      warnings.push_back(fileName(chosenPath) + " was changed after " + layerName +
                         " was made on it: the newest state may be inconsistent");
    if (!chosen->fileEndText.empty()) warnings.push_back(chosen->fileEndText);
    inChain.insert(chosenReal);
    remember(chosenReal, *chosen);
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
