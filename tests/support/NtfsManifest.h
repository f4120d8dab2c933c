// The lines of ntfs-manifest.tsv, which scripts/make-ntfs-fixtures writes:
// what was put on each NTFS fixture volume.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace qm::test {

struct ManifestLine {
  std::string image, path, kind;  // kind: "file" or "folder"
  bool deleted = false;
  std::string record, hardlinkOf, size, sha256;
};

inline std::vector<ManifestLine> ntfsManifest() {
  std::vector<ManifestLine> lines;
  std::istringstream in(readFile(fixture("ntfs-manifest.tsv")));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() < 8) continue;
    lines.push_back({f[0], f[1], f[2], f[3] == "1", f[6], f[7], f[4], f[5]});
  }
  return lines;
}

}  // namespace qm::test
