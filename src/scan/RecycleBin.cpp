/*
 * Puts recycle-bin entries back under the names their companions record. restoreRecycleBinNames
 * looks for bin folders among the root's children and, depending on the layout, hands restoreIn
 * the bin's own children, the children of each user folder inside it, or both. restoreIn first
 * reads each "$I" file through readSmallFile and decodes it with formerNameFromCompanion, then
 * renames every sibling whose name matches the "$R" form. The running count of renames is summed
 * back up to the caller.
 */
#include "scan/RecycleBin.h"

#include <cctype>
#include <map>

#include "common/ByteOrder.h"
#include "common/Unicode.h"

namespace qm {
namespace {

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string withoutTrailingBlanks(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// Every "$I" of a companion's name becomes "$R": the content's name.
std::string contentName(std::string name) {
  // For example, "$IAB12CD.txt" becomes "$RAB12CD.txt"; the search resumes two bytes past each
  // hit, so a replaced pair is never scanned again.
  for (size_t at = name.find("$I"); at != std::string::npos; at = name.find("$I", at + 2)) name[at + 1] = 'R';
  return name;
}

// Renames, among children, the content entries of the companions found there.
size_t restoreIn(RecoveredTree& tree, const std::vector<int64_t>& children, bool trim) {
  // If two companions share one name, the later one read replaces the earlier one's former name
  // here.
  std::map<std::string, std::string> formerNames;  // companion name -> former name
  std::vector<uint8_t> data;
  for (int64_t c : children) {
    const std::string name = tree.name(c);
    // The prefix test is case-sensitive, and folders are never read as companions.
    if (name.rfind("$I", 0) != 0 || tree.isFolder(c)) continue;
    if (!tree.readSmallFile(c, kMaxCompanionBytes, &data)) continue;
    std::string former = formerNameFromCompanion(data);
    if (!former.empty()) formerNames[name] = std::move(former);
  }
  size_t renamed = 0;
  for (const auto& [companion, former] : formerNames) {
    const std::string content = contentName(trim ? withoutTrailingBlanks(companion) : companion);
    for (int64_t c : children) {
      const std::string name = tree.name(c);
      // Empty names are skipped. Every matching child is renamed, so each of several entries
      // sharing the content name counts once.
      if (name.empty() || (trim ? withoutTrailingBlanks(name) : name) != content) continue;
      tree.rename(c, former);
      ++renamed;
    }
  }
  return renamed;
}

}  // namespace

std::string formerNameFromCompanion(const std::vector<uint8_t>& data) {
  // Data shorter than the 24-byte header, or at or above the read limit, gives no name.
  if (data.size() < 24 || data.size() >= kMaxCompanionBytes) return std::string();
  size_t from = 24, units = (data.size() - 24) / 2;
  // A version field of 2 (little-endian, at byte 0) moves the text start to 28 and caps the stored
  // length by the bytes left: for a 100-byte companion that reports 50 units, only 36 are read.
  // Any other version reads from byte 24 to the end.
  if (le64(data.data()) == 2 && data.size() >= 28) {
    from = 28;
    units = std::min<size_t>(le32(data.data() + 24), (data.size() - 28) / 2);
  }
  std::u16string path;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(le16(data.data() + from + 2 * i));
    if (c == 0) break;
    path += c;
  }
  // A path with no backslash is taken whole as the name.
  const size_t slash = path.rfind(u'\\');
  return utf8FromUtf16(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

size_t restoreRecycleBinNames(RecoveredTree& tree, RecycleLayout layout, bool trimTrailingBlanks,
                              const std::atomic<bool>* stop) {
  const int64_t root = tree.root();
  if (root < 0) return 0;
  size_t renamed = 0;
  for (int64_t bin : tree.children(root)) {
    // Stop is checked only between bins and between user folders, so a folder already begun is
    // finished.
    if (stop && *stop) break;
    const std::string name = upper(tree.name(bin));
    if (!tree.isFolder(bin) || (name != "$RECYCLE.BIN" && name != "$RECYCLEBIN")) continue;
    // UserFolders skips the bin's own children; BinItself skips the user folders below.
    if (layout != RecycleLayout::UserFolders) renamed += restoreIn(tree, tree.children(bin), trimTrailingBlanks);
    if (layout == RecycleLayout::BinItself) continue;
    for (int64_t user : tree.children(bin)) {
      if (stop && *stop) break;
      if (tree.isFolder(user)) renamed += restoreIn(tree, tree.children(user), trimTrailingBlanks);
    }
  }
  return renamed;
}

}  // namespace qm
