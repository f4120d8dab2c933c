// Where the files shipped with the program are: beside the program first
// (a build folder, or a copy run from anywhere), then in share/quillmarsh
// next to the program's bin folder (an installation under any prefix, or
// a package unpacked anywhere), then in the folder the build was
// configured to install them in.
#pragma once

#include <filesystem>
#include <string>

namespace qm {

// The folder of the running program.
inline std::string programFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The path of a shipped file; beside the program when it is not found
// anywhere (so that messages name a place).
inline std::string dataFilePath(const std::string& name) {
  std::error_code ec;
  const std::string beside = programFolder() + "/" + name;
  if (std::filesystem::exists(beside, ec)) return beside;
  const std::string near =
      (std::filesystem::path(programFolder()).parent_path() / "share" / "quillmarsh" / name).string();
  if (std::filesystem::exists(near, ec)) return near;
  const std::string installed = std::string(QM_DATA_DIR) + "/" + name;
  if (std::filesystem::exists(installed, ec)) return installed;
  return beside;
}

}  // namespace qm
