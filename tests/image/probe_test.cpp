// Picking the reader by content, whatever the file is called.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "image/FileReadSeekFlat.h"
#include "image/ImageProbe.h"
#include "support/Reads.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using test::fixture;

// Each fixture is copied under a neutral name and opened through PosixFile, so only the bytes can
// decide the format.
TEST(Probe, TheContentDecidesNotTheName) {
  test::TempDir dir;
  struct Case {
    const char* fixtureFile;
    ImageFormat format;
  } cases[] = {
      {"dynamic.vdi", ImageFormat::Vdi},   {"fixed.vdi", ImageFormat::Vdi},
      {"dynamic.vhd", ImageFormat::Vhd},   {"fixed.vhd", ImageFormat::Vhd},
      {"sparse.vmdk", ImageFormat::Vmdk},  {"stream.vmdk", ImageFormat::Vmdk},
      {"flat.vmdk", ImageFormat::Vmdk},    {"flat-flat.vmdk", ImageFormat::Raw},
      {"disk.raw", ImageFormat::Raw},
  };
  for (const Case& c : cases) {
    // The same bytes under a name that says nothing.
    std::string copy = dir.file(std::string("image-") + c.fixtureFile + ".bin");
    std::filesystem::copy_file(fixture(c.fixtureFile), copy);
    std::string why;
    std::unique_ptr<PosixFile> file = PosixFile::open(copy, &why);
    ASSERT_TRUE(file) << why;
    EXPECT_EQ(detectImageFormat(*file), c.format) << c.fixtureFile;
  }
}

TEST(Probe, FormatsWeDoNotReadAreNamedNotReadAsRaw) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("QFI\xfb\0\0\0\3", 8), "QCOW"},
      {"vhdxfile", "VHDX"},
      {"COWD", "COWD"},
  };
  for (const auto& [magic, name] : cases) {
    // Each magic sits at the start of a zeroed 4 KiB buffer. Detection must return Unknown and
    // name the format in why, instead of falling back to Raw.
    std::vector<uint8_t> bytes(4096, 0);
    std::memcpy(bytes.data(), magic.data(), magic.size());
    MemorySource source(bytes);
    std::string why;
    EXPECT_EQ(detectImageFormat(source, &why), ImageFormat::Unknown) << name;
    EXPECT_NE(why.find(name), std::string::npos) << why;
  }
}

TEST(Probe, AVdiWithADamagedSignatureIsStillKnownByItsBanner) {
  // Only the banner text is present and the rest is zero, yet the file is still detected as Vdi.
  std::vector<uint8_t> bytes(4096, 0);
  const char banner[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
  std::memcpy(bytes.data(), banner, sizeof banner - 1);
  MemorySource source(bytes);
  EXPECT_EQ(detectImageFormat(source), ImageFormat::Vdi);
}

TEST(Flat, APartialLastSectorIsPaddedWithZeros) {
  std::vector<uint8_t> bytes(1000, 0x5A);
  FileReadSeekFlat r;
  ASSERT_TRUE(r.openSource(std::make_unique<MemorySource>(bytes)));
  // 1000 bytes round up to whole sectors: 2 sectors, 1024 bytes.
  EXPECT_EQ(r.diskSize(), 1024u);
  EXPECT_EQ(r.diskSectors(), 2u);
  bool ok = false;
  std::vector<uint8_t> got = test::readAt(r, 512, 512, &ok);
  EXPECT_TRUE(ok);
  // The second sector holds file bytes 512 to 999, which is 488 bytes of data, followed by 24
  // bytes of zero padding.
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 488), std::vector<uint8_t>(488, 0x5A));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 488, got.end()), std::vector<uint8_t>(24, 0));
}

TEST(Probe, FilesThatCannotBeImagesAreRefused) {
  std::string why;
  EXPECT_FALSE(createReaderForFile("/nonexistent/quillmarsh.vdi", &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  EXPECT_FALSE(createReaderForFile("/dev/null", &why));  // a character device
  test::TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO has no writer here, so an open that waited for one would hang the test.
  EXPECT_FALSE(createReaderForFile(fifo, &why));  // must not block
  std::string empty = dir.file("empty.img");
  // The comma expression first creates the file through a temporary ofstream, then resizes it to
  // 0. The empty file must be refused with a reason.
  std::filesystem::resize_file((std::ofstream(empty), empty), 0);
  EXPECT_FALSE(openImageFile(empty, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace qm
