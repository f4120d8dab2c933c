// Exporting the virtual disk as a raw image: byte-exact output, holes for what
// the image never stored, the designed chunking and texts, and honest
// failures.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/Messages.h"
#include "image/ImageExport.h"
#include "support/SparseBytes.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using test::fixture;
using test::readFile;
using test::TempDir;

// MiB is a uint64_t, so products such as 64 * MiB and 40 * MiB + 12345 are computed in 64 bits,
// while 1 << 20 itself is an int of 1048576.
constexpr uint64_t MiB = 1 << 20;

// Keeps every status text and position the export reports, so a test can compare the whole
// sequence. The onRange and onStatus hooks let a test act at the moment a report arrives, as the
// stop test does.
struct Recorder : ProgressSink {
  std::vector<std::string> statuses;
  std::vector<uint64_t> positions;
  uint64_t rangeMax = 0;
  std::function<void(const std::string&)> onStatus;
  std::function<void()> onRange;
  // Only the maximum is kept. In the 12 MiB test it is 12 MiB / 512 = 24576, so the range counts
  // 512-byte sectors.
  void progressRange(uint64_t, uint64_t maximum) override {
    rangeMax = maximum;
    if (onRange) onRange();
  }
  // Positions are in sectors too: 10 MiB of progress is recorded as 20480.
  void progressPos(uint64_t position) override { positions.push_back(position); }
  void status(const std::string& text) override {
    statuses.push_back(text);
    if (onStatus) onStatus(text);
  }
};

// Records message boxes for the life of the object.
struct Messages {
  std::vector<std::string> shown;
  MessageHandler previous;
  // The handler answers Ok to every box, so an export that raises a message never waits for a
  // user.
  Messages() {
    previous = setMessageHandler([this](const std::string& text, MessageIcon, MessageButtons) {
      shown.push_back(text);
      return MessageAnswer::Ok;
    });
  }
  // The handler captures this, so the previous one must be restored before shown is destroyed.
  // Otherwise a later test's message would write into a dead vector.
  ~Messages() { setMessageHandler(previous); }
};

// Writes a raw disk of size bytes from test::patternByte(i), one put per byte. A 12 MiB image
// takes 12,582,912 calls.
std::string writeFlatImage(const TempDir& dir, const std::string& name, uint64_t size) {
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  for (uint64_t i = 0; i < size; ++i) out.put(static_cast<char>(test::patternByte(i)));
  return path;
}

// Sets imageChosen before the job is built. The tweak runs after the paths are set and before
// run(), so a test can keep a pointer to the live job. The state is passed by reference so the
// caller can inspect it afterwards.
ExportOutcome runExport(WizardState& state, ProgressSink& sink, const std::string& image, const std::string& target,
                        std::function<void(ImageExport&)> tweak = {}) {
  state.imageChosen = kImageSelectionTemplateId;
  ImageExport job(state, sink);
  job.imagePath = image;
  job.exportPath = target;
  if (tweak) tweak(job);
  return job.run();
}

// Writes one byte, extends the file to 64 MiB and counts what is allocated. st_blocks is in
// 512-byte units, and less than 32 MiB allocated means the file system kept the rest as a hole.
bool holesSupported(const std::string& dir) {
  std::string probe = dir + "/hole-probe";
  { std::ofstream(probe).put('x'); }
  std::filesystem::resize_file(probe, 64 * MiB);
  struct stat st {};
  ::stat(probe.c_str(), &st);
  std::filesystem::remove(probe);
  return static_cast<uint64_t>(st.st_blocks) * 512 < 32 * MiB;
}

class ExportFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportFixture, WritesTheDiskByteForByteWithHolesForWhatWasNeverStored) {
  TempDir dir;
  WizardState state;
  Recorder sink;
  Messages messages;
  // The target goes in the temporary directory under a name derived from the fixture.
  std::string target = exportTargetPath(dir.path(), fixture(GetParam()));
  // On failure the last status is printed, because it carries the export's own reason.
  ASSERT_EQ(runExport(state, sink, fixture(GetParam()), target), ExportOutcome::Saved) << sink.statuses.back();
  // Every fixture holds the same virtual disk, so each export must equal disk.raw.
  EXPECT_TRUE(readFile(target) == readFile(fixture("disk.raw")));
  EXPECT_TRUE(messages.shown.empty());
  EXPECT_EQ(sink.statuses.back(), "Image Saved,Choose any one of the mode and click next.");
  // After an export the reader is released and the sector count is reset to zero.
  EXPECT_FALSE(state.currentReader);
  EXPECT_EQ(state.virtualDiskSectors, 0u);
  // Sparseness is checked only where the file system keeps holes. The disk of 9633792 bytes must
  // then allocate under 4 MiB.
  if (holesSupported(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4 * MiB) << "the export is not sparse";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ExportFixture,
                         ::testing::Values("dynamic.vdi", "fixed.vdi", "dynamic.vhd", "fixed.vhd", "sparse.vmdk",
                                           "stream.vmdk", "flat.vmdk", "disk.raw"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           // Test names may hold only letters, digits and underscores, so
                           // "dynamic.vdi" becomes "dynamic_vdi".
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(Export, TargetNamesFollowTheImageAndAreNumberedWhileTaken) {
  TempDir dir;
  // The name is the image's file name plus ".img". A trailing slash on the directory gives the
  // same path.
  EXPECT_EQ(exportTargetPath(dir.path(), "/vm/disk.vdi"), dir.file("disk.vdi.img"));
  EXPECT_EQ(exportTargetPath(dir.path() + "/", "/vm/disk.vdi"), dir.file("disk.vdi.img"));
  std::ofstream(dir.file("disk.vdi.img")).put('x');
  // While a name is taken, a counter is prepended: "1disk.vdi.img", then "2disk.vdi.img".
  EXPECT_EQ(exportTargetPath(dir.path(), "/vm/disk.vdi"), dir.file("1disk.vdi.img"));
  std::ofstream(dir.file("1disk.vdi.img")).put('x');
  EXPECT_EQ(exportTargetPath(dir.path(), "/vm/disk.vdi"), dir.file("2disk.vdi.img"));
  // An image path with no directory part gives "Recovered_diskimg.img", which is numbered the same
  // way when taken.
  EXPECT_EQ(exportTargetPath(dir.path(), "disk.vdi"), dir.file("Recovered_diskimg.img"));
  std::ofstream(dir.file("Recovered_diskimg.img")).put('x');
  EXPECT_EQ(exportTargetPath(dir.path(), "disk.vdi"), dir.file("1Recovered_diskimg.img"));
}

// The copy goes in 5 MiB chunks: 5, 10, then the last 2 MiB. The GB figure is MB / 1024 to six
// places, so 5 becomes 0.004883 and 12 becomes 0.011719.
TEST(Export, ADiskOf12MiBGoesIn5And5And2MiBUpToItsLastByte) {
  TempDir dir;
  std::string image = writeFlatImage(dir, "disk12.img", 12 * MiB);
  WizardState state;
  Recorder sink;
  std::string target = dir.file("out.img");
  ASSERT_EQ(runExport(state, sink, image, target), ExportOutcome::Saved);
  EXPECT_TRUE(readFile(target) == readFile(image));
  EXPECT_EQ(sink.rangeMax, 12 * MiB / 512);
  EXPECT_EQ(sink.statuses, (std::vector<std::string>{
                               "5 MB of 12 MB or 0.004883 GB of 0.011719 GB Saved",
                               "10 MB of 12 MB or 0.009766 GB of 0.011719 GB Saved",
                               "12 MB of 12 MB or 0.011719 GB of 0.011719 GB Saved",
                               "Image Saved,Choose any one of the mode and click next.",
                           }));
  // Positions are recorded at the start (0), at 10 MiB (20480) and at the end (24576). There is no
  // entry after the first chunk.
  EXPECT_EQ(sink.positions, (std::vector<uint64_t>{0, 10 * MiB / 512, 12 * MiB / 512}));
}

// 10 MiB is exactly two 5 MiB chunks. The comparison shows the second chunk is written even though
// no remainder follows it.
TEST(Export, ADiskOfWholeChunksKeepsItsLastChunk) {
  TempDir dir;
  std::string image = writeFlatImage(dir, "disk10.img", 10 * MiB);
  WizardState state;
  Recorder sink;
  ASSERT_EQ(runExport(state, sink, image, dir.file("out.img")), ExportOutcome::Saved);
  EXPECT_TRUE(readFile(dir.file("out.img")) == readFile(image));
}

TEST(Export, StopLeavesWholeChunksAndSaysSo) {
  TempDir dir;
  std::string image = writeFlatImage(dir, "disk12.img", 12 * MiB);
  WizardState state;
  Recorder sink;
  ImageExport* running = nullptr;
  // Stop is pressed as the copy starts: the chunk under way is finished.
  sink.onRange = [&] { running->stopExport = true; };
  std::string target = dir.file("out.img");
  ExportOutcome outcome = runExport(state, sink, image, target, [&](ImageExport& job) { running = &job; });
  EXPECT_EQ(outcome, ExportOutcome::Stopped);
  // The stop takes effect after the first chunk, so the target holds exactly the first 5 MiB.
  EXPECT_TRUE(readFile(target) == readFile(image).substr(0, 5 * MiB));
  EXPECT_EQ(sink.statuses.back(), "Image export stopped: 5 MB of 12 MB Saved");
  EXPECT_FALSE(state.currentReader);
}

void writeImage(const std::string& path, const test::SparseBytes& bytes) {
  std::vector<uint8_t> flat = bytes.flatten();
  // The whole image is built in memory before writing, 64 MiB for the sparse case below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(flat.data()), static_cast<long>(flat.size()));
}

TEST(Export, SpaceIsCheckedForWhatTheImageStores) {
  TempDir dir;
  std::string small = dir.file("small");
  std::filesystem::create_directory(small);
  // Mounting needs privileges, so the test is skipped where it cannot mount a 2 MiB tmpfs.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  // 12 MiB of data do not fit: refused before copying, no file left.
  std::string full = writeFlatImage(dir, "disk12.img", 12 * MiB);
  WizardState state;
  Recorder sink;
  Messages messages;
  ExportOutcome refused = runExport(state, sink, full, small + "/full.img");
  // This is checked before unmounting, because the mount hides whatever was written on it.
  bool leftover = std::filesystem::exists(small + "/full.img");
  // A 64 MiB disk of which the image stores one block fits as a sparse file.
  test::VdiLayout l{64 * MiB, 1 << 20, 0, std::vector<int64_t>(64, test::kFree)};
  l.placement[40] = 0;
  std::string sparse = dir.file("sparse.vdi");
  writeImage(sparse, test::makeVdi(l));
  Recorder sparseSink;
  ExportOutcome fitted = runExport(state, sparseSink, sparse, small + "/sparse.img");
  // The output is read while still mounted. Every assertion comes after the umount, so a failing
  // ASSERT cannot return early and leave the tmpfs mounted.
  std::string out = readFile(small + "/sparse.img");
  ::umount(small.c_str());

  EXPECT_EQ(refused, ExportOutcome::DiskFull);
  EXPECT_EQ(messages.shown, std::vector<std::string>{"Insufficient Disk Space in saving Location"});
  EXPECT_FALSE(leftover);
  EXPECT_NE(sink.statuses.back(), "Image Saved,Choose any one of the mode and click next.");
  EXPECT_EQ(fitted, ExportOutcome::Saved);
  ASSERT_EQ(out.size(), 64 * MiB);
  // The probes are the first byte, the last hole byte before block 40, block 40's first, inner and
  // last bytes, the first byte after it, and the disk's last byte.
  for (uint64_t at : {uint64_t{0}, 40 * MiB - 1, 40 * MiB, 40 * MiB + 12345, 41 * MiB - 1, 41 * MiB, 64 * MiB - 1})
    EXPECT_EQ(static_cast<uint8_t>(out[at]), test::vdiExpected(l, at)) << at;
}

TEST(Export, AnEnormousDiskThatStoresLittleEndsAtOnce) {
  // 1 PiB in blocks of 512 bytes, of which two are stored. Where the file
  // system cannot hold such a file the check says so before copying;
  // elsewhere the copy passes the missing blocks as one hole.
  TempDir dir;
  // A 1024-byte disk of two 512-byte blocks at data indexes 0 and 1. Its map covers only those two
  // blocks.
  test::VdiLayout l{1024, 512, 0, {0, 1}};
  test::SparseBytes bytes = test::makeVdi(l);
  // The disk size at header offset 368 becomes 2^50 = 1125899906842624 bytes. Everything past the
  // first 1024 bytes is unmapped and reads as zeros.
  bytes.le64(368, uint64_t{1} << 50);
  std::string image = dir.file("enormous.vdi");
  writeImage(image, bytes);
  WizardState state;
  Recorder sink;
  Messages messages;
  std::string target = dir.file("out.img");
  ExportOutcome outcome = runExport(state, sink, image, target);
  // Which outcome occurs depends on the largest file the file system allows, so both are accepted.
  if (outcome == ExportOutcome::WriteError) {
    EXPECT_EQ(messages.shown, std::vector<std::string>{"The saving location cannot hold a file of 1125899906842624 bytes"});
    EXPECT_FALSE(std::filesystem::exists(target));
  } else {
    ASSERT_EQ(outcome, ExportOutcome::Saved);
    EXPECT_EQ(std::filesystem::file_size(target), uint64_t{1} << 50);
    std::ifstream in(target, std::ios::binary);
    std::string head(1024, '\0');
    in.read(head.data(), 1024);
    // Only the first 1024 bytes, the two stored blocks, are compared. Reading the whole 1 PiB is
    // not feasible.
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<uint8_t>(head[i]), test::vdiExpected(l, i)) << i;
  }
}

TEST(Export, AReadErrorStopsTheCopyAndIsNotCalledSaved) {
  TempDir dir;
  // Block 6 of this VDI points far past the end of the file.
  test::VdiLayout l{8 * MiB, 1 << 20, 0, {0, 1, 2, 3, 4, 5, 6, 7}};
  test::SparseBytes bytes = test::makeVdi(l);
  // Block map entries are 4 bytes from offset 512, so this rewrites the entry for block 6 to data
  // index 100000.
  bytes.le32(512 + 6 * 4, 100000);
  std::string image = dir.file("broken.vdi");
  writeImage(image, bytes);
  WizardState state;
  Recorder sink;
  std::string target = dir.file("out.img");
  EXPECT_EQ(runExport(state, sink, image, target), ExportOutcome::ReadError);
  EXPECT_EQ(sink.statuses.back(), "Exit with error number 5");
  // The first whole chunk was written before the failing one.
  EXPECT_EQ(std::filesystem::file_size(target), 5 * MiB);
}

TEST(Export, FailuresBeforeTheCopy) {
  TempDir dir;
  std::string image = writeFlatImage(dir, "disk.img", MiB);
  {
    // No image was taken and no reader is installed.
    WizardState state;
    Recorder sink;
    Messages messages;
    // The job is built directly rather than through runExport, so imageChosen keeps its default
    // and no reader exists.
    ImageExport job(state, sink);
    job.imagePath = image;
    job.exportPath = dir.file("a.img");
    EXPECT_EQ(job.run(), ExportOutcome::NoReader);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"Information lost, please click Back button and parse again"});
  }
  {
    // The target exists already: it is never overwritten.
    std::ofstream(dir.file("taken.img")).put('x');
    WizardState state;
    Recorder sink;
    Messages messages;
    EXPECT_EQ(runExport(state, sink, image, dir.file("taken.img")), ExportOutcome::CannotCreate);
    EXPECT_EQ(messages.shown, std::vector<std::string>{"File cannot be Created"});
    // The existing target still holds its single byte.
    EXPECT_EQ(readFile(dir.file("taken.img")), "x");
    EXPECT_FALSE(state.currentReader);
  }
  {
    // The image cannot be opened.
    WizardState state;
    Recorder sink;
    Messages messages;
    EXPECT_EQ(runExport(state, sink, dir.file("missing.vdi"), dir.file("b.img")), ExportOutcome::OpenFailed);
    // A missing image leaves no target file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.img")));
  }
}

}  // namespace
}  // namespace qm
