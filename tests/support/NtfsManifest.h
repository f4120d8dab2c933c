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

// The rows of a tab-separated fixture file with at least minFields fields.
inline std::vector<std::vector<std::string>> fixtureRows(const std::string& name, size_t minFields) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(readFile(fixture(name)));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    std::string field;
    while (std::getline(fields, field, '\t')) f.push_back(field);
    if (f.size() >= minFields) rows.push_back(std::move(f));
  }
  return rows;
}

inline std::vector<ManifestLine> ntfsManifest() {
  std::vector<ManifestLine> lines;
  for (const auto& f : fixtureRows("ntfs-manifest.tsv", 8))
    lines.push_back({f[0], f[1], f[2], f[3] == "1", f[6], f[7], f[4], f[5]});
  return lines;
}

}  // namespace qm::test
