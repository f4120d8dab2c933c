// Former names from the recycle bin's companions.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/ByteOrder.h"
#include "fs/ntfs/NtfsTree.h"
#include "image/ImageProbe.h"
#include "scan/RecycleBin.h"
#include "scan/SaveFiles.h"
#include "support/NtfsManifest.h"
#include "support/ParsedNtfs.h"
#include "support/Sha256.h"
#include "support/StubTree.h"
#include "support/TempDir.h"

namespace qm {
namespace {

// A companion: version, then the path in the version's layout.
std::vector<uint8_t> companion(uint64_t version, const std::u16string& path, int64_t lengthField = -1) {
  // A 24-byte header, all zero except the version in byte 0. The text carries its terminator and
  // is stored as UTF-16 little-endian, low byte first.
  std::vector<uint8_t> out(24, 0);
  out[0] = static_cast<uint8_t>(version);
  std::u16string text = path + u'\0';
  if (version == 2) {
    // The version 2 length counts UTF-16 units including the terminator. lengthField replaces it
    // so that a case can claim more or fewer units than the text has.
    const uint32_t n = lengthField >= 0 ? static_cast<uint32_t>(lengthField) : static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  } else {
    text.resize(260, u'\0');
  }
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The name is the text after the last backslash. With a length of 6 for "C:\abcdef", only "C:\abc"
// is read, giving "abc". A 20-byte buffer ends before the 24-byte header does. A 2048-byte one is
// refused whatever it holds.
TEST(RecycleBin, FormerNameFromEitherCompanionLayout) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string name;
  } cases[] = {
      {"version 1, path at 24 (544 bytes)", companion(1, u"C:\\Users\\a\\notes.txt"), "notes.txt"},
      {"version 2, length at 24, path at 28", companion(2, u"D:\\x\\Überweisung.docx"), "Überweisung.docx"},
      {"no backslash: the whole text", companion(2, u"plain.txt"), "plain.txt"},
      {"a length beyond the data is cut", companion(2, u"C:\\a.txt", 4000), "a.txt"},
      {"a length shorter than the path", companion(2, u"C:\\abcdef", 6), "abc"},
      {"too short for a path", std::vector<uint8_t>(20, 0), ""},
      {"2048 bytes or more is not read", std::vector<uint8_t>(2048, 'A'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(formerNameFromCompanion(c.data), c.name) << c.what;
  EXPECT_EQ(companion(1, u"x").size(), 544u);
}

// A small tree: a root with a bin; entries by index.
using BinTree = test::NodeTree;

// Each pass builds the bin afresh, because restoring renames the entries in place.
TEST(RecycleBin, WhichCompanionsCountDependsOnTheLayout) {
  // The same bin read each way: companions in a user's folder count for
  // NTFS, those in the bin itself for FAT32, both for exFAT.
  for (RecycleLayout layout :
       {RecycleLayout::UserFolders, RecycleLayout::BinItself, RecycleLayout::BinAndUserFolders}) {
    // add takes a name, a parent index (-1 for the root), whether the entry is a folder, and
    // optional data. It returns the new index, which later calls use as a parent.
    BinTree t;
    t.add("ROOT", -1, true);
    const int64_t bin = t.add("$RECYCLE.BIN", 0, true);
    const int64_t user = t.add("S-1-5-21-1", bin, true);
    const int64_t inUser = t.add("$R000001.txt", user, false);
    t.add("$I000001.txt", user, false, companion(2, u"C:\\in user.txt"));
    // A data name holding "$R" twice is still matched, to the companion holding "$I" twice, and
    // renamed.
    const int64_t twice = t.add("$R$R0002.txt", user, false);
    t.add("$I$I0002.txt", user, false, companion(1, u"C:\\twice.txt"));
    // The trailing blanks on this name only match its companion when blanks are dropped. In the
    // UserFolders layout it lies outside a user folder anyway and keeps its blanks.
    const int64_t direct = t.add("$RDIRECT.txt   ", bin, false);
    t.add("$IDIRECT.txt", bin, false, companion(2, u"C:\\direct.txt"));
    // With no companion, this entry keeps its name. Its oversized neighbour below keeps its name
    // too, because a 2048-byte companion is not read.
    const int64_t orphan = t.add("$RNOPAIR.txt", user, false);
    const int64_t big = t.add("$RBIG.txt", user, false);
    t.add("$IBIG.txt", user, false, std::vector<uint8_t>(2048, 1));
    // This folder's name only begins with the bin's name, so the pair inside it is never touched.
    const int64_t otherBin = t.add("$RECYCLE.BIN.old", 0, true);
    const int64_t notBin = t.add("$R000003.txt", otherBin, false);
    t.add("$I000003.txt", otherBin, false, companion(2, u"C:\\no.txt"));

    const bool users = layout != RecycleLayout::BinItself;
    const bool inBin = layout != RecycleLayout::UserFolders;
    // FAT and exFAT names are compared without their trailing blanks.
    EXPECT_EQ(restoreRecycleBinNames(t, layout, inBin), (users ? 2u : 0u) + (inBin ? 1u : 0u));
    EXPECT_EQ(t.name(inUser), users ? "in user.txt" : "$R000001.txt");
    EXPECT_EQ(t.name(twice), users ? "twice.txt" : "$R$R0002.txt");
    EXPECT_EQ(t.name(direct), inBin ? "direct.txt" : "$RDIRECT.txt   ");
    EXPECT_EQ(t.name(orphan), "$RNOPAIR.txt");
    EXPECT_EQ(t.name(big), "$RBIG.txt");
    EXPECT_EQ(t.name(notBin), "$R000003.txt");
  }
}

// The fixture's bin holds three pairs that restore. The test saves the bin and checks that each
// restored name carries the bytes the manifest lists under its "$R" name, including a renamed
// folder's file.
TEST(RecycleBin, AnNtfsBinGivesBackFormerNamesThatSavingUses) {
  test::ParsedNtfs volume("ntfs-512.vdi");
  ASSERT_TRUE(volume.ok);
  NtfsTree tree(volume.parser);
  // Windows names the bin "$Recycle.Bin" on NTFS.
  EXPECT_EQ(restoreRecycleBinNames(tree, RecycleLayout::UserFolders, false), 3u);

  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  int64_t bin = -1;
  for (int64_t c : tree.children(tree.root()))
    if (tree.name(c) == "$Recycle.Bin") bin = c;
  ASSERT_GE(bin, 0);
  EXPECT_EQ(save.saveFolder(bin, out.path()).failed, 0u);
  // A folder is saved as its contents.
  const std::string user = out.path() + "/S-1-5-21-3623811015-1004/";
  std::map<std::string, std::string> contentOf = {
      {"budget 2025.txt", "$RA1B2C3.txt"},
      {"Überweisung.docx", "$R9Z8Y7X.docx"},
      {"shed plans/drawing.txt", "$RQ1W2E3/drawing.txt"},
      {"$RNOPAIR.bin", "$RNOPAIR.bin"},
  };
  std::map<std::string, std::string> hashes;
  for (const test::ManifestLine& l : test::ntfsManifest())
    if (l.image == "ntfs-512.vdi") hashes[l.path] = l.sha256;
  for (const auto& [saved, written] : contentOf) {
    const std::string path = user + saved;
    // A missing file is reported and skipped, so the remaining names are still hashed.
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << path << " was not saved";
      continue;
    }
    test::Sha256 h;
    const std::string bytes = test::readFile(path);
    h.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(h.hex(), hashes["/$Recycle.Bin/S-1-5-21-3623811015-1004/" + written]) << saved;
  }
  // The pair directly in the bin belongs to no user and keeps its name.
  EXPECT_TRUE(std::filesystem::exists(out.path() + "/$RDIRECT.txt"));
}

}  // namespace
}  // namespace qm
