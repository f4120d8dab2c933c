// ext2/3/4 ("extX") in the table of file systems: Standard mode.
#include <memory>

#include "fs/FileSystems.h"
#include "fs/ext/ExtJob.h"

namespace qm {

FileSystemKind extKind() {
  FileSystemKind k;
  k.name = "extX";
  k.names = {"extx", "ext2", "ext3", "ext4", "ext"};
  k.modesText = "ext volumes are read in standard mode";
  k.makeJob = [](readWriteInterface& reader, const VolumeEntry& volume, int, bool) -> std::unique_ptr<VolumeJob> {
    return std::make_unique<ExtJob>(reader, volume);
  };
  return k;
}

}  // namespace qm
