// quillmarsh-cli as a script would use it: outputs, exit statuses, messages.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "support/NtfsManifest.h"
#include "support/Sha256.h"
#include "support/TempDir.h"

namespace qm {
namespace {

using test::fixture;
using test::readFile;

struct Result {
  int status = -1;
  std::string out, err;
};

Result runCli(const std::string& arguments) {
  test::TempDir dir;
  std::string command = std::string(QM_CLI_PATH) + " " + arguments + " >" + dir.file("out") + " 2>" +
                        dir.file("err") + " </dev/null";
  int raw = std::system(command.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(dir.file("out"));
  r.err = readFile(dir.file("err"));
  return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

TEST(Cli, InfoShowsTheHeaderUnderThePageCaptions) {
  Result r = runCli("info " + quoted(fixture("dynamic.vdi")));
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Format: VDI (dynamic)\n", "File Format Version: 65537\n", "Size of HDD: 9 MB\n",
                           "Sector per track: 0\n", "Head: 0\n", "Cylinder: 0\n", "Disk Size: 9633792 bytes\n",
                           "Sectors: 18816\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " missing from\n" << r.out;
}

TEST(Cli, InfoJsonIsOneObjectWithTheSameValues) {
  Result r = runCli("info --json " + quoted(fixture("sparse.vmdk")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  for (const char* field : {"\"format\":\"VMDK\"", "\"variant\":\"monolithicSparse\"", "\"fileFormatVersion\":1",
                            "\"sizeOfHdd\":\"9 MB\"", "\"sectorsPerTrack\":63", "\"heads\":16", "\"cylinders\":18",
                            "\"diskSizeBytes\":9633792", "\"diskSectors\":18816"})
    EXPECT_NE(r.out.find(field), std::string::npos) << field << " missing from " << r.out;
  Result raw = runCli("info --json " + quoted(fixture("disk.raw")));
  EXPECT_NE(raw.out.find("\"fileFormatVersion\":null"), std::string::npos) << raw.out;
}

TEST(Cli, ExportIntoAFolderUsesTheImageNameAndNumbersItWhenTaken) {
  test::TempDir dir;
  Result first = runCli("export " + quoted(fixture("dynamic.vhd")) + " -o " + quoted(dir.path()));
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, dir.file("dynamic.vhd.img") + "\n");
  EXPECT_TRUE(readFile(dir.file("dynamic.vhd.img")) == readFile(fixture("disk.raw")));
  EXPECT_NE(first.err.find("Image Saved,Choose any one of the mode and click next."), std::string::npos);
  Result second = runCli("export " + quoted(fixture("dynamic.vhd")) + " -o " + quoted(dir.path()));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, dir.file("1dynamic.vhd.img") + "\n");
}

TEST(Cli, ExportToAFileNeverOverwrites) {
  test::TempDir dir;
  Result ok = runCli("export " + quoted(fixture("stream.vmdk")) + " -o " + quoted(dir.file("disk.img")));
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(readFile(dir.file("disk.img")) == readFile(fixture("disk.raw")));
  Result again = runCli("export " + quoted(fixture("stream.vmdk")) + " -o " + quoted(dir.file("disk.img")));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
}

TEST(Cli, VolumesListsTheRowsOfTheVolumeList) {
  Result r = runCli("volumes " + quoted(fixture("mbr.vdi")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Volume  File System  Volume Size  Start Sector\n"
            "0       FAT16        16   MB      2048\n"
            "1       HFS+         8   MB       282624\n"
            "2       FAT32        36   MB      38912\n"
            "3       extX         16   MB      114688\n"
            "4       NTFS         16   MB      149504\n"
            "5       FAT64        16   MB      184320\n");
  EXPECT_EQ(r.err, "found FAT 16...\nfound HFS+...\nfound FAT 32...\nfound extx...\nfound NTFS...\nfound FAT64...\n");
}

TEST(Cli, VolumesJsonGivesTheRecordsFields) {
  Result r = runCli("volumes --gpt --json " + quoted(fixture("gpt.vmdk")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"fileSystem\":\"NTFS\",\"displayName\":\"\",\"volumeNumber\":\"1\","
                       "\"sizeMbText\":\"15   MB\",\"startSector\":67584}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"fileSystem\":\"Données brutes\""), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
}

// A GPT disk (ext4 among its volumes, in a VMDK) listed without --gpt: its
// protective MBR has the GPT read. With an MBR written over it that does not
// protect the GPT, the MBR's volumes are listed and the GPT is pointed out.
TEST(Cli, VolumesReadsTheGptTheMbrProtectsAndPointsOutOneItDoesNot) {
  const std::string gptTable =
      "Volume  File System     Volume Size  Start Sector\n"
      "0       FAT16           16  MB       2048\n"
      "1       NTFS            15   MB      67584\n"
      "2       extX            16  MB       100352\n"
      "3       FAT64           16  MB       133120\n"
      "4       HFS+            7            165888\n"
      "5       Données brutes  7            182272\n";
  Result r = runCli("volumes " + quoted(fixture("gpt.vmdk")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, gptTable);
  EXPECT_EQ(r.err.rfind("the MBR protects a GPT: reading the GPT\n", 0), size_t{0}) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  // Row 2 of that list is the ext4 volume for `list` as well.
  Result listed = runCli("list " + quoted(fixture("gpt.vmdk")) + " --volume 2");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("lost+found"), std::string::npos) << listed.out;

  // The disk as a raw image, its MBR holding only the ext4 partition (type
  // 0x83), as a DOS partitioning tool leaves a GPT disk it did not wipe.
  test::TempDir dir;
  Result exported = runCli("export " + quoted(fixture("gpt.vmdk")) + " -o " + quoted(dir.file("disk.img")));
  ASSERT_EQ(exported.status, 0) << exported.err;
  {
    std::fstream disk(dir.file("disk.img"), std::ios::in | std::ios::out | std::ios::binary);
    const unsigned char table[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x88, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00};
    disk.seekp(446);
    disk.write(reinterpret_cast<const char*>(table), sizeof table);
    ASSERT_TRUE(disk.good());
  }
  Result mbr = runCli("volumes " + quoted(dir.file("disk.img")));
  ASSERT_EQ(mbr.status, 0) << mbr.err;
  EXPECT_EQ(mbr.out,
            "Volume  File System  Volume Size  Start Sector\n"
            "0       extX         16   MB      100352\n");
  EXPECT_NE(mbr.err.find("warning: the disk also holds a GPT; --gpt lists its volumes\n"), std::string::npos)
      << mbr.err;
  Result asked = runCli("volumes --gpt " + quoted(dir.file("disk.img")));
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(asked.out, gptTable);
  EXPECT_EQ(asked.err.find("warning"), std::string::npos) << asked.err;
}

TEST(Cli, VolumesAdvancedSearchesTheDisk) {
  Result r = runCli("volumes --advanced --start-sector 30000 --end-sector 120000 " + quoted(fixture("zeroed.vdi")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Volume  File System  Volume Size  Start Sector\n"
            "0       FAT32        36  MB       38912\n"
            "1       extX         16  MB       114688\n");
  EXPECT_EQ(r.err, "Scanning partition.....\nfound FAT 32...\nfound extX...\n");
  // Its partition table is gone: the standard scan lists nothing and says
  // where to go from there.
  Result table = runCli("volumes " + quoted(fixture("zeroed.vdi")));
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.err.find("no volume is in the partition table: --advanced searches the disk"), std::string::npos)
      << table.err;
}

TEST(Cli, ListSaveAndSearchAnNtfsVolume) {
  Result list = runCli("list " + quoted(fixture("ntfs.vdi")) + " --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ROOT/Old Project/data.bin\tfile\tdeleted\t-\t80000\t78.12 KB\t"), std::string::npos);
  EXPECT_NE(list.out.find("ROOT/Documents/Letters/2025\tfolder\t-\t-\t0\t"), std::string::npos);
  Result json = runCli("list --json " + quoted(fixture("ntfs.vdi")) + " --custom 2048:131071:NTFS");
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("{\"path\":\"ROOT/Temp/draft.txt\",\"name\":\"draft.txt\",\"folder\":false,"
                          "\"deleted\":true,\"orphan\":false,\"size\":135,\"sizeText\":\"135 Bytes\""),
            std::string::npos);

  test::TempDir out;
  Result save = runCli("save " + quoted(fixture("ntfs.vdi")) + " --volume 0 -o " + quoted(out.path()) +
                       " 'ROOT/Old Project' ROOT/Archive/large.bin");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(save.out, "3 files saved, 0 failed\n");
  // A folder is saved as a folder of its name, a file by its name.
  EXPECT_EQ(std::filesystem::file_size(out.file("Old Project/data.bin")), 80000u);
  EXPECT_EQ(std::filesystem::file_size(out.file("large.bin")), 3145728u);
  EXPECT_FALSE(std::filesystem::exists(out.file("data.bin")));
  // Two folders saved together stay apart.
  test::TempDir two;
  Result folders = runCli("save " + quoted(fixture("ntfs.vdi")) + " --volume 0 -o " + quoted(two.path()) +
                          " ROOT/Documents/Letters/2024 ROOT/Documents/Letters/2025");
  ASSERT_EQ(folders.status, 0) << folders.err;
  EXPECT_TRUE(std::filesystem::exists(two.file("2024/thank-you.txt")));
  EXPECT_TRUE(std::filesystem::exists(two.file("2025/letter-to-bank.txt")));
  EXPECT_FALSE(std::filesystem::exists(two.file("thank-you.txt")));

  Result search = runCli("search " + quoted(fixture("ntfs.vdi")) + " --volume 0 'REPORT'");
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_NE(search.out.find("ROOT/Documents/report.txt\n"), std::string::npos);
  Result bad = runCli("search " + quoted(fixture("ntfs.vdi")) + " --volume 0 '('");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid search pattern"), std::string::npos);
  // Row 1 of mbr.vdi holds an HFS+ volume header and nothing else: no
  // catalog to read.
  Result hfs = runCli("list " + quoted(fixture("mbr.vdi")) + " --volume 1");
  EXPECT_EQ(hfs.status, 1);
  EXPECT_NE(hfs.err.find("Running process Aborted...."), std::string::npos) << hfs.err;
}

TEST(Cli, ListAndSaveAFat32Volume) {
  Result list = runCli("list " + quoted(fixture("fat32.vdi")) + " --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  // A deleted short name keeps "_" for its lost first letter; recycled files
  // show their former names.
  EXPECT_NE(list.out.find("ROOT/Temp/_raft.txt\tfile\tdeleted\t-\t5000\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ROOT/$RECYCLE.BIN/budget 2025.txt\tfile\t-\t-\t3000\t"), std::string::npos);
  test::TempDir out;
  Result save = runCli("save " + quoted(fixture("fat32.vdi")) + " --volume 0 -o " + quoted(out.path()) +
                       " ROOT/Archive/fragmented.bin ROOT/Temp");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(std::filesystem::file_size(out.file("Temp/_raft.txt")), 5000u);
  EXPECT_GT(std::filesystem::file_size(out.file("fragmented.bin")), 0u);
  // The copies of the FAT, for the advanced mode; a volume without its boot
  // sector is listed from its folders.
  Result candidates = runCli("candidates " + quoted(fixture("fat32-zeroed-boot.vdi")) + " --volume 0");
  ASSERT_EQ(candidates.status, 0) << candidates.err;
  EXPECT_EQ(candidates.out.rfind("FAT32_ENTRY:0\toffset 16384\nFAT32_ENTRY:1\toffset 532992\n", 0), 0u) << candidates.out;
  Result advanced = runCli("list " + quoted(fixture("fat32-zeroed-boot.vdi")) + " --volume 0 --mode advanced");
  ASSERT_EQ(advanced.status, 0) << advanced.err;
  EXPECT_NE(advanced.out.find("ROOT/Documents/Letters/2025\tfolder\t"), std::string::npos);
}

TEST(Cli, ListSaveAndRebuildAnExfatVolume) {
  Result list = runCli("list " + quoted(fixture("exfat.vdi")) + " --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ROOT/Documents/Letters/2025/January\tfolder\t-\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("ROOT/Old Project\tfolder\tdeleted\t"), std::string::npos);
  // The recycle bin's user folder gives the files their former names.
  EXPECT_EQ(list.out.find("$R123456.txt"), std::string::npos);
  test::TempDir out;
  Result save = runCli("save " + quoted(fixture("exfat.vdi")) + " --volume 0 -o " + quoted(out.path()) +
                       " \"ROOT/ leading blank.txt\"");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(std::filesystem::file_size(out.file(" leading blank.txt")), 400u);

  // Without its boot sectors: a custom volume, FAT and heap found, the
  // cluster shift the volume's structures imply offered first.
  const std::string zeroed = quoted(fixture("exfat-zeroed-boot.vdi")) + " --custom 2048:131071:fat64";
  Result candidates = runCli("candidates " + zeroed);
  ASSERT_EQ(candidates.status, 0) << candidates.err;
  EXPECT_NE(candidates.out.find("FAT64_ENTRY:0\toffset 1048576\n"), std::string::npos) << candidates.out;
  EXPECT_NE(candidates.out.find("HEAP_OFFSET_ENTRY:0\toffset 2097152\n"), std::string::npos) << candidates.out;
  EXPECT_NE(candidates.out.find("Sector Per Cluster Shift : 3 8 9 10 11 0 1 2 4 5 6 7 12"), std::string::npos)
      << candidates.out;
  for (const char* mode : {"advanced", "deep"}) {
    Result deep = runCli("list " + zeroed + " --mode " + mode);
    ASSERT_EQ(deep.status, 0) << deep.err;
    EXPECT_NE(deep.out.find("ROOT/Documents/Letters/2025/January\tfolder\t"), std::string::npos) << deep.out;
  }
  Result standard = runCli("list " + zeroed);
  EXPECT_EQ(standard.status, 1);
  EXPECT_NE(standard.err.find("Selected Drive is not in exFat Format"), std::string::npos) << standard.err;
  Result noHeap = runCli("list " + zeroed + " --mode deep --heap 99");
  EXPECT_EQ(noHeap.status, 1);
  EXPECT_NE(noHeap.err.find("no heap start 99"), std::string::npos) << noHeap.err;
  Result heapOnNtfs = runCli("list " + quoted(fixture("ntfs.vdi")) + " --volume 0 --mode advanced --heap 1");
  EXPECT_EQ(heapOnNtfs.status, 2);
  EXPECT_NE(heapOnNtfs.err.find("go with exFAT volumes"), std::string::npos) << heapOnNtfs.err;
}

TEST(Cli, ListAndSaveAnExtVolume) {
  Result list = runCli("list " + quoted(fixture("ext4.vdi")) + " --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ROOT/Docs/Projects/2025/Q1/report.txt\tfile\t-\t-\t6000\t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\t-OR-GR-UW-UR\n"), std::string::npos);  // 0644
  test::TempDir out;
  Result save = runCli("save " + quoted(fixture("ext4.vdi")) + " --volume 0 -o " + quoted(out.path()) +
                       " \"ROOT/Café crème.txt\" ROOT/link-short");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(std::filesystem::file_size(out.file("Café crème.txt")), 300u);
  // A symbolic link is listed, never written as if it were a file.
  EXPECT_FALSE(std::filesystem::exists(out.file("link-short")));
  // The primary superblock zeroed: a backup copy serves, and it is said.
  Result backup = runCli("list " + quoted(fixture("ext4-zeroed-sb.vdi")) + " --volume 0");
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.out.find("ROOT/Docs/readme.txt\tfile\t"), std::string::npos) << backup.out;
  EXPECT_NE(backup.err.find("warning: "), std::string::npos);
}

TEST(Cli, ListSaveAndSearchAnHfsVolumeInBothModes) {
  for (const char* mode : {"", " --mode deep"}) {
    Result list = runCli("list " + quoted(fixture("hfsx.vdi")) + " --volume 0" + mode);
    ASSERT_EQ(list.status, 0) << list.err;
    // Case-sensitive HFSX: two names that differ in case only, both listed.
    EXPECT_NE(list.out.find("ROOT/Case/README.txt\tfile\t-\t-\t444\t"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("ROOT/Case/Readme.txt\tfile\t-\t-\t333\t"), std::string::npos) << list.out;
  }
  test::TempDir out;
  Result save = runCli("save " + quoted(fixture("hfsx.vdi")) + " --volume 0 -o " + quoted(out.path()) +
                       " ROOT/zlib-inline.txt ROOT/Frag ROOT/link-to-readme");
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_EQ(std::filesystem::file_size(out.file("zlib-inline.txt")), 3000u);  // decompressed
  EXPECT_EQ(std::filesystem::file_size(out.file("Frag/fragmented.bin")), 6021u);
  EXPECT_FALSE(std::filesystem::exists(out.file("link-to-readme")));
  // Names are stored decomposed and found composed.
  Result search = runCli("search " + quoted(fixture("hfsx.vdi")) + " --volume 0 'résumé'");
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "ROOT/Ünïcödé/naïve résumé.txt\n");
}

// Raw recovery from the command line: a settings file made with
// `signatures add` (listed back by `signatures list`), and `carve` with the
// default signatures beside the program plus that file, on a raw image of
// noise with planted files: each saved byte for byte under its category.
TEST(Cli, SignaturesAddListAndCarve) {
  test::TempDir dir;
  const std::string settings = dir.file("mine.txt");
  Result add = runCli("signatures add " + quoted(settings) +
                      " --ext qmx --start 0x51,0x4D,0x58,0x21 --end 21,58,4D,51 --category Mine");
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.err, "everything initialized well.....\n");
  Result bad = runCli("signatures add " + quoted(settings) + " --ext qmy --start ,");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "signature length is zero..\n");
  Result list = runCli("signatures list " + quoted(settings));
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "0\tqmx\t0x51,0x4D,0x58,0x21@0\t0x21,0x58,0x4D,0x51\t-1:0\t0\t0\tMine\n");
  std::string disk(4 << 20, '\0');
  for (size_t k = 0; k < disk.size(); ++k) disk[k] = static_cast<char>('a' + k * 7 % 26);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p') + "IEND\xAE\x42\x60\x82";
  const std::string mine = "QMX!" + std::string(700, 'm') + "!XMQ";
  disk.replace(1 << 20, png.size(), png);
  disk.replace((2 << 20) + 512, mine.size(), mine);
  {
    std::ofstream out(dir.file("disk.img"), std::ios::binary);
    out << disk;
  }
  Result carve = runCli("carve " + quoted(dir.file("disk.img")) + " --custom 0:8191:RAW --signatures " +
                        quoted(settings) + " -o " + quoted(dir.file("out")));
  ASSERT_EQ(carve.status, 0) << carve.err;
  EXPECT_EQ(readFile(dir.file("out/Pictures/1048576 .png")), png);
  EXPECT_EQ(readFile(dir.file("out/Mine/2097664 .qmx")), mine);
  EXPECT_NE(carve.err.find("2 files carved, 2 saved, 0 failed"), std::string::npos) << carve.err;
  Result none = runCli("carve " + quoted(dir.file("disk.img")) + " --custom 0:8191:RAW --no-default -o " +
                       quoted(dir.file("out2")));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no signatures loaded"), std::string::npos);
}

TEST(Cli, VersionAndCsvListing) {
  Result version = runCli("--version");
  ASSERT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("quillmarsh-cli ") + QM_VERSION + "\n");
  Result csv = runCli("list --csv " + quoted(fixture("hfsx.vdi")) + " --volume 0");
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("\"path\",\"kind\",\"deleted\",\"orphan\",\"size\",\"created (UTC)\",\"accessed (UTC)\","
                          "\"modified (UTC)\",\"changed (UTC)\",\"attributes\",\"inode\",\"mode\"\r\n",
                          0),
            0u);
  // Created 1738239864, content modified +3600, attributes modified +7200,
  // accessed +10800 (seconds since 1970, UTC).
  EXPECT_NE(csv.out.find("\"ROOT/Case/README.txt\",\"file\",\"-\",\"-\",\"444\",\"2025-01-30 12:24:24\","
                         "\"2025-01-30 15:24:24\",\"2025-01-30 13:24:24\",\"2025-01-30 14:24:24\","
                         "\"-Owner:W-Owner:R-OR-GR\",\"40\",\"r/rrw-r--r--\"\r\n"),
            std::string::npos)
      << csv.out;
}

// list --json gives each time twice: as the list shows it, and in ISO 8601
// (UTC); a time the file system does not keep is null.
TEST(Cli, ListJsonGivesTimesInUtc) {
  Result hfs = runCli("list --json " + quoted(fixture("hfsx.vdi")) + " --volume 0");
  ASSERT_EQ(hfs.status, 0) << hfs.err;
  const size_t at = hfs.out.find("{\"path\":\"ROOT/Case/README.txt\"");
  ASSERT_NE(at, std::string::npos) << hfs.out;
  const std::string line = hfs.out.substr(at, hfs.out.find('\n', at) - at);
  // Created 1738239864, content modified +3600, attributes modified +7200,
  // accessed +10800 (seconds since 1970, UTC).
  for (const char* field : {"\"created_utc\":\"2025-01-30T12:24:24Z\"", "\"accessed_utc\":\"2025-01-30T15:24:24Z\"",
                            "\"modified_utc\":\"2025-01-30T13:24:24Z\"", "\"changed_utc\":\"2025-01-30T14:24:24Z\"",
                            "\"created\":\"", "\"accessed\":\"", "\"modified\":\""})
    EXPECT_NE(line.find(field), std::string::npos) << field << " missing from " << line;
  // FAT keeps no change time.
  Result fat = runCli("list --json " + quoted(fixture("fat32.vdi")) + " --volume 0");
  ASSERT_EQ(fat.status, 0) << fat.err;
  EXPECT_NE(fat.out.find("\"changed_utc\":null"), std::string::npos);
  EXPECT_EQ(fat.out.find("\"changed_utc\":\""), std::string::npos);
}

// The lines of a body file, each split at '|'.
std::vector<std::vector<std::string>> bodyLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
      fields.push_back(line.substr(from, bar - from));
    fields.push_back(line.substr(from));
    lines.push_back(std::move(fields));
  }
  return lines;
}

// "r/rrw-r--r--" for a POSIX mode given in octal.
std::string modeLetters(const std::string& octal) {
  const unsigned mode = static_cast<unsigned>(std::stoul(octal, nullptr, 8));
  const std::pair<unsigned, char> types[] = {{0040000, 'd'}, {0120000, 'l'}, {0020000, 'c'},
                                             {0060000, 'b'}, {0010000, 'p'}, {0140000, 's'}};
  char type = 'r';
  for (auto [bits, letter] : types)
    if ((mode & 0170000) == bits) type = letter;
  std::string text{type, '/', type};
  for (int bit = 8; bit >= 0; --bit) text += (mode >> bit) & 1 ? "rwx"[(8 - bit) % 3] : '-';
  return text;
}

struct BodyCase {
  const char* image;
  const char* volume;
};

// The body file lists what `list` lists, in the same order: the path from
// the root, " (deleted)" after a deleted entry, eleven fields a line.
TEST(Cli, BodyFileListsEveryEntryOfEveryFileSystem) {
  const BodyCase cases[] = {{"ntfs.vdi", "--volume 0"},     {"fat32.vdi", "--volume 0"},
                            {"exfat.vdi", "--volume 0"},    {"ext4.vdi", "--volume 0"},
                            {"hfsplus.vdi", "--gpt --volume 0"}};
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.image);
    Result list = runCli("list " + quoted(fixture(c.image)) + " " + c.volume);
    Result body = runCli("list --bodyfile " + quoted(fixture(c.image)) + " " + c.volume);
    ASSERT_EQ(list.status, 0) << list.err;
    ASSERT_EQ(body.status, 0) << body.err;
    const auto rows = bodyLines(body.out);
    std::istringstream in(list.out);
    std::string line;
    size_t k = 0, deleted = 0;
    while (std::getline(in, line)) {
      ASSERT_LT(k, rows.size());
      const std::string path = line.substr(0, line.find('\t'));
      const bool isDeleted = line.find("\tdeleted\t") != std::string::npos;
      deleted += isDeleted;
      ASSERT_EQ(rows[k].size(), 11u) << body.out;
      EXPECT_EQ(rows[k][0], "0");
      // A control character the list shows as an escape ("\0") is "?" there.
      std::string name = path.substr(4);
      for (size_t at; (at = name.find("\\0")) != std::string::npos;) name.replace(at, 2, "?");
      EXPECT_EQ(rows[k][1], name + (isDeleted ? " (deleted)" : "")) << line;
      ++k;
    }
    EXPECT_EQ(k, rows.size());
    EXPECT_GT(deleted, 0u);
  }
}

// Each file system's own numbers, modes, owners and times, as the fixture
// scripts recorded them.
TEST(Cli, BodyFileCarriesInodesModesOwnersAndAllFourTimes) {
  auto byName = [](const std::string& out) {
    std::map<std::string, std::vector<std::string>> lines;
    for (auto& fields : bodyLines(out))
      if (fields.size() == 11) lines.emplace(fields[1], fields);
    return lines;
  };
  // ext4: inode, i_mode, uid and gid with their high halves, atime, mtime, ctime.
  Result ext = runCli("list --bodyfile " + quoted(fixture("ext4.vdi")) + " --volume 0");
  ASSERT_EQ(ext.status, 0) << ext.err;
  auto extLines = byName(ext.out);
  size_t checked = 0;
  for (const auto& f : test::fixtureRows("ext-manifest.tsv", 18)) {
    if (f[0] != "ext4.vdi" || f[3] != "0" || f[1] == "/") continue;
    SCOPED_TRACE(f[1]);
    auto it = extLines.find(f[1]);
    ASSERT_NE(it, extLines.end());
    const auto& b = it->second;
    EXPECT_EQ(b[2], f[5]);
    EXPECT_EQ(b[3], modeLetters(f[8]));
    EXPECT_EQ(b[4], f[9]);
    EXPECT_EQ(b[5], f[10]);
    EXPECT_EQ(b[7], f[11]);
    EXPECT_EQ(b[8], f[12]);
    EXPECT_EQ(b[9], f[13]);
    EXPECT_NE(b[10], "0");  // 256-byte inodes keep the creation time
    ++checked;
  }
  EXPECT_GT(checked, 2000u);
  ASSERT_TRUE(extLines.count("/owned.txt"));
  EXPECT_EQ(extLines.at("/owned.txt")[4], "1000");

  // HFS+: CNID, BSD mode and owner, create, content-modify, attribute-modify, access.
  Result hfs = runCli("list --bodyfile " + quoted(fixture("hfsplus.vdi")) + " --gpt --volume 0");
  ASSERT_EQ(hfs.status, 0) << hfs.err;
  auto hfsLines = byName(hfs.out);
  checked = 0;
  for (const auto& f : test::fixtureRows("hfsplus-manifest.tsv", 19)) {
    if (f[0] != "hfsplus.vdi" || f[3] != "0" || f[1] == "/" || f[1].find("\\0") != std::string::npos) continue;
    SCOPED_TRACE(f[1]);
    auto it = hfsLines.find(f[1]);
    ASSERT_NE(it, hfsLines.end());
    const auto& b = it->second;
    EXPECT_EQ(b[2], f[5]);
    EXPECT_EQ(b[3], modeLetters(f[10]));
    EXPECT_EQ(b[4], f[11]);
    EXPECT_EQ(b[5], f[12]);
    EXPECT_EQ(b[7], f[16]);
    EXPECT_EQ(b[8], f[14]);
    EXPECT_EQ(b[9], f[15]);
    EXPECT_EQ(b[10], f[13]);
    ++checked;
  }
  EXPECT_GT(checked, 100u);

  // NTFS: the MFT record, a hard link's too; the read-only attribute.
  Result ntfs = runCli("list --bodyfile " + quoted(fixture("ntfs.vdi")) + " --volume 0");
  ASSERT_EQ(ntfs.status, 0) << ntfs.err;
  auto ntfsLines = byName(ntfs.out);
  checked = 0;
  for (const test::ManifestLine& m : test::ntfsManifest()) {
    if (m.image != "ntfs.vdi" || m.deleted) continue;
    SCOPED_TRACE(m.path);
    auto it = ntfsLines.find(m.path);
    ASSERT_NE(it, ntfsLines.end());
    EXPECT_EQ(it->second[2], m.record);
    EXPECT_EQ(it->second[3].substr(0, 3), m.kind == "folder" ? "d/d" : "r/r");
    for (size_t t = 7; t < 11; ++t) EXPECT_NE(it->second[t], "0");
    ++checked;
  }
  EXPECT_GT(checked, 20u);

  // FAT and exFAT: a directory slot of its own for every entry, no change
  // time, a creation time, read-only files without write letters.
  for (const char* image : {"fat32.vdi", "exfat.vdi"}) {
    SCOPED_TRACE(image);
    Result fat = runCli("list --bodyfile " + quoted(fixture(image)) + " --volume 0");
    ASSERT_EQ(fat.status, 0) << fat.err;
    std::set<std::string> slots;
    for (const auto& b : bodyLines(fat.out)) {
      ASSERT_EQ(b.size(), 11u);
      EXPECT_TRUE(slots.insert(b[2]).second) << b[1] << " shares slot " << b[2];
      EXPECT_EQ(b[9], "0");
      EXPECT_NE(b[10], "0") << b[1];
    }
  }
  Result fat = runCli("list --bodyfile " + quoted(fixture("fat32.vdi")) + " --volume 0");
  const auto fatLines = byName(fat.out);
  size_t readOnly = 0;
  for (const auto& f : test::fixtureRows("fat-manifest.tsv", 12)) {
    // Files in the recycle bin are listed under their former names.
    if (f[0] != "fat32.vdi" || f[3] != "0" || f[1].find("/$RECYCLE.BIN/") == 0) continue;
    const bool ro = (std::stoul(f[6], nullptr, 16) & 1) != 0;
    auto it = fatLines.find(f[1]);
    ASSERT_NE(it, fatLines.end()) << f[1];
    EXPECT_EQ(it->second[3].substr(3), ro ? "r-xr-xr-x" : "rwxrwxrwx") << f[1];
    readOnly += ro;
  }
  EXPECT_EQ(readOnly, 1u);  // /Private/read-only.txt
}

// mactime reads the body file and puts each entry on the timeline at its
// times (where The Sleuth Kit is installed).
TEST(Cli, BodyFileIsReadByMactime) {
  if (std::system("command -v mactime >/dev/null 2>&1") != 0) GTEST_SKIP() << "mactime is not installed";
  test::TempDir dir;
  Result body = runCli("list --bodyfile " + quoted(fixture("ext4.vdi")) + " --volume 0");
  ASSERT_EQ(body.status, 0) << body.err;
  {
    std::ofstream out(dir.file("ext4.body"), std::ios::binary);
    out << body.out;
  }
  const std::string command = "TZ=UTC mactime -b " + quoted(dir.file("ext4.body")) + " -z UTC -d >" +
                              quoted(dir.file("timeline.csv")) + " 2>" + quoted(dir.file("err"));
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir.file("err"));
  const std::string timeline = readFile(dir.file("timeline.csv"));
  EXPECT_EQ(timeline.rfind("Date,Size,Type,Mode,UID,GID,Meta,File Name\n", 0), 0u) << timeline;
  // Café crème.txt: inode 13, 300 bytes, modified 1738238827, changed
  // 1738242427, accessed 1738246027.
  for (const char* row : {"Thu Jan 30 2025 12:07:07,300,m...,r/rrw-r--r--,0,0,13,\"/Café crème.txt\"",
                          "Thu Jan 30 2025 13:07:07,300,..c.,r/rrw-r--r--,0,0,13,\"/Café crème.txt\"",
                          "Thu Jan 30 2025 14:07:07,300,.a..,r/rrw-r--r--,0,0,13,\"/Café crème.txt\""})
    EXPECT_NE(timeline.find(row), std::string::npos) << row << "\n" << timeline.substr(0, 3000);
  EXPECT_NE(timeline.find("\"/Frag/filler-002.bin (deleted)\""), std::string::npos);
  EXPECT_NE(timeline.find("1000,1000,2085,\"/owned.txt\""), std::string::npos);
}

// A VM disk with snapshots, recovered at its newest state: the chain shown
// by info, files that exist only in the newest layer listed and saved byte
// for byte, a deleted file whose clusters survive saved whole, and the
// export equal to the disk the layers hold.
TEST(Cli, SnapshotChainsAreRecoveredAtTheirNewestState) {
  const std::pair<const char*, const char*> chains[] = {
      {"vdi", "chains/vdi/Snapshots/{e0286be7-8732-5750-87f3-adca6342d077}.vdi"},
      {"vhd", "chains/vhd/snap2.vhd"}};
  const auto manifest = test::fixtureRows("chains/chains-manifest.tsv", 5);
  for (const auto& [chain, image] : chains) {
    SCOPED_TRACE(chain);
    Result info = runCli("info " + quoted(fixture(image)));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find(std::string("Chain: base.") + chain + " \u2190 "), std::string::npos) << info.out;
    Result json = runCli("info --json " + quoted(fixture(image)));
    EXPECT_NE(json.out.find(std::string("\"chain\":[\"base.") + chain + "\","), std::string::npos) << json.out;
    test::TempDir dir;
    Result save = runCli("save " + quoted(fixture(image)) + " --volume 0 -o " + quoted(dir.file("out")));
    ASSERT_EQ(save.status, 0) << save.err;
    size_t checked = 0;
    for (const auto& row : manifest) {
      if (row[0] != "file" || row[1] != chain) continue;
      std::string path = row[2];
      if (row[6] == "deleted" && row.back() == "1") {
        path[path.find_last_of('/') + 1] = '_';  // a deleted 8.3 name loses its first letter
      } else if (row[6] != "live") {
        continue;
      }
      SCOPED_TRACE(path);
      EXPECT_EQ(test::sha256Of(readFile(dir.file("out") + path)), row[4]);
      ++checked;
    }
    EXPECT_GE(checked, 6u);
    Result out = runCli("export " + quoted(fixture(image)) + " -o " + quoted(dir.file("disk.raw")));
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(readFile(dir.file("disk.raw")) == readFile(fixture(std::string("chains/") + chain + "/final.raw")));
  }
  Result moved = runCli("info " + quoted(fixture("chains/broken/mismatch/child.vdi")) + " --parent " +
                        quoted(fixture("chains/broken/mismatch/base.vdi")));
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_NE(moved.out.find("read as its parent anyway"), std::string::npos) << moved.out;
  EXPECT_EQ(runCli("info " + quoted(fixture("chains/broken/self.vdi"))).status, 1);
  EXPECT_EQ(runCli("info " + quoted(fixture("chains/vmdk/snap2.vmdk")) + " --parent /nonexistent.vmdk").status, 2);

  // The VMDK chain with its base moved away: every command says what is
  // missing; --parent (the base only) completes the chain for the export too.
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("vm"));
  std::filesystem::create_directories(dir.file("elsewhere"));
  for (const char* layer : {"snap1.vmdk", "snap2.vmdk"})
    std::filesystem::copy_file(fixture(std::string("chains/vmdk/") + layer), dir.file(std::string("vm/") + layer));
  std::filesystem::copy_file(fixture("chains/vmdk/base.vmdk"), dir.file("elsewhere/base.vmdk"));
  Result volumes = runCli("volumes " + quoted(dir.file("vm/snap2.vmdk")));
  EXPECT_NE(volumes.err.find("warning: the parent base.vmdk ("), std::string::npos) << volumes.err;
  Result whole = runCli("export " + quoted(dir.file("vm/snap2.vmdk")) + " --parent " +
                        quoted(dir.file("elsewhere/base.vmdk")) + " -o " + quoted(dir.file("disk.raw")));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err.find("warning:"), std::string::npos) << whole.err;
  EXPECT_TRUE(readFile(dir.file("disk.raw")) == readFile(fixture("chains/vmdk/final.raw")));
}

TEST(Cli, EveryCommandAnswersHelpWithItsUsage) {
  const std::pair<const char*, const char*> cases[] = {
      {"info --help", "usage: quillmarsh-cli info IMAGE"},
      {"export -h", "usage: quillmarsh-cli export IMAGE"},
      {"volumes --help", "usage: quillmarsh-cli volumes IMAGE"},
      {"list some.vdi --volume 0 --help", "usage: quillmarsh-cli list IMAGE VOLUME"},
      {"candidates --help", "usage: quillmarsh-cli candidates IMAGE VOLUME"},
      {"save --help", "usage: quillmarsh-cli save IMAGE VOLUME"},
      {"search --help", "usage: quillmarsh-cli search IMAGE VOLUME"},
  };
  for (const auto& [arguments, start] : cases) {
    Result r = runCli(arguments);
    EXPECT_EQ(r.status, 0) << arguments << "\n" << r.err;
    EXPECT_EQ(r.out.rfind(start, 0), 0u) << arguments << "\n" << r.out;
    // The notes on VOLUME and MODE OPTIONS only for the commands that take
    // them; the exit statuses for all.
    const std::string command = std::string(arguments).substr(0, std::string(arguments).find(' '));
    const bool volume = command != "info" && command != "export" && command != "volumes";
    const bool mode = command == "list" || command == "save" || command == "search";
    EXPECT_EQ(r.out.find("VOLUME is --volume N") != std::string::npos, volume) << r.out;
    EXPECT_EQ(r.out.find("MODE OPTIONS are") != std::string::npos, mode) << r.out;
    EXPECT_NE(r.out.find("IMAGE is a VirtualBox VDI"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 success"), std::string::npos) << r.out;
    // Only the command asked about: one usage line, no list of commands.
    EXPECT_EQ(r.out.find("commands:"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
  EXPECT_EQ(runCli("frobnicate --help").status, 2);
  Result signatures = runCli("signatures --help");
  EXPECT_EQ(signatures.out.rfind("usage: quillmarsh-cli signatures add FILE", 0), 0u) << signatures.out;
  EXPECT_EQ(signatures.out.find("IMAGE is"), std::string::npos) << signatures.out;
  EXPECT_NE(signatures.out.find("Exit status: 0 success"), std::string::npos) << signatures.out;
}

// Escape sequences stored in an image are shown as "?", never sent to the
// terminal: header fields, file names in listings and in the save's status.
TEST(Cli, TextFromTheImageReachesTheTerminalFiltered) {
  test::TempDir dir;
  const std::string esc = "\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m";
  std::ofstream(dir.file("hostile.vmdk"), std::ios::binary)
      << "# Disk DescriptorFile\nversion=1\nCID=" << esc << "\nparentCID=ffffffff\ncreateType=\"" << esc
      << "\"\n\n# Extent description\nRW 20480 ZERO\n";
  Result info = runCli("info " + quoted(dir.file("hostile.vmdk")));
  for (const std::string* text : {&info.out, &info.err}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
    EXPECT_EQ(text->find('\x07'), std::string::npos) << *text;
    EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << *text;
  }
  // A long name on a FAT32 volume that holds an escape character.
  std::string image = readFile(fixture("fat32.vdi"));
  // The first five characters of "fragmented.bin" in its first long-name slot.
  const std::string utf16 = std::string("f\0r\0a\0g\0m\0", 10);
  const size_t at = image.find(utf16);
  ASSERT_NE(at, std::string::npos);
  image[at] = '\x1b';
  std::ofstream(dir.file("names.vdi"), std::ios::binary) << image;
  Result list = runCli("list " + quoted(dir.file("names.vdi")) + " --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ROOT/Archive/\\x1Bragmented.bin\t"), std::string::npos) << list.out;
  Result save = runCli("save " + quoted(dir.file("names.vdi")) + " --volume 0 -o " + quoted(dir.file("out")) +
                       " \"$(printf 'ROOT/Archive/\\033ragmented.bin')\"");
  EXPECT_EQ(save.status, 0) << save.err;
  EXPECT_NE(save.err.find("?ragmented.bin"), std::string::npos) << save.err;
  EXPECT_EQ(save.err.find('\x1b'), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("out") + "/\x1bragmented.bin"));
}

// An ext name of bytes that are not UTF-8, a C1 control (0x9B, the one-byte
// CSI) after a byte that cannot begin a sequence: replaced in every listing,
// never passed on as if it ended a character.
TEST(Cli, NamesThatAreNotUtf8ReachNoListingRaw) {
  test::TempDir dir;
  std::string image = readFile(fixture("ext4.vdi"));
  // The directory entry of report.txt: name length 10, a regular file.
  const std::string entry = std::string("\x0a\x01report.txt", 12);
  size_t patched = 0;
  for (size_t at = image.find(entry); at != std::string::npos; at = image.find(entry, at + 1)) {
    image.replace(at + 2, 6, "\xE9\x9B" "31mX");
    ++patched;
  }
  ASSERT_GT(patched, 0u);
  std::ofstream(dir.file("names.vdi"), std::ios::binary) << image;
  const std::string shown = "\xEF\xBF\xBD\xEF\xBF\xBD" "31mX.txt";
  for (const char* how : {"list", "list --bodyfile", "list --csv", "search"}) {
    SCOPED_TRACE(how);
    Result r = runCli(std::string(how) + " " + quoted(dir.file("names.vdi")) + " --volume 0" +
                      (std::string(how) == "search" ? " 31mX" : ""));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\x9B" "31mX"), std::string::npos);
    EXPECT_NE(r.out.find("/Docs/Projects/2025/Q1/" + shown), std::string::npos) << r.out.substr(0, 2000);
  }
}

// Control characters in names are shown as escapes, in the listing as in
// the search: the HFS+ private folder's four NULs as "\0".
TEST(Cli, ControlCharactersInNamesAreShownAsEscapes) {
  Result list = runCli("list " + quoted(fixture("hfsplus.vdi")) + " --gpt --volume 0");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\nROOT/\\0\\0\\0\\0HFS+ Private Data\tfolder\t"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\0'), std::string::npos);
  Result search = runCli("search " + quoted(fixture("hfsplus.vdi")) + " --gpt --volume 0 '^iNode'");
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out.rfind("ROOT/\\0\\0\\0\\0HFS+ Private Data/iNode", 0), 0u) << search.out;
  // JSON keeps the name as stored, escaped as JSON escapes it.
  Result json = runCli("list --json " + quoted(fixture("hfsplus.vdi")) + " --gpt --volume 0");
  EXPECT_NE(json.out.find("\"name\":\"\\u0000\\u0000\\u0000\\u0000HFS+ Private Data\""), std::string::npos);
}

// The sizes offered for --cluster: what the volume tells first, each once,
// and a size a candidate implies even when it is not a usual one.
TEST(Cli, CandidatesOfferEachClusterSizeOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"ntfs-512.vdi", "Sector Per Cluster : 8 4 2 16 32 64 1\n"},
      {"fat16.vdi", "Sector Per Cluster : 4 8 16 2 32 64 128 (0: what the folders tell)\n"},
      {"fat32-zeroed-boot.vdi", "Sector Per Cluster : 1 2 4 16 32 64 8 (0: what the folders tell)\n"},
  };
  for (const auto& [image, line] : cases) {
    Result r = runCli("candidates " + quoted(fixture(image)) + " --volume 0");
    ASSERT_EQ(r.status, 0) << image << "\n" << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << image << "\n" << r.out;
  }
}

// A copy of an image cut to its first bytes, as a copy that stopped leaves it.
void cutCopy(const std::string& from, const std::string& to, uint64_t bytes) {
  std::filesystem::copy_file(from, to);
  std::filesystem::resize_file(to, bytes);
}

TEST(Cli, ACutImageIsSaidAndWhatItLostIsNotSavedAsZeros) {
  // ntfs.vdi keeps its last blocks past 8 MiB of the file.
  test::TempDir dir;
  const std::string image = dir.file("cut.vdi");
  cutCopy(fixture("ntfs.vdi"), image, (8 << 20) + 512);
  const std::string said = "the image file '" + image + "' ends before byte " +
                           std::to_string(std::filesystem::file_size(fixture("ntfs.vdi"))) +
                           ": what lies past it reads as zeros";
  Result info = runCli("info " + quoted(image));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Warning: " + said + "\n"), std::string::npos) << info.out;

  test::TempDir out;
  Result save = runCli("save " + quoted(image) + " --volume 0 -o " + quoted(out.path()));
  EXPECT_EQ(save.status, 1) << save.err;
  EXPECT_NE(save.err.find("warning: " + said + "\n"), std::string::npos) << save.err;
  // Each file not saved says why; one whose data lay wholly in the lost
  // blocks is not left behind, a file read in part keeps what was read.
  EXPECT_NE(save.err.find("not saved: " + out.file("Temp/old-backup.bin") + " (the image file '" + image +
                          "' ends before byte "),
            std::string::npos)
      << save.err;
  std::istringstream lines(save.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("not saved: ", 0) == 0) {
      EXPECT_NE(line.find(" ("), std::string::npos) << line;
    }
  EXPECT_FALSE(std::filesystem::exists(out.file("Temp/old-backup.bin")));
  EXPECT_FALSE(std::filesystem::exists(out.file("Old Project/data.bin")));
  EXPECT_TRUE(std::filesystem::exists(out.file("Old Project/plan.txt")));
  const std::string large = readFile(out.file("Archive/large.bin"));
  EXPECT_TRUE(std::any_of(large.begin(), large.end(), [](char c) { return c != 0; }));
}

TEST(Cli, AVolumePastTheEndOfACutDiskIsListedAndNotPassedOffAsEmpty) {
  test::TempDir dir;
  Result exported = runCli("export " + quoted(fixture("gpt.vmdk")) + " -o " + quoted(dir.file("disk.img")));
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string said = "warning: the image file '" + dir.file("cut.img") +
                           "' ends before byte 104857600: what lies past it reads as zeros\n";
  // Cut inside the FAT16 volume (row 0, its FATs kept, its data lost) and
  // inside the exFAT one (row 3, past its boot sectors); the volumes before
  // the cut are whole.
  const struct {
    uint64_t sectors;
    int row;
    size_t rows;
    int whole;  // a volume wholly inside, or -1
  } cases[] = {{2048 + 300, 0, 1, -1}, {133120 + 64, 3, 4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    std::filesystem::remove(dir.file("cut.img"));
    cutCopy(dir.file("disk.img"), dir.file("cut.img"), c.sectors * 512);
    const std::string image = quoted(dir.file("cut.img"));
    Result volumes = runCli("volumes " + image);
    ASSERT_EQ(volumes.status, 0) << volumes.err;
    EXPECT_EQ(volumes.err.rfind(said, 0), size_t{0}) << volumes.err;
    EXPECT_EQ(static_cast<size_t>(std::count(volumes.out.begin(), volumes.out.end(), '\n')), c.rows + 1)
        << volumes.out;
    for (const std::string& command : {"list " + image, "search " + image + " .", "save -o " + quoted(dir.file("o")) + " " + image}) {
      Result r = runCli(command + " --volume " + std::to_string(c.row));
      EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
      EXPECT_EQ(r.err.rfind(said, 0), size_t{0}) << r.err;
      EXPECT_NE(r.err.find("the volume runs past the end of the image, which holds " + std::to_string(c.sectors) +
                           " sectors"),
                std::string::npos)
          << command << "\n" << r.err;
    }
    if (c.whole >= 0) {
      Result whole = runCli("list " + image + " --volume " + std::to_string(c.whole));
      ASSERT_EQ(whole.status, 0) << whole.err;
      EXPECT_NE(whole.out.find("lost+found"), std::string::npos) << whole.out;
    }
  }
}

TEST(Cli, ExitStatuses) {
  test::TempDir dir;
  std::ofstream(dir.file("broken.vdi"), std::ios::binary)
      << "<<< Oracle VM VirtualBox Disk Image >>>\n" << std::string(600, '\0');
  const struct {
    std::string arguments;
    int status;
    const char* errContains;
  } cases[] = {
      {"", 2, "usage:"},
      {"frobnicate x", 2, "unknown command"},
      {"info", 2, "needs an IMAGE"},
      {"info --bogus x", 2, "unknown option"},
      {"export", 2, "needs an IMAGE"},
      {"export x -o", 2, "needs a FOLDER or FILE"},
      {"volumes", 2, "needs an IMAGE"},
      {"volumes x --no-skip", 2, "go with --advanced"},
      {"volumes x --advanced --start-sector -5", 2, "needs a sector number"},
      {"volumes x --advanced --end-sector 0", 2, "greater than 0"},
      {"volumes x --advanced --start-sector 9 --end-sector 8", 2, "lies after"},
      {"volumes x --advanced --gpt", 2, "--gpt"},
      {"volumes " + quoted(dir.file("missing.vdi")), 1, "cannot open"},
      {"list x", 2, "--volume N or --custom"},
      {"list x --volume 0 --custom 1:2:NTFS", 2, "--volume N or --custom"},
      {"save " + quoted(fixture("ntfs.vdi")) + " --volume 0", 2, "needs -o FOLDER"},
      {"list " + quoted(fixture("ntfs.vdi")) + " --volume 7", 1, "there is no volume 7"},
      {"list " + quoted(fixture("ntfs.vdi")) + " --custom 9:8:NTFS", 2, "START <= END"},
      {"info " + quoted(dir.file("missing.vdi")), 1, "cannot open"},
      {"info " + quoted(dir.file("broken.vdi")), 1, "VDI"},
      {"export " + quoted(dir.file("broken.vdi")) + " -o " + quoted(dir.path()), 1, "VDI"},
      {"--help", 0, ""},
      {"list " + quoted(fixture("ntfs.vdi")) + " --volume 0 --candidate 1", 2, "goes with --mode advanced"},
      {"list " + quoted(fixture("ntfs.vdi")) + " --volume 0 --mode deep --cluster 8", 2, "goes with --mode advanced"},
      {"list " + quoted(fixture("ntfs.vdi")) + " --volume 0 --mode advanced --candidate 99", 1, "no candidate 99"},
      {"list " + quoted(fixture("fat32.vdi")) + " --volume 0 --mode advanced --candidate 99", 1, "no candidate 99"},
  };
  for (const auto& c : cases) {
    Result r = runCli(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.err;
    EXPECT_NE(r.err.find(c.errContains), std::string::npos) << c.arguments << "\n" << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("broken.vdi.img")));
}

}  // namespace
}  // namespace qm
