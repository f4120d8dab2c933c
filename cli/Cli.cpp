/*
 * Parses the quillmarsh-cli command line and runs one command against a disk image: show its
 * header, export it raw, list its volumes, list, search or save a volume's entries, list candidate
 * structures, carve files by signature, or edit a signature file. runCli takes every --parent
 * option out into the shared chosenParents list and installs a message handler that sends
 * message-box texts to stderr, then dispatches on the first argument. The volume commands share
 * one road: parseVolumeOptions fills a VolumeOptions, openVolume opens the image and picks the
 * volume and its file system kind, and parseVolume runs a candidate search (advanced mode) and a
 * parse job whose tree the command then walks. Long operations run inside a StopOnInterrupt, so
 * the first Ctrl-C only sets that operation's stop flag. Commands return kExitOk, kExitFailed
 * (through failed) or kExitUsage (through usage).
 */
#include "Cli.h"

#include <signal.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "Json.h"
#include "TerminalProgress.h"
#include "app/DataFiles.h"
#include "app/WizardState.h"
#include "common/Messages.h"
#include "common/Text.h"
#include "common/Unicode.h"
#include "image/ImageExport.h"
#include "image/ImageProbe.h"
#include "raw/CarvedFiles.h"
#include "raw/myJpg.h"
#include "fs/EntryTexts.h"
#include "fs/FileSystems.h"
#include "scan/BodyFile.h"
#include "scan/RecycleBin.h"
#include "scan/SaveFiles.h"
#include "scan/SearchEntries.h"
#include "volume/Partition.h"

namespace qm::cli {
namespace {

// The parents the user named for a differencing image (--parent FILE, any
// order), for every command.
std::vector<std::string> chosenParents;

// What the image cannot give (a snapshot's missing parent), on stderr.
void warnAboutImage(const readWriteInterface& reader) {
  // On stderr, so stdout keeps only the command's results; the warning comes from the image reader
  // and is filtered like every other text from the image.
  if (!reader.info().warning.empty()) std::fprintf(stderr, "warning: %s\n", printableText(reader.info().warning).c_str());
}

// A GPT the standard scan did not read: the MBR beside it does not protect it.
void warnAboutTables(const Partition& scanner) {
  // Called after either scan in `volumes`, and only after a standard scan in openVolume.
  if (scanner.unprotectedGpt) std::fprintf(stderr, "warning: the disk also holds a GPT; --gpt lists its volumes\n");
}

// Also the source that commandUsage cuts one command's part from: each command line starts with
// two blanks and a lowercase name, continuation lines start with more blanks, and the notes after
// the list's blank line open with VOLUME, MODE OPTIONS, IMAGE or Exit status:. Changing that
// layout changes what `COMMAND --help` prints.
const char kUsage[] =
    "usage: quillmarsh-cli COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  info IMAGE [--json]                 show the image's header\n"
    "  export IMAGE [-o FOLDER|FILE]       write the virtual disk as a raw image\n"
    "  volumes IMAGE [--gpt] [--advanced [--no-skip] [--start-sector N] [--end-sector N]] [--json]\n"
    "                                      list the volumes: from the MBR (or with --gpt,\n"
    "                                      or when the MBR protects one, the GPT), or\n"
    "                                      --advanced by searching the disk for boot records\n"
    "  list IMAGE VOLUME [--mode standard|advanced|deep] [--candidate I] [--cluster K]\n"
    "       [--heap H] [--shift S] [--formatted] [--json|--csv|--bodyfile]\n"
    "                                      every file and folder of a volume, deleted ones too\n"
    "                                      (--bodyfile: as timeline tools read it, mactime -b);\n"
    "                                      advanced: the MFT or FAT of candidate I (see\n"
    "                                      `candidates`) with K sectors per cluster; exFAT\n"
    "                                      (advanced or deep): FAT candidate I, heap start\n"
    "                                      candidate H and clusters of 2^S sectors (default:\n"
    "                                      what the volume tells)\n"
    "  candidates IMAGE VOLUME [--max N] [--json]\n"
    "                                      structures found by searching the volume (MFT or\n"
    "                                      FAT copies, exFAT heap starts), for --mode advanced\n"
    "  save IMAGE VOLUME [MODE OPTIONS] -o FOLDER [PATH ...]\n"
    "                                      save files and folders, each folder under its own\n"
    "                                      name (default: all of ROOT, straight into FOLDER)\n"
    "  search IMAGE VOLUME [MODE OPTIONS] PATTERN\n"
    "                                      names matching a regular expression\n"
    "  carve IMAGE VOLUME [--signatures FILE ...] [--no-default] -o FOLDER [--json]\n"
    "                                      find files by their signatures (raw recovery):\n"
    "                                      each settings FILE, then the default\n"
    "                                      FileSetting.txt beside the program (where two\n"
    "                                      match one sector, the earlier wins); carved files\n"
    "                                      are saved below FOLDER, a folder per category\n"
    "  signatures add FILE --ext E --start HEX [--start-offset N] [--end HEX]\n"
    "       [--after N] [--size-offset N] [--size-width N] [--header-size N]\n"
    "       [--includes-header] [--skip N] [--approx N] [--category C]\n"
    "       [--options nested,lineend,lastend,paired,zipend]\n"
    "                                      append a record to a signature settings file\n"
    "                                      (HEX: bytes such as 0x89,0x50; 2A matches any)\n"
    "  signatures list FILE [--json]       the records of a settings file\n"
    "  --version                           the program's version\n"
    "\n"
    "VOLUME is --volume N (row N of `volumes`, with the same --gpt/--advanced\n"
    "options) or --custom START:END:FS (sectors and a file system, e.g. NTFS).\n"
    "MODE OPTIONS are those of `list`: --mode, with advanced --candidate,\n"
    "--cluster, --heap and --shift, and --formatted (FAT, exFAT: files from\n"
    "consecutive clusters).\n"
    "\n"
    "IMAGE is a VirtualBox VDI, a VHD (dynamic, differencing or fixed), a VMDK\n"
    "(sparse, stream-optimized or a descriptor with its extents) or a raw disk\n"
    "image. A differencing image (a snapshot) is read with its parents down to\n"
    "the base, found by the names and ids it records (VDI: among the images of\n"
    "its folder and the folder above); --parent FILE (as often as needed, any\n"
    "order) names parents that were moved: each serves the layer whose parent\n"
    "it is by id, else the first layer whose parent is not found.\n"
    "Exit status: 0 success, 1 the operation failed, 2 wrong usage.\n";

// One command's part of the usage: its lines under "commands:" and the
// notes after the list. Empty for a command that does not exist.
std::string commandUsage(const std::string& command) {
  // The key is a newline, two blanks, the name and a blank, so it matches only a command's first
  // line: "\n  info " finds the info line and not the word "info" elsewhere.
  const std::string all = kUsage;
  const std::string start = "\n  " + command + " ";
  const size_t at = all.find(start);
  if (at == std::string::npos) return std::string();
  // The block ends at the next command's line (two blanks and a letter) or
  // at the blank line after the list.
  size_t end = at + 1;
  // Each round moves end to the next newline and looks at the line after it. For `list`, the lines
  // that begin with seven blanks continue it (the third character after the newline is a blank); "
  // candidates ..." stops it because its third character is the lowercase c.
  while (true) {
    end = all.find('\n', end);
    if (end == std::string::npos || end + 1 >= all.size() || all[end + 1] == '\n') break;
    if (all.compare(end + 1, 2, "  ") == 0 && std::islower(static_cast<unsigned char>(all[end + 3]))) break;
    ++end;
  }
  // at + 3 skips the newline and the two blanks; the length end - at - 2 keeps the block's last
  // newline. For `info` the block is "info IMAGE [--json] ... show the image's header" with its
  // line end.
  const std::string block = all.substr(at + 3, end - at - 2);
  // The notes that apply to it: on VOLUME where it takes a VOLUME, on MODE
  // OPTIONS where it takes them (`list`, whose options they are, too), on
  // IMAGE where it reads an image; the exit statuses always.
  std::string text = "usage: quillmarsh-cli " + block, notes;
  auto endsBlank = [](const std::string& t) { return t.size() >= 2 && t.compare(t.size() - 2, 2, "\n\n") == 0; };
  bool applies = true;
  // Starts at the blank line that closes the command list and takes one line at a time with its
  // newline: the first round yields just "\n", the next "VOLUME is ...\n". applies carries over
  // from a note's opening line to its continuation lines, which open with none of the four
  // subjects.
  for (size_t from = all.find("\n\n", all.find("commands:")); from != std::string::npos && from + 1 < all.size();) {
    const size_t eol = all.find('\n', from + 1);
    const std::string line = all.substr(from + 1, eol == std::string::npos ? std::string::npos : eol - from);
    from = eol;
    auto opens = [&line](const char* subject) { return line.rfind(subject, 0) == 0; };
    auto takes = [&block](const char* term) { return block.find(term) != std::string::npos; };
    if (opens("VOLUME ")) applies = takes("VOLUME");
    else if (opens("MODE OPTIONS ")) applies = takes("MODE OPTIONS") || takes("[--mode");
    else if (opens("IMAGE ")) applies = takes("IMAGE");
    else if (opens("Exit status:")) applies = true;
    // A blank line is kept only after a kept note, and never twice in a row. So for `info`, which
    // takes no VOLUME or MODE OPTIONS, the notes start with the IMAGE paragraph, with no leading
    // blank, and end with the exit statuses.
    if (line != "\n" ? applies : !notes.empty() && !endsBlank(notes)) notes += line;
  }
  // A trailing kept blank line would leave the text ending in two newlines; popping one leaves a
  // single line end.
  if (endsBlank(notes)) notes.pop_back();
  if (!notes.empty()) text += "\n" + notes;
  return text;
}

// Prints the reason, when one is given, then the whole usage text, both on stderr. An empty
// problem, as runCli passes with no arguments, prints the usage alone.
int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "quillmarsh-cli: %s\n", printableText(problem).c_str());
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Reasons may quote the image (names, descriptor lines): printed through
// the same filter as every other text from an image.
int failed(const std::string& why) {
  std::fprintf(stderr, "quillmarsh-cli: %s\n", printableText(why).c_str());
  return kExitFailed;
}

// A header value the format does not have is shown as a dash in the text output; the JSON output
// writes null instead.
std::string optionalNumber(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

// The image selection page's "Size of HDD:" value.
std::string sizeOfHddText(uint64_t bytes) {
  // Whole mebibytes, rounded down: 10737418240 bytes gives "10240 MB", and 1.5 MiB gives "1 MB".
  return std::to_string(static_cast<uint64_t>(static_cast<double>(bytes) / (1024.0 * 1024.0))) + " MB";
}

// Prints the image's header fields, as text or as one JSON object. The first non-option argument
// is the image; a second one, or any option other than --json, is a usage error.
int info(const std::vector<std::string>& args) {
  std::string image;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") json = true;
    else if (!a.empty() && a[0] == '-') return usage("unknown option " + a);
    else if (image.empty()) image = a;
    else return usage("more than one image given");
  }
  if (image.empty()) return usage("info needs an IMAGE");

  std::string why;
  std::unique_ptr<readWriteInterface> reader = createReaderForFile(image, &why);
  if (!reader) return failed(why);
  // Set before openImage, so the parents named with --parent are known when the image and its
  // chain are opened.
  reader->chosenParents = chosenParents;
  if (!reader->openImage(image)) return failed(image + ": " + reader->lastError());
  const ImageInfo& i = reader->info();

  if (json) {
    JsonObject details;
    for (const auto& [caption, value] : i.details) {
      std::string key = caption;
      // A caption such as "Disk type:" becomes the key "Disk type"; a caption without the colon is
      // kept as it is.
      if (!key.empty() && key.back() == ':') key.pop_back();
      details.field(key, value);
    }
    JsonObject o;
    o.field("path", image).field("format", imageFormatName(i.format)).field("variant", i.variant);
    // Writes the value, or null where the format has none, so each key appears in every object
    // whatever the format.
    auto number = [&](const char* key, const std::optional<uint32_t>& v) {
      if (v) o.field(key, uint64_t{*v});
      else o.null(key);
    };
    number("fileFormatVersion", i.formatVersion);
    o.field("sizeOfHdd", sizeOfHddText(reader->diskSize()));
    number("sectorsPerTrack", i.sectorsPerTrack);
    number("heads", i.heads);
    number("cylinders", i.cylinders);
    o.field("diskSizeBytes", reader->diskSize()).field("diskSectors", reader->diskSectors());
    o.field("imageFileLength", reader->imageFileLength);
    o.raw("details", details.str());
    if (!i.chain.empty()) {
      // A snapshot's layers by file name, the base first.
      std::string chain = "[";
      // The comma goes before every name but the first: once the first name is in, chain holds
      // more than "[".
      for (const std::string& name : i.chain) chain += (chain.size() > 1 ? "," : "") + jsonString(name);
      o.raw("chain", chain + "]");
    }
    if (!i.warning.empty()) o.field("warning", i.warning);
    std::printf("%s\n", o.str().c_str());
    return kExitOk;
  }
  // Every text that comes from the image or its path goes through printableText before it reaches
  // the terminal.
  std::printf("Image: %s\n", printableText(image).c_str());
  std::printf("Format: %s (%s)\n", imageFormatName(i.format), printableText(i.variant).c_str());
  std::printf("File Format Version: %s\n", optionalNumber(i.formatVersion).c_str());
  std::printf("Size of HDD: %s\n", sizeOfHddText(reader->diskSize()).c_str());
  std::printf("Sector per track: %s\n", optionalNumber(i.sectorsPerTrack).c_str());
  std::printf("Head: %s\n", optionalNumber(i.heads).c_str());
  std::printf("Cylinder: %s\n", optionalNumber(i.cylinders).c_str());
  std::printf("Disk Size: %" PRIu64 " bytes\n", reader->diskSize());
  std::printf("Sectors: %" PRIu64 "\n", reader->diskSectors());
  // Header fields such as a descriptor's createType or CID are the image's
  // own bytes.
  for (const auto& [caption, value] : i.details)
    std::printf("%s %s\n", printableText(caption).c_str(), printableText(value).c_str());
  if (!i.warning.empty()) std::printf("Warning: %s\n", printableText(i.warning).c_str());
  return kExitOk;
}

// The flag of the StopOnInterrupt now living, or null; the signal handler copies it into a local
// before using it.
std::atomic<bool>* volatile interruptFlag = nullptr;

// The first Ctrl-C asks the running operation to stop; a second one ends
// the program at once.
void onInterrupt(int) {
  if (std::atomic<bool>* flag = interruptFlag) flag->store(true);
  // Restoring the default action makes the handler run once: the next Ctrl-C takes the default
  // action and ends the program.
  std::signal(SIGINT, SIG_DFL);
}

// Set by the message handler that runCli installs; `export` hands it to progress.finish after the
// job.
std::string lastMessage;  // the last message box text, already on stderr

// While it lives, Ctrl-C sets flag instead of ending the program.
class StopOnInterrupt {
 public:
  // The handler is installed with an empty mask and no flags; the action it replaces is kept in
  // previous for the destructor.
  explicit StopOnInterrupt(std::atomic<bool>& flag) {
    interruptFlag = &flag;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous);
  }
  // Puts back the earlier SIGINT action before dropping the pointer, since the flag belongs to the
  // operation and may go away after this object does.
  ~StopOnInterrupt() {
    sigaction(SIGINT, &previous, nullptr);
    interruptFlag = nullptr;
  }
  // Not copyable: a copy's destructor would restore the SIGINT action and clear the flag a second
  // time.
  StopOnInterrupt(const StopOnInterrupt&) = delete;
  StopOnInterrupt& operator=(const StopOnInterrupt&) = delete;

 private:
  struct sigaction previous {};
};

// Writes the image's virtual disk as a raw image through an ImageExport job driven by a
// WizardState. -o names a folder, in which exportTargetPath picks the file, or a new file; with no
// -o the current folder is used.
int exportImage(const std::vector<std::string>& args) {
  std::string image, output;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "-o" || a == "--output") {
      if (k + 1 >= args.size()) return usage(a + " needs a FOLDER or FILE");
      output = args[++k];
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else if (image.empty()) {
      image = a;
    } else {
      return usage("more than one image given");
    }
  }
  if (image.empty()) return usage("export needs an IMAGE");

  std::error_code ec;
  // An absolute path where one can be made; on error the path stays as typed.
  std::string imagePath = std::filesystem::absolute(image, ec).string();
  if (ec) imagePath = image;
  std::string target;
  if (output.empty()) output = ".";
  // symlink_status makes an existing link count as existing even when its target is gone, so the
  // command refuses it rather than writing through it.
  if (std::filesystem::is_directory(output, ec)) {
    target = exportTargetPath(output, imagePath);
  } else if (std::filesystem::exists(std::filesystem::symlink_status(output, ec))) {
    return failed("'" + output + "' exists already; name a new file or a folder");
  } else {
    target = output;
  }

  WizardState state;
  state.initInstance();
  state.imageChosen = kImageSelectionTemplateId;
  TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
  ImageExport job(state, progress);
  // The parents chosen reach every reader the export installs.
  state.chosenParents = chosenParents;
  job.imagePath = imagePath;
  {
    // What the chain could not give is said before the export starts.
    std::string why;
    // A reader opened only for its warning and dropped at the end of the block, before the job
    // runs; if it cannot be opened, nothing is said here.
    if (auto reader = openImageFile(imagePath, &why, chosenParents)) warnAboutImage(*reader);
  }
  job.exportPath = target;

  ExportOutcome outcome;
  {
    // The handler lives only while the job runs, so a Ctrl-C during the summary below ends the
    // program as usual.
    StopOnInterrupt stop(job.stopExport);
    outcome = job.run();
  }
  // lastMessage, set by the message handler while the job ran, is handed to finish once the
  // handler is gone.
  progress.finish(lastMessage);

  // Saved prints the written path on stdout; a stop or a read error keeps the partial file and
  // says how many bytes it holds; any other outcome ends with status 1 and no text from here.
  switch (outcome) {
    case ExportOutcome::Saved:
      std::printf("%s\n", target.c_str());
      return kExitOk;
    case ExportOutcome::Stopped:
      return failed("stopped; '" + target + "' holds the first " + std::to_string(job.bytesDone()) +
                    " of " + std::to_string(job.bytesTotal()) + " bytes");
    case ExportOutcome::ReadError:
      return failed("reading the image failed after " + std::to_string(job.bytesDone()) + " bytes (" +
                    job.failureDetail + "); '" + target + "' is incomplete");
    default:
      return kExitFailed;
  }
}

// Decimal digits only, at most 19 of them: 9999999999999999999 is below 2^64, so stoull can
// neither overflow nor throw. A sign, a blank or a hex prefix is refused.
bool parseSector(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoull(text);
  return true;
}

// Lists the disk's volumes, either from a partition table (the MBR, or the GPT with --gpt) or,
// with --advanced, from boot records found by searching the disk, optionally only between two
// sectors.
int volumesCommand(const std::vector<std::string>& args) {
  std::string image;
  bool json = false, gpt = false, advanced = false, noSkip = false;
  uint64_t startSector = 0, endSector = 0;
  bool rangeGiven = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--json") json = true;
    else if (a == "--gpt") gpt = true;
    else if (a == "--advanced") advanced = true;
    else if (a == "--no-skip") noSkip = true;
    else if (a == "--start-sector" || a == "--end-sector") {
      uint64_t* value = a == "--start-sector" ? &startSector : &endSector;
      // An end sector of 0 is refused because the range check below reads 0 as "no end given".
      if (k + 1 >= args.size() || !parseSector(args[k + 1], value) || (value == &endSector && *value == 0))
        return usage(a + " needs a sector number" + (value == &endSector ? " greater than 0" : ""));
      rangeGiven = true;
      ++k;
    } else if (!a.empty() && a[0] == '-') return usage("unknown option " + a);
    else if (image.empty()) image = a;
    else return usage("more than one image given");
  }
  if (image.empty()) return usage("volumes needs an IMAGE");
  // All these checks come before the image is opened; their order decides which message a mix of
  // options gets.
  if ((noSkip || rangeGiven) && !advanced) return usage("--no-skip, --start-sector and --end-sector go with --advanced");
  if (gpt && advanced) return usage("--gpt reads the partition table; --advanced searches the disk instead");
  // --start-sector 200 with --end-sector 100 is an empty range and is refused; a start with no end
  // is allowed.
  if (rangeGiven && endSector != 0 && startSector > endSector) return usage("--start-sector lies after --end-sector");

  std::string why;
  std::unique_ptr<readWriteInterface> reader = openImageFile(image, &why, chosenParents);
  if (!reader) return failed(image + ": " + why);
  warnAboutImage(*reader);

  // With --json each volume is printed as it is found, so that a long search
  // that is stopped still leaves its finds on stdout.
  struct JsonRows final : VolumeObserver {
    size_t row = 0;
    void volumeFound(const VolumeEntry& v) override {
      JsonObject o;
      o.field("fileSystem", v.fileSystem).field("displayName", v.displayName);
      o.field("volumeNumber", std::to_string(row++)).field("sizeMbText", v.sizeMbText);
      o.field("startSector", v.startSector);
      std::printf("%s\n", o.str().c_str());
      std::fflush(stdout);
    }
    void filterEntriesEnabled(bool) override {}
  } jsonRows;
  TerminalProgress progress(advanced && ::isatty(STDERR_FILENO) == 1, true);
  // The observer is passed only for --json; the text table is printed from scanner.volumes after
  // the scan.
  Partition scanner(progress, json ? &jsonRows : nullptr);
  scanner.gptMode = gpt;
  if (advanced) {
    scanner.skipVolumeSize = !noSkip;
    scanner.customStartSector = startSector;
    scanner.customEndSector = endSector;
    // Only the advanced scan can be stopped with Ctrl-C; the standard one just reads the table.
    StopOnInterrupt stop(scanner.stopRequested);
    scanner.advancedScan(*reader);
  } else {
    scanner.standardScan(*reader);
  }
  progress.finish();
  warnAboutTables(scanner);
  // An empty list is not an end: the disk can still be searched.
  if (scanner.volumes.empty() && !scanner.stopRequested)
    std::fprintf(stderr, advanced ? "no volume was found on the disk: --custom START:END:FS reads one by hand\n"
                                  : "no volume is in the partition table: --advanced searches the disk for boot "
                                    "records, --custom START:END:FS reads one by hand\n");

  // A stopped search exits with status 1, but only after its finds are printed: the JSON rows are
  // already out, and the table is printed before result runs.
  const bool stopped = scanner.stopRequested;
  auto result = [&] {
    if (!stopped) return kExitOk;
    return failed("stopped at sector " + std::to_string(scanner.nextSector) + "; the volumes found before are listed");
  };
  if (json) return result();
  // The rows of the volume list, numbered as the list numbers them. Names
  // come from the image: control characters are not passed to the terminal.
  std::vector<VolumeEntry> rows = scanner.volumes;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].volumeNumber = std::to_string(i);
    rows[i].fileSystem = printableText(rows[i].fileSystem);
  }
  const char* headers[] = {"Volume", "File System", "Volume Size", "Start Sector"};
  std::vector<std::array<std::string, 4>> table;
  table.push_back({headers[0], headers[1], headers[2], headers[3]});
  for (const VolumeEntry& v : rows)
    table.push_back({v.volumeNumber, v.fileSystem, v.sizeMbText, std::to_string(v.startSector)});
  // Columns padded by characters, not bytes: names may be UTF-8.
  auto length = [](const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is 0xC3 0xA9 and
    // counts as 1.
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  // Only the first three columns are padded; Start Sector comes last and needs none. Each cell
  // gets its column's width minus its own length, plus two blanks: in a column 5 characters wide,
  // a 3-character cell is followed by 4 blanks.
  size_t width[3] = {0, 0, 0};
  for (const auto& row : table)
    for (size_t c = 0; c < 3; ++c) width[c] = std::max(width[c], length(row[c]));
  for (const auto& row : table) {
    std::string line;
    for (size_t c = 0; c < 3; ++c) line += row[c] + std::string(width[c] - length(row[c]) + 2, ' ');
    std::printf("%s%s\n", line.c_str(), row[3].c_str());
  }
  return result();
}

// A volume chosen on the command line: --volume N with the options of
// `volumes`, or --custom START:END:FS.
struct VolumeOptions {
  // Only `list` requires these output flags to exclude each other; the other commands read just
  // the flags they use.
  bool gpt = false, advanced = false, noSkip = false, json = false, csv = false, bodyfile = false;
  uint64_t startSector = 0, endSector = 0;
  // -1 while --volume was not given; parseVolumeOptions requires exactly one of row and custom.
  long row = -1;
  int mode = 1;  // 1 standard, 2 advanced, 3 deep
  long candidate = 0;
  long clusterSectors = 0;  // 0: what the volume says
  long heap = 0;            // exFAT: the heap start candidate
  long shift = -1;          // exFAT: the cluster shift; -1: what the volume says
  // How many candidates of each kind the search gathers; parseVolume raises it so the candidate
  // and heap asked for can be reached.
  long maxCandidates = 3;
  // Keeps the last of those options given, for the message when the mode does not allow them;
  // --max is not recorded, since `candidates` takes it in any mode.
  std::string advancedOnly;  // --candidate, --cluster, --heap or --shift, when given
  bool formatted = false;  // FAT: the drive was formatted; files from consecutive clusters
  std::string custom;
  std::string output;
  std::vector<std::string> positional;
};

// Returns -1 when the arguments are good, else the usage exit status with the reason printed.
// `list`, `candidates`, `save`, `search` and `carve` all parse through here, so each accepts every
// option listed below and ignores those it does not use.
int parseVolumeOptions(const std::vector<std::string>& args, VolumeOptions* o) {
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    // Takes the next argument as the option's value and moves k past it; false when the option is
    // the last argument.
    auto value = [&](std::string* out) {
      if (k + 1 >= args.size()) return false;
      *out = args[++k];
      return true;
    };
    std::string v;
    if (a == "--json") o->json = true;
    else if (a == "--csv") o->csv = true;
    else if (a == "--bodyfile") o->bodyfile = true;
    else if (a == "--formatted") o->formatted = true;
    else if (a == "--gpt") o->gpt = true;
    else if (a == "--advanced") o->advanced = true;
    else if (a == "--no-skip") o->noSkip = true;
    else if (a == "--start-sector" || a == "--end-sector") {
      if (!value(&v) || !parseSector(v, a == "--start-sector" ? &o->startSector : &o->endSector))
        return usage(a + " needs a sector number");
    } else if (a == "--volume") {
      // At most nine digits, so stol cannot overflow even where long is 32 bits: 999999999 is
      // below 2^31.
      if (!value(&v) || v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return usage("--volume needs a row number");
      o->row = std::stol(v);
    } else if (a == "--mode") {
      if (!value(&v) || (v != "standard" && v != "advanced" && v != "deep"))
        return usage("--mode is standard, advanced or deep");
      o->mode = v == "deep" ? 3 : v == "advanced" ? 2 : 1;
    } else if (a == "--candidate" || a == "--cluster" || a == "--max" || a == "--heap" || a == "--shift") {
      // At most six digits (999999), so each value fits in long and in the later casts to int.
      if (!value(&v) || v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
        return usage(a + " needs a number");
      (a == "--candidate" ? o->candidate
       : a == "--cluster" ? o->clusterSectors
       : a == "--heap"    ? o->heap
       : a == "--shift"   ? o->shift
                          : o->maxCandidates) = std::stol(v);
      if (a != "--max") o->advancedOnly = a;
    } else if (a == "--custom") {
      if (!value(&o->custom)) return usage("--custom needs START:END:FS");
    } else if (a == "-o" || a == "--output") {
      if (!value(&o->output)) return usage(a + " needs a FOLDER");
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      o->positional.push_back(a);
    }
  }
  // True when both are missing or both are given, and either case is an error.
  if ((o->row < 0) == o->custom.empty()) return usage("give either --volume N or --custom START:END:FS");
  // exFAT's deep road starts from found structures too; whether the
  // volume's file system has it is known once the volume is.
  if (!o->advancedOnly.empty() && o->mode == 1) return usage(o->advancedOnly + " goes with --mode advanced");
  // shift stays -1 unless given; 0 to 16 means clusters of 1 to 65536 sectors.
  if (o->shift > 16) return usage("--shift is from 0 to 16");
  // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 8 & 7 is 0, while
  // 12 & 11 is 8 and is refused.
  if (o->clusterSectors != 0 && (o->clusterSectors > 256 || (o->clusterSectors & (o->clusterSectors - 1)) != 0))
    return usage("--cluster is a power of two from 1 to 256");
  // -1 means go on; callers return any value of 0 or more as the exit status.
  return -1;
}

// A parsed volume and what it was parsed from.
struct ParsedVolume {
  // Members are destroyed in reverse order, so job and search go before the reader they were made
  // from.
  std::unique_ptr<readWriteInterface> reader;
  VolumeEntry volume;
  const FileSystemKind* kind = nullptr;
  int mode = 1;
  std::unique_ptr<CandidateSearch> search;
  std::unique_ptr<VolumeJob> job;
  // Points into job's tree, so it is valid only while job lives; it stays null until parseVolume
  // succeeds.
  RecoveredTree* tree = nullptr;
};

// Whether the volume, as long as its table, its boot sector or the user
// says, runs past the end of the disk the image holds.
bool runsPastDisk(const VolumeEntry& v, const readWriteInterface& reader) {
  // Tests both the sector count and the size in MB against the room left after the start; 2048
  // sectors of 512 bytes make one MB. Example: a disk of 1,000,000 sectors and a start at 2048
  // leave 997,952 sectors, 487 whole MB, so a volume of 500 MB runs past.
  const uint64_t disk = reader.diskSectors();
  if (v.startSector >= disk) return true;
  const uint64_t room = disk - v.startSector;
  return v.sectorCount > room || v.sizeMb() > room / 2048;
}

// Opens the image and the chosen volume and finds its file system, without
// parsing. Returns -1 when it is ready, else an exit status.
int openVolume(const std::string& image, const VolumeOptions& o, ParsedVolume* p, bool anyFileSystem = false) {
  std::string why;
  p->reader = openImageFile(image, &why, chosenParents);
  if (!p->reader) return failed(image + ": " + why);
  warnAboutImage(*p->reader);
  // "2048:206847:NTFS" gives start 2048 and end 206847, both included: 204800 sectors and a size
  // text of "100" MB. The file system is whatever follows the second colon and is looked up below.
  if (!o.custom.empty()) {
    // Without a first colon, the second search starts at npos and fails too, so one test below
    // covers both.
    const size_t c1 = o.custom.find(':'), c2 = o.custom.find(':', c1 == std::string::npos ? c1 : c1 + 1);
    uint64_t start = 0, end = 0;
    if (c1 == std::string::npos || c2 == std::string::npos || !parseSector(o.custom.substr(0, c1), &start) ||
        !parseSector(o.custom.substr(c1 + 1, c2 - c1 - 1), &end) || end < start)
      return usage("--custom needs START:END:FS with START <= END");
    p->volume.fileSystem = o.custom.substr(c2 + 1);
    p->volume.startSector = start;
    p->volume.sizeMbText = std::to_string((end - start + 1) / 2048);
    p->volume.sectorCount = end - start + 1;
  } else {
    // A quiet scan with no progress and no observer; with the same options as `volumes` it gives
    // the same rows, so N is the row `volumes` printed.
    NullProgressSink quiet;
    Partition scanner(quiet);
    scanner.gptMode = o.gpt;
    if (o.advanced) {
      scanner.skipVolumeSize = !o.noSkip;
      scanner.customStartSector = o.startSector;
      scanner.customEndSector = o.endSector;
      scanner.advancedScan(*p->reader);
    } else {
      scanner.standardScan(*p->reader);
      warnAboutTables(scanner);
    }
    // row is 0 or more here, since parseVolumeOptions requires --volume when --custom is missing.
    if (o.row >= static_cast<long>(scanner.volumes.size()))
      return failed("there is no volume " + std::to_string(o.row) + " (" + std::to_string(scanner.volumes.size()) +
                    " found)");
    p->volume = scanner.volumes[static_cast<size_t>(o.row)];
  }
  p->kind = fileSystemOf(p->volume.fileSystem);
  // `carve` reads raw sectors and needs no file system, so it stops here with kind possibly null.
  if (anyFileSystem) return -1;
  if (!p->kind) return failed("not a valid drive.");
  // A file system whose deep road starts from found structures takes
  // --mode deep for its advanced search and parse.
  p->mode = o.mode == 3 && p->kind->deepIsAdvanced ? 2 : o.mode;
  // Checked again with the final mode: parseVolumeOptions refused these options only with --mode
  // standard, and a deep mode that does not turn into advanced arrives here as 3.
  if (!o.advancedOnly.empty() && p->mode != 2) return usage(o.advancedOnly + " goes with --mode advanced");
  // Any sign of a heap or shift choice counts, including a value given before another option
  // replaced advancedOnly, as in --heap 1 --candidate 2.
  const bool heapChoices = (o.advancedOnly == "--heap" || o.advancedOnly == "--shift" || o.heap != 0 || o.shift >= 0);
  if (heapChoices && p->mode == 2) {
    // A search object made only to ask whether the file system has heap starts; it is never run.
    std::unique_ptr<CandidateSearch> probe = p->kind->makeSearch ? p->kind->makeSearch(*p->reader, p->volume, false)
                                                                  : nullptr;
    if (!probe || !probe->hasHeaps()) return usage("--heap and --shift go with exFAT volumes");
  }
  return -1;
}

// Runs the advanced search of the volume for limit candidates of each kind.
// Returns -1 when it ran, else an exit status.
int searchCandidates(const VolumeOptions& o, ParsedVolume* p, int limit, TerminalProgress& progress) {
  // A file system with no advanced search gives its modesText as the reason, or the generic
  // message when that is empty.
  if (!p->kind->makeSearch) return failed(p->kind->modesText.empty() ? "not a valid drive." : p->kind->modesText);
  p->search = p->kind->makeSearch(*p->reader, p->volume, o.formatted);
  bool ok = false;
  {
    StopOnInterrupt stop(p->search->stopFlag());
    ok = p->search->run(progress, limit);
  }
  progress.finish();
  if (!ok) return failed(p->search->failure());
  return -1;
}

// Opens the volume, runs the chosen mode's parse and leaves its tree in p->tree; returns -1 on
// success, else an exit status with the reason printed. Mode 2 first searches for candidates and
// builds the job from the one chosen; modes 1 and 3 get their job from the file system kind.
int parseVolume(const std::string& image, const VolumeOptions& o, ParsedVolume* p) {
  if (int rc = openVolume(image, o, p); rc >= 0) return rc;
  // The mode here is the one openVolume settled, with deep already turned into advanced where the
  // kind asks for that.
  if (!p->kind->hasMode(p->mode)) return failed(p->kind->modesText.empty() ? "not a valid drive." : p->kind->modesText);
  TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
  // What the parse's reads meet (an image that ends early) is told apart
  // from what the volume's own structures say.
  p->reader->clearError();
  if (p->mode == 2) {
    // The candidates first, as the advanced options page searches them.
    const int limit = static_cast<int>(std::max({o.candidate + 1, o.heap + 1, o.maxCandidates}));
    if (int rc = searchCandidates(o, p, limit, progress); rc >= 0) return rc;
    const CandidateList found = p->search->result();
    // A stopped search goes on with what it found, and the checks below then do not fail on a
    // missing number.
    const bool stopped = p->search->stopFlag();
    // Without any candidate a parse goes on only where it can (FAT: files
    // from consecutive clusters); a candidate asked for by number must exist.
    const size_t n = found.candidates.size();
    // Fails when the candidate number is out of range, unless the search was stopped, or nothing
    // was found while candidate 0 was asked for and this file system can parse without a
    // candidate.
    if (static_cast<size_t>(o.candidate) >= n && !stopped && !(n == 0 && o.candidate == 0 && p->search->goesOnWithout())) {
      if (n == 0 && !p->search->goesOnWithout())
        return failed(found.noneFound + (p->kind->deep && !p->kind->deepIsAdvanced ? "; try --mode deep" : ""));
      return failed("there is no candidate " + std::to_string(o.candidate) + " (" + std::to_string(n) +
                    " found; see `candidates`)");
    }
    // The same check for heap starts, made only for file systems that have them.
    if (p->search->hasHeaps() && static_cast<size_t>(o.heap) >= found.heaps.size() && !stopped)
      return failed(found.heaps.empty() ? found.noneFound
                                        : "there is no heap start " + std::to_string(o.heap) + " (" +
                                              std::to_string(found.heaps.size()) + " found; see `candidates`)");
    AdvancedChoice choice;
    choice.candidate = static_cast<int>(o.candidate);
    choice.heap = static_cast<int>(o.heap);
    // With heap starts the cluster is a shift (--shift), otherwise a count of sectors (--cluster);
    // clusterChosen false leaves the volume's own value. A shift of -1 becomes 0 with
    // clusterChosen false.
    if (p->search->hasHeaps()) {
      choice.clusterChosen = o.shift >= 0;
      choice.cluster = static_cast<uint32_t>(std::max(0L, o.shift));
    } else {
      choice.clusterChosen = o.clusterSectors != 0;
      choice.cluster = static_cast<uint32_t>(o.clusterSectors);
    }
    p->job = p->search->makeJob(choice);
  } else {
    // Modes 1 and 3 need no search: the kind makes the job from the volume alone.
    p->job = p->kind->makeJob(*p->reader, p->volume, p->mode, o.formatted);
  }
  bool ok = false;
  {
    StopOnInterrupt stop(p->job->stopFlag());
    ok = p->job->run(progress);
  }
  progress.finish();
  // Why the image could not give what the parse read, when it could not:
  // a read that failed, or a volume that runs past the image's end.
  std::string readFailure = p->reader->lastError();
  if (readFailure.empty() && runsPastDisk(p->volume, *p->reader))
    readFailure = "the volume runs past the end of the image, which holds " +
                  std::to_string(p->reader->diskSectors()) + " sectors";
  if (!ok) {
    std::string why = p->job->failure();
    // The read failure is added unless the job's text already quotes it, so it is not said twice.
    if (!readFailure.empty() && why.find(readFailure) == std::string::npos) why += " (" + readFailure + ")";
    // Compared with the job's own text, not with why, which may carry the read failure.
    if (p->job->failure() == "no MFT found on the volume") return failed(why + "; try --mode advanced or --mode deep");
    // A damaged volume may still be read from what the searches find.
    if (p->mode == 1 && p->kind->advanced)
      return failed(why + (p->kind->deepIsAdvanced ? "; try --mode deep" : "; try --mode advanced"));
    return failed(why);
  }
  p->tree = &p->job->tree();
  // An empty volume that could not be read in full is not passed off as an
  // empty one.
  if (!readFailure.empty() && (p->tree->root() < 0 || p->tree->children(p->tree->root()).empty()))
    return failed("nothing found on the volume: " + readFailure);
  // What the advanced parse read with, when it says.
  if (p->mode == 2 && !p->job->finishText().empty())
    std::fprintf(stderr, "%s\n", printableText(p->job->finishText()).c_str());
  // Warnings go to stderr and do not change the exit status.
  const std::string warning = p->job->warning();
  if (!warning.empty()) std::fprintf(stderr, "warning: %s\n", printableText(warning).c_str());
  // Files in the recycle bin go by their former names, as in the wizard.
  if (auto layout = p->job->recycleLayout()) restoreRecycleBinNames(*p->tree, *layout, p->job->trimsNames());
  return -1;
}

// Text from the image for a terminal or a tab-separated line.
std::string printable(const std::string& text) { return printableText(text); }

// Runs only the candidate search, with no parse, and lists what it found: candidates first, then
// heap starts, each list numbered from 0 as --candidate and --heap take them.
int candidatesCommand(const std::vector<std::string>& args) {
  VolumeOptions o;
  if (int rc = parseVolumeOptions(args, &o); rc >= 0) return rc;
  if (o.positional.size() != 1) return usage("candidates needs one IMAGE");
  ParsedVolume p;
  if (int rc = openVolume(o.positional[0], o, &p); rc >= 0) return rc;
  TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
  // The search stops at --max of each kind (3 unless given), unlike parseVolume, which raises the
  // limit to reach the numbers asked for.
  if (int rc = searchCandidates(o, &p, static_cast<int>(o.maxCandidates), progress); rc >= 0) return rc;
  const CandidateList found = p.search->result();
  for (const std::vector<Candidate>* list : {&found.candidates, &found.heaps}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const Candidate& c = (*list)[i];
      if (o.json) {
        JsonObject j;
        // The key says which list the row belongs to, and its value is the number to give
        // --candidate or --heap.
        j.field(list == &found.heaps ? "heap" : "candidate", static_cast<uint64_t>(i)).field("label", c.label);
        j.field("offset", c.offset);
        for (const auto& [key, value] : c.numbers) j.field(key, value);
        std::printf("%s\n", j.str().c_str());
      } else {
        std::printf("%s\toffset %" PRIu64 "%s%s\n", c.label.c_str(), c.offset, c.detail.empty() ? "" : "\t",
                    c.detail.c_str());
      }
    }
  }
  if (!o.json) {
    // The cluster choices in the order the wizard offers them.
    std::string line = p.search->hasHeaps() ? "Sector Per Cluster Shift :" : "Sector Per Cluster :";
    for (uint32_t c : found.clusterChoices) line += " " + std::to_string(c);
    std::printf("%s%s\n", line.c_str(), found.clusterNote.c_str());
  }
  // exFAT goes on without a FAT (contiguous files) but not without a heap.
  if (p.search->hasHeaps() ? found.heaps.empty() : found.candidates.empty()) return failed(found.noneFound);
  return kExitOk;
}

// Prints every entry of the parsed volume once, in the order walkEntries gives, as tab-separated
// text (the default), JSON lines, CSV or body file lines.
int listCommand(const std::vector<std::string>& args) {
  VolumeOptions o;
  if (int rc = parseVolumeOptions(args, &o); rc >= 0) return rc;
  if (o.positional.size() != 1) return usage("list needs one IMAGE");
  // Each flag counts as 1, so two or more formats is a usage error.
  if (int{o.json} + int{o.csv} + int{o.bodyfile} > 1) return usage("list takes one of --json, --csv and --bodyfile");
  ParsedVolume p;
  if (int rc = parseVolume(o.positional[0], o, &p); rc >= 0) return rc;
  RecoveredTree& tree = *p.tree;
  // One line per entry, many thousands of them: written through a large
  // buffer (set before anything is written to stdout), each line put
  // together once.
  static char outBuffer[1 << 20];
  // setvbuf has to come before any other use of the stream, which is why it precedes the CSV
  // header; on a terminal the default buffering stays.
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
  std::string line;
  std::string cleanFolder;  // a folder path in which printableText replaces nothing
  bool haveCleanFolder = false;
  // CSV (RFC 4180) for spreadsheets: a header row, every field quoted.
  auto quote = [](const std::string& text) {
    // Quotes are doubled: a name a"b becomes "a""b".
    std::string q = "\"";
    for (char c : printable(text)) {
      if (c == '"') q += '"';
      q += c;
    }
    return q + "\"";
  };
  if (o.csv)
    std::fputs("\"path\",\"kind\",\"deleted\",\"orphan\",\"size\",\"created (UTC)\",\"accessed (UTC)\","
               "\"modified (UTC)\",\"changed (UTC)\",\"attributes\",\"inode\",\"mode\"\r\n",
               stdout);
  walkEntries(tree, [&](const SearchHit& h) {
    if (o.bodyfile) {
      // Body file lines are complete as bodyFileLine makes them; none of the fields below are
      // computed for them.
      line = bodyFileLine(tree, h);
      std::fwrite(line.data(), 1, line.size(), stdout);
      return;
    }
    const bool folder = tree.isFolder(h.index);
    // Folders get size 0 without asking the tree.
    const uint64_t size = folder ? 0 : tree.size(h.index);
    if (!o.json && !o.csv) {
      line.clear();
      // The entries of a folder come one after another: its path is looked
      // at once, then each name. The "/" between them changes nothing of
      // what entryNameText shows on either side.
      const std::string_view path(h.path);
      const size_t slash = path.rfind('/');
      // For "ROOT/Docs/a.txt" the folder is "ROOT/Docs" and the name "a.txt". When the folder
      // equals the last one that needed no replacing and the name needs none either, the path is
      // copied as it is, and entryNameText is skipped for the whole path.
      if (haveCleanFolder && slash != std::string_view::npos && path.substr(0, slash) == cleanFolder &&
          printableAsIs(path.substr(slash + 1))) {
        line += path;
      } else {
        line += entryNameText(h.path);
        // The cache is refreshed from each path that went through entryNameText; a path with no
        // slash empties it.
        haveCleanFolder = slash != std::string_view::npos && printableAsIs(path.substr(0, slash));
        if (haveCleanFolder) cleanFolder.assign(path.substr(0, slash));
      }
      line += folder ? "\tfolder\t" : "\tfile\t";
      line += tree.isDeleted(h.index) ? "deleted\t" : "-\t";
      line += tree.isOrphan(h.index) ? "orphan\t" : "-\t";
      char number[24];
      // to_chars writes the digits with no terminator; 24 bytes hold the 20 digits of the largest
      // uint64_t.
      line.append(number, std::to_chars(number, number + sizeof number, size).ptr);
      line += '\t';
      // Folders leave the size text column empty; appendDetailTexts then adds the entry's details
      // to the same line.
      if (!folder) line += entrySizeText(size);
      tree.appendDetailTexts(h.index, &line);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      return;
    }
    std::vector<std::string> d = tree.detailTexts(h.index);
    // detailTexts may give fewer than four texts, or none; resizing to four lets d[0] to d[3] be
    // read, empty where missing.
    d.resize(4);
    if (o.csv) {
      // Times as spreadsheets read them, in UTC; the attribute letters as
      // the list shows them; the entry's number and mode as in a body file.
      const EntryFacts f = tree.entryFacts(h.index);
      line.clear();
      line += quote(entryNameText(h.path)) + "," + quote(folder ? "folder" : "file") + ",";
      line += quote(tree.isDeleted(h.index) ? "deleted" : "-") + "," + quote(tree.isOrphan(h.index) ? "orphan" : "-");
      line += "," + quote(std::to_string(size));
      // Four columns, in the header's order: created, accessed, modified, changed.
      for (const HostTime* t : {&f.created, &f.accessed, &f.modified, &f.changed}) line += "," + quote(utcTimeText(*t));
      line += "," + quote(d[3]) + "," + quote(f.address) + "," + quote(bodyFileModeText(f.type, f.mode));
      line += "\r\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      return;
    }
    if (o.json) {
      JsonObject j;
      j.field("path", h.path).field("name", tree.name(h.index)).field("folder", folder);
      j.field("deleted", tree.isDeleted(h.index)).field("orphan", tree.isOrphan(h.index)).field("size", size);
      j.field("sizeText", folder ? std::string() : entrySizeText(size));
      j.field("created", d[0]).field("accessed", d[1]).field("modified", d[2]).field("attributes", d[3]);
      // The same times in ISO 8601 (UTC), and the change time; null where
      // the file system keeps none.
      const EntryFacts f = tree.entryFacts(h.index);
      const std::pair<const char*, const HostTime*> times[] = {
          {"created_utc", &f.created}, {"accessed_utc", &f.accessed}, {"modified_utc", &f.modified},
          {"changed_utc", &f.changed}};
      for (const auto& [key, t] : times) {
        const std::string text = isoUtcTimeText(*t);
        // null rather than an empty string where isoUtcTimeText gives nothing.
        if (text.empty()) j.null(key);
        else j.field(key, text);
      }
      std::printf("%s\n", j.str().c_str());
    }
  });
  // Pushes out what the large buffer still holds before the exit status is returned.
  std::fflush(stdout);
  return kExitOk;
}

// The entry at a path such as "ROOT/Documents/a.txt" (or without "ROOT").
int64_t entryAt(RecoveredTree& tree, std::string path) {
  // A leading "ROOT" is dropped, so "ROOT/Docs", "/Docs" and "Docs" name the same entry, and
  // "ROOT" or an empty path gives the root.
  if (path.rfind("ROOT", 0) == 0) path = path.substr(4);
  int64_t at = tree.root();
  size_t pos = 0;
  // Walks one component at a time from the root, skipping repeated slashes. A component no child
  // matches sets at to -1, which ends the loop and is returned.
  while (at >= 0 && pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string part = path.substr(pos, end - pos);
    int64_t next = -1;
    for (int64_t c : tree.children(at))
      if (pathComponent(tree.name(c)) == part) next = c;
    at = next;
    pos = end;
  }
  return at;
}

// Saves the chosen entries below -o. Every PATH is resolved first, so an unknown one fails the
// command before anything is written.
int saveCommand(const std::vector<std::string>& args) {
  VolumeOptions o;
  if (int rc = parseVolumeOptions(args, &o); rc >= 0) return rc;
  if (o.positional.empty()) return usage("save needs an IMAGE");
  if (o.output.empty()) return usage("save needs -o FOLDER");
  ParsedVolume p;
  if (int rc = parseVolume(o.positional[0], o, &p); rc >= 0) return rc;
  std::error_code ec;
  std::filesystem::create_directories(o.output, ec);
  TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
  SaveFiles save(*p.tree, progress);
  std::vector<std::string> paths(o.positional.begin() + 1, o.positional.end());
  if (paths.empty()) paths.push_back("ROOT");
  // Each folder under its own name, each file by its name; ROOT as the
  // volume's contents.
  std::vector<int64_t> chosen;
  for (const std::string& path : paths) {
    const int64_t at = entryAt(*p.tree, path);
    if (at < 0) return failed("no entry '" + path + "' on the volume");
    chosen.push_back(at);
  }
  StopOnInterrupt stop(save.stopPressed);
  // planChosen turns the chosen entries into the save plan; the handler stays in place until the
  // function returns, through the summary too.
  const SaveResult total = save.save(planChosen(*p.tree, chosen), o.output);
  progress.finish();
  // Which files could not be written (the first hundred of each save), and
  // why where that is known.
  std::map<std::string, std::string> why(total.failedWhy.begin(), total.failedWhy.end());
  for (const std::string& path : total.failedPaths) {
    const auto it = why.find(path);
    std::fprintf(stderr, "not saved: %s%s\n", printable(path).c_str(),
                 it == why.end() ? "" : (" (" + it->second + ")").c_str());
  }
  // Only the first failures are listed by path; the rest are counted here as the difference.
  if (total.failed > total.failedPaths.size())
    std::fprintf(stderr, "not saved: %" PRIu64 " more files\n", total.failed - total.failedPaths.size());
  // Names the host cannot hold as stored, and what they were saved as.
  for (const auto& [stored, path] : total.renamedPaths)
    std::fprintf(stderr, "name changed: \"%s\" saved as %s\n", printable(stored).c_str(), printable(path).c_str());
  std::printf("%" PRIu64 " files saved, %" PRIu64 " failed\n", total.saved, total.failed);
  // A stop fails the command even if everything written so far was saved; otherwise any failed
  // file gives status 1.
  if (total.stopped) return failed("stopped");
  return total.failed == 0 ? kExitOk : kExitFailed;
}

// Prints the path of each entry whose name matches PATTERN; a pattern that searchEntries cannot
// use fails with its error text.
int searchCommand(const std::vector<std::string>& args) {
  VolumeOptions o;
  if (int rc = parseVolumeOptions(args, &o); rc >= 0) return rc;
  if (o.positional.size() != 2) return usage("search needs an IMAGE and a PATTERN");
  ParsedVolume p;
  if (int rc = parseVolume(o.positional[0], o, &p); rc >= 0) return rc;
  // searchEntries gets this flag; only its return value decides the exit status.
  std::atomic<bool> stop{false};
  std::string error;
  StopOnInterrupt interrupt(stop);
  const bool ok = searchEntries(*p.tree, o.positional[1], stop, [&](const SearchHit& h) {
    std::printf("%s\n", entryNameText(h.path).c_str());
  }, &error);
  if (!ok) return failed("invalid search pattern: " + error);
  return kExitOk;
}



// Finds files in the volume's raw sectors by their signatures and saves each below -o in a folder
// for its category, printing one row per carved file and a summary on stderr.
int carveCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest, files;
  bool noDefault = false;
  // --signatures and --no-default are taken out first because parseVolumeOptions would refuse them
  // as unknown options; the rest goes through it as for the other volume commands.
  for (size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "--signatures") {
      if (k + 1 >= args.size()) return usage("--signatures needs a FILE");
      files.push_back(args[++k]);
    } else if (args[k] == "--no-default") {
      noDefault = true;
    } else {
      rest.push_back(args[k]);
    }
  }
  VolumeOptions o;
  if (int rc = parseVolumeOptions(rest, &o); rc >= 0) return rc;
  if (o.positional.size() != 1) return usage("carve needs one IMAGE");
  if (o.output.empty()) return usage("carve needs -o FOLDER");
  ParsedVolume p;
  // anyFileSystem lets any volume be carved, even one whose file system is not known.
  if (int rc = openVolume(o.positional[0], o, &p, true); rc >= 0) return rc;
  // The user's signatures first: where one of them and a default one match
  // the same sector, the user's wins.
  std::unique_ptr<myJpg> engine;
  for (const std::string& f : files) {
    // The same engine pointer is passed for every file, so all files add to one engine. These two
    // messages mean the file could not be used at all and fail the command; any other text is only
    // a warning.
    const std::string why = loadSignatureFile(f, true, &engine);
    if (why == "Cannot open the selected file" || why == "Please select a valid file..")
      return failed(f + ": " + why);
    if (!why.empty()) std::fprintf(stderr, "warning: %s: %s\n", printable(f).c_str(), printable(why).c_str());
  }
  if (!noDefault) {
    const std::string why = loadSignatureFile(dataFilePath("FileSetting.txt"), true, &engine);
    // A missing default is only a warning: the user's files may be enough, as the check below
    // decides.
    if (why == "Cannot open the selected file") std::fprintf(stderr, "warning: no default FileSetting.txt beside the program\n");
    else if (!why.empty()) std::fprintf(stderr, "warning: FileSetting.txt: %s\n", printable(why).c_str());
  }
  if (!engine || engine->patterns.empty()) return failed("no signatures loaded");
  readWriteInterface& reader = *p.reader;
  // A volume that starts past the disk has nothing to carve; one that only ends past it is carved
  // to the disk's end.
  if (p.volume.startSector >= reader.diskSectors()) return failed("the volume lies outside the disk");
  // Sectors are 512 bytes: a start at sector 2048 puts the base at byte 1048576.
  reader.baseOffset = p.volume.startSector * 512;
  engine->reader = &reader;
  // byteSize is given the bytes after the base; the check below warns when the volume's sector
  // count asks for more than the size it gave.
  engine->volumeSize = p.volume.byteSize(reader.bytesAfterBase());
  if (p.volume.sectorCount > 0 && p.volume.sectorCount * 512 > engine->volumeSize)
    std::fprintf(stderr, "warning: the volume runs past the end of the disk: carved to the disk's end\n");
  std::error_code made;
  std::filesystem::create_directories(o.output, made);
  // is_directory after create_directories covers both a folder that already existed and one just
  // made.
  if (!std::filesystem::is_directory(o.output, made)) return failed("cannot make the folder " + o.output);
  TerminalProgress progress(::isatty(STDERR_FILENO) == 1);
  engine->sink = &progress;
  {
    StopOnInterrupt stop(engine->stopRequested);
    engine->carveVolume();
  }
  progress.finish();
  std::error_code ec;
  uint64_t saved = 0, failedFiles = 0;
  for (size_t i = 0; i < engine->results.size(); ++i) {
    const CarveResult& r = engine->results[i];
    const CarveSettings& s = engine->settings[r.entry];
    // An empty path from carvedFilePath counts as a failure, and saveResult is not called for it.
    const std::string path = carvedFilePath(o.output, s.category, r.name);
    const bool ok = !path.empty() && engine->saveResult(i, path);
    // Each result counts once, as saved or failed, so saved plus failed equals results.size().
    ok ? ++saved : ++failedFiles;
    if (o.json) {
      JsonObject j;
      j.field("category", s.category).field("name", r.name).field("start", r.start).field("length", r.length);
      j.field("complete", r.complete).field("path", path).field("saved", ok);
      std::printf("%s\n", j.str().c_str());
    } else {
      // A file whose end was not seen is said to be incomplete.
      std::printf("%s\t%s\t%" PRIu64 "\t%" PRIu64 "\t%s%s\n", printable(s.category).c_str(),
                  printable(r.name).c_str(), r.start, r.length, ok ? printable(path).c_str() : "not saved",
                  r.complete ? "" : "\tincomplete");
    }
  }
  // The summary goes to stderr, which keeps stdout for the per-file rows.
  std::fprintf(stderr, "%zu files carved, %" PRIu64 " saved, %" PRIu64 " failed\n", engine->results.size(), saved,
               failedFiles);
  // A stopped carve fails even though the files found so far were saved and listed.
  if (engine->stopped) return failed("stopped");
  return failedFiles == 0 ? kExitOk : kExitFailed;
}

// Bytes as 0xNN joined by commas, the HEX form the usage shows: {0x89, 0x50} gives "0x89,0x50",
// and no bytes give an empty string.
std::string hexText(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += formatText("%s0x%02X", text.empty() ? "" : ",", b);
  return text;
}

// Two subcommands on a settings file: list prints its records, add appends one record built from
// the options. Both need FILE as the second argument.
int signaturesCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("signatures needs add or list and a FILE");
  const std::string& what = args[0];
  const std::string& file = args[1];
  if (what == "list") {
    bool json = false;
    for (size_t k = 2; k < args.size(); ++k) {
      if (args[k] == "--json") json = true;
      else return usage("unknown option " + args[k]);
    }
    std::vector<SignatureRecord> records;
    std::string why;
    if (!readSignatureFile(file, &records, &why)) return failed(file + ": " + why);
    for (const SignatureRecord& r : records) {
      // Extension and category are held as UTF-16 in the record and converted for output.
      const std::string ext = utf8FromUtf16(r.extension), category = utf8FromUtf16(r.category);
      if (json) {
        JsonObject j;
        j.field("index", static_cast<uint64_t>(r.recordIndex)).field("extension", ext).field("start", hexText(r.start));
        j.field("startOffset", static_cast<uint64_t>(r.startOffset)).field("end", hexText(r.end));
        j.field("bytesAfterEnd", static_cast<uint64_t>(r.bytesAfterEnd));
        j.field("sizeOffset", std::to_string(r.sizeFieldOffset)).field("sizeWidth", std::to_string(r.sizeFieldWidth));
        j.field("headerSize", std::to_string(r.headerSize)).field("includesHeader", r.sizeIncludesHeader != 0);
        j.field("skip", std::to_string(r.skipSize)).field("approx", std::to_string(r.approximateSize));
        j.field("category", category).field("options", signatureOptionsText(r.options));
        std::printf("%s\n", j.str().c_str());
      } else {
        // Text row: index, extension, start bytes @ start offset, end bytes or a dash, size field
        // offset:width, skip, approximate size, category.
        std::printf("%u\t%s\t%s@%u\t%s\t%d:%d\t%lld\t%lld\t%s\n", static_cast<unsigned>(r.recordIndex),
                    printable(ext).c_str(), hexText(r.start).c_str(), static_cast<unsigned>(r.startOffset),
                    r.end.empty() ? "-" : hexText(r.end).c_str(), r.sizeFieldOffset, r.sizeFieldWidth,
                    static_cast<long long>(r.skipSize), static_cast<long long>(r.approximateSize),
                    printable(category).c_str());
      }
    }
    return kExitOk;
  }
  if (what != "add") return usage("signatures needs add or list");
  SignatureFields f;
  for (size_t k = 2; k < args.size(); ++k) {
    const std::string& a = args[k];
    // The only option of add that is a flag; every other one takes a value.
    if (a == "--includes-header") {
      f.sizeIncludesHeader = true;
      continue;
    }
    static const char* const kKnown[] = {"--ext", "--start", "--start-offset", "--end", "--after", "--size-offset",
                                         "--size-width", "--header-size", "--skip", "--approx", "--category",
                                         "--options"};
    if (std::find_if(std::begin(kKnown), std::end(kKnown), [&](const char* o) { return a == o; }) == std::end(kKnown))
      return usage("unknown option " + a);
    if (k + 1 >= args.size()) return usage(a + " needs a value");
    const std::string& v = args[++k];
    // Numbers are whole decimal numbers below 2^32.
    static const char* const kNumbers[] = {"--start-offset", "--after", "--size-offset", "--size-width",
                                           "--header-size", "--skip", "--approx"};
    // At most ten digits, which stoull cannot overflow, and at most UINT32_MAX: 4294967296 has ten
    // digits and passes the length test but not the value test.
    if (std::find_if(std::begin(kNumbers), std::end(kNumbers), [&](const char* o) { return a == o; }) !=
            std::end(kNumbers) &&
        (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos ||
         std::stoull(v) > UINT32_MAX))
      return usage(a + " needs a whole number from 0 to 4294967295");
    // Values are kept as the text typed and handed to appendSignatureRecord as text; only
    // --options is parsed here.
    if (a == "--ext") f.extension = v;
    else if (a == "--start") f.start = v;
    else if (a == "--start-offset") f.startOffset = v;
    else if (a == "--end") f.end = v;
    else if (a == "--after") f.bytesAfterEnd = v;
    else if (a == "--size-offset") f.sizeFieldOffset = v;
    else if (a == "--size-width") f.sizeFieldWidth = v;
    else if (a == "--header-size") f.headerSize = v;
    else if (a == "--skip") f.skipSize = v;
    else if (a == "--approx") f.approximateSize = v;
    else if (a == "--category") f.category = v;
    else if (a == "--options") {
      if (!parseSignatureOptions(v, &f.options)) return usage("--options takes nested, lineend, lastend, paired and zipend");
    } else return usage("unknown option " + a);
  }
  const std::string said = appendSignatureRecord(file, f);
  std::fprintf(stderr, "%s\n", said.c_str());
  // Success is recognized only by this exact message from appendSignatureRecord; any other text,
  // printed above, gives status 1.
  return said == "everything initialized well....." ? kExitOk : kExitFailed;
}

}  // namespace

// Takes the arguments after the program name, the first being the command, and returns the process
// exit status.
int runCli(const std::vector<std::string>& args) {
  // A file-size limit must fail a write, not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  // Every message box the shared code raises becomes a line on stderr; a yes/no question is
  // answered No and anything else Ok, so no command waits for input.
  setMessageHandler([](const std::string& text, MessageIcon, MessageButtons buttons) {
    std::fprintf(stderr, "quillmarsh-cli: %s\n", printableText(text).c_str());
    lastMessage = text;
    return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
  });
  // No arguments: the usage text with no problem line, and status 2.
  if (args.empty()) return usage("");
  const std::string& command = args[0];
  std::vector<std::string> rest;
  // Cleared on each call, so parents from an earlier call do not carry over into the next command.
  chosenParents.clear();
  // --parent may appear anywhere after the command; it and its FILE are removed before the command
  // sees its arguments, and the FILE must be a regular file.
  for (size_t k = 1; k < args.size(); ++k) {
    if (args[k] == "--parent") {
      if (k + 1 >= args.size()) return usage("--parent needs the FILE of a differencing image's parent");
      std::error_code ec;
      if (!std::filesystem::is_regular_file(args[k + 1], ec))
        return usage("--parent " + args[k + 1] + ": no such image file");
      chosenParents.push_back(args[++k]);
    } else {
      rest.push_back(args[k]);
    }
  }
  // Help and version are matched on the command word only; after it, --help or -h asks for that
  // command's part.
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version" || command == "version") {
    std::printf("quillmarsh-cli %s\n", QM_VERSION);
    return kExitOk;
  }
  // COMMAND --help: that command's usage.
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
      std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
    // commandUsage is empty for an unknown command, which then counts as a usage error.
    const std::string text = commandUsage(command);
    if (text.empty()) return usage("unknown command " + command);
    std::fputs(text.c_str(), stdout);
    return kExitOk;
  }
  // Each handler returns its own exit status, which runCli passes on unchanged.
  if (command == "info") return info(rest);
  if (command == "export") return exportImage(rest);
  if (command == "volumes") return volumesCommand(rest);
  if (command == "list") return listCommand(rest);
  if (command == "candidates") return candidatesCommand(rest);
  if (command == "save") return saveCommand(rest);
  if (command == "search") return searchCommand(rest);
  if (command == "carve") return carveCommand(rest);
  if (command == "signatures") return signaturesCommand(rest);
  return usage("unknown command " + command);
}

}  // namespace qm::cli
