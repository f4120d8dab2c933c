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
  // The volume's length in sectors when a partition table or the user gives
  // it exactly; 0 when only the size text tells (a volume found by its boot
  // sector, whose own fields say the rest).
  uint64_t sectorCount = 0;

  // The leading number of sizeMbText (blanks skipped); 0 when there is none.
  uint64_t sizeMb() const {
    uint64_t mb = 0;
    for (char c : sizeMbText) {
      if (c == ' ') continue;
      if (c < '0' || c > '9' || mb > (uint64_t{1} << 40)) break;
      mb = mb * 10 + static_cast<uint64_t>(c - '0');
    }
    return mb;
  }

  // The volume's length in bytes: exactly as a partition table (or the
  // user) gives it, else the size text's MiB, and never beyond the onDisk
  // bytes the disk holds from the volume's start.
  uint64_t byteSize(uint64_t onDisk) const {
    constexpr uint64_t kMost = uint64_t{1} << 62;
    uint64_t bytes = onDisk;
    if (sectorCount > 0 && sectorCount <= (kMost >> 9)) bytes = sectorCount * 512;
    else if (sizeMb() > 0 && sizeMb() <= (kMost >> 20)) bytes = sizeMb() * 1048576;
    return bytes < onDisk ? bytes : onDisk;
  }

  bool operator==(const VolumeEntry&) const = default;
};

}  // namespace qm
