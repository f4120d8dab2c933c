// The FAT12 and FAT16 parser: a fixed root directory region before the
// data, 12- or 16-bit FAT entries.
#pragma once

#include "fs/fat/FatVolume.h"

namespace qm {

class Fat16Class final : public FatVolume {
 protected:
  bool acceptsKind(VolumeKind kind) const override { return kind == VolumeKind::Fat12 || kind == VolumeKind::Fat16; }
};

}  // namespace qm
