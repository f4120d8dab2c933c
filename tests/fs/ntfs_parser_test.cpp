// The NTFS parser on volumes made by mkntfs.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs/ntfs/ntfs.h"
#include "image/ImageProbe.h"
#include "support/TempDir.h"

namespace qm {
namespace {

TEST(NtfsParser, AnEmptyVolumeListsItsSystemFilesUnderTheRoot) {
  auto reader = openImageFile(test::fixture("mbr.vdi"));
  ASSERT_TRUE(reader);
  reader->baseOffset = 149504 * 512;
  ntfs parser;
  parser.reader = reader.get();
  ASSERT_TRUE(parser.readBootSector());
  parser.locateMft();
  ASSERT_TRUE(parser.mftFound);
  parser.collectMftRecords();
  parser.parseMftEntries();
  ASSERT_EQ(parser.rootIndex, 5);
  std::vector<std::string> names;
  for (int64_t c : parser.children(parser.rootIndex)) names.push_back(parser.nameOf(c));
  for (const char* system : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot", "$BadClus",
                             "$Secure", "$UpCase", "$Extend"})
    EXPECT_TRUE(std::find(names.begin(), names.end(), system) != names.end()) << system << " missing";
  EXPECT_EQ(names.back(), "ORPHAN_ENTRY");
  EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
  EXPECT_TRUE(parser.children(parser.orphanIndex).empty());
}

}  // namespace
}  // namespace qm
