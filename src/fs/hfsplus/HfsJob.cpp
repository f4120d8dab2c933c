/*
 * Runs one parse of an HFS+ volume through the HFSP parser and reports the outcome. run hands the
 * parser the reader, volume and sink, then reads the volume header. It then either reads the
 * catalog's nodes (mode 1) or scans the whole volume, and afterwards reads attributes, builds the
 * entries and links them. Every return after the sink is bound clears it first. warning joins the
 * parser's flags and counters into one line.
 */
#include "fs/hfsplus/HfsJob.h"

#include <algorithm>

#include "common/Text.h"

namespace qm {

HfsJob::HfsJob(readWriteInterface& reader, const VolumeEntry& volume, int mode)
    : reader_(reader), volume_(volume), mode_(mode), parser_(std::make_unique<HFSP>()) {
  // The tree reads from the parser it is given, so the parser must already exist when the tree is
  // built.
  tree_ = std::make_unique<HfsTree>(*parser_);
}

bool HfsJob::run(ProgressSink& sink) {
  HFSP& p = *parser_;
  p.reader = &reader_;
  p.volume = volume_;
  p.sink = &sink;
  bool ok = p.attachVolume();
  // header is false whenever attachVolume failed, so mode 1 then fails without reading any catalog
  // node.
  const bool header = ok && p.readVolumeHeader();
  if (mode_ == 1) {
    // The catalog's extra extents are in the overflow file: it comes first.
    ok = header && p.indexExtentsOverflow() && p.readCatalogNodes();
  } else {
    // Without a header the deep scan still finds the catalog's leaves.
    ok = ok && p.scanCatalogNodes();
  }
  if (!ok) {
    failure_ = "Running process Aborted....";
    p.sink = nullptr;
    return false;
  }
  // The result of readAttributes is not checked; the entries come from the catalog records read
  // above.
  p.readAttributes();
  p.parseCatalogRecords();
  p.linkEntries();
  p.sink = nullptr;
  // A catalog whose nodes are damaged and that gave no record at all has
  // not been read: that is a failure, not an empty volume.
  const bool any = std::any_of(p.entries.begin(), p.entries.end(), [](const HfsCatalogEntry& e) { return !e.placeholder; });
  // A stop request excuses an empty result, so a stopped parse is not reported as damaged.
  if (!any && p.damagedNodes > 0 && !p.stopRequested) {
    failure_ = formatText("%llu catalog node%s damaged and no entry could be read from the catalog",
                          static_cast<unsigned long long>(p.damagedNodes), p.damagedNodes == 1 ? " is" : "s are");
    return false;
  }
  return true;
}

std::string HfsJob::warning() const {
  const HFSP& p = *parser_;
  std::string text;
  // Every part after the first is preceded by "; ", so two parts give "a; b".
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  if (p.usedAlternateHeader) add("the volume header is damaged: its alternate copy was used");
  if (p.deepFlag && !p.headerValid) add("no volume header: records found by the scan are shown as found");
  if (p.catalogClaimedNodeSize != 0)
    add(formatText("the catalog's header gives nodes of %u bytes: they were read as the %u bytes its header node shows",
                   p.catalogClaimedNodeSize, p.catalogNodeSize));
  if (p.catalogExtentsMissing > 0) add("part of the catalog file cannot be found: some entries may be missing");
  if (p.unreadableBlocks > 0) add("parts of the catalog could not be read");
  uint64_t unread = 0;
  for (const HfsCatalogEntry& e : p.entries)
    if (e.kind == 2 && e.compression != 0 && e.compression != 1 && e.compression != 3 && e.compression != 4) ++unread;
  if (unread > 0)
    add(formatText("%llu file%s compressed with a method not read (LZVN or LZFSE): listed, not saved",
                   static_cast<unsigned long long>(unread), unread == 1 ? " is" : "s are"));
  if (p.damagedNodes > 0)
    add(formatText("%llu catalog node%s damaged", static_cast<unsigned long long>(p.damagedNodes),
                   p.damagedNodes == 1 ? " is" : "s are"));
  return text;
}

}  // namespace qm
