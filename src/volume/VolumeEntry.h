// One volume found on the virtual disk, as the volume list shows it and the
// later pages hand it to a file-system parser.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

struct VolumeEntry {
  // "NTFS", "FAT12", "FAT16", "FAT32", "FAT64" (exFAT), "extX", "HFS+",
  // "Unknown", a GPT partition's own name, or what the user chose. Compared
  // without regard to case.
  std::string fileSystem;
  // A name to show for the volume; no scan fills it.
  std::string displayName;
  // The volume's number as text.
  std::string volumeNumber;
  // The size in MiB as text; its form depends on how the volume was found.
  std::string sizeMbText;
  // First sector, counted from sector 0 of the virtual disk.
  uint64_t startSector = 0;

  bool operator==(const VolumeEntry&) const = default;
};

}  // namespace qm
