// Saving: byte-exact files with their times, and names from the image that
// can never leave the output folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/WriteAll.h"
#include "fs/ntfs/NtfsTree.h"
#include "image/FileReadSeekVdi.h"
#include "image/ImageProbe.h"
#include "scan/SaveFiles.h"
#include "support/FileSizeLimit.h"
#include "support/NtfsManifest.h"
#include "support/ParsedNtfs.h"
#include "support/Sha256.h"
#include "support/SparseBytes.h"
#include "support/StubTree.h"
#include "support/TempDir.h"

namespace qm {
namespace {

std::string sha256Of(const std::string& path) {
  test::Sha256 h;
  const std::string bytes = test::readFile(path);
  h.update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return h.hex();
}

TEST(SaveFiles, AnNtfsVolumeSavedWholeMatchesWhatWasWritten) {
  test::ParsedNtfs volume("ntfs.vdi");
  ASSERT_TRUE(volume.ok);
  NtfsTree tree(volume.parser);
  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  save.stopPressed = true;  // a stop before the save does not empty it
  const SaveResult result = save.saveFolder(tree.root(), out.path());
  EXPECT_EQ(result.failed, 0u);
  EXPECT_GT(result.saved, 150u);
  EXPECT_FALSE(result.stopped);

  int checked = 0;
  for (const test::ManifestLine& f : test::ntfsManifest()) {
    if (f.image != "ntfs.vdi" || f.kind != "file") continue;
    const std::string saved = out.path() + f.path;
    ASSERT_TRUE(std::filesystem::exists(saved)) << f.path;
    EXPECT_EQ(std::to_string(std::filesystem::file_size(saved)), f.size) << f.path;
    EXPECT_EQ(sha256Of(saved), f.sha256) << f.path;
    ++checked;
  }
  EXPECT_GT(checked, 150);
  // An output folder reached through a link is used; nothing below it is
  // written through one.
  test::TempDir linked;
  std::filesystem::create_directory(linked.file("real"));
  std::filesystem::create_directory_symlink(linked.file("real"), linked.file("link"));
  auto child = [&](int64_t folder, const std::string& name) {
    for (int64_t c : tree.children(folder))
      if (tree.name(c) == name) return c;
    return int64_t{-1};
  };
  const int64_t setup = child(child(tree.root(), "Downloads"), "setup.exe");
  ASSERT_GE(setup, 0);
  const SaveResult throughLink = save.saveFile(setup, linked.file("link"));
  EXPECT_EQ(throughLink.failed, 0u);
  EXPECT_EQ(throughLink.lastPath, linked.file("link") + "/setup.exe");
  EXPECT_TRUE(std::filesystem::exists(linked.file("real") + "/setup.exe"));
  // The times of the file on the host are the volume's.
  struct stat st {};
  ASSERT_EQ(::stat((out.path() + "/Documents/Letters/2025/letter-to-bank.txt").c_str(), &st), 0);
  EXPECT_LT(st.st_mtime, 1767225600);  // set to a fixed date before 2026 by the fixture script
}

// A tree of names that try to leave the folder, or collide.
class HostileTree final : public test::StubTree {
 public:
  std::vector<std::string> names = {"root", "../escape.txt", "/etc/passwd", "..", ".", "", "same.txt", "same.txt",
                                    "sub/dir", "  padded  "};
  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t index) const override {
    if (index == 0) return {1, 2, 3, 4, 5, 6, 7, 8, 9};
    return {};
  }
  bool isFolder(int64_t index) const override { return index == 0 || index == 3; }
  std::string name(int64_t index) const override { return names[static_cast<size_t>(index)]; }
  uint64_t size(int64_t) override { return 1; }
  bool saveEntry(int64_t index, const std::string& hostPath) override {
    std::ofstream(hostPath) << index;
    written.push_back(hostPath);
    return true;
  }
  std::vector<std::string> written;
};

TEST(SaveFiles, NamesFromTheImageStayInsideTheOutputFolder) {
  test::TempDir dir;
  const std::string out = dir.file("out");
  std::filesystem::create_directory(out);
  // A link planted in the output folder must not be followed.
  std::filesystem::create_directory_symlink("/tmp", out + "/sub_dir");
  HostileTree tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult result = save.saveFolder(0, out);
  EXPECT_EQ(result.saved, 8u);
  const std::string root = std::filesystem::canonical(out).string() + "/";
  for (const std::string& p : tree.written) {
    const std::string parent = std::filesystem::canonical(std::filesystem::path(p).parent_path()).string() + "/";
    EXPECT_EQ(parent, root) << p;
  }
  EXPECT_TRUE(std::filesystem::exists(out + "/same.txt"));
  EXPECT_TRUE(std::filesystem::exists(out + "/same (2).txt"));
  EXPECT_TRUE(std::filesystem::exists(out + "/  padded  "));
  EXPECT_TRUE(std::filesystem::exists(out + "/sub_dir (2)"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("escape.txt")));
}

TEST(SaveFiles, SafeNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a_b"}, {"..", "_entry_7"}, {".", "_entry_7"}, {"", "_entry_7"},
      {std::string("x\0y", 3), "x_y"}, {" note.txt ", " note.txt "}, {"normal name.txt", "normal name.txt"},
      {"  ", "  "}, {"...", "..."}, {"tab\tname", "tab\tname"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeName(in, 7), want);
  // Names up to the host's 255 bytes are kept; longer ones are cut at a
  // character boundary and numbered.
  EXPECT_EQ(safeName(std::string(255, 'n'), 3), std::string(255, 'n'));
  EXPECT_LE(safeName(std::string(400, 'n'), 3).size(), 255u);
  std::string tenE;
  for (int i = 0; i < 10; ++i) tenE += "é";  // two bytes each
  EXPECT_EQ(safeName(std::string(237, 'n') + tenE, 3), std::string(237, 'n') + "é_3");
  EXPECT_EQ(safeName(std::string(238, 'n') + tenE, 3), std::string(238, 'n') + "_3");  // not inside a character
}

// Two entries of one name in a folder (a deleted file beside a live one):
// both are saved, and the one that takes a numbered name is reported.
TEST(SaveFiles, ASecondEntryOfTheSameNameIsSavedAndReported) {
  test::TempDir dir;
  test::NodeTree tree;
  tree.add("ROOT", -1, true);
  tree.add("draft.txt", 0, false, "live");
  tree.add("draft.txt", 0, false, "deleted");
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.saved, 2u);
  EXPECT_EQ(test::readFile(dir.file("draft.txt")), "live");
  EXPECT_EQ(test::readFile(dir.file("draft (2).txt")), "deleted");
  ASSERT_EQ(r.renamed, 1u);
  EXPECT_EQ(r.renamedPaths[0], std::make_pair(std::string("draft.txt"), dir.file("draft (2).txt")));
}

// Blanks at either end of a name are part of it on the host too.
TEST(SaveFiles, NamesAreSavedAsStoredAndOnlyWhatTheHostCannotHoldIsChanged) {
  test::TempDir dir;
  test::NodeTree tree;
  tree.add("ROOT", -1, true);
  tree.add(" leading blank.txt", 0, false, "a");
  tree.add("trailing blank.txt ", 0, false, "b");
  const int64_t folder = tree.add("trailing folder ", 0, true);
  tree.add("inside.txt", folder, false, "c");
  tree.add("a/b.txt", 0, false, "d");
  const int64_t slashFolder = tree.add("x/y", 0, true);
  tree.add("deep.txt", slashFolder, false, "e");
  struct Statuses final : ProgressSink {
    std::vector<std::string> texts;
    void progressRange(uint64_t, uint64_t) override {}
    void progressPos(uint64_t) override {}
    void status(const std::string& text) override { texts.push_back(text); }
  } sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.saved, 5u);
  EXPECT_EQ(test::readFile(dir.file(" leading blank.txt")), "a");
  EXPECT_EQ(test::readFile(dir.file("trailing blank.txt ")), "b");
  EXPECT_EQ(test::readFile(dir.file("trailing folder /inside.txt")), "c");
  EXPECT_EQ(test::readFile(dir.file("a_b.txt")), "d");
  EXPECT_EQ(test::readFile(dir.file("x_y/deep.txt")), "e");
  // The two changed names are reported with what they were saved as.
  ASSERT_EQ(r.renamed, 2u);
  EXPECT_EQ(r.renamedPaths[0], std::make_pair(std::string("a/b.txt"), dir.file("a_b.txt")));
  EXPECT_EQ(r.renamedPaths[1], std::make_pair(std::string("x/y"), dir.file("x_y") + "/"));
  const bool said = std::any_of(sink.texts.begin(), sink.texts.end(), [&](const std::string& t) {
    return t.rfind("saving File  " + dir.file("a_b.txt"), 0) == 0 && t.find("\"a/b.txt\"") != std::string::npos;
  });
  EXPECT_TRUE(said);
}

// Folders get their times after everything below them is written; a
// folder without a usable time keeps the host's.
class TimedTree final : public test::NodeTree {
 public:
  TimedTree() {
    add("ROOT", -1, true);
    const int64_t outer = add("outer", 0, true);
    const int64_t inner = add("inner", outer, true);
    add("file.txt", inner, false, "x");
    add("untimed", 0, true);
    add("late.txt", outer, false, "y");
  }
  HostTimes hostTimes(int64_t index) override {
    HostTimes t;
    if (name(index) == "outer" || name(index) == "inner") {
      t.accessed = {true, 1500000000 + index, 0};
      t.modified = {true, 1400000000 + index, 250};
    }
    return t;
  }
};

TEST(SaveFiles, FoldersGetTheirTimesAfterTheirContents) {
  test::TempDir dir;
  TimedTree tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const time_t before = ::time(nullptr);
  EXPECT_EQ(save.saveFolder(0, dir.path()).saved, 2u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("outer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000001);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250);
  EXPECT_EQ(st.st_atim.tv_sec, 1500000001);
  ASSERT_EQ(::stat(dir.file("outer/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000002);
  ASSERT_EQ(::stat(dir.file("untimed").c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, before);
}

// Files whose data cannot be read in full: nothing written, or a part.
class FailingTree final : public test::NodeTree {
 public:
  FailingTree() {
    add("ROOT", -1, true);
    add("nothing.bin", 0, false, std::string(1000, 'n'));
    add("half.bin", 0, false, std::string(1000, 'h'));
    add("empty.txt", 0, false, std::string());
  }
  bool saveEntry(int64_t i, const std::string& hostPath) override {
    std::ofstream out(hostPath, std::ios::binary);
    if (name(i) == "half.bin") out << std::string(500, 'h');
    out.close();
    // The volume's time is set before the read fails, as a parser may do.
    const struct timespec old[2] = {{1262304000, 0}, {1262304000, 0}};
    ::utimensat(AT_FDCWD, hostPath.c_str(), old, 0);
    return name(i) == "empty.txt";
  }
};

TEST(SaveFiles, AFileThatCannotBeReadNeverPassesForARecoveredOne) {
  test::TempDir dir;
  FailingTree tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const time_t before = ::time(nullptr);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.saved, 1u);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.failedPaths, (std::vector<std::string>{dir.file("nothing.bin"), dir.file("half.bin")}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("nothing.bin")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("half.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 500);
  EXPECT_GE(st.st_mtime, before);
  // An empty file that is empty on the volume is a recovered file.
  ASSERT_EQ(::stat(dir.file("empty.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1262304000);
}

// Files read from a VDI whose file lost its last two blocks (of four, 1 MiB
// each), written as a parser writes them: the buffer as read, zeros where
// the read failed, or a hole in their place.
class CutImageTree final : public test::NodeTree {
 public:
  struct File {
    uint64_t at;
    bool hole;  // zeros not written but left as a hole
  };
  std::map<std::string, File> files = {
      {"lost.bin", {3u << 20, false}},      // wholly in the lost blocks
      {"lost-hole.bin", {3u << 20, true}},  // the same, its zeros a hole
      {"half.bin", {(2u << 20) - 2048, false}},  // half before the cut
  };
  FileReadSeekVdi reader;
  CutImageTree() {
    test::VdiLayout l;
    l.diskSize = 4u << 20;
    l.placement = {0, 1, 2, 3};
    test::SparseBytes v = test::makeVdi(l);
    v.size -= 2u << 20;
    EXPECT_TRUE(reader.openSource(v.source("cut.vdi")));
    add("ROOT", -1, true);
    for (const auto& [name, f] : files) add(name, 0, false, std::string(4096, 'x'));
  }
  readWriteInterface* imageReader() const override { return const_cast<FileReadSeekVdi*>(&reader); }
  bool saveEntry(int64_t i, const std::string& hostPath) override {
    const File f = files.at(name(i));
    std::vector<uint8_t> data(4096);
    const bool ok = reader.seekTo(f.at) && reader.readBytes(data.data(), data.size());
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    size_t n = data.size();
    if (f.hole) n = static_cast<size_t>(std::find_if(data.begin(), data.end(), [](uint8_t b) { return b == 0; }) - data.begin());
    EXPECT_TRUE(writeAll(fd, data.data(), n));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(data.size())), 0);
    ::close(fd);
    return ok;
  }
};

TEST(SaveFiles, ZerosWrittenForWhatTheImageLostAreNoRecoveredFile) {
  test::TempDir dir;
  CutImageTree tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.saved, 0u);
  EXPECT_EQ(r.failed, 3u);
  const std::map<std::string, std::string> why(r.failedWhy.begin(), r.failedWhy.end());
  const struct {
    const char* name;
    bool kept;
  } cases[] = {{"lost.bin", false}, {"lost-hole.bin", false}, {"half.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir.file(c.name)), c.kept);
    ASSERT_EQ(why.count(dir.file(c.name)), 1u);
    const std::string& text = why.at(dir.file(c.name));
    EXPECT_EQ(text.rfind("the image file 'cut.vdi' ends before byte ", 0), size_t{0}) << text;
    const std::string end = c.kept ? "; what could be read was kept" : "; no file was left";
    EXPECT_EQ(text.size() >= end.size() ? text.substr(text.size() - end.size()) : text, end);
  }
  // What was read before the cut is there.
  const std::string half = test::readFile(dir.file("half.bin"));
  ASSERT_EQ(half.size(), 4096u);
  EXPECT_NE(half.substr(0, 2048), std::string(2048, '\0'));
  EXPECT_EQ(half.substr(2048), std::string(2048, '\0'));
}

// Deleted entries before live ones of the same name, as a folder that was
// emptied and filled again holds them.
class SameNames final : public test::NodeTree {
 public:
  SameNames() {
    add("ROOT", -1, true);
    add("Report.txt", 0, false, "old", true);
    add("Report.txt", 0, false, "live");
    add("Photos", 0, true, std::string(), true);
    add("Photos", 0, true);
    add("holiday.jpg", 3, false, "old", true);
    add("holiday.jpg", 4, false, "live");
  }
};

TEST(SaveFiles, LiveEntriesKeepTheirNamesAndDeletedOnesAreNumbered) {
  test::TempDir dir;
  SameNames tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  EXPECT_EQ(save.saveFolder(0, dir.path()).saved, 4u);
  EXPECT_EQ(test::readFile(dir.file("Report.txt")), "live");
  EXPECT_EQ(test::readFile(dir.file("Report (2).txt")), "old");
  EXPECT_EQ(test::readFile(dir.file("Photos/holiday.jpg")), "live");
  EXPECT_EQ(test::readFile(dir.file("Photos (2)/holiday.jpg")), "old");
}

// A chain of folders with long names, a file at the bottom.
class DeepTree final : public test::StubTree {
 public:
  int64_t depth = 30;
  int64_t root() const override { return 0; }
  std::vector<int64_t> children(int64_t index) const override {
    if (index < depth) return {index + 1, depth + 1 + index};
    return {};
  }
  bool isFolder(int64_t index) const override { return index <= depth; }
  std::string name(int64_t index) const override {
    return index <= depth ? std::string(200, static_cast<char>('a' + index % 26)) : "file.txt";
  }
  uint64_t size(int64_t) override { return 1; }
  bool saveEntry(int64_t index, const std::string& hostPath) override {
    return static_cast<bool>(std::ofstream(hostPath) << index);
  }
};

TEST(SaveFiles, FoldersDeeperThanTheHostsPathLimitAreSavedToo) {
  test::TempDir dir;
  DeepTree tree;  // 30 levels of 200-byte names: nearly 6,000 bytes of path
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.failed, 0u) << (r.failedPaths.empty() ? "" : r.failedPaths[0]);
  EXPECT_EQ(r.saved, 30u);
  // The last file's path is the one the user knows, longer than the host's limit.
  EXPECT_GT(r.lastPath.size(), 4096u);
  EXPECT_EQ(r.lastPath.rfind(dir.path(), 0), 0u);
  EXPECT_EQ(r.lastPath.substr(r.lastPath.size() - 9), "/file.txt");
}

TEST(SaveFiles, ANameAsLongAsTheHostAllowsIsNumberedWhenTaken) {
  test::TempDir dir;
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes
  std::ofstream(dir.file(name)) << "taken";
  test::NodeTree tree;
  tree.add("ROOT", -1, true);
  tree.add(name, 0, false, "x");
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.saved, 1u);
  EXPECT_EQ(r.lastPath, dir.path() + "/" + std::string(247, 'n') + " (2).txt");
}

// Zeros a file is said to hold are passed as a hole; a length the host
// cannot hold (here: past 64 MiB, or past what an off_t holds) fails at once
// and writes nothing.
TEST(WriteAll, ZerosAreAHoleAndALengthTheHostCannotHoldWritesNothing) {
  test::FileSizeLimit limit(uint64_t{64} << 20);
  struct Case {
    const char* what;
    uint64_t zeros;
    bool ok;
  } cases[] = {
      {"1 MiB", uint64_t{1} << 20, true},
      {"16 TiB", uint64_t{1} << 44, false},
      {"up to the largest off_t and past it", uint64_t{1} << 63, false},
      {"the largest size_t", SIZE_MAX, false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file(c.what);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(writeAll(fd, reinterpret_cast<const uint8_t*>("abc"), 3));
    EXPECT_EQ(writeZeros(fd, static_cast<size_t>(c.zeros)), c.ok);
    ::close(fd);
    EXPECT_EQ(std::filesystem::file_size(path), c.ok ? 3 + c.zeros : 3);
    EXPECT_LT(test::allocatedBytes(path), uint64_t{1} << 20);
  }
}

// Files that claim more than the host holds, written as the parsers write
// them: a few bytes, then the rest of the size as zeros. The host here
// cannot grow a file past 64 MiB; an off_t cannot reach 2^63 bytes.
class ClaimingTree final : public test::StubTree {
 public:
  std::vector<std::pair<std::string, uint64_t>> files = {
      {"ROOT", 0}, {"small.bin", 3 + (uint64_t{1} << 20)}, {"16 TiB.bin", uint64_t{1} << 44}, {"2^63.bin", uint64_t{1} << 63}};
  std::vector<int64_t> children(int64_t index) const override {
    return index == 0 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{};
  }
  bool isFolder(int64_t index) const override { return index == 0; }
  std::string name(int64_t index) const override { return files[static_cast<size_t>(index)].first; }
  uint64_t size(int64_t index) override { return files[static_cast<size_t>(index)].second; }
  bool saveEntry(int64_t index, const std::string& hostPath) override {
    const int fd = ::open(hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const uint64_t bytes = size(index);
    bool ok = writeAll(fd, reinterpret_cast<const uint8_t*>("abc"), 3);
    // As the parsers hand on their zeros: in pieces a size_t holds.
    for (uint64_t left = bytes - 3; ok && left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, SIZE_MAX);
      ok = writeZeros(fd, static_cast<size_t>(n));
      left -= n;
    }
    return ::close(fd) == 0 && ok;
  }
};

TEST(SaveFiles, AFileTheHostCannotHoldIsRefusedAndSaidBeforeAnythingIsWritten) {
  test::FileSizeLimit limit(uint64_t{64} << 20);
  test::TempDir dir;
  ClaimingTree tree;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.saveFolder(0, dir.path());
  EXPECT_EQ(r.saved, 1u);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_EQ(r.failedPaths, (std::vector<std::string>{dir.file("16 TiB.bin"), dir.file("2^63.bin")}));
  EXPECT_EQ(r.failedWhy, (std::vector<std::pair<std::string, std::string>>{
                             {dir.file("16 TiB.bin"), "The saving location cannot hold a file of 17592186044416 bytes"},
                             {dir.file("2^63.bin"), "The saving location cannot hold a file of 9223372036854775808 bytes"}}));
  EXPECT_FALSE(std::filesystem::exists(dir.file("16 TiB.bin")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("2^63.bin")));
  // The small file's zeros are a hole.
  EXPECT_EQ(std::filesystem::file_size(dir.file("small.bin")), 3 + (uint64_t{1} << 20));
  EXPECT_LT(test::allocatedBytes(dir.file("small.bin")), uint64_t{1} << 20);
}

// Every file below folder, as paths relative to it.
std::set<std::string> filesBelow(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), folder).string());
  return out;
}

// Three folders of files, a subfolder, and a file at the root.
class ThreeFolders final : public test::NodeTree {
 public:
  int64_t docs, report1, sub, music, a, pictures, photo1, readme;
  ThreeFolders() {
    add("ROOT", -1, true);
    docs = add("Docs", 0, true);
    report1 = add("report1.txt", docs, false, "report one");
    add("report2.txt", docs, false, "report two");
    sub = add("Sub", docs, true);
    add("x.txt", sub, false, "x");
    music = add("Music", 0, true);
    a = add("a.bin", music, false, "aaaa");
    add("b.bin", music, false, "bb");
    pictures = add("Pictures", 0, true);
    photo1 = add("photo1.jpg", pictures, false, "jpeg1");
    add("photo2.jpg", pictures, false, "jpeg2");
    readme = add("README.TXT", 0, false, "read me");
  }
};

// What is written, and where: ticked entries keep the folders they lie in
// below the root; chosen ones go right in the output folder, a folder
// under its own name; the root as its contents.
TEST(SaveFiles, APlanPutsEachEntryWhereTheUserExpectsIt) {
  ThreeFolders t;
  struct Case {
    const char* what;
    bool ticked;
    std::vector<int64_t> entries;
    std::set<std::string> files;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"ticked files of three folders", true, {t.a, t.report1, t.photo1},
       {"Music/a.bin", "Docs/report1.txt", "Pictures/photo1.jpg"}, 4 + 10 + 5},
      {"a ticked folder and a file", true, {t.pictures, t.readme},
       {"Pictures/photo1.jpg", "Pictures/photo2.jpg", "README.TXT"}, 5 + 5 + 7},
      {"a ticked subfolder keeps its folder", true, {t.sub}, {"Docs/Sub/x.txt"}, 1},
      {"an entry below a ticked folder goes with it", true, {t.photo1, t.pictures},
       {"Pictures/photo1.jpg", "Pictures/photo2.jpg"}, 10},
      {"the ticked root is the volume's contents", true, {0, t.a},
       {"Docs/report1.txt", "Docs/report2.txt", "Docs/Sub/x.txt", "Music/a.bin", "Music/b.bin",
        "Pictures/photo1.jpg", "Pictures/photo2.jpg", "README.TXT"}, 10 + 10 + 1 + 4 + 2 + 5 + 5 + 7},
      {"chosen folders under their names", false, {t.docs, t.music},
       {"Docs/report1.txt", "Docs/report2.txt", "Docs/Sub/x.txt", "Music/a.bin", "Music/b.bin"}, 27},
      {"a chosen file by its name", false, {t.a}, {"a.bin"}, 4},
      {"a chosen subfolder by its own name", false, {t.sub}, {"Sub/x.txt"}, 1},
      {"the chosen root", false, {0},
       {"Docs/report1.txt", "Docs/report2.txt", "Docs/Sub/x.txt", "Music/a.bin", "Music/b.bin",
        "Pictures/photo1.jpg", "Pictures/photo2.jpg", "README.TXT"}, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SavePlan plan = c.ticked ? planTicked(t, c.entries) : planChosen(t, c.entries);
    EXPECT_EQ(plan.files, c.files.size());
    EXPECT_EQ(plan.bytes, c.bytes);
    test::TempDir out;
    NullProgressSink sink;
    SaveFiles save(t, sink);
    const SaveResult r = save.save(plan, out.path());
    EXPECT_EQ(r.saved, c.files.size());
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(filesBelow(out.path()), c.files);
  }
  // Bytes land where their entry goes.
  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(t, sink);
  save.save(planTicked(t, {t.report1, t.a}), out.path());
  EXPECT_EQ(test::readFile(out.file("Docs/report1.txt")), "report one");
  EXPECT_EQ(test::readFile(out.file("Music/a.bin")), "aaaa");
}

// Ticked entries of a deleted folder and of a live one of the same name:
// the live one keeps the name whatever the order they were ticked in.
TEST(SaveFiles, TickedEntriesOfFoldersOfOneNameStayApart) {
  SameNames tree;  // 3: deleted Photos, 4: live Photos; 5 and 6 their holiday.jpg
  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  const SaveResult r = save.save(planTicked(tree, {5, 6}), out.path());
  EXPECT_EQ(r.saved, 2u);
  EXPECT_EQ(test::readFile(out.file("Photos/holiday.jpg")), "live");
  EXPECT_EQ(test::readFile(out.file("Photos (2)/holiday.jpg")), "old");
}

// A folder saved under its name gets its times too; so do the folders a
// ticked entry is kept in.
TEST(SaveFiles, FoldersOfAPlanGetTheirTimes) {
  TimedTree tree;  // 1 outer, 2 inner, 3 file.txt
  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  EXPECT_EQ(save.save(planTicked(tree, {3}), out.path()).saved, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(out.file("outer/inner/file.txt").c_str(), &st), 0);
  ASSERT_EQ(::stat(out.file("outer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000001);
  ASSERT_EQ(::stat(out.file("outer/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000002);
}

// A sink that presses Stop once some files are written, and keeps the
// progress it was shown.
struct StopAfter final : ProgressSink {
  SaveFiles* save = nullptr;
  uint64_t after = 0;
  uint64_t maximum = 0, last = 0;
  void progressRange(uint64_t, uint64_t m) override { maximum = m; }
  void progressPos(uint64_t p) override {
    last = p;
    if (p >= after && save) save->stopPressed = true;
  }
  void status(const std::string&) override {}
};

// A stopped save says so, and its progress stays where it stopped.
TEST(SaveFiles, AStoppedSaveLeavesTheProgressWhereItStopped) {
  test::NodeTree tree;
  tree.add("ROOT", -1, true);
  const int64_t folder = tree.add("Many", 0, true);
  for (int i = 0; i < 50; ++i) tree.add("f" + std::to_string(i), folder, false, "x");
  for (bool plan : {false, true}) {
    SCOPED_TRACE(plan ? "a plan" : "a folder");
    test::TempDir out;
    StopAfter sink;
    sink.after = 10;
    SaveFiles save(tree, sink);
    sink.save = &save;
    const SaveResult r = plan ? save.save(planChosen(tree, {folder}), out.path()) : save.saveFolder(folder, out.path());
    EXPECT_TRUE(r.stopped);
    EXPECT_GE(r.saved, 10u);
    EXPECT_LT(r.saved, 50u);
    EXPECT_EQ(sink.maximum, 50u);
    EXPECT_EQ(sink.last, r.saved);
  }
  // A stop that comes before a plan's save starts is kept: nothing is written.
  test::TempDir out;
  NullProgressSink sink;
  SaveFiles save(tree, sink);
  save.stopPressed = true;
  const SaveResult r = save.save(planChosen(tree, {folder}), out.path());
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.saved, 0u);
}

}  // namespace
}  // namespace qm
