// The FAT32 parser: the root directory is a cluster chain starting at the
// boot sector's root cluster, FAT entries are 28 bits.
#pragma once

#include "fs/fat/FatVolume.h"

namespace qm {

class Fat32Class final : public FatVolume {
 protected:
  bool acceptsKind(VolumeKind kind) const override { return kind == VolumeKind::Fat32; }
};

}  // namespace qm
