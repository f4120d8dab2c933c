/*
 * Creates a uniquely named scratch folder under the system temp directory, removed recursively on
 * destruction, and adds helpers to read whole files and build fixture paths.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::test {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "quillmarsh-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ becomes the created path.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return std::string(QM_FIXTURE_DIR) + "/" + name; }

}  // namespace qm::test
