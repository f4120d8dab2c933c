#include "app/WizardState.h"

namespace qm {

void WizardState::initInstance() {
  rootTreeCaption = "ROOT";
  virtualDiskSectors = 0;
  driveFormatted = false;
  searchPattern.clear();
}

readWriteInterface* WizardState::installReader(std::unique_ptr<readWriteInterface> reader) {
  currentReader.reset();
  currentReader = std::move(reader);
  return currentReader.get();
}

void WizardState::dropReader() { currentReader.reset(); }

bool WizardState::openCurrentReader(const std::string& path) {
  if (!currentReader) return false;
  if (!currentReader->openImage(path)) return false;
  virtualDiskSectors = currentReader->diskSectors();
  return true;
}

}  // namespace qm
