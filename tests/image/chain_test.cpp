// Differencing images (snapshots) read through their chains of parents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image/ImageProbe.h"
#include "support/NtfsManifest.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using test::fixture;

std::string chainFixture(const std::string& name) { return fixture("chains/" + name); }

// The whole disk as the reader gives it, hashed.
std::string diskSha(readWriteInterface& reader) {
  test::Sha256 h;
  std::vector<uint8_t> buffer(1 << 20);
  EXPECT_TRUE(reader.seekTo(0));
  for (uint64_t at = 0; at < reader.diskSize(); at += buffer.size()) {
    const uint64_t n = std::min<uint64_t>(buffer.size(), reader.diskSize() - at);
    EXPECT_TRUE(reader.readBytes(buffer.data(), n)) << reader.lastError();
    h.update(buffer.data(), static_cast<size_t>(n));
  }
  return h.hex();
}

// The newest image of each chain, read with its two parents, gives the disk
// the fixture script built for the newest state (for VMDK also what qemu-img
// reads of the chain).
TEST(Chains, EachChainReadsAtItsNewestState) {
  size_t chains = 0;
  for (const auto& row : test::fixtureRows("chains/chains-manifest.tsv", 6)) {
    if (row[0] != "chain") continue;
    SCOPED_TRACE(row[1]);
    std::string why;
    auto reader = openImageFile(chainFixture(row[2]), &why);
    ASSERT_TRUE(reader) << why;
    EXPECT_EQ(reader->info().chain.size(), 3u);
    EXPECT_EQ(reader->info().warning, "");
    EXPECT_EQ(std::to_string(reader->diskSize()), row[4]);
    EXPECT_EQ(diskSha(*reader), row[5]);
    ++chains;
  }
  EXPECT_EQ(chains, 3u);
}

// A block is stored when any layer stores it; a zero block in a child hides
// what its parent stores there.
TEST(Chains, BlockStatusLooksThroughTheLayers) {
  std::string why;
  auto reader = openImageFile(chainFixture("vdi/Snapshots/{e0286be7-8732-5750-87f3-adca6342d077}.vdi"), &why);
  ASSERT_TRUE(reader) << why;
  const uint64_t mib = 1 << 20;
  for (uint64_t block = 0; block < 16; ++block) {
    uint64_t run = 0;
    const bool stored = block <= 3 || block == 13 || block == 15;  // base 0,1,2,13; child1 2,3; child2 1,3,15
    EXPECT_EQ(reader->blockStatus(block * mib, mib, &run), stored ? BlockStatus::Data : BlockStatus::Zero) << block;
    EXPECT_EQ(run, mib) << block;
  }
  std::vector<uint8_t> block14(mib, 0xAA);
  ASSERT_TRUE(reader->seekTo(14 * mib));
  ASSERT_TRUE(reader->readBytes(block14.data(), mib));
  EXPECT_EQ(std::count(block14.begin(), block14.end(), 0), static_cast<long>(mib));
}

struct BrokenCase {
  const char* image;
  bool opens;
  const char* said;    // in the warning, or in the error
  size_t layers;       // found, when it opens
};

TEST(Chains, ChainsThatCannotBeFollowedAreSaidPlainly) {
  const BrokenCase cases[] = {
      {"broken/orphan.vdi", true, "of orphan.vdi was not found: what it holds reads as zeros", 1},
      // The only other image of the folder is not taken for a parent whose
      // UUID it does not have.
      {"broken/mismatch/child.vdi", true, "of child.vdi was not found", 1},
      {"broken/self.vdi", false, "loops: self.vdi names self.vdi", 0},
      {"broken/loop-a.vhd", false, "loops: loop-b.vhd names loop-a.vhd", 0},
      // A parent the image names by its file, with another content id.
      {"broken/vmdk-cid/child.vmdk", true, "child.vmdk names its parent 0badc1d0, but base.vmdk is 51ab0c41", 2},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.image);
    std::string why;
    auto reader = openImageFile(chainFixture(c.image), &why);
    ASSERT_EQ(static_cast<bool>(reader), c.opens) << why;
    if (!c.opens) {
      EXPECT_NE(why.find(c.said), std::string::npos) << why;
      continue;
    }
    EXPECT_NE(reader->info().warning.find(c.said), std::string::npos) << reader->info().warning;
    EXPECT_EQ(reader->info().chain.size(), c.layers);
    EXPECT_EQ(reader->info().missingParentDepth, c.layers == 1 ? 0 : -1);
  }
}

// The user names a parent the image's records do not lead to: read through
// it, a mismatched UUID said.
TEST(Chains, AParentChosenByTheUserIsUsed) {
  std::string why;
  auto mismatch = openImageFile(chainFixture("broken/mismatch/child.vdi"), &why,
                                {chainFixture("broken/mismatch/base.vdi")});
  ASSERT_TRUE(mismatch) << why;
  EXPECT_EQ(mismatch->info().chain, (std::vector<std::string>{"base.vdi", "child.vdi"}));
  EXPECT_NE(mismatch->info().warning.find("read as its parent anyway"), std::string::npos);

  // The newest snapshot moved away from its VM: its parent named, whose own
  // parent is found beside it as usual.
  test::TempDir dir;
  const std::string newest = "{e0286be7-8732-5750-87f3-adca6342d077}.vdi";
  std::filesystem::copy_file(chainFixture("vdi/Snapshots/" + newest), dir.file(newest));
  auto alone = openImageFile(dir.file(newest), &why);
  ASSERT_TRUE(alone) << why;
  EXPECT_EQ(alone->info().missingParentDepth, 0);
  auto named = openImageFile(dir.file(newest), &why,
                             {chainFixture("vdi/Snapshots/{0fa5d880-d988-5986-84f2-5df9b2d27aed}.vdi")});
  ASSERT_TRUE(named) << why;
  EXPECT_EQ(named->info().chain.size(), 3u);
  EXPECT_EQ(named->info().warning, "");
  for (const auto& row : test::fixtureRows("chains/chains-manifest.tsv", 6)) {
    if (row[0] == "chain" && row[1] == "vdi") {
      EXPECT_EQ(diskSha(*named), row[5]);
    }
  }
}

// The fixture's VDI (else VHD) base and its first snapshot copied into
// dir's "vm" folder as a VM keeps them: the copies' paths.
std::pair<std::string, std::string> copyBaseAndSnapshot(test::TempDir& dir, bool vdi) {
  const char* base = vdi ? "vdi/base.vdi" : "vhd/base.vhd";
  const char* child = vdi ? "vdi/Snapshots/{0fa5d880-d988-5986-84f2-5df9b2d27aed}.vdi" : "vhd/snap1.vhd";
  std::filesystem::create_directories(dir.file("vm/Snapshots"));
  const std::string baseCopy = dir.file(vdi ? "vm/base.vdi" : "vm/base.vhd");
  const std::string childCopy = dir.file(vdi ? "vm/Snapshots/child.vdi" : "vm/snap1.vhd");
  std::filesystem::copy_file(chainFixture(base), baseCopy);
  std::filesystem::copy_file(chainFixture(child), childCopy);
  return {baseCopy, childCopy};
}

// A parent changed after its child was made (its modification UUID, or its
// time stamp, is not the one the child recorded): read, with a warning.
TEST(Chains, AParentChangedAfterItsChildWasMadeIsSaid) {
  const std::pair<const char*, size_t> cases[] = {{"vdi/base.vdi", 408}, {"vhd/base.vhd", 0}};
  for (const auto& [base, stateAt] : cases) {
    SCOPED_TRACE(base);
    test::TempDir dir;
    const bool vdi = std::string(base).find(".vdi") != std::string::npos;
    const auto [baseCopy, childCopy] = copyBaseAndSnapshot(dir, vdi);
    {
      // VDI: a byte of the modification UUID; VHD: the time stamp of the
      // footer at the end (the one the reader takes for a dynamic image's
      // copy at the start as well).
      std::fstream f(baseCopy, std::ios::in | std::ios::out | std::ios::binary);
      const auto size = static_cast<std::streamoff>(std::filesystem::file_size(baseCopy));
      for (std::streamoff at : vdi ? std::vector<std::streamoff>{static_cast<std::streamoff>(stateAt)}
                                   : std::vector<std::streamoff>{24, size - 512 + 24}) {
        f.seekp(at);
        f.put('\x5A');
      }
    }
    std::string why;
    auto reader = openImageFile(childCopy, &why);
    ASSERT_TRUE(reader) << why;
    EXPECT_EQ(reader->info().chain.size(), 2u);
    EXPECT_NE(reader->info().warning.find("was changed after"), std::string::npos) << reader->info().warning;
  }
}

TEST(Chains, ALayerWhoseFileWasCutIsSaid) {
  for (const char* base : {"vdi/base.vdi", "vhd/base.vhd"}) {
    SCOPED_TRACE(base);
    test::TempDir dir;
    const bool vdi = std::string(base).find(".vdi") != std::string::npos;
    const auto [baseCopy, childCopy] = copyBaseAndSnapshot(dir, vdi);
    // The base loses its last half (a VHD its footer copy with it; the
    // reader takes the one at the start).
    std::filesystem::resize_file(baseCopy, std::filesystem::file_size(baseCopy) / 2);
    std::string why;
    auto reader = openImageFile(childCopy, &why);
    ASSERT_TRUE(reader) << why;
    EXPECT_EQ(reader->info().chain.size(), 2u);
    EXPECT_NE(reader->info().warning.find("the image file '" + baseCopy + "' ends before byte "), std::string::npos)
        << reader->info().warning;
  }
}

// VirtualBox snapshots of a VMDK disk are VDIs naming the VMDK's
// ddb.uuid.image; the base here is the fixture's base.vdi written out flat
// behind such a descriptor.
TEST(Chains, AVdiSnapshotOfAVmdkDiskFindsItsBase) {
  test::TempDir dir;
  std::string why;
  auto base = openImageFile(chainFixture("vdi/base.vdi"), &why);
  ASSERT_TRUE(base) << why;
  std::string uuid;
  for (const auto& [caption, value] : base->info().details)
    if (caption == "UUID:") uuid = value;
  ASSERT_FALSE(uuid.empty());
  {
    std::vector<char> bytes(static_cast<size_t>(base->diskSize()));
    ASSERT_TRUE(base->seekTo(0) && base->readBytes(bytes.data(), bytes.size()));
    std::ofstream(dir.file("disk-flat.vmdk"), std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    std::ofstream(dir.file("disk.vmdk")) << "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=ffffffff\n"
                                            "createType=\"monolithicFlat\"\nRW "
                                         << bytes.size() / 512 << " FLAT \"disk-flat.vmdk\" 0\n"
                                         << "ddb.uuid.image=\"" << uuid << "\"\n";
  }
  std::filesystem::create_directories(dir.file("Snapshots"));
  for (const char* child : {"{0fa5d880-d988-5986-84f2-5df9b2d27aed}.vdi", "{e0286be7-8732-5750-87f3-adca6342d077}.vdi"})
    std::filesystem::copy_file(chainFixture(std::string("vdi/Snapshots/") + child),
                               dir.file(std::string("Snapshots/") + child));
  auto newest = openImageFile(dir.file("Snapshots/{e0286be7-8732-5750-87f3-adca6342d077}.vdi"), &why);
  ASSERT_TRUE(newest) << why;
  ASSERT_EQ(newest->info().chain.size(), 3u) << newest->info().warning;
  EXPECT_EQ(newest->info().chain.front(), "disk.vmdk");
  for (const auto& row : test::fixtureRows("chains/chains-manifest.tsv", 6)) {
    if (row[0] == "chain" && row[1] == "vdi") {
      EXPECT_EQ(diskSha(*newest), row[5]);
    }
  }
}

// A layer that names a plain file (no image, no identity) as its parent
// never gets it stacked under it.
TEST(Chains, APlainFileIsNeverTakenForAParent) {
  test::TempDir dir;
  std::ofstream(dir.file("notes.txt")) << "not a disk image\n";
  std::ofstream(dir.file("child.vmdk")) << "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=00000002\n"
                                           "createType=\"monolithicFlat\"\nparentFileNameHint=\""
                                        << dir.file("notes.txt") << "\"\nRW 16 ZERO\n";
  std::string why;
  auto reader = openImageFile(dir.file("child.vmdk"), &why);
  ASSERT_TRUE(reader) << why;
  EXPECT_EQ(reader->info().missingParentDepth, 0);
  // Nor a FIFO, which would block the open: the layer reads on.
  ASSERT_EQ(::mkfifo(dir.file("pipe.vmdk").c_str(), 0600), 0);
  std::ofstream(dir.file("fifo-child.vmdk")) << "# Disk DescriptorFile\nversion=1\nCID=00000001\nparentCID=00000002\n"
                                                "createType=\"monolithicFlat\"\nparentFileNameHint=\"pipe.vmdk\"\nRW 16 ZERO\n";
  auto fifo = openImageFile(dir.file("fifo-child.vmdk"), &why);
  ASSERT_TRUE(fifo) << why;
  EXPECT_EQ(fifo->info().missingParentDepth, 0);
  EXPECT_EQ(reader->parentImage(), nullptr);
  EXPECT_NE(reader->info().warning.find("the parent notes.txt (00000002) of child.vmdk was not found"),
            std::string::npos)
      << reader->info().warning;
}

// A descriptor of one zero extent: a base (content id 0000000b) of sectors
// sectors, or a child naming it by hint.
void writeDescriptor(const std::string& path, uint64_t sectors, const std::string& hint = std::string()) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path);
  out << "# Disk DescriptorFile\nversion=1\nCID=" << (hint.empty() ? "0000000b" : "0000000c")
      << "\nparentCID=" << (hint.empty() ? "ffffffff" : "0000000b") << "\ncreateType=\"monolithicFlat\"\n";
  if (!hint.empty()) out << "parentFileNameHint=\"" << hint << "\"\n";
  out << "RW " << sectors << " ZERO\n";
}

// A layer's record of its parent's path is followed within the layer's
// folder (and below it) and the folder above; any other path stands for its
// file name there. An image elsewhere on the host with the very id the
// layer names (32 sectors here) is never stacked; one by that name beside
// the layer or in the folder above (16 sectors) is.
TEST(Chains, ParentsAreOnlyLookedForInTheLayersFolderAndTheFolderAbove) {
  test::TempDir dir;
  const std::string outside = dir.file("elsewhere/base.vmdk");
  writeDescriptor(outside, 32);
  const struct {
    std::string hint;
    const char* parentAt;  // a base of 16 sectors, or none
  } cases[] = {
      {outside, nullptr},
      {"../../elsewhere/base.vmdk", nullptr},
      {"Snapshots/../../../elsewhere/base.vmdk", nullptr},
      {"../../../../../../../../../../../.." + outside, nullptr},
      {outside, "a/vm/base.vmdk"},
      {outside, "a/base.vmdk"},
      {"../../elsewhere/base.vmdk", "a/vm/base.vmdk"},
      {"../../../../../../../../../../../.." + outside, "a/base.vmdk"},
      {"base.vmdk", "a/vm/base.vmdk"},
      {"./base.vmdk", "a/vm/base.vmdk"},
      {"../base.vmdk", "a/base.vmdk"},
      {"Snapshots/base.vmdk", "a/vm/Snapshots/base.vmdk"},
      {"Snapshots/../base.vmdk", "a/vm/base.vmdk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + (c.parentAt ? std::string(" with ") + c.parentAt : std::string()));
    std::filesystem::remove_all(dir.file("a"));
    writeDescriptor(dir.file("a/vm/child.vmdk"), 16, c.hint);
    if (c.parentAt) writeDescriptor(dir.file(c.parentAt), 16);
    std::string why;
    auto reader = openImageFile(dir.file("a/vm/child.vmdk"), &why);
    ASSERT_TRUE(reader) << why;
    if (!c.parentAt) {
      EXPECT_EQ(reader->parentImage(), nullptr);
      EXPECT_EQ(reader->info().missingParentDepth, 0) << reader->info().warning;
      continue;
    }
    ASSERT_NE(reader->parentImage(), nullptr) << reader->info().warning;
    EXPECT_EQ(reader->parentImage()->diskSize(), 16u * 512);
    EXPECT_EQ(reader->info().chain, (std::vector<std::string>{"base.vmdk", "child.vmdk"}));
    EXPECT_EQ(reader->info().warning, "");
  }
}

// The same for a VHD's locators: the relative one climbing out of the VM's
// folders, the absolute one naming a matching parent elsewhere on the host.
TEST(Chains, VhdLocatorsLeadingOutOfTheVmsFoldersAreNotFollowed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("elsewhere"));
  std::filesystem::create_directories(dir.file("a/vm"));
  std::filesystem::copy_file(chainFixture("vhd/base.vhd"), dir.file("elsewhere/base.vhd"));
  std::string image = test::readFile(chainFixture("vhd/snap1.vhd"));
  auto be = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(image.at(at + i));
    return v;
  };
  const size_t header = static_cast<size_t>(be(16, 8));
  size_t rewritten = 0;
  for (size_t k = 0; k < 8; ++k) {
    const size_t entry = header + 576 + 24 * k;
    const uint64_t code = be(entry, 4);
    if (code != 0x57327275 /* W2ru */ && code != 0x57326B75 /* W2ku */) continue;
    const std::string path = code == 0x57327275 ? "..\\..\\elsewhere\\base.vhd" : dir.file("elsewhere/base.vhd");
    std::string utf16;
    for (char ch : path) utf16 += std::string{ch, '\0'};
    ASSERT_LE(utf16.size(), 512u);
    const size_t at = static_cast<size_t>(be(entry + 16, 8));
    image.replace(at, 512, utf16 + std::string(512 - utf16.size(), '\0'));
    for (int i = 0; i < 4; ++i) image[entry + 8 + i] = static_cast<char>(utf16.size() >> (24 - 8 * i));
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 2u);
  std::ofstream(dir.file("a/vm/snap1.vhd"), std::ios::binary) << image;
  std::string why;
  auto alone = openImageFile(dir.file("a/vm/snap1.vhd"), &why);
  ASSERT_TRUE(alone) << why;
  EXPECT_EQ(alone->parentImage(), nullptr);
  EXPECT_EQ(alone->info().missingParentDepth, 0) << alone->info().warning;
  // The parent beside the layer, under the name the locators give.
  std::filesystem::copy_file(chainFixture("vhd/base.vhd"), dir.file("a/vm/base.vhd"));
  auto beside = openImageFile(dir.file("a/vm/snap1.vhd"), &why);
  ASSERT_TRUE(beside) << why;
  EXPECT_EQ(beside->info().chain, (std::vector<std::string>{"base.vhd", "snap1.vhd"}));
  EXPECT_EQ(beside->info().warning, "");
}

// Each layer a descriptor of one zero extent naming the next by file name.
void writeDescriptorChain(const test::TempDir& dir, int layers) {
  for (int i = 0; i < layers; ++i) {
    std::ofstream out(dir.file("layer" + std::to_string(i) + ".vmdk"));
    char cid[16], parent[16];
    std::snprintf(cid, sizeof cid, "%08x", i);
    std::snprintf(parent, sizeof parent, "%08x", i + 1);
    out << "# Disk DescriptorFile\nversion=1\nCID=" << cid << "\nparentCID="
        << (i + 1 < layers ? parent : "ffffffff") << "\ncreateType=\"monolithicFlat\"\n";
    if (i + 1 < layers) out << "parentFileNameHint=\"layer" << i + 1 << ".vmdk\"\n";
    out << "RW 16 ZERO\n";
  }
}

TEST(Chains, AChainDeeperThan256LayersIsRefused) {
  for (int layers : {256, 257}) {
    test::TempDir dir;
    writeDescriptorChain(dir, layers);
    std::string why;
    auto reader = openImageFile(dir.file("layer0.vmdk"), &why);
    if (layers == 256) {
      ASSERT_TRUE(reader) << why;
      EXPECT_EQ(reader->info().chain.size(), 256u);
    } else {
      EXPECT_FALSE(reader);
      EXPECT_NE(why.find("deeper than 256 layers"), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace qm
