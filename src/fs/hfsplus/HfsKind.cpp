// HFS+ and HFSX ("HFS+") in the table of file systems: Standard and Deep.
#include <memory>

#include "fs/FileSystems.h"
#include "fs/hfsplus/HfsJob.h"

namespace qm {

FileSystemKind hfsKind() {
  FileSystemKind k;
  k.name = "HFS+";
  k.names = {"hfs+", "hfsx", "hfsplus", "hfs"};
  k.deep = true;
  k.selectedText = "HFS+ partition selected....";
  k.modesText = "HFS+ volumes are read in standard or deep mode";
  k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int mode, bool) -> std::unique_ptr<VolumeJob> {
    return std::make_unique<HfsJob>(reader, volume, mode);
  };
  return k;
}

}  // namespace qm
