// Where a carved file is saved: below the output folder, in a folder named
// after its category ("Other" without one), under its own name; never over
// a file already there (a number goes before the extension), and never
// through a link someone left in the output folder.
#pragma once

#include <string>

namespace qm {

// The path to save a carved file at, or "" when its category folder cannot
// be made there.
std::string carvedFilePath(const std::string& outputFolder, const std::string& category, const std::string& name);

}  // namespace qm
