// A folder of its own for one test, removed with everything in it afterwards.
#pragma once

#include <string>

namespace qm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

 private:
  std::string dir;
};

// The whole content of a host file.
std::string readFile(const std::string& path);
// Path of a fixture image unpacked in the build tree.
std::string fixture(const std::string& name);

}  // namespace qm::test
