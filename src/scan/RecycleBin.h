// Former names in the Windows recycle bin. For every deleted file or folder
// the bin keeps the content under a made-up name ("$R" and six characters,
// the extension kept) and beside it a small companion ("$I" and the same
// characters) that holds the former path. After a parse the content entries
// get their former names back, so the tree, the file list and saved files
// show them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "scan/RecoveredTree.h"

namespace qm {

// Where the companions are: in one folder per user inside the bin (NTFS), in
// the bin itself (FAT32), or in either (exFAT: the bin itself, and the user
// folders that newer systems make on every file system).
enum class RecycleLayout { UserFolders, BinItself, BinAndUserFolders };

// Companions of this size or more are not read.
constexpr size_t kMaxCompanionBytes = 2048;

// The former name (the text after the last "\" of the stored path) from a
// companion's bytes, in either layout: version 1, the path from byte 24;
// version 2, its length in UTF-16 units at byte 24 and the path from byte 28.
// Empty when there is none.
std::string formerNameFromCompanion(const std::vector<uint8_t>& data);

// Renames the content entries of every recycle bin folder among the root's
// children ("$RECYCLE.BIN" or "$RECYCLEBIN", in any letter case); returns how
// many entries were renamed. trimTrailingBlanks: names are compared without
// their trailing blanks (FAT).
size_t restoreRecycleBinNames(RecoveredTree& tree, RecycleLayout layout, bool trimTrailingBlanks,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace qm
