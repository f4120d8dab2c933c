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
  if (currentReader) {
    currentReader->chosenParents = chosenParents;
    // The reader's open fills the shared disk size, as does installing one
    // that is open already.
    currentReader->sharedDiskSectors = &virtualDiskSectors;
    if (currentReader->diskSectors() > 0) virtualDiskSectors = currentReader->diskSectors();
  }
  return currentReader.get();
}

void WizardState::dropReader() { currentReader.reset(); }

bool WizardState::openCurrentReader(const std::string& path) {
  return currentReader && currentReader->openImage(path);
}

}  // namespace qm
