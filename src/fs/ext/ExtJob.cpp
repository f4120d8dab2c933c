/*
 * Drives one ext2/3/4 parse through an ext2Class parser. The steps run in order: bind the volume,
 * find the superblock and read the group descriptors, then read the inode tables, parse the
 * directories, build the inode map and link the entries. The sink is cleared on both exits.
 * warning joins the parser's damage counts into one text separated by semicolons.
 */
#include "fs/ext/ExtJob.h"

#include "common/Text.h"

namespace qm {

ExtJob::ExtJob(readWriteInterface& reader, const VolumeEntry& volume)
    : reader_(reader), volume_(volume), parser_(std::make_unique<ext2Class>()) {
  tree_ = std::make_unique<ExtTree>(*parser_);
}

bool ExtJob::run(ProgressSink& sink) {
  ext2Class& p = *parser_;
  p.reader = &reader_;
  p.volume = volume_;
  p.sink = &sink;
  p.attachVolume();
  // The descriptors are read only once a superblock is found; either failing gives the same
  // message.
  if (!p.findSuperblock() || !p.readGroupDescriptors()) {
    failure_ = "no ext superblock found on the volume";
    p.sink = nullptr;
    return false;
  }
  p.readInodeTables();
  p.parseDirectories();
  p.buildInodeMap();
  p.linkEntries();
  sink.status("filling root entries in  tree....");
  p.sink = nullptr;
  return true;
}

std::string ExtJob::warning() const {
  const ext2Class& p = *parser_;
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (p.usedBackupSuperblock) add("the superblock is damaged: a backup copy was used");
  if (p.badGroups > 0)
    add(formatText("%llu block group%s without a readable inode table: %s files are missing",
                   static_cast<unsigned long long>(p.badGroups), p.badGroups == 1 ? "" : "s",
                   p.badGroups == 1 ? "its" : "their"));
  if (p.unreadableDirectories > 0)
    add(formatText("%llu folder%s could not be read in full", static_cast<unsigned long long>(p.unreadableDirectories),
                   p.unreadableDirectories == 1 ? "" : "s"));
  if (p.damagedBlocks > 0)
    add(formatText("%llu directory block%s damaged: entries after the damage are missing",
                   static_cast<unsigned long long>(p.damagedBlocks), p.damagedBlocks == 1 ? " is" : "s are"));
  return text;
}

}  // namespace qm
