// The state that the wizard's pages, workers and parsers share.
//
// One WizardState lives as long as the application. It carries the one open
// image reader and a few user choices from page to page. No lock guards it: a
// page changes the reader only while no worker of its own runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image/readWriteInterface.h"

namespace qm {

// The value the image selection page stores in imageChosen (its dialog
// template id) once it has taken an image.
constexpr int32_t kImageSelectionTemplateId = 142;

class WizardState {
 public:
  // The recovery mode page's "Is Drive Formated..?" check box.
  bool driveFormatted = false;
  // Size of the open virtual disk in 512-byte sectors.
  uint64_t virtualDiskSectors = 0;
  // The one open image reader; owned by whoever installed it last.
  std::unique_ptr<readWriteInterface> currentReader;
  // The parents the user chose for a differencing image; every reader
  // installed reads with them.
  std::vector<std::string> chosenParents;
  // kImageSelectionTemplateId once an image was taken, else 0.
  int32_t imageChosen = 0;
  // The pattern of the running search.
  std::string searchPattern;
  // The text of a volume's root item in the result tree.
  std::string rootTreeCaption;

  // What start-up sets before the first page runs.
  void initInstance();

  // Replaces the reader: the old one is destroyed first, then reader is
  // installed; from then on its openImage sets virtualDiskSectors. Returns
  // the new reader.
  readWriteInterface* installReader(std::unique_ptr<readWriteInterface> reader);
  // Destroys the reader and leaves none installed.
  void dropReader();
  // Opens path with the installed reader, which sets virtualDiskSectors.
  // False without a reader or when the open fails.
  bool openCurrentReader(const std::string& path);
};

}  // namespace qm
